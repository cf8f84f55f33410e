/*
 * Reads JSON text with one recursive-descent parser, compiled for three targets: a `Node` tree
 * that records places, a generic `Value`, or nothing at all when a text is only checked. Typed
 * reading goes over the tree: the `read_...` functions and `Fields` take nodes and return either
 * the wanted type or an error text. A `Value` from memory can enter the same path through
 * `node_of`, but its nodes have no places, so their errors name no line. The parser moves a single
 * offset through the text, and the first error ends the parse.
 */
#include "base/json_reader.h"

#include <charconv>
#include <cmath>
#include <numeric>

#include "base/json_runs.h"
#include "base/utf8.h"

namespace quimbly::json {
namespace {

// What a text is checked into when nothing is to be built from it (`raw`): the parser walks the text,
// refuses what it refuses for a value, and keeps nothing.
struct Checked {};

// Node::begin and Node::end are filled only when parsing into a tree; a generic value has no place.
template <class Target>
constexpr bool kKeepsPlaces = std::is_same_v<Target, Node>;
// False only for a check. Code under it touches stored strings and containers, which `Checked`
// does not have.
template <class Target>
constexpr bool kBuilds = !std::is_same_v<Target, Checked>;

// How a parsed value is stored: into a tree node (every member kept, places recorded) or straight into
// a generic value (a repeated key refused or, for lenient reading, overwritten).
void set_null(Node& node) { node.kind = Node::Kind::null; }
void set_null(Value& value) { value = nullptr; }
void set_boolean(Node& node, bool b) {
  node.kind = Node::Kind::boolean;
  node.boolean = b;
}
void set_boolean(Value& value, bool b) { value = b; }
void set_unsigned(Node& node, std::uint64_t n) {
  node.kind = Node::Kind::unsigned_integer;
  node.unsigned_integer = n;
}
void set_unsigned(Value& value, std::uint64_t n) { value = n; }
void set_signed(Node& node, std::int64_t n) {
  node.kind = Node::Kind::integer;
  node.integer = n;
}
void set_signed(Value& value, std::int64_t n) { value = n; }
void set_floating(Node& node, double d) {
  node.kind = Node::Kind::floating;
  node.floating = d;
}
void set_floating(Value& value, double d) { value = d; }
// The empty overloads let `Parser::value` make the same calls for all three targets; overload
// resolution picks the storing or the discarding one.
void set_null(Checked&) {}
void set_boolean(Checked&, bool) {}
void set_unsigned(Checked&, std::uint64_t) {}
void set_signed(Checked&, std::int64_t) {}
void set_floating(Checked&, double) {}

// Parses a whole text into a Node or a Value.
template <class Target>
class Parser {
 public:
  // The text is viewed, not copied, so it must outlive the parser. The offset is never set back,
  // so one parser reads one text once.
  Parser(std::string_view text, RepeatedKeys repeated) : text_(text), repeated_(repeated) {}

  // Depth 0 means that no container is open yet. White space after the value is skipped before the
  // end is tested, so "1 \n" is accepted and "1 2" fails at the 2.
  Result<Target> document() {
    Target target;
    QUIMBLY_TRY(value(target, 0));
    skip_space();
    if (pos_ < text_.size()) return error_here("trailing characters");
    return target;
  }

 private:
  // The place of the byte at `offset`; at the end of the text, the place just after its last byte.
  // The line starts are found once, on the first call: most texts never need a place.
  Position position(std::size_t offset) {
    // The flag, not an empty list, tells whether the search was done: a text without a newline
    // leaves the list empty and would otherwise be searched again on each call.
    if (!lines_known_) {
      for (std::size_t i = text_.find('\n'); i != std::string_view::npos; i = text_.find('\n', i + 1)) {
        line_starts_.push_back(i + 1);
      }
      lines_known_ = true;
    }
    auto after = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset);
    std::size_t line = static_cast<std::size_t>(after - line_starts_.begin()) + 1;
    std::size_t line_start = line == 1 ? 0 : line_starts_[line - 2];
    std::size_t column = offset - line_start + (offset < text_.size() ? 1 : 0);
    return {line, column};
  }

