// The skill files that teach outside coding agents to make packages for the program and deliver them
// through the inbox: packed into the executable as one table, written to disk on demand.
//
// A skill folder on disk is `<root>/<name>/`, where the root is the install's `skills/` (inside the
// application's resource folder) or, when that cannot be written, the data directory's
// `skills-factory/`. Before a skill is handed to an agent its folder must hold exactly the table's files
// for it, byte for byte and nothing else (`__pycache__`, `.DS_Store` and `*.pyc` left by running the
// scripts do not count); a folder that differs is rewritten, and its files are made read-only. A skill
// the install carries but the table does not is handed out only when its files match the install's
// integrity list `skills/.integrity.json` ({"version": 1, "files": {path: lower-case SHA-256}}).
//
// No state in memory; one call at a time per skill is expected (the command table's synchronous thread).
#pragma once

#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace quimbly::skill_paths {

// One file of the table: its path below a skills folder ("<skill>/..."), and its bytes.
struct FactoryFile {
  std::string_view path;
  std::string_view bytes;
};

// The whole table, in its fixed order (each skill's entries together, in ascending path order).
std::span<const FactoryFile> factory_files();

// The entries whose path begins with `name` + "/", in table order.
std::vector<FactoryFile> factory_files_for(std::string_view name);

// True when `<root>/<name>` is a folder (not a link) holding exactly `entries`: each a regular file
// (not a link) of the same bytes, and no other file. Never fails.
bool matches_factory(const std::filesystem::path& root, std::string_view name, std::span<const FactoryFile> entries);

// Rewrites `<root>/<name>` from `entries` (read-only files), removing whatever was there (a link
// itself, never what it points to), and brings the root's `.integrity.json` in step when there is one.
// Errors: the system's text when the root, a folder or a file cannot be made or the old folder
// cannot be removed; "host.skillTampered" when the result still differs.
Status restore_skill_dir(const std::filesystem::path& root, std::string_view name, std::span<const FactoryFile> entries);

// Adds the path (relative to `root`, "/"-separated) of every regular file under `folder` to `files`.
// Error: "host.skillTampered" for anything but folders and regular files (a link above all), a name that
// is not UTF-8, or a listing that fails.
Status collect_skill_files(const std::filesystem::path& root, const std::filesystem::path& folder,
                           std::set<std::string>& files);

// Checks the skill `name`, which the table does not hold, against `<skills>/.integrity.json`: accepted
// when there is no list; otherwise every listed file of the skill (its SKILL.md among them) must be a
// regular file of that digest and there must be no other file. Error: "host.skillTampered".
Status verify_integrity(const std::filesystem::path& skills, std::string_view name);

// Clears (read-only) or adds the owner's (writable) write permission; a link or a failure: nothing.
void set_readonly(const std::filesystem::path& path, bool read_only);
// Makes the path and, for a folder, everything below it writable; links are left alone.
void make_tree_writable(const std::filesystem::path& path);

struct SkillPaths {
  std::filesystem::path manifest;  // the skill's SKILL.md
  std::filesystem::path dataRoot;  // the data directory
  std::filesystem::path inbox;     // the data directory's inbox/
};
// {"manifest", "dataRoot", "inbox"}, each a text.
json::Record to_json(const SkillPaths& paths);

// The skill `name` made ready on disk. Errors: "host.installMissing" when `resource_dir` is an error;
// "host.skillName" unless `name` is 1 or more of A-Z a-z 0-9 "-" "_"; for a skill of the table
// "host.skillTampered" when neither root can be written correctly; for another skill
// "host.skillMissing" when the install has no `<name>/SKILL.md`, then `verify_integrity`'s.
Result<SkillPaths> bundled_skill_paths(const Result<std::filesystem::path>& resource_dir,
                                       const std::filesystem::path& data_dir, std::string_view name);

}  // namespace quimbly::skill_paths
