/*
 * Reads JSON text into a tree of `Node`s that remember where they stood, so that errors can name a
 * line and column. `parse` runs a recursive-descent `Parser`: `value` picks the routine by the
 * first byte, `object` and `array` call it back for their children, and the first error ends the
 * run. `from_value` builds the same tree from a JSON value in memory, without places, and
 * `to_value` goes back, refusing repeated keys. The helpers at the end word a reader's errors and
 * add the place through `located` when there is one.
 */
#include "wardrobe/record_io.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace quimbly::record_io {
namespace {

// Deeper documents are refused rather than risking the stack: no record nests anywhere near this.
constexpr int kMaxDepth = 128;

// Parses a whole text into a Node; each value records the first and last byte it spans.
class Parser {
 public:
  // Keeps only a view, so the text must outlive the parser; `parse` uses both within one call. The
  // scan notes where each line after the first begins, in ascending order: "a\nbc" gives {2}.
  explicit Parser(std::string_view text) : text_(text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') line_starts_.push_back(i + 1);
    }
  }

  // Takes exactly one value with nothing but white space around it: `1 2` fails at the 2, and an
  // empty text fails in `value` with an EOF error.
  Result<Node> document() {
    Node node;
    QUIMBLY_TRY(value(node, 0));
    skip_space();
    if (pos_ < text_.size()) return error_here("trailing characters");
    return node;
  }