  // Returns the bare error, which converts to whichever `Result` or `Status` the calling method
  // returns.
  std::unexpected<std::string> error_at(std::size_t offset, std::string_view message) {
    return fail(located(std::string(message), position(offset)));
  }
  std::unexpected<std::string> error_here(std::string_view message) { return error_at(pos_, message); }

  bool at_end() const { return pos_ >= text_.size(); }
  // Needs `at_end()` to be false; callers test that first, since the view does not check the
  // index.
  char peek() const { return text_[pos_]; }

  void skip_space() {
    while (!at_end()) {
      char c = peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // `depth` is the number of containers already open around this value. Only brackets raise it,
  // and `object` and `array` compare it with the limit, which also bounds how deep this recursion
  // goes. On success the offset is just past the value, with following white space unread.
  Status value(Target& target, int depth) {
    skip_space();
    if (at_end()) return error_here("EOF while parsing a value");
    // Taken after the white space, so the place is that of the value's first byte.
    if constexpr (kKeepsPlaces<Target>) target.begin = position(pos_);
    switch (peek()) {
      case '{':
        QUIMBLY_TRY(object(target, depth + 1));
        break;
      case '[':
        QUIMBLY_TRY(array(target, depth + 1));
        break;
      case '"':
        QUIMBLY_TRY(string_value(target));
        break;
      case 't':
        QUIMBLY_TRY(ident("true"));
        set_boolean(target, true);
        break;
      case 'f':
        QUIMBLY_TRY(ident("false"));
        set_boolean(target, false);
        break;
      case 'n':
        QUIMBLY_TRY(ident("null"));
        set_null(target);
        break;
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
          QUIMBLY_TRY(number(target));
          break;
        }
        return error_here("expected value");
    }
    // Each kind of value leaves the offset one past its last byte, so one less is the closing
    // bracket, the closing quote, or the last digit or letter.
    if constexpr (kKeepsPlaces<Target>) target.end = position(pos_ - 1);
    return ok();
  }

  // A tree node takes the bytes directly into its own string; a generic value gets a finished
  // string moved in, so it is not changed when the string turns out to be malformed.
  Status string_value(Target& target) {
    if constexpr (kKeepsPlaces<Target>) {
      target.kind = Node::Kind::string;
      return string(target.string);
    } else if constexpr (!kBuilds<Target>) {
      // Here `scratch_` only fills the parameter: for a check, `string` validates the bytes and
      // appends none.
      scratch_.clear();
      return string(scratch_);
    } else {
      std::string text;
      QUIMBLY_TRY(string(text));
      target = std::move(text);
      return ok();
    }
  }

  // Compares byte by byte, so the error points at the first wrong letter: "trxe" fails at the x,
  // and "tru" fails as an end of text. What follows the word is left to the caller; "truex" passes
  // here and fails there.
  Status ident(std::string_view word) {
    for (char expected : word) {
      if (at_end()) return error_here("EOF while parsing a value");
      if (peek() != expected) return error_here("expected ident");
      ++pos_;
    }
    return ok();
  }

  // Adds a member to an object being read and returns where its value goes. Into a generic value a
  // repeated key is refused, or replaces the earlier value when the reading is lenient.
  Result<Target*> add_member(Target& object, std::string key, std::size_t key_end) {
    if constexpr (kKeepsPlaces<Target>) {
      // The tree keeps repeated keys side by side; `Fields::of` and `to_value` refuse them later.
      // The returned pointer goes into a vector and holds only until the next member is added to
      // this same object, so the value must be read before that.
      object.members.push_back({std::move(key), position(key_end), Node{}});
      return &object.members.back().value;
    } else if constexpr (!kBuilds<Target>) {
      return &object;  // nothing is kept: repeated keys are not looked for
    } else {
      auto& members = object.template get_ref<Value::object_t&>();
      // `try_emplace` does one lookup for both cases and leaves the existing entry alone when the
      // key is already there, so the error can still quote `it->first`.
      auto [it, inserted] = members.try_emplace(std::move(key));
      if (!inserted) {
        if (repeated_ == RepeatedKeys::refuse) {
          return error_at(key_end, fmt::format("duplicate field `{}`", it->first));
        }
        // The earlier value is dropped before the new one is read: {"a":1,"a":2} ends with a as 2.
        it->second = nullptr;
      }
      return &it->second;
    }
  }

  Status object(Target& target, int depth) {
    // Tested before the bracket is consumed, so the error points at the bracket that goes one
    // level too deep. With 128 levels allowed, the 129th open bracket is refused.
    if (depth > kMaxDepth) return error_here("recursion limit exceeded");
    if constexpr (kKeepsPlaces<Target>) {
      target.kind = Node::Kind::object;
    } else if constexpr (kBuilds<Target>) {
      target = Value::object();
    }
    ++pos_;  // '{'
    skip_space();
    // The empty object is settled here, so a closing brace met at the top of the loop follows a
    // comma, as in {"a":1,}.
    if (!at_end() && peek() == '}') {
      ++pos_;
      return ok();
    }
    bool first = true;
    while (true) {
      skip_space();
      if (at_end()) return error_here("EOF while parsing an object");
      if (peek() != '"') {
        if (peek() == '}' && !first) return error_here("trailing comma");
        return error_here("key must be a string");
      }
      first = false;
      std::string key;
      if constexpr (kBuilds<Target>) {
        QUIMBLY_TRY(string(key));
      } else {
        scratch_.clear();
        QUIMBLY_TRY(string(scratch_));
      }
      // `string` stops one past the closing quote, so the last argument is the place of that
      // quote. It has to be taken before the white space up to the colon is skipped.
      Target* member = QUIMBLY_TRY(add_member(target, std::move(key), pos_ - 1));
      skip_space();
      if (at_end()) return error_here("EOF while parsing an object");
      if (peek() != ':') return error_here("expected `:`");
      ++pos_;
      // `depth` already counts this object, so it is passed on unchanged; a container inside adds
      // its own level.
      QUIMBLY_TRY(value(*member, depth));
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

  // Returns where the next item goes. For the two building targets this is a reference into a
  // vector, good only until the next item is added to the same array; `array` fills the item
  // before it asks for another.
  Target& add_item(Target& array) {
    if constexpr (kKeepsPlaces<Target>) {
      return array.items.emplace_back();
    } else if constexpr (!kBuilds<Target>) {
      return array;
    } else {
      return array.template get_ref<Value::array_t&>().emplace_back();
    }
  }

  Status array(Target& target, int depth) {
    if (depth > kMaxDepth) return error_here("recursion limit exceeded");
    if constexpr (kKeepsPlaces<Target>) {
      target.kind = Node::Kind::array;
    } else if constexpr (kBuilds<Target>) {
      target = Value::array();
    }
    ++pos_;  // '['
    skip_space();
    if (!at_end() && peek() == ']') {
      ++pos_;
      return ok();
    }
    bool first = true;
    while (true) {
      skip_space();
      // An end of text is not tested here: it falls through to `value`, so "[" and "[1," both
      // report "EOF while parsing a value", while "[1" reports the end of a list below.
      if (!at_end() && peek() == ']' && !first) return error_here("trailing comma");
      first = false;
      QUIMBLY_TRY(value(add_item(target), depth));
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

  // Expects the offset at the first digit and leaves it after the fourth. "00e9" builds up 0, 0,
  // 14, then 14 * 16 + 9 = 233. A wrong character is not consumed, so the error points at it.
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

  // Does no checking of its own: `string` passes neither a lone surrogate nor a code above
  // 0x10FFFF. 0xE9 takes the two-byte branch: 0xC0 | 3 and 0x80 | 0x29 give the bytes C3 A9.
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
    // A sequence counts only when its valid part is its full length; a broken or cut-off one gives
    // 0, which `string` turns into an error.
    const auto [valid, length] = utf8::sequence_at(text_, pos_);
    return valid == length ? length : 0;
  }

  // Adds to a string being read only when a value is being built: a check keeps nothing.
  static void keep(std::string& out, std::string_view bytes) {
    if constexpr (kBuilds<Target>) out.append(bytes);
  }

  // Starts at the opening quote and, on success, ends one past the closing one; callers rely on
  // this to find the quote's place. Bytes are appended to `out` without clearing it. Each pass
  // takes a run of plain bytes and then handles the single thing that stopped it.
  Status string(std::string& out) {
    ++pos_;  // '"'
    while (true) {
      // Plain bytes up to the next quote, escape, control character or non-ASCII byte go in at once.
      const std::size_t run = pos_;
      pos_ = detail::plain_run_end(text_, pos_);
      keep(out, text_.substr(run, pos_ - run));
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
          case '"': keep(out, "\""); break;
          case '\\': keep(out, "\\"); break;
          case '/': keep(out, "/"); break;
          case 'b': keep(out, "\b"); break;
          case 'f': keep(out, "\f"); break;
          case 'n': keep(out, "\n"); break;
          case 'r': keep(out, "\r"); break;
          case 't': keep(out, "\t"); break;
          case 'u': {
            // The offset is already past the u, so two back is the backslash.
            const std::size_t escape_start = pos_ - 2;
            unsigned code = QUIMBLY_TRY(hex4());
            // A trailing surrogate is legal only as the second half of a pair, which is consumed
            // further down; met here, it has no first half.
            if (code >= 0xDC00 && code <= 0xDFFF) return error_at(pos_ - 1, "invalid unicode code point");
            if (code >= 0xD800 && code <= 0xDBFF) {
              if (text_.substr(pos_, 2) != "\\u") {
                return error_at(escape_start, "lone leading surrogate in hex escape");
              }
              pos_ += 2;
              unsigned low = QUIMBLY_TRY(hex4());
              if (low < 0xDC00 || low > 0xDFFF) return error_at(pos_ - 1, "lone leading surrogate in hex escape");
              code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            }
            if constexpr (kBuilds<Target>) append_utf8(out, code);
            break;
          }
          default:
            return error_at(pos_ - 1, "invalid escape");
        }
        continue;
      }
      const std::size_t length = utf8_sequence();
      if (length == 0) return error_here("invalid unicode code point");
      keep(out, text_.substr(pos_, length));
      pos_ += length;
    }
  }

  // Walks the JSON grammar first and converts only afterwards, because `from_chars` follows its
  // own, looser rules: it would take 01, for example. Whole numbers that fit 64 bits stay exact
  // integers; a fraction, an exponent or a larger size makes a double.
  Status number(Target& target) {
    const std::size_t start = pos_;
    const bool negative = peek() == '-';
    if (negative) ++pos_;
    // Consumes a run of digits and returns its length; 0 means that a required digit is missing,
    // as in "-", "1.x" or "1e+x".
    auto digits = [&] {
      std::size_t count = 0;
      while (!at_end() && peek() >= '0' && peek() <= '9') {
        ++pos_;
        ++count;
      }
      return count;
    };
    if (at_end()) return error_here("EOF while parsing a value");
    // A leading zero must stand alone: 0, 0.5 and 0e1 pass, 01 does not.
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
    // The exact text is kept because a double cannot hold all digits of a long whole number;
    // `read_whole128` reads them from here.
    if constexpr (kKeepsPlaces<Target>) target.number_text.assign(first, last);
    if (whole) {
      std::uint64_t magnitude = 0;
      // The sign is left out, so the magnitude can be read as unsigned; that is what lets
      // -9223372036854775808 fit, whose magnitude is one more than the largest signed value.
      const char* digits_first = text_.data() + start + (negative ? 1 : 0);
      auto [end, ec] = std::from_chars(digits_first, text_.data() + integer_end, magnitude);
      if (ec == std::errc() && end == text_.data() + integer_end) {
        if (!negative) {
          set_unsigned(target, magnitude);
          return ok();
        }
        if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
          // The subtraction wraps modulo 2^64, and the cast brings back the negative number: for 5
          // it is 2^64 - 5, which becomes -5. Negating after a cast would overflow for the
          // smallest value. "-0" is stored as a signed 0, which the unsigned readers accept.
          set_signed(target, magnitude == 0 ? 0 : static_cast<std::int64_t>(0 - magnitude));
          return ok();
        }
      }
      // Too large for 64 bits: read it as a float, as other JSON readers do.
    }
    double number = 0;
    auto [end, ec] = std::from_chars(first, last, number);
    if (end != last) return error_at(start, "invalid number");
    // The same error code stands for too large and too small, and `number` is left unset. The
    // decimal exponent decides: 1e400 gives 400 and is refused, 1e-400 gives -400 and reads as
    // zero, with its sign kept.
    if (ec == std::errc::result_out_of_range) {
      // Too small to tell from zero reads as zero; too large has no value.
      if (decimal_exponent(std::string_view(first, last)) >= 0) {
        return error_at(pos_ - 1, "number out of range");
      }
      number = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || !std::isfinite(number)) {
      return error_at(pos_ - 1, "number out of range");
    }
    set_floating(target, number);
    return ok();
  }

  // The power of ten of the first significant digit of a well-formed JSON number (0 for a number
  // without one); enough to tell a number too large for a double from one too small.
  static long decimal_exponent(std::string_view number) {
    long exponent = 0;
    std::size_t e = number.find_first_of("eE");
    if (e != std::string_view::npos) {
      std::string_view digits = number.substr(e + 1);
      // `from_chars` accepts a minus sign but no plus sign.
      if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
      auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), exponent);
      // An exponent with too many digits for a `long` is replaced by a large one of the same sign,
      // which is all the caller needs.
      if (ec == std::errc::result_out_of_range) exponent = digits[0] == '-' ? -1'000'000'000L : 1'000'000'000L;
      number = number.substr(0, e);
    }
    std::size_t point = number.find('.');
    std::string_view whole = number.substr(0, point);
    if (!whole.empty() && whole[0] == '-') whole.remove_prefix(1);
    std::size_t first = whole.find_first_not_of('0');
    // A nonzero digit before the point decides by its distance from the point: in 1500.5 four
    // digits give 4 - 1 = 3.
    if (first != std::string_view::npos) return exponent + static_cast<long>(whole.size() - first) - 1;
    if (point == std::string_view::npos) return 0;
    std::string_view fraction = number.substr(point + 1);
    std::size_t nonzero = fraction.find_first_not_of('0');
    if (nonzero == std::string_view::npos) return 0;
    // Otherwise the zeros after the point count down: 0.00012e-3 has three, so -3 - 3 - 1 = -7,
    // matching 1.2e-7.
    return exponent - static_cast<long>(nonzero) - 1;
  }

