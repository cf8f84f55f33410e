// The memory notebook shared by all pets: `memory/notebooks.json` in the companion directory.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace quimbly::memory::books {

inline constexpr std::string_view kFile = "memory/notebooks.json";

struct Books {
  std::vector<std::string> user;      // what the companion knows about the user
  std::vector<std::string> notes;     // the companion's own notes
  std::vector<std::string> authored;  // entries the user wrote, kept sorted and unique
  std::string profile;
  std::optional<json::Value> profile_migration;  // the last profile migration's record, when one ran

  // The user and notes entries of an old per-pet notebook (`memory/{pet id}/notebooks.txt` of the older
  // layout); nothing authored, empty profile, no profile migration. The text begins with "关于你\n";
  // the user entries follow, separated by "\n§\n", up to the first "\n── Quimbly的笔记 ──\n"; the
  // notes entries follow that line, separated the same way. An empty part gives no entries; an empty
  // text between two separators is an empty entry. Error: kBadOldNotebook for a text without the
  // opening line or without the notes line.
  static Result<Books> decode(std::string_view text);

  // The characters (not bytes) of `entries` joined with "\n§\n": how much of a book's room they take.
  static std::size_t used(const std::vector<std::string>& entries);
};

inline constexpr std::string_view kBadOldNotebook = "记忆文件格式异常";

// The file's form, keys in the order user, notes, authored, profile, profile_migration (null when
// none ran).
json::Record to_json(const Books& books);

}  // namespace quimbly::memory::books