 private:
  // The place of the byte at `offset`; at the end of the text, the place just after its last byte.
  Position position(std::size_t offset) const {
    auto after = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset);
    std::size_t line = static_cast<std::size_t>(after - line_starts_.begin()) + 1;
    std::size_t line_start = line == 1 ? 0 : line_starts_[line - 2];
    std::size_t column = offset - line_start + (offset < text_.size() ? 1 : 0);
    return {line, column};
  }

  std::unexpected<std::string> error_at(std::size_t offset, std::string_view message) const {
    return fail(located(std::string(message), position(offset)));
  }
  std::unexpected<std::string> error_here(std::string_view message) const { return error_at(pos_, message); }

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  void skip_space() {
    while (!at_end()) {
      char c = peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // Parses one value, choosing by its first byte, and leaves `pos_` just after it. `depth` is the
  // number of containers around the value; one is added before `object` or `array` checks the
  // limit, so 128 nested containers pass and the 129th fails.
  Status value(Node& node, int depth) {
    skip_space();
    if (at_end()) return error_here("EOF while parsing a value");
    node.begin = position(pos_);
    switch (peek()) {
      case '{':
        QUIMBLY_TRY(object(node, depth + 1));
        break;
      case '[':
        QUIMBLY_TRY(array(node, depth + 1));
        break;
      case '"':
        node.kind = Node::Kind::string;
        QUIMBLY_TRY(string(node.string));
        break;
      case 't':
        QUIMBLY_TRY(ident("true"));
        node.kind = Node::Kind::boolean;
        node.boolean = true;
        break;
      case 'f':
        QUIMBLY_TRY(ident("false"));
        node.kind = Node::Kind::boolean;
        break;
      case 'n':
        QUIMBLY_TRY(ident("null"));
        node.kind = Node::Kind::null;
        break;
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
          QUIMBLY_TRY(number(node));
          break;
        }
        return error_here("expected value");
    }
    // `pos_` is already past the value, so one back is the value's own last byte: for a container
    // its closing bracket, for `true` the `e`.
    node.end = position(pos_ - 1);
    return ok();
  }

  Status ident(std::string_view word) {
    for (char expected : word) {
      if (at_end()) return error_here("EOF while parsing a value");
      if (peek() != expected) return error_here("expected ident");
      ++pos_;
    }
    return ok();
  }

  // Members keep the order of the text, and a repeated key is kept too; `to_value` is where the
  // second one is refused.
  Status object(Node& node, int depth) {
    if (depth > kMaxDepth) return error_here("recursion limit exceeded");
    node.kind = Node::Kind::object;
    ++pos_;  // '{'
    skip_space();
    if (!at_end() && peek() == '}') {
      ++pos_;
      return ok();
    }
    while (true) {
      skip_space();
      if (at_end()) return error_here("EOF while parsing an object");
      if (peek() != '"') {
        if (peek() == '}' && !node.members.empty()) return error_here("trailing comma");
        return error_here("key must be a string");
      }
      Node::Member member;
      QUIMBLY_TRY(string(member.key));
      member.key_end = position(pos_ - 1);
      skip_space();
      if (at_end()) return error_here("EOF while parsing an object");
      if (peek() != ':') return error_here("expected `:`");
      ++pos_;
      QUIMBLY_TRY(value(member.value, depth));
      node.members.push_back(std::move(member));
      skip_space();
      if (at_end()) return error_here("EOF while parsing an object");
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return ok();
      }
      return error_here("expected `,` or `}`");
    }
  }

  Status array(Node& node, int depth) {
    if (depth > kMaxDepth) return error_here("recursion limit exceeded");
    node.kind = Node::Kind::array;
    ++pos_;  // '['
    skip_space();
    if (!at_end() && peek() == ']') {
      ++pos_;
      return ok();
    }
    while (true) {
      skip_space();
      // `[]` has returned already, so this bracket follows a comma, as in `[1,]`. At the end of
      // the text the check is skipped and `value` reports the EOF.
      if (!at_end() && peek() == ']' && !node.items.empty()) return error_here("trailing comma");
      Node item;
      QUIMBLY_TRY(value(item, depth));
      node.items.push_back(std::move(item));
      skip_space();
      if (at_end()) return error_here("EOF while parsing a list");
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return ok();
      }
      return error_here("expected `,` or `]`");
    }
  }

  // Most significant digit first: `00e9` gives 14 * 16 + 9 = 233. On a bad digit `pos_` stays
  // there for the error.
  Result<unsigned> hex4() {
    unsigned code = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return error_here("EOF while parsing a string");
      char c = peek();
      unsigned digit;
      if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
      else return error_here("invalid escape");
      code = code * 16 + digit;
      ++pos_;
    }
    return code;
  }

  // Splits the code into a lead byte that tells the length and continuation bytes of six bits
  // each: U+00E9 becomes 0xC0 | 3 and 0x80 | 0x29, that is C3 A9. It checks nothing itself;
  // `string` has ruled out lone surrogates, and a pair reaches U+10FFFF at most.
  static void append_utf8(std::string& out, unsigned code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  // Length of the well-formed UTF-8 sequence at `pos_`, or 0.
  std::size_t utf8_sequence() const {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text_[pos_ + i]); };
    const unsigned char lead = byte(0);
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;
    // `low` and `high` narrow the second byte where the full range would admit overlong forms,
    // surrogates or values above U+10FFFF: E0 80 80 would spell zero in three bytes, so after E0
    // the byte must be at least A0. Leads C0, C1 and F5 upwards have no valid sequence and give 0,
    // as does a stray continuation byte.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return 0;
    }
    if (pos_ + length > text_.size()) return 0;
    if (byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
      if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    return length;
  }

  Status string(std::string& out) {
    ++pos_;  // '"'
    while (true) {
      if (at_end()) return error_here("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        return ok();
      }
      if (c < 0x20) return error_here("control character (\\u0000-\\u001F) found while parsing a string");
      if (c == '\\') {
        ++pos_;
        if (at_end()) return error_here("EOF while parsing a string");
        const char escape = peek();
        ++pos_;
        switch (escape) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            const std::size_t escape_start = pos_ - 2;
            unsigned code = QUIMBLY_TRY(hex4());
            if (code >= 0xDC00 && code <= 0xDFFF) return error_at(pos_ - 1, "invalid unicode code point");
            if (code >= 0xD800 && code <= 0xDBFF) {
              if (text_.substr(pos_, 2) != "\\u") {
                return error_at(escape_start, "lone leading surrogate in hex escape");
              }
              pos_ += 2;
              unsigned low = QUIMBLY_TRY(hex4());
              if (low < 0xDC00 || low > 0xDFFF) return error_at(pos_ - 1, "lone leading surrogate in hex escape");
              // Each half of the pair carries ten bits: D83D and DE00 give 0x10000 + 0xF400 +
              // 0x200 = 0x1F600.
              code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            }
            append_utf8(out, code);
            break;
          }
          default:
            return error_at(pos_ - 1, "invalid escape");
        }
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      const std::size_t length = utf8_sequence();
      if (length == 0) return error_here("invalid unicode code point");
      out.append(text_.substr(pos_, length));
      pos_ += length;
    }
  }

  // Checks the JSON grammar by hand first, since `from_chars` alone would take `01`, and converts
  // afterwards. A text without fraction or exponent becomes an integer if it fits 64 bits; other
  // numbers become a double, so `1e2` is a floating 100, which `read_unsigned` refuses.
  Status number(Node& node) {
    const std::size_t start = pos_;
    const bool negative = peek() == '-';
    if (negative) ++pos_;
    auto digits = [&] {
      std::size_t count = 0;
      while (!at_end() && peek() >= '0' && peek() <= '9') {
        ++pos_;
        ++count;
      }
      return count;
    };
    if (at_end()) return error_here("EOF while parsing a value");
    if (peek() == '0') {
      ++pos_;
      if (!at_end() && peek() >= '0' && peek() <= '9') return error_here("invalid number");
    } else if (digits() == 0) {
      return error_here("invalid number");
    }
    const std::size_t integer_end = pos_;
    bool whole = true;
    if (!at_end() && peek() == '.') {
      whole = false;
      ++pos_;
      if (at_end()) return error_here("EOF while parsing a value");
      if (digits() == 0) return error_here("invalid number");
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      whole = false;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end()) return error_here("EOF while parsing a value");
      if (digits() == 0) return error_here("invalid number");
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    if (whole) {
      // The digits are read without the sign, so a positive number may use the whole unsigned
      // range: 18446744073709551615 still fits, and one more falls through to the double below.
      std::uint64_t magnitude = 0;
      const char* digits_first = text_.data() + start + (negative ? 1 : 0);
      auto [end, ec] = std::from_chars(digits_first, text_.data() + integer_end, magnitude);
      if (ec == std::errc() && end == text_.data() + integer_end) {
        if (!negative) {
          node.kind = Node::Kind::unsigned_integer;
          node.unsigned_integer = magnitude;
          return ok();
        }
        // The negative range reaches one further than the positive, so a magnitude of 2^63 is
        // allowed. It is negated in unsigned arithmetic, where 0 - 2^63 wraps to 2^63 and the cast
        // makes it the lowest `std::int64_t`; negating it as a signed value would overflow.
        if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
          node.kind = Node::Kind::integer;
          node.integer = magnitude == 0 ? 0 : static_cast<std::int64_t>(0 - magnitude);
          return ok();
        }
      }
      // Too large for 64 bits: read it as a float, as other JSON readers do.
    }
    // On `result_out_of_range` `from_chars` leaves `number` untouched and does not say in which
    // direction it failed, hence the look at the decimal exponent: `1e400` has 400 and is refused,
    // `1e-400` has -400 and reads as zero with its sign kept.
    double number = 0;
    auto [end, ec] = std::from_chars(first, last, number);
    if (end != last) return error_at(start, "invalid number");
    if (ec == std::errc::result_out_of_range) {
      // Too small to tell from zero reads as zero; too large has no value.
      if (decimal_exponent(std::string_view(first, last)) >= 0) {
        return error_at(pos_ - 1, "number out of range");
      }
      number = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || !std::isfinite(number)) {
      return error_at(pos_ - 1, "number out of range");
    }
    node.kind = Node::Kind::floating;
    node.floating = number;
    return ok();
  }

  // The power of ten of the first significant digit of a well-formed JSON number (0 for a number
  // without one); enough to tell a number too large for a double from one too small.
  static long decimal_exponent(std::string_view number) {
    // For `0.00123e5` the exponent is 5 and two zeros follow the point, so the result is 5 - 2 - 1
    // = 2, as for 123. `120.5` gives 0 + 3 - 0 - 1 = 2.
    long exponent = 0;
    std::size_t e = number.find_first_of("eE");
    if (e != std::string_view::npos) {
      std::string_view digits = number.substr(e + 1);
      if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
      auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), exponent);
      // `exponent` is still 0 after an overflow, which would lose the direction; a billion either
      // way keeps it and fits a 32-bit `long`.
      if (ec == std::errc::result_out_of_range) exponent = digits[0] == '-' ? -1'000'000'000L : 1'000'000'000L;
      number = number.substr(0, e);
    }
    std::size_t point = number.find('.');
    std::string_view whole = number.substr(0, point);
    if (!whole.empty() && whole[0] == '-') whole.remove_prefix(1);
    std::size_t first = whole.find_first_not_of('0');
    if (first != std::string_view::npos) return exponent + static_cast<long>(whole.size() - first) - 1;
    if (point == std::string_view::npos) return 0;
    std::string_view fraction = number.substr(point + 1);
    std::size_t nonzero = fraction.find_first_not_of('0');
    if (nonzero == std::string_view::npos) return 0;
    return exponent - static_cast<long>(nonzero) - 1;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<std::size_t> line_starts_;
};

}  // namespace

