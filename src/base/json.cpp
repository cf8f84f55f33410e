#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/digest.h"
#include "base/json_runs.h"
#include "base/utf8.h"

namespace quimbly::json {
namespace {

void put(std::string& out, std::string_view text) { out.append(text); }
void put(std::vector<std::uint8_t>& out, std::string_view text) {
  const auto* first = reinterpret_cast<const std::uint8_t*>(text.data());
  out.insert(out.end(), first, first + text.size());
}

// Appends `text` as a JSON string: quote, backslash and control characters escaped (the short forms
// where JSON has one, \u00XX otherwise), everything else as it is. A byte sequence that is not UTF-8
// becomes one U+FFFD for each maximal part of a sequence that could have been valid, then reading goes
// on at the byte that broke it. What needs no change goes in as whole runs.
template <class Out>
void append_string(Out& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  put(out, "\"");
  std::size_t i = 0;
  std::size_t run = 0;  // the first byte not written yet
  while (i < text.size()) {
    i = detail::plain_run_end(text, i);
    if (i >= text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const auto [valid, length] = utf8::sequence_at(text, i);
      if (valid == length && length > 0) {
        i += length;
        continue;
      }
      put(out, text.substr(run, i - run));
      put(out, "\xEF\xBF\xBD");
      i += std::max<std::size_t>(valid, 1);
      run = i;
      continue;
    }
    put(out, text.substr(run, i - run));
    switch (c) {
      case '"': put(out, "\\\""); break;
      case '\\': put(out, "\\\\"); break;
      case '\b': put(out, "\\b"); break;
      case '\f': put(out, "\\f"); break;
      case '\n': put(out, "\\n"); break;
      case '\r': put(out, "\\r"); break;
      case '\t': put(out, "\\t"); break;
      default: {
        const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        put(out, std::string_view(escaped, sizeof escaped));
      }
    }
    ++i;
    run = i;
  }
  put(out, text.substr(run, i - run));
  put(out, "\"");
}

void append_number(std::string& out, double number) {
  if (!std::isfinite(number)) {
    out += "null";
    return;
  }
  // The fewest significant digits that read back to the same double, and the power of ten of the
  // first: "1.5e-07" gives digits "15" and exponent -7.
  char buffer[32];
  const auto [last, ec] = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
  std::string_view scientific(buffer, static_cast<std::size_t>(last - buffer));
  if (scientific.front() == '-') {
    out += '-';
    scientific.remove_prefix(1);
  }
  const std::size_t e = scientific.find('e');
  std::string digits(1, scientific[0]);
  if (e > 1) digits.append(scientific.substr(2, e - 2));
  const int exponent = std::atoi(std::string(scientific.substr(e + 1)).c_str());

  // The layout of the stored files: k digits with the point after n of them, written out in full while
  // the whole part has at most 16 digits and at most four zeros follow the point; else with an exponent
  // ("1e21", "1.5e-7": no "+", no leading zeros). A whole float keeps ".0", so it reads back a float.
  const int k = static_cast<int>(digits.size());
  const int n = exponent + 1;
  if (k <= n && n <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
    out += ".0";
  } else if (0 < n && n <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(n));
    out += '.';
    out.append(digits, static_cast<std::size_t>(n));
  } else if (-5 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(n - 1);
  }
}

template <class Out, class Integer>
void append_integer(Out& out, Integer n) {
  char buffer[24];
  const auto [last, ec] = std::to_chars(buffer, buffer + sizeof buffer, n);
  put(out, std::string_view(buffer, static_cast<std::size_t>(last - buffer)));
}

void append_whole128(std::string& out, const std::vector<std::uint8_t>& bytes) {
  unsigned __int128 n = 0;
  for (std::uint8_t byte : bytes) n = (n << 8) | byte;
  char digits[40];
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + static_cast<unsigned>(n % 10));
    n /= 10;
  } while (n != 0);
  while (count > 0) out += digits[--count];
}

template <class J>
void append_value(std::string& out, const J& value, int indent, int level) {
  auto newline = [&](int depth) {
    if (indent < 0) return;
    out += '\n';
    out.append(static_cast<std::size_t>(indent * depth), ' ');
  };
  switch (value.type()) {
    case J::value_t::binary: {
      const auto& binary = value.get_binary();
      if (binary.has_subtype() && binary.subtype() == kWhole128 && binary.size() == 16) {
        append_whole128(out, binary);
      } else if (binary.has_subtype() && binary.subtype() == kRawText && !binary.empty()) {
        out.append(reinterpret_cast<const char*>(binary.data()), binary.size());
      } else {
        out += "null";
      }
      return;
    }
    case J::value_t::null:
    case J::value_t::discarded:
      out += "null";
      return;
    case J::value_t::boolean:
      out += value.template get<bool>() ? "true" : "false";
      return;
    case J::value_t::number_integer:
      append_integer(out, value.template get<std::int64_t>());
      return;
    case J::value_t::number_unsigned:
      append_integer(out, value.template get<std::uint64_t>());
      return;
    case J::value_t::number_float:
      append_number(out, value.template get<double>());
      return;
    case J::value_t::string:
      append_string(out, value.template get_ref<const std::string&>());
      return;
    case J::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : value.template get_ref<const typename J::array_t&>()) {
        if (!first) out += ',';
        first = false;
        newline(level + 1);
        append_value(out, item, indent, level + 1);
      }
      newline(level);
      out += ']';
      return;
    }
    case J::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.template get_ref<const typename J::object_t&>()) {
        if (!first) out += ',';
        first = false;
        newline(level + 1);
        append_string(out, key);
        out += indent < 0 ? ":" : ": ";
        append_value(out, member, indent, level + 1);
      }
      newline(level);
      out += '}';
      return;
    }
  }
}

template <class J>
std::string dump(const J& value, int indent) {
  std::string out;
  append_value(out, value, indent, 0);
  return out;
}

}  // namespace

Record whole128(unsigned __int128 n) {
  std::vector<std::uint8_t> bytes(16);
  for (int i = 15; i >= 0; --i) {
    bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n & 0xff);
    n >>= 8;
  }
  return Record::binary(std::move(bytes), kWhole128);
}

void Writer::string(std::string_view text) { append_string(bytes_, text); }

void Writer::integer(std::int64_t n) { append_integer(bytes_, n); }

void Writer::base64_string(std::string_view prefix, std::string_view bytes) {
  const std::size_t start = bytes_.size();
  const std::size_t encoded = digest::base64_size(bytes.size());
  bytes_.resize(start + prefix.size() + encoded + 2);
  char* at = reinterpret_cast<char*>(bytes_.data() + start);
  *at++ = '"';
  if (!prefix.empty()) std::memcpy(at, prefix.data(), prefix.size());
  at += prefix.size();
  digest::base64_encode_to(bytes, at);
  at[encoded] = '"';
}

Record Writer::finish() && {
  if (bytes_.empty()) return Record(nullptr);
  return Record::binary(std::move(bytes_), kRawText);
}

std::string pretty(const Value& value) { return dump(value, 2); }
std::string pretty(const Record& value) { return dump(value, 2); }
std::string compact(const Value& value) { return dump(value, -1); }
std::string compact(const Record& value) { return dump(value, -1); }

}  // namespace quimbly::json
