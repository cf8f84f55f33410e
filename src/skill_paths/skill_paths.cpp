/*
 * Turns a skill's name into the path of a SKILL.md whose folder has been checked first. The way in
 * is bundled_skill_paths: a name with packed entries is compared byte for byte, rewritten when it
 * differs, and tried again below the data directory when the install cannot be put right. A name
 * without entries is checked against the install's digest list instead. Both checks also walk the
 * folder with collect_skill_files and compare sets of paths, so an extra file counts as much as a
 * changed one. Only the packed table outlives a call, and each call reads the disk again.
 */
#include "skill_paths/skill_paths.h"

#include <map>
#include <system_error>

#include "base/digest.h"
#include "base/files.h"
#include "base/json_files.h"
#include "base/json_reader.h"
#include "base/resources.h"
#include "base/utf8.h"
#include "library/pets.h"
#include "locale/locale.h"

namespace quimbly::skill_paths {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIntegrityName = ".integrity.json";

// Every file of the table, each skill's files together and in ascending path order. A file is packed
// from `resources/skills/<path>` unless it is one of the shared files below.
constexpr std::string_view kPaths[] = {
    "dress-desktop-pet/SKILL.md",
    "dress-desktop-pet/references/presets.md",
    "dress-desktop-pet/references/prompts.md",
    "dress-desktop-pet/scripts/deliver.py",
    "dress-desktop-pet/scripts/dress.py",
    "find-pet-tool/SKILL.md",
    "find-pet-tool/catalog.json",
    "find-pet-tool/scripts/tool_card.py",
    "make-desktop-pet/SKILL.md",
    "make-desktop-pet/agents/openai.yaml",
    "make-desktop-pet/references/export.md",
    "make-desktop-pet/references/official-index.md",
    "make-desktop-pet/references/other-ai-image-inputs.md",
    "make-desktop-pet/references/runtime-contract.json",
    "make-desktop-pet/references/work-row-laptop-original.md",
    "make-desktop-pet/references/work-row-laptop.md",
    "make-desktop-pet/references/workflow.md",
    "make-desktop-pet/scripts/behavior.py",
    "make-desktop-pet/scripts/deliver.py",
    "make-desktop-pet/scripts/export_pet.py",
    "make-desktop-pet/scripts/hatch.py",
    "make-desktop-pet/scripts/preview_atlas.py",
    "make-desktop-pet/scripts/project.py",
    "make-desktop-pet/scripts/quality.py",
    "make-desktop-pet/scripts/register_states.py",
    "make-desktop-pet/scripts/work_row.py",
    "teach-desktop-pet/SKILL.md",
    "teach-desktop-pet/agents/openai.yaml",
    "teach-desktop-pet/references/actions.md",
    "teach-desktop-pet/references/edit-actions.md",
    "teach-desktop-pet/references/rules.md",
    "teach-desktop-pet/references/teaching-contract.json",
    "teach-desktop-pet/scripts/action_edit.py",
    "teach-desktop-pet/scripts/deliver.py",
    "teach-desktop-pet/scripts/teach.py",
};

// Files packed once and shared. Each contract file is the very file the program itself checks
// against, so a skill cannot teach a contract other than the one in force; the skills deliver with
// one and the same script.
struct Shared {
  // Path below a skills folder, compared whole with the entries of kPaths.
  std::string_view path;
  // Name of the resource that supplies the bytes; it replaces the default name entirely, so it
  // carries its own leading folders.
  std::string_view packed;
};
// This is also the default resource name of make-desktop-pet's own entry, which is why that skill
// needs no line in kShared.
constexpr std::string_view kDeliverScript = "resources/skills/make-desktop-pet/scripts/deliver.py";
constexpr Shared kShared[] = {
    {"dress-desktop-pet/scripts/deliver.py", kDeliverScript},
    {"make-desktop-pet/references/runtime-contract.json", "frontend/assets/sprite-atlas.json"},
    {"teach-desktop-pet/references/teaching-contract.json", "frontend/assets/teaching-contract.json"},
    {"teach-desktop-pet/scripts/deliver.py", kDeliverScript},
};

// The entries hold views, not copies: each path points at a string literal of kPaths, which lasts
// as long as the program.
std::vector<FactoryFile> build_table() {
  std::vector<FactoryFile> table;
  for (const std::string_view path : kPaths) {
    // find-pet-tool/catalog.json becomes resources/skills/find-pet-tool/catalog.json, while
    // teach-desktop-pet/references/teaching-contract.json is found in kShared and becomes
    // frontend/assets/teaching-contract.json.
    std::string packed = "resources/skills/" + std::string(path);
    for (const Shared& shared : kShared) {
      if (shared.path == path) packed = shared.packed;
    }
    // A packed file is always there: the build packs these folders whole.
    table.push_back({path, resources::find(packed).value_or(std::string_view())});
  }
  return table;
}

Status tampered() { return fail(locale::t("host.skillTampered")); }

// Takes a bare name, not a path. The walk asks before it looks at the type, so a __pycache__
// folder is skipped with all it holds.
bool ignored(std::string_view name) {
  return name == "__pycache__" || name == ".DS_Store" || name.ends_with(".pyc");
}

// The name becomes one path component. With no dot and no slash allowed, neither ".." nor a nested
// path can be formed from it.
bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The slash keeps apart skills whose names start alike: "find-pet" gives "find-pet/", which
// find-pet-tool/SKILL.md does not begin with.
std::string prefix_of(std::string_view name) { return std::string(name) + "/"; }

// The integrity list's `files`, or none when it cannot be read, parsed, or is not of version 1.
std::optional<std::map<std::string, std::string>> read_integrity(const fs::path& file) {
  auto text = files::read(file);
  if (!text) return std::nullopt;
  auto value = json::read_text<json::Value>(*text);
  if (!value || !value->is_object()) return std::nullopt;
  const auto version = value->find("version");
  const auto listed = value->find("files");
  if (version == value->end() || listed == value->end()) return std::nullopt;
  // The type is tested before the number is read, so a version written as text or as a negative
  // number ends here without a conversion.
  if (!version->is_number_unsigned() || version->get<std::uint64_t>() != 1 || !listed->is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [path, digest] : listed->items()) {
    // One digest that is not text discards the whole list; dropping just that entry would leave a
    // shorter list that looks complete.
    if (!digest.is_string()) return std::nullopt;
    out[path] = digest.get<std::string>();
  }
  return out;
}

// Replaces this skill's digests and carries over those of the other skills. A root without a list
// does not get one, and a list that cannot be read counts as empty. Nothing is reported back:
// restore_skill_dir judges its result by the files themselves.
void update_integrity(const fs::path& root, std::string_view name, std::span<const FactoryFile> entries) {
  const fs::path file = root / kIntegrityName;
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(file, ec))) return;
  // Undoes the read-only mark that the end of this function puts on the list, so that it can be
  // replaced.
  set_readonly(file, false);
  std::map<std::string, std::string> listed = read_integrity(file).value_or(std::map<std::string, std::string>{});
  // The old entries go first; otherwise a file that is no longer among the entries would stay
  // listed.
  std::erase_if(listed, [&](const auto& entry) { return entry.first.starts_with(prefix_of(name)); });
  for (const FactoryFile& entry : entries) listed[std::string(entry.path)] = digest::sha256_hex(entry.bytes);
  json::Record record = json::Record::object();
  record["version"] = 1;
  record["files"] = json::Record::object();
  for (const auto& [path, digest] : listed) record["files"][path] = digest;
  (void)json_files::write_file_atomic(file, json::pretty(record) + "\n");
  set_readonly(file, true);
}

}  // namespace