  std::string_view text_;
  RepeatedKeys repeated_;
  // Offset of the next unread byte; equal to the size of the text at its end.
  std::size_t pos_ = 0;
  bool lines_known_ = false;
  std::vector<std::size_t> line_starts_;
  std::string scratch_;  // the strings of a text that is only checked, one after the other
};

// Builds the node that the value's text would have given, except that places and `number_text`
// stay unset. Errors on such nodes therefore name no line, and a float among them is never taken
// as a 128-bit whole number.
Status convert(const Value& value, Node& node, int depth) {
  switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      break;
    case Value::value_t::boolean:
      set_boolean(node, value.get<bool>());
      break;
    case Value::value_t::number_integer: {
      // A value built in memory is signed whatever its sign; the tree keeps the kind its text would have.
      const auto n = value.get<std::int64_t>();
      if (n >= 0) {
        set_unsigned(node, static_cast<std::uint64_t>(n));
      } else {
        set_signed(node, n);
      }
      break;
    }
    case Value::value_t::number_unsigned:
      set_unsigned(node, value.get<std::uint64_t>());
      break;
    case Value::value_t::number_float:
      set_floating(node, value.get<double>());
      break;
    case Value::value_t::string:
      node.kind = Node::Kind::string;
      node.string = value.get_ref<const std::string&>();
      break;
    case Value::value_t::binary:  // never made by parsing JSON text
      // Values made by `raw` and `whole128` are held as binary, so to typed reading they look like
      // an empty array and not like the text or number they are written as.
      node.kind = Node::Kind::array;
      break;
    case Value::value_t::array:
      // Here `depth` counts the containers around this one, while the parser counts this one too;
      // that is why the test is >= and not >. Both refuse the 129th level.
      if (depth >= kMaxDepth) return fail("recursion limit exceeded");
      node.kind = Node::Kind::array;
      node.items.resize(value.size());
      for (std::size_t i = 0; i < value.size(); ++i) QUIMBLY_TRY(convert(value[i], node.items[i], depth + 1));
      break;
    case Value::value_t::object:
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

// For the two integer kinds only; for another kind it would print a field that was not set.
std::string integer_text(const Node& node) {
  return node.kind == Node::Kind::integer ? fmt::format("{}", node.integer)
                                          : fmt::format("{}", node.unsigned_integer);
}

}  // namespace

