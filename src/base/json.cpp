#include "base/json.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include <fmt/format.h>

namespace quimbly::json {
namespace {

// Thrown from inside the parser's callback to stop at the first repeated key.
struct DuplicateKey {
  std::string key;
};

// Line and column (both 1-based) of the character at `index`, the one the parser stopped on. Past the
// end of the text the column is that of the end (0 on an empty line), as editors show an end of file.
std::pair<std::size_t, std::size_t> position_of(std::string_view text, std::size_t index) {
  index = std::min(index, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, index - line_start + (index < text.size() ? 1 : 0)};
}

// nlohmann's message reads "[json.exception.parse_error.101] parse error at line 1, column 5: <what>";
// keep <what>, the position is added in our own form.
std::string reason_of(const nlohmann::json::parse_error& error) {
  std::string_view message = error.what();
  auto colon = message.find(": ");
  if (colon != std::string_view::npos) message.remove_prefix(colon + 2);
  return std::string(message);
}

template <class J>
std::string dump(const J& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Result<Value> parse(std::string_view text) {
  // One set of keys per open object; the callback sees objects open and close in document order.
  std::vector<std::unordered_set<std::string>> open_objects;
  auto callback = [&open_objects](int, nlohmann::json::parse_event_t event, Value& parsed) {
    using Event = nlohmann::json::parse_event_t;
    switch (event) {
      case Event::object_start:
        open_objects.emplace_back();
        break;
      case Event::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Event::key:
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second) {
          throw DuplicateKey{parsed.get<std::string>()};
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    return Value::parse(text.begin(), text.end(), callback, true, false);
  } catch (const DuplicateKey& duplicate) {
    return fail("duplicate field `{}`", duplicate.key);
  } catch (const nlohmann::json::parse_error& error) {
    // `byte` counts from 1 and names the last character read.
    auto [line, column] = position_of(text, error.byte == 0 ? 0 : error.byte - 1);
    return fail("{} at line {} column {}", reason_of(error), line, column);
  }
}

std::string pretty(const Value& value) { return dump(value, 2); }
std::string pretty(const Record& value) { return dump(value, 2); }
std::string compact(const Value& value) { return dump(value, -1); }
std::string compact(const Record& value) { return dump(value, -1); }

std::string describe(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Value::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Value::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Value::value_t::number_float:
      return fmt::format("floating point `{}`", compact(value));
    case Value::value_t::string:
      return fmt::format("string {}", compact(value));
    case Value::value_t::array:
    case Value::value_t::binary:
      return "sequence";
    case Value::value_t::object:
      return "map";
    case Value::value_t::discarded:
      break;
  }
  return "unit";
}

std::string invalid_type(const Value& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

namespace detail {

Result<std::int64_t> read_signed(const Value& value, std::string_view expected, std::int64_t min,
                                 std::int64_t max) {
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(max)) {
      return fail("invalid value: integer `{}`, expected {}", n, expected);
    }
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    if (n < min || n > max) return fail("invalid value: integer `{}`, expected {}", n, expected);
    return n;
  }
  return fail(invalid_type(value, expected));
}

Result<std::uint64_t> read_unsigned(const Value& value, std::string_view expected, std::uint64_t max) {
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n > max) return fail("invalid value: integer `{}`, expected {}", n, expected);
    return n;
  }
  if (value.is_number_integer()) {
    // Parsed text is signed only when negative, but values built in memory are signed whatever
    // their sign; "-0" parses as a signed zero.
    auto n = value.get<std::int64_t>();
    if (n < 0 || static_cast<std::uint64_t>(n) > max) {
      return fail("invalid value: integer `{}`, expected {}", n, expected);
    }
    return static_cast<std::uint64_t>(n);
  }
  return fail(invalid_type(value, expected));
}

}  // namespace detail

Result<Fields> Fields::of(const Value& value, std::string_view expected) {
  if (!value.is_object()) return fail(invalid_type(value, expected));
  return Fields(value);
}

const Value* Fields::find(std::string_view key) const {
  auto it = object_->find(key);
  return it == object_->end() ? nullptr : &*it;
}

std::vector<std::string> Fields::unknown_keys(std::initializer_list<std::string_view> known) const {
  std::vector<std::string> out;
  for (const auto& [key, _] : object_->items()) {
    if (std::find(known.begin(), known.end(), key) == known.end()) out.push_back(key);
  }
  return out;
}

}  // namespace quimbly::json