// The nodes hold copies of their strings, so the result may outlive `text`.
Result<Node> parse(std::string_view text) { return Parser(text).document(); }

namespace {

// Fills a fresh `node` from `value` and sets no places. `depth` counts the containers around
// `value` from 0, so `>=` here and `>` in the parser draw the same line at 128. After an error the
// node may be half filled; `from_value` then drops it.
Status convert(const json::Value& value, Node& node, int depth) {
  switch (value.type()) {
    case json::Value::value_t::null:
    case json::Value::value_t::discarded:
      break;
    case json::Value::value_t::boolean:
      node.kind = Node::Kind::boolean;
      node.boolean = value.get<bool>();
      break;
    case json::Value::value_t::number_integer:
      node.kind = Node::Kind::integer;
      node.integer = value.get<std::int64_t>();
      break;
    case json::Value::value_t::number_unsigned:
      node.kind = Node::Kind::unsigned_integer;
      node.unsigned_integer = value.get<std::uint64_t>();
      break;
    case json::Value::value_t::number_float:
      node.kind = Node::Kind::floating;
      node.floating = value.get<double>();
      break;
    case json::Value::value_t::string:
      node.kind = Node::Kind::string;
      node.string = value.get<std::string>();
      break;
    case json::Value::value_t::binary:  // never made by parsing JSON text
      node.kind = Node::Kind::array;
      break;
    case json::Value::value_t::array:
      if (depth >= kMaxDepth) return fail("recursion limit exceeded");
      node.kind = Node::Kind::array;
      node.items.resize(value.size());
      for (std::size_t i = 0; i < value.size(); ++i) QUIMBLY_TRY(convert(value[i], node.items[i], depth + 1));
      break;
    case json::Value::value_t::object:
      if (depth >= kMaxDepth) return fail("recursion limit exceeded");
      node.kind = Node::Kind::object;
      node.members.reserve(value.size());
      for (const auto& [key, element] : value.items()) {
        node.members.push_back({key, std::nullopt, Node{}});
        QUIMBLY_TRY(convert(element, node.members.back().value, depth + 1));
      }
      break;
  }
  return ok();
}

}  // namespace