// The table is built on the first call. C++ runs the initialisation of a local static once even
// when threads race for it, and the vector is not changed afterwards, so the span stays valid.
std::span<const FactoryFile> factory_files() {
  static const std::vector<FactoryFile> table = build_table();
  return table;
}

// An empty result is how bundled_skill_paths tells that the table does not hold the skill.
std::vector<FactoryFile> factory_files_for(std::string_view name) {
  std::vector<FactoryFile> out;
  for (const FactoryFile& entry : factory_files()) {
    if (entry.path.starts_with(prefix_of(name))) out.push_back(entry);
  }
  return out;
}

// Recurses with the same root, so nested paths keep the skill's name in front: below skills/, the
// file skills/find-pet-tool/scripts/tool_card.py is stored as find-pet-tool/scripts/tool_card.py,
// the form FactoryFile::path has. After an error the set may be partly filled, and the callers
// here drop it.
Status collect_skill_files(const fs::path& root, const fs::path& folder, std::set<std::string>& out) {
  std::error_code ec;
  fs::directory_iterator listing(folder, ec);
  if (ec) return tampered();
  for (const fs::directory_iterator end; listing != end; listing.increment(ec)) {
    if (ec) return tampered();
    const fs::path entry = listing->path();
    const std::string name = entry.filename().string();
    if (!utf8::is_valid(name)) return tampered();
    if (ignored(name)) continue;
    // Looks at the entry without following it, so a link to a folder or file reaches the last
    // branch instead of being walked or listed.
    const fs::file_status status = fs::symlink_status(entry, ec);
    if (ec) return tampered();
    if (fs::is_directory(status)) {
      QUIMBLY_TRY(collect_skill_files(root, entry, out));
    } else if (fs::is_regular_file(status)) {
      out.insert(fs::relative(entry, root, ec).generic_string());
      if (ec) return tampered();
    } else {
      return tampered();
    }
  }
  // A failed increment makes the iterator equal to the end, so the loop stops without running its
  // body again. This test tells a broken listing from a finished one.
  if (ec) return tampered();
  return ok();
}