// Declared in json.h: the generic value of a text, read by the same parser as every record.
Result<Value> parse(std::string_view text, RepeatedKeys repeated) { return Parser<Value>(text, repeated).document(); }

// The repeated-keys setting has no effect on a tree: all members are kept, and a repeat is
// reported when the object is read through `Fields::of` or `to_value`.
Result<Node> parse_node(std::string_view text) { return Parser<Node>(text, RepeatedKeys::refuse).document(); }

// Declared in json.h: a text checked by the same parser, written as it is.
bool Writer::checked(std::string_view text) {
  // The whole text is checked before the first byte is written, so a refusal leaves the buffer as
  // it was. The repeated-keys argument plays no part in a check.
  if (!Parser<Checked>(text, RepeatedKeys::last_wins).document()) return false;
  put(text);
  return true;
}

// Declared in json.h: a text checked by the same parser, kept as it is.
Result<Value> raw(std::string_view text) {
  // A place in this error counts from the start of `text`, not of the document the text will go
  // into. On success the bytes are copied, so the result does not depend on the caller's buffer.
  QUIMBLY_TRY(Parser<Checked>(text, RepeatedKeys::last_wins).document());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  return Value::binary(Value::binary_t::container_type(bytes, bytes + text.size()), kRawText);
}

Result<Node> node_of(const Value& value) {
  Node node;
  QUIMBLY_TRY(convert(value, node, 0));
  return node;
}

