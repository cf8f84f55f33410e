// JSON values and their text: the two value types the program builds, reading a whole text into a
// generic value, and writing in the two forms the program uses.
//
// Two value types, because the program writes two kinds of objects differently:
//  - `json::Value` is a generic value. Its objects keep their keys in ascending byte order, so a generic
//    object is always written sorted ("kind", "status", "ticket").
//  - `json::Record` keeps members in the order they were set. Record writers build one member by member
//    in their field order, leaving out what their format omits. A Value placed into a Record keeps its
//    sorted order.
//
// Text is read by the one reader of the program (json_reader.h), with its limits; typed reading
// (records, kinds, ranges, the error texts) is there too. Nothing here throws.
//
// Writing never fails on text content: invalid UTF-8 in a string is written as U+FFFD. Numbers are
// written as JavaScript's JSON.stringify writes them, since the pages read and write the same values:
// a float in the fewest digits that read back to the same double, in plain notation from 1e-6 up to
// below 1e21 ("0.000001", "0.1", "1500.5") and with an exponent outside ("1e-7", "1.5e-7", "1e+21").
// Two differences keep a float a float when it is read back: one without a fraction in plain notation
// ends in ".0" ("2.0", "123456789012345680000.0"; JavaScript writes "2"), and negative zero keeps its
// sign ("-0.0"; JavaScript writes "0"). A float that is not finite is written as null.
//
// All functions are thread-safe; values are plain data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace quimbly::json {

using Value = nlohmann::json;
using Record = nlohmann::ordered_json;

// What `parse` does with a key given twice in one object.
enum class RepeatedKeys {
  refuse,     // "duplicate field `<key>`": the program's own files and every call
  last_wins,  // the last value stays, as in many JSON readers: descriptions written elsewhere by hand
};

// Parses a whole document with the reader of json_reader.h: one value, then nothing but white space.
// Errors are the reader's texts, each followed by " at line <L> column <C>" (both 1-based, columns
// count bytes): "duplicate field `<key>`", "recursion limit exceeded" (past 128 nested levels),
// "number out of range", and the syntax errors listed there. Defined in json_reader.cpp.
Result<Value> parse(std::string_view text, RepeatedKeys repeated = RepeatedKeys::refuse);

// A whole number of 0 to 2^128 - 1 as a value both writers write as its plain decimal digits ("saved_at"
// of the credential index). Held as a binary value of subtype kWhole128 (16 bytes, most significant
// first). Besides `raw` texts, the only binary value the writers write; any other is written as null.
inline constexpr std::uint64_t kWhole128 = 128;
Record whole128(unsigned __int128 n);

// A JSON text that this program wrote itself and now only passes on (a turn's stored steps, read back
// for a page), to be written as it is where the value stands, without building a value from it. The
// text is checked by the reader first (one value, nothing after it but white space; the reader's syntax,
// UTF-8 and nesting limits; repeated keys are not looked for), so that a damaged text never breaks the
// document it goes into: the error is the reader's text, and the caller falls back to a value of its
// own. Held as a binary value of subtype kRawText, which both writers write byte for byte (white space
// inside the text stays; the pretty form does not indent it); anything else that looks at it sees a
// binary value, not the value the text holds. Defined in json_reader.cpp.
inline constexpr std::uint64_t kRawText = 129;
Result<Value> raw(std::string_view text);

// Pretty form for files: two spaces per level, ": " between key and value, `{}` and `[]` for empty
// containers, UTF-8 written as is, no newline after the last bracket.
std::string pretty(const Value& value);
std::string pretty(const Record& value);

// Compact form for pages and the wire: no white space at all.
std::string compact(const Value& value);
std::string compact(const Record& value);

// A compact document written straight into one buffer, for an answer of many rows that would otherwise
// be built as values member by member and then written: nothing is built on the way and the finished
// text is not copied again. The caller writes the structure itself (`json`: brackets, commas, keys);
// strings and whole numbers go in as the writers above write them; a text read from elsewhere (a stored
// value) goes in only once the reader has accepted it (`checked`). The result is a value holding the
// text, written byte for byte where it stands as a `raw` text is; nothing reads it again, so the caller
// answers for what it writes through `json`.
class Writer {
 public:
  explicit Writer(std::size_t reserve = 0) { bytes_.reserve(reserve); }

  // JSON text the caller has written itself ("{\"id\":", ",", "null").
  void json(std::string_view text) { put(text); }
  // A string, escaped as the writers escape it (invalid UTF-8 as U+FFFD).
  void string(std::string_view text);
  void integer(std::int64_t n);
  // A string of `prefix` and then `bytes` in padded standard Base64: a data URL. The prefix is written
  // as it is, so it must need no escape ("data:image/png;base64,").
  void base64_string(std::string_view prefix, std::string_view bytes);
  // `text` as it is, when the reader accepts it as `raw` does (one value and nothing after it but white
  // space, with the reader's syntax, UTF-8 and nesting limits; repeated keys are not looked for), and
  // true; otherwise nothing is written and false. Nothing is built or copied for the check. Defined in
  // json_reader.cpp.
  bool checked(std::string_view text);

  // The text written so far, as a value (binary, subtype kRawText); null when nothing was written.
  Record finish() &&;

 private:
  void put(std::string_view text) {
    const auto* first = reinterpret_cast<const std::uint8_t*>(text.data());
    bytes_.insert(bytes_.end(), first, first + text.size());
  }
  std::vector<std::uint8_t> bytes_;
};

}  // namespace quimbly::json