// The entries must be those of the same name: a path of another skill would be expected but not
// found under this folder. The walk comes last, so a missing or changed file ends the comparison
// sooner.
bool matches_factory(const fs::path& root, std::string_view name, std::span<const FactoryFile> entries) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(root / std::string(name), ec))) return false;
  std::set<std::string> expected;
  for (const FactoryFile& entry : entries) {
    const fs::path file = root / std::string(entry.path);
    if (!fs::is_regular_file(fs::symlink_status(file, ec))) return false;
    auto bytes = files::read(file);
    if (!bytes || *bytes != entry.bytes) return false;
    expected.insert(std::string(entry.path));
  }
  std::set<std::string> found;
  if (!collect_skill_files(root, root / std::string(name), found)) return false;
  // An added find-pet-tool/notes.txt would be in found alone and make the sets differ, although
  // each packed file matched.
  return found == expected;
}

// The order matters: old files are made writable and removed, new ones written and then protected,
// and the list updated last. Success is decided by reading everything back, not by the writes
// having gone through.
Status restore_skill_dir(const fs::path& root, std::string_view name, std::span<const FactoryFile> entries) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return fail(files::os_error(ec));
  const fs::path folder = root / std::string(name);
  const fs::file_status status = fs::symlink_status(folder, ec);
  // The status was taken without following links, so a link whose target is gone still exists here
  // and is removed.
  if (fs::exists(status)) {
    if (fs::is_directory(status)) {
      // An earlier restore left the files read-only, and some systems refuse to delete such files.
      make_tree_writable(folder);
      fs::remove_all(folder, ec);  // removes links inside, never what they point to
    } else {
      // Matters for a plain file standing where the folder belongs; set_readonly leaves a link
      // alone.
      set_readonly(folder, false);
      fs::remove(folder, ec);  // a link itself
    }
    if (ec) return fail(files::os_error(ec));
  }
  for (const FactoryFile& entry : entries) {
    const fs::path file = root / std::string(entry.path);
    // A failure here leaves the folder incomplete. The next matches_factory then says no, and the
    // restore starts over from the removal.
    QUIMBLY_TRY(json_files::write_file_atomic(file, entry.bytes));
    set_readonly(file, true);
  }
  update_integrity(root, name, entries);
  if (!matches_factory(root, name, entries)) return tampered();
  return ok();
}