// Has no depth limit of its own; trees from `parse_node` and `node_of` are already within it.
// `number_text` is not carried over, so a whole number past 64 bits becomes its rounded double.
Result<Value> to_value(const Node& node) {
  switch (node.kind) {
    case Node::Kind::null:
      return Value(nullptr);
    case Node::Kind::boolean:
      return Value(node.boolean);
    case Node::Kind::integer:
      return Value(node.integer);
    case Node::Kind::unsigned_integer:
      return Value(node.unsigned_integer);
    case Node::Kind::floating:
      return Value(node.floating);
    case Node::Kind::string:
      return Value(node.string);
    case Node::Kind::array: {
      Value out = Value::array();
      auto& items = out.get_ref<Value::array_t&>();
      items.reserve(node.items.size());
      for (const Node& item : node.items) {
        Value value = QUIMBLY_TRY(to_value(item));
        items.push_back(std::move(value));
      }
      return out;
    }
    case Node::Kind::object: {
      Value out = Value::object();
      auto& members = out.get_ref<Value::object_t&>();
      for (const NodeMember& member : node.members) {
        auto [it, inserted] = members.try_emplace(member.key);
        // Members are taken in text order, so an error inside an earlier value is reported before
        // a repeat that comes later.
        if (!inserted) return fail(detail::duplicate_field(member));
        it->second = QUIMBLY_TRY(to_value(member.value));
      }
      return out;
    }
  }
  return Value(nullptr);
}

