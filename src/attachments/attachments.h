// The text files attached to a chat question: a name and its text, cleaned and cut to fixed budgets
// before the turn is recorded and sent to the brain.
//
// A file never leaves this form: nothing here or in the history touches the file system with a name.
// The name is only a label shown to the user and the model, stored as a value of the history database.
// Characters are Unicode scalar values (utf8::count), not bytes. Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_reader.h"
#include "base/result.h"

namespace quimbly::attachments {

// Longest file name kept, in characters.
inline constexpr std::size_t kNameLimit = 120;
// Longest text of one file, in characters of content (the omission note comes on top).
inline constexpr std::size_t kFileTextLimit = 12'000;
// All file texts of one question, counted after cutting, notes included.
inline constexpr std::size_t kTotalTextLimit = 24'000;

// One attached file. JSON {"name": ..., "text": ...}: both keys required ("missing field `name`"), a
// repeated key refused ("duplicate field `text`"), other keys ignored.
struct AttachedFile {
  std::string name;
  std::string text;

  static Result<AttachedFile> from_node(const json::Node& node);
  bool operator==(const AttachedFile&) const = default;
};

json::Record to_json(const AttachedFile& file);

// The text unchanged when it has at most `max` characters; otherwise its first floor(2·max/3)
// characters, the fixed note "\n……（文档较长，中间省略 {n} 字）……\n" (n = characters left out, for the
// model, not localized) and its last max − floor(2·max/3) characters.
std::string bound_text(std::string_view text, std::size_t max);

// The list cleaned and cut, in the same order:
//  - a file whose text is empty after trimming white space is dropped;
//  - in the name every control character (U+0000–U+001F, U+007F–U+009F) becomes a space, then the
//    name is cut to kNameLimit characters (not trimmed);
//  - the text is cut with bound_text(text, kFileTextLimit);
//  - a file whose cut text would take the running total over kTotalTextLimit stays with an empty text
//    (the total stays as it was, so a later, smaller file may still fit).
std::vector<AttachedFile> bounded(std::vector<AttachedFile> files);

}  // namespace quimbly::attachments