Result<Node> from_value(const json::Value& value) {
  Node node;
  QUIMBLY_TRY(convert(value, node, 0));
  return node;
}

// Places are lost on the way back. The recursion has no limit of its own and counts on the 128
// nested containers that `parse` and `from_value` let through.
Result<json::Value> to_value(const Node& node) {
  switch (node.kind) {
    case Node::Kind::null:
      return json::Value(nullptr);
    case Node::Kind::boolean:
      return json::Value(node.boolean);
    case Node::Kind::integer:
      return json::Value(node.integer);
    case Node::Kind::unsigned_integer:
      return json::Value(node.unsigned_integer);
    case Node::Kind::floating:
      return json::Value(node.floating);
    case Node::Kind::string:
      return json::Value(node.string);
    case Node::Kind::array: {
      json::Value out = json::Value::array();
      for (const Node& item : node.items) out.push_back(QUIMBLY_TRY(to_value(item)));
      return out;
    }
    case Node::Kind::object: {
      json::Value out = json::Value::object();
      for (const Node::Member& member : node.members) {
        if (out.contains(member.key)) return fail(detail::duplicate_field(member));
        out[member.key] = QUIMBLY_TRY(to_value(member.value));
      }
      return out;
    }
  }
  return json::Value(nullptr);
}

