#include "teaching/archive/archive.h"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <tuple>

#include "base/digest.h"
#include "base/files.h"
#include "base/json_files.h"
#include "library/atlas.h"
#include "library/pets.h"
#include "library/teaching_strip.h"
#include "locale/locale.h"
#include "teaching/contract.h"
#include "teaching/folders.h"

namespace quimbly::teaching::archive {
namespace fs = std::filesystem;
namespace {

using json::field;
using json::Presence;

// Hex digits of the strip's SHA-256 in its file name, and of the action's in its id.
constexpr std::size_t kStripHashDigits = 16;
constexpr std::size_t kIdDigits = 24;

// "current" is not among the fields: it is skipped when read and written by hand (to_json), so a stale
// value in the file can never make an item look current.
constexpr auto kSavedAction = json::shape(
    "SavedAction", false,
    std::make_tuple(field("id", &SavedAction::id), field("name", &SavedAction::name),
                    field("action", &SavedAction::action), field("createdAt", &SavedAction::created_at),
                    field("summary", &SavedAction::summary), field("used", &SavedAction::used),
                    field("original", &SavedAction::original, Presence::defaulted)));

constexpr auto kCollection = json::shape("Collection", false,
                                         std::make_tuple(field("revision", &Collection::revision),
                                                         field("layer", &Collection::layer),
                                                         field("items", &Collection::items)));

// The path `image` names inside `folder`, with no link and no file on the way down. The walk starts at
// the data directory when `folder` lies inside it (the custom folder, a draft's folder), so that a link
// standing in for the folder itself is refused too. Error: "<path>：<text>".
Result<fs::path> inside(const fs::path& data_dir, const fs::path& folder, std::string_view image) {
  fs::path root = folder;
  fs::path below = fs::path(image);
  const fs::path from_data = folder.lexically_relative(data_dir);
  if (!from_data.empty() && *from_data.begin() != "..") {
    root = data_dir;
    below = from_data / fs::path(image);
  }
  auto path = files::without_links(root, below, kOffPath);
  if (!path) return fail("{}：{}", (folder / fs::path(image)).string(), path.error());
  return path;
}

// Puts `bytes` at `path` unless something is there already. The strip appears under its name whole or
// not at all; one that another writer put there meanwhile has the same bytes, as its name says.
Status store_strip(const fs::path& path, std::string_view bytes) {
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  if (error) return fail(files::os_error(error));
  if (fs::symlink_status(path, error).type() != fs::file_type::not_found) return ok();
  auto written = files::write_new(path, bytes, files::Permissions{.bits = 0644, .masked = true});
  if (written) return ok();
  const files::WriteFailure& failure = written.error();
  if (failure.step == files::WriteStep::rename && failure.error_number == EEXIST) return ok();
  // Only the durability of the folder is in doubt: the strip is in place.
  if (failure.step == files::WriteStep::flush_folder) return ok();
  return fail(failure.text());
}

bool plays_own_strip(std::string_view name) { return name == "sleep" || library::is_base_action(name); }

}  // namespace

// ---- Records ----------------------------------------------------------------------------------------

Result<SavedAction> SavedAction::from_node(const json::Node& node) {
  return json::read_record<SavedAction>(node, kSavedAction);
}

json::Record to_json(const SavedAction& saved) {
  json::Record out = json::write_record(saved, kSavedAction);
  out["current"] = saved.current;
  return out;
}

Result<Collection> Collection::from_node(const json::Node& node) {
  return json::read_record<Collection>(node, kCollection);
}

json::Record to_json(const Collection& collection) {
  json::Record out = json::Record::object();
  out["revision"] = collection.revision;
  out["layer"] = to_json(collection.layer);
  json::Record items = json::Record::array();
  for (const SavedAction& saved : collection.items) {
    json::Record item = to_json(saved);
    item["current"] = false;  // only the listing's copies say whether the pet plays an item
    items.push_back(std::move(item));
  }
  out["items"] = std::move(items);
  return out;
}

// ---- Work on a collection ---------------------------------------------------------------------------

std::mutex& lock() {
  static std::mutex archive_lock;
  return archive_lock;
}

fs::path file_path(const fs::path& data_dir, std::string_view pet_id) {
  return custom_dir(data_dir, pet_id) / kFileName;
}

std::string identity(std::string_view name, const CustomAction& action) {
  // json::compact escapes exactly as the identity needs ('"', '\\', \b \f \n \r \t, other control
  // characters as lowercase \u00xx, the rest raw UTF-8); the golden tests hold it to that.
  json::Record pair = json::Record::array();
  pair.push_back(std::string(name));
  pair.push_back(to_json(action));
  return digest::sha256_hex(json::compact(pair)).substr(0, kIdDigits);
}

std::string asset_image(std::string_view bytes, std::string_view extension) {
  return fmt::format("{}/{}.{}", kAssetsFolder, digest::sha256_hex(bytes).substr(0, kStripHashDigits), extension);
}

bool is_current(const Actions& layer_actions, const SavedAction& saved) {
  const auto found = layer_actions.find(saved.name);
  if (found == layer_actions.end()) return saved.original && plays_own_strip(saved.name);
  return found->second == saved.action;
}

Status remember_bytes(const fs::path& data_dir, std::string_view pet_id, Collection& collection, std::string_view name,
                      const CustomAction& action, std::string_view bytes, std::string_view summary, bool used,
                      std::uint64_t created_at, bool original) {
  const std::string extension =
      QUIMBLY_TRY(library::validate_strip(bytes, static_cast<std::uint32_t>(action.durations.size())));
  // Only a checked id names a folder: the archive writes below the pet's own custom folder.
  if (!library::is_pet_id(pet_id)) return fail(locale::t("host.petIdBad"));

  CustomAction copy = action;
  copy.image = asset_image(bytes, extension);
  const fs::path strip = QUIMBLY_TRY(inside(data_dir, custom_dir(data_dir, pet_id), copy.image));
  QUIMBLY_TRY(store_strip(strip, bytes));

  std::string id = identity(name, copy);
  const auto same = std::find_if(collection.items.begin(), collection.items.end(),
                                 [&](const SavedAction& saved) { return saved.id == id; });
  if (same != collection.items.end()) {
    same->used = same->used || used;
    same->original = same->original || original;
    return ok();
  }
  collection.items.push_back(SavedAction{.id = std::move(id),
                                         .name = std::string(name),
                                         .action = std::move(copy),
                                         .created_at = created_at,
                                         .summary = std::string(summary),
                                         .used = used,
                                         .original = original});
  return ok();
}

Status remember(const fs::path& data_dir, std::string_view pet_id, Collection& collection, std::string_view name,
                const CustomAction& action, const fs::path& source_dir, std::string_view summary, bool used,
                std::uint64_t created_at) {
  QUIMBLY_TRY(library::relative(action.image));
  const fs::path file = QUIMBLY_TRY(inside(data_dir, source_dir, action.image));
  const std::string bytes = QUIMBLY_TRY(library::bounded(file, limits().max_image_bytes));
  return remember_bytes(data_dir, pet_id, collection, name, action, bytes, summary, used, created_at, false);
}

Status collect_draft(const fs::path& data_dir, Collection& collection, std::string_view draft_id) {
  const auto [manifest, received_at] = QUIMBLY_TRY(load_draft(data_dir, draft_id));
  const fs::path folder = data_dir / "drafts" / fs::path(draft_id);
  for (const auto& [name, action] : manifest.actions) {
    QUIMBLY_TRY(remember(data_dir, manifest.pet_id, collection, name, action, folder, manifest.summary, false,
                         received_at));
  }
  return ok();
}

Status write(const fs::path& data_dir, std::string_view pet_id, const Collection& collection) {
  std::error_code error;
  fs::create_directories(custom_dir(data_dir, pet_id), error);
  if (error) return fail(files::os_error(error));
  return json_files::write_json(file_path(data_dir, pet_id), to_json(collection));
}

}  // namespace quimbly::teaching::archive