// The words for what was found in an "invalid type" text. Floats and strings go through `compact`,
// so they appear as the writers write them: 2.0 keeps its fraction, and a string is quoted and
// escaped.
std::string describe(const Node& node) {
  switch (node.kind) {
    case Node::Kind::null:
      return "null";
    case Node::Kind::boolean:
      return fmt::format("boolean `{}`", node.boolean);
    case Node::Kind::integer:
    case Node::Kind::unsigned_integer:
      return fmt::format("integer `{}`", integer_text(node));
    case Node::Kind::floating:
      return fmt::format("floating point `{}`", compact(Value(node.floating)));
    case Node::Kind::string:
      return fmt::format("string {}", compact(Value(node.string)));
    case Node::Kind::array:
      return "sequence";
    case Node::Kind::object:
      return "map";
  }
  return "null";
}

// Without a place, as for nodes made from a value in memory, the message is returned unchanged.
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

std::string invalid_integer(const Node& node, std::string_view expected) {
  return located(fmt::format("invalid value: integer `{}`, expected {}", integer_text(node), expected), node.end);
}

// Takes plain digits only. A negative number is an invalid value, but "-0" passes as 0; 1e20 is an
// invalid type even though its value is whole.
Result<unsigned __int128> read_whole128(const Node& node) {
  if (node.kind == Node::Kind::unsigned_integer) return static_cast<unsigned __int128>(node.unsigned_integer);
  if (node.kind == Node::Kind::integer) {
    if (node.integer == 0) return static_cast<unsigned __int128>(0);
    return fail(invalid_integer(node, "u128"));
  }
  // A whole number past 64 bits was read as a double; its text holds the exact digits.
  const std::string& text = node.number_text;
  const bool digits_only = node.kind == Node::Kind::floating && !text.empty() &&
                           text.find_first_not_of("0123456789") == std::string::npos;
  if (!digits_only) return fail(invalid_type(node, "u128"));
  constexpr unsigned __int128 kMax = ~static_cast<unsigned __int128>(0);
  unsigned __int128 n = 0;
  for (char c : text) {
    const unsigned digit = static_cast<unsigned>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap unnoticed. With a maximum of
    // 255 and n = 25, the digit 5 gives 250 / 10 = 25 and passes, while 6 gives 249 / 10 = 24 and
    // is refused.
    if (n > (kMax - digit) / 10) {
      return fail(located(fmt::format("invalid value: integer `{}`, expected u128", text), node.end));
    }
    n = n * 10 + digit;
  }
  return n;
}