std::string describe(const Node& node) {
  switch (node.kind) {
    case Node::Kind::array:
      return "sequence";
    case Node::Kind::object:
      return "map";
    default:
      return json::describe(*to_value(node));  // a scalar always converts
  }
}

std::string located(std::string message, const std::optional<Position>& where) {
  if (where) message += fmt::format(" at line {} column {}", where->line, where->column);
  return message;
}

std::string invalid_type(const Node& node, std::string_view expected) {
  // A reader stops right at the bracket of a container it did not expect, and after a scalar.
  const bool container = node.kind == Node::Kind::array || node.kind == Node::Kind::object;
  return located(fmt::format("invalid type: {}, expected {}", describe(node), expected),
                 container ? node.begin : node.end);
}

namespace detail {

// Accepts a whole number from 0 to `max`, both included; `expected` is the caller's wording for
// the message. With a `max` of 255, 300 is an invalid value, while `1.0` and `"1"` are invalid
// types, since the parser made them another kind.
Result<std::uint64_t> read_unsigned(const Node& node, std::string_view expected, std::uint64_t max) {
  switch (node.kind) {
    case Node::Kind::unsigned_integer:
      if (node.unsigned_integer > max) {
        return fail(located(fmt::format("invalid value: integer `{}`, expected {}", node.unsigned_integer,
                                        expected),
                            node.end));
      }
      return node.unsigned_integer;
    case Node::Kind::integer:
      // "-0" is a whole number like any other zero.
      if (node.integer == 0) return 0;
      return fail(located(fmt::format("invalid value: integer `{}`, expected {}", node.integer, expected),
                          node.end));
    default:
      return fail(invalid_type(node, expected));
  }
}

// Only the end of the object proves a field absent, so its closing brace is the place reported.
std::string missing_field(std::string_view key, const Node& object) {
  return located(fmt::format("missing field `{}`", key), object.end);
}

std::string duplicate_field(const Node::Member& member) {
  return located(fmt::format("duplicate field `{}`", member.key), member.key_end);
}

std::string too_short(const Node& array, std::string_view name, std::size_t count) {
  return located(
      fmt::format("invalid length {}, expected struct {} with {} elements", array.items.size(), name, count),
      array.end);
}

std::string too_long(const Node& array, std::size_t count) {
  // From text the reader expects the closing bracket after the last field and finds more; a value
  // from memory can only be counted.
  if (array.items[count].begin) return located("trailing characters", array.items[count].begin);
  return fmt::format("invalid length {}, expected fewer elements in array", array.items.size());
}

}  // namespace detail
}  // namespace quimbly::record_io