// Checks in both directions: each listed file of the skill is hashed, then the folder is walked
// for files the list does not name. Entries of other skills are passed over, so a changed file
// there does not block this one.
Status verify_integrity(const fs::path& skills, std::string_view name) {
  const fs::path file = skills / kIntegrityName;
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(file, ec);
  if (ec || !fs::exists(status)) return ok();
  if (!fs::is_regular_file(status)) return tampered();
  const auto listed = read_integrity(file);
  if (!listed) return tampered();
  std::set<std::string> kept;
  for (const auto& [path, digest] : *listed) {
    if (!path.starts_with(prefix_of(name))) continue;
    // The prefix alone does not settle where a path leads: find-pet-tool/../other also begins with
    // find-pet-tool/.
    if (!library::relative(path)) return tampered();
    const fs::path member = skills / path;
    if (!fs::is_regular_file(fs::symlink_status(member, ec))) return tampered();
    auto bytes = files::read(member);
    if (!bytes || digest::sha256_hex(*bytes) != digest) return tampered();
    kept.insert(path);
  }
  // A list that names nothing of this skill leaves kept empty and ends here, before the folder is
  // walked.
  if (!kept.contains(prefix_of(name) + "SKILL.md")) return tampered();
  std::set<std::string> found;
  QUIMBLY_TRY(collect_skill_files(skills, skills / std::string(name), found));
  if (found != kept) return tampered();
  return ok();
}

// The two directions are not mirror images: protecting takes write permission from everyone, while
// unprotecting gives it back to the owner alone. Mode 0664 becomes 0444 and then 0644.
void set_readonly(const fs::path& path, bool read_only) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec || fs::is_symlink(status)) return;
  if (read_only) {
    fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove | fs::perm_options::nofollow, ec);
  } else {
    fs::permissions(path, fs::perms::owner_write, fs::perm_options::add | fs::perm_options::nofollow, ec);
  }
}

// The folder itself is made writable before its contents are visited. Failures are passed over,
// since the removal that follows in restore_skill_dir reports its own error.
void make_tree_writable(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec || fs::is_symlink(status)) return;
  set_readonly(path, false);
  if (!fs::is_directory(status)) return;
  fs::directory_iterator listing(path, ec);
  if (ec) return;
  for (const fs::directory_iterator end; listing != end; listing.increment(ec)) {
    if (ec) return;
    make_tree_writable(listing->path());
  }
}

json::Record to_json(const SkillPaths& paths) {
  json::Record record = json::Record::object();
  record["manifest"] = paths.manifest.string();
  record["dataRoot"] = paths.dataRoot.string();
  record["inbox"] = paths.inbox.string();
  return record;
}

Result<SkillPaths> bundled_skill_paths(const Result<fs::path>& resource_dir, const fs::path& data_dir,
                                       std::string_view name) {
  if (!resource_dir) return fail(locale::t("host.installMissing"));
  if (!valid_name(name)) return fail(locale::t("host.skillName"));
  const fs::path install = *resource_dir / "skills";
  const std::vector<FactoryFile> entries = factory_files_for(name);
  fs::path root;
  if (!entries.empty()) {
    const fs::path fallback = data_dir / "skills-factory";
    // The restore runs only when the comparison fails, so a matching folder is not written to, and
    // an install that cannot be written still serves as long as its files match.
    if (matches_factory(install, name, entries) || restore_skill_dir(install, name, entries)) {
      root = install;
    } else if (matches_factory(fallback, name, entries) || restore_skill_dir(fallback, name, entries)) {
      root = fallback;
    } else {
      return fail(locale::t("host.skillTampered"));
    }
  } else {
    // There are no packed bytes to restore from, so the install's folder is only checked, and the
    // data directory is not tried.
    root = install;
    std::error_code ec;
    if (!fs::is_regular_file(root / std::string(name) / "SKILL.md", ec)) return fail(locale::t("host.skillMissing"));
    QUIMBLY_TRY(verify_integrity(install, name));
  }
  // The inbox path is only put together here; the folder is not created.
  return SkillPaths{root / std::string(name) / "SKILL.md", data_dir, data_dir / "inbox"};
}

}  // namespace quimbly::skill_paths