namespace detail {

// Expects min <= 0 <= max: `max` is cast to unsigned for the comparison, and a non-negative number
// is not compared with `min`. A float is refused as a wrong type even when it is whole, such as
// 5.0.
Result<std::int64_t> read_signed(const Node& node, std::string_view expected, std::int64_t min, std::int64_t max) {
  switch (node.kind) {
    case Node::Kind::unsigned_integer:
      if (node.unsigned_integer > static_cast<std::uint64_t>(max)) return fail(invalid_integer(node, expected));
      return static_cast<std::int64_t>(node.unsigned_integer);
    case Node::Kind::integer:
      if (node.integer < min || node.integer > max) return fail(invalid_integer(node, expected));
      return node.integer;
    default:
      return fail(invalid_type(node, expected));
  }
}

// A negative number is an invalid value, whereas a whole number past 64 bits, being stored as a
// float, is reported as an invalid type.
Result<std::uint64_t> read_unsigned(const Node& node, std::string_view expected, std::uint64_t max) {
  switch (node.kind) {
    case Node::Kind::unsigned_integer:
      if (node.unsigned_integer > max) return fail(invalid_integer(node, expected));
      return node.unsigned_integer;
    case Node::Kind::integer:
      // "-0" is a whole number like any other zero.
      if (node.integer == 0) return 0;
      return fail(invalid_integer(node, expected));
    default:
      return fail(invalid_type(node, expected));
  }
}

// Accepts all three number kinds; integers beyond 2^53 may be rounded. null is refused, although
// the writers put it in place of a float that is not finite.
Result<double> read_number(const Node& node) {
  switch (node.kind) {
    case Node::Kind::integer:
      return static_cast<double>(node.integer);
    case Node::Kind::unsigned_integer:
      return static_cast<double>(node.unsigned_integer);
    case Node::Kind::floating:
      return node.floating;
    default:
      return fail(invalid_type(node, "f64"));
  }
}

const NodeMember* first_repeated(const Node& object) {
  // Sorted by key, equal keys in text order: each one after the first of its run repeats an earlier
  // key, and the first repeat in the text is the one with the lowest place.
  const auto& members = object.members;
  std::vector<std::size_t> order(members.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // The sort must be stable: otherwise the first appearance of a key could land after its repeat
  // and be reported in its place. For keys b, a, b, a the order is 1, 3, 0, 2; the repeats are 3
  // and 2, and the lower one, the second b, is returned.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return members[a].key < members[b].key; });
  std::size_t first = members.size();
  for (std::size_t i = 1; i < order.size(); ++i) {
    if (members[order[i]].key == members[order[i - 1]].key) first = std::min(first, order[i]);
  }
  // `members.size()` stands for no repeat found, which also covers an empty object.
  return first < members.size() ? &members[first] : nullptr;
}

// Placed at the closing brace, since only there is it certain that the field does not come.
std::string missing_field(std::string_view key, const Node& object) {
  return located(fmt::format("missing field `{}`", key), object.end);
}

std::string duplicate_field(const NodeMember& member) {
  return located(fmt::format("duplicate field `{}`", member.key), member.key_end);
}

std::string wrong_length(const Node& array, std::size_t count) {
  return located(fmt::format("invalid length {}, expected an array of {} elements", array.items.size(), count),
                 array.begin);
}

// With a and b expected, an extra x gives "unknown field `x`, expected one of `a`, `b`", placed at
// the closing quote of the key.
std::string unknown_field(const NodeMember& member, const std::vector<std::string_view>& expected) {
  std::string message = fmt::format("unknown field `{}`, ", member.key);
  if (expected.empty()) {
    message += "there are no fields";
  } else if (expected.size() == 1) {
    message += fmt::format("expected `{}`", expected.front());
  } else {
    message += "expected one of ";
    for (std::size_t i = 0; i < expected.size(); ++i) message += fmt::format("{}`{}`", i == 0 ? "" : ", ", expected[i]);
  }
  return located(std::move(message), member.key_end);
}

std::string too_short(const Node& array, std::string_view name, std::size_t count) {
  return located(
      fmt::format("invalid length {}, expected struct {} with {} elements", array.items.size(), name, count),
      array.end);
}

// The array must hold more than `count` items, because the first surplus one is looked at. For
// [1,2,3] and a count of 2 that is the 3, reported at column 6.
std::string too_long(const Node& array, std::size_t count) {
  // From text the reader expects the closing bracket after the last field and finds more; a value
  // from memory can only be counted.
  if (array.items[count].begin) return located("trailing characters", array.items[count].begin);
  return fmt::format("invalid length {}, expected fewer elements in array", array.items.size());
}

}  // namespace detail

// Repeats are refused once, here, so that later lookups by key have a single possible answer.
Result<Fields> Fields::of(const Node& node, std::string_view expected) {
  if (node.kind != Node::Kind::object) return fail(invalid_type(node, expected));
  if (const NodeMember* repeated = detail::first_repeated(node)) return fail(detail::duplicate_field(*repeated));
  return Fields(node);
}

// A linear search; the pointer leads into the object's own members. nullptr means that the key is
// absent, while a key given as null returns a node of kind null, so callers can tell the two
// apart.
const Node* Fields::find(std::string_view key) const {
  for (const NodeMember& member : object_->members) {
    if (member.key == key) return &member.value;
  }
  return nullptr;
}

std::string Fields::missing(std::string_view key) const { return detail::missing_field(key, *object_); }

}  // namespace quimbly::json
