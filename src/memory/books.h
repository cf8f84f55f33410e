// The memory notebook shared by all pets: `memory/notebooks.json` in the companion directory.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace quimbly::memory::books {

inline constexpr std::string_view kFile = "memory/notebooks.json";

struct Books {
  std::vector<std::string> user;      // what the companion knows about the user
  std::vector<std::string> notes;     // the companion's own notes
  std::vector<std::string> authored;  // entries the user wrote, kept sorted and unique
  std::string profile;
  std::optional<json::Value> profile_migration;  // the last profile migration's record, when one ran
};

// The file's form, keys in the order user, notes, authored, profile, profile_migration (null when
// none ran).
json::Record to_json(const Books& books);

}  // namespace quimbly::memory::books
