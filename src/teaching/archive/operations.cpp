#include "teaching/archive/operations.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "base/files.h"
#include "base/utf8.h"
#include "library/pets.h"
#include "library/teaching_strip.h"
#include "locale/locale.h"
#include "teaching/archive/migration.h"
#include "teaching/checks.h"
#include "teaching/contract.h"
#include "teaching/folders.h"

namespace quimbly::teaching::archive {
namespace fs = std::filesystem;
namespace {

std::vector<SavedAction>::iterator find_item(Collection& collection, std::string_view id) {
  return std::find_if(collection.items.begin(), collection.items.end(),
                      [&](const SavedAction& saved) { return saved.id == id; });
}

// The names of the entries of `drafts/`, in byte order so that drafts are folded in the same order on
// every run; none when the folder cannot be listed. Names that are not UTF-8 come with U+FFFD in place
// of the broken bytes, and then name no draft.
std::vector<std::string> draft_names(const fs::path& data_dir) {
  std::vector<std::string> names;
  std::error_code error;
  fs::directory_iterator entries(data_dir / "drafts", error);
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
    names.push_back(utf8::sanitize(entries->path().filename().native()));
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// The draft's own copy of the action `name` as the archive would store it (its image named by the strip's
// content), when the draft `draft_id` belongs to `pet_id` and carries such an action; none otherwise, and
// none for an entry that is no readable draft. Errors: those of reading and checking the strip.
Result<std::optional<CustomAction>> draft_copy(const fs::path& data_dir, std::string_view draft_id,
                                               std::string_view pet_id, std::string_view name) {
  auto draft = load_draft(data_dir, draft_id);
  if (!draft || draft->first.pet_id != pet_id) return std::optional<CustomAction>{};
  const auto found = draft->first.actions.find(std::string(name));
  if (found == draft->first.actions.end()) return std::optional<CustomAction>{};
  CustomAction candidate = found->second;
  QUIMBLY_TRY(library::relative(candidate.image));
  const fs::path below = fs::path("drafts") / fs::path(draft_id) / fs::path(candidate.image);
  auto file = files::without_links(data_dir, below, kOffPath);
  if (!file) return fail("{}：{}", (data_dir / below).string(), file.error());
  const std::string bytes = QUIMBLY_TRY(library::bounded(*file, limits().max_image_bytes));
  const std::string extension =
      QUIMBLY_TRY(library::validate_strip(bytes, static_cast<std::uint32_t>(candidate.durations.size())));
  candidate.image = asset_image(bytes, extension);
  return std::optional<CustomAction>{std::move(candidate)};
}

bool refers_to(const Collection& collection, std::string_view image) {
  return std::any_of(collection.items.begin(), collection.items.end(),
                     [&](const SavedAction& saved) { return saved.action.image == image; }) ||
         std::any_of(collection.layer.actions.begin(), collection.layer.actions.end(),
                     [&](const auto& entry) { return entry.second.image == image; });
}

}  // namespace

Result<Current> current(const fs::path& data_dir, std::string_view pet_id, const clock::Clock& clock) {
  std::lock_guard guard(lock());
  Collection collection = QUIMBLY_TRY(migration::load(data_dir, pet_id, clock));
  return Current{.revision = collection.revision, .layer = std::move(collection.layer)};
}

Result<Version> save_current(const fs::path& data_dir, std::string_view pet_id, const Layer& layer,
                             std::string_view summary, const clock::Clock& clock) {
  std::lock_guard guard(lock());
  Collection collection = QUIMBLY_TRY(migration::load(data_dir, pet_id, clock));
  const std::uint64_t at = now(clock);
  const fs::path folder = custom_dir(data_dir, pet_id);
  for (const auto& [name, action] : layer.actions) {
    QUIMBLY_TRY(remember(data_dir, pet_id, collection, name, action, folder, summary, true, at));
  }
  if (collection.layer != layer) {
    collection.layer = layer;
    ++collection.revision;
  }
  QUIMBLY_TRY(write(data_dir, pet_id, collection));
  return Version{.version = collection.revision, .summary = std::string(summary), .accepted_at = at};
}

Status remember_draft(const fs::path& data_dir, std::string_view draft_id, const clock::Clock& clock) {
  std::lock_guard guard(lock());
  const auto draft = QUIMBLY_TRY(load_draft(data_dir, draft_id));
  const std::string pet_id = draft.first.pet_id;
  Collection collection = QUIMBLY_TRY(migration::load(data_dir, pet_id, clock));
  QUIMBLY_TRY(collect_draft(data_dir, collection, draft_id));
  return write(data_dir, pet_id, collection);
}

Result<std::vector<SavedAction>> list(const fs::path& data_dir, std::string_view pet_id, const clock::Clock& clock) {
  std::lock_guard guard(lock());
  Collection collection = QUIMBLY_TRY(migration::load(data_dir, pet_id, clock));
  std::vector<SavedAction> items = std::move(collection.items);
  for (SavedAction& saved : items) saved.current = is_current(collection.layer.actions, saved);
  std::stable_sort(items.begin(), items.end(), [](const SavedAction& a, const SavedAction& b) {
    if (a.created_at != b.created_at) return a.created_at > b.created_at;
    return a.name < b.name;  // std::string compares bytes as unsigned: byte order
  });
  return items;
}

Result<fs::path> image(const fs::path& data_dir, std::string_view pet_id, std::string_view id,
                       const clock::Clock& clock) {
  std::lock_guard guard(lock());
  Collection collection = QUIMBLY_TRY(migration::load(data_dir, pet_id, clock));
  const auto item = find_item(collection, id);
  if (item == collection.items.end()) return fail(locale::t("archive.missing"));
  QUIMBLY_TRY(library::relative(item->action.image));
  return custom_dir(data_dir, pet_id) / fs::path(item->action.image);
}

Status select(const fs::path& data_dir, std::string_view pet_id, std::string_view id, const clock::Clock& clock) {
  std::lock_guard guard(lock());
  Collection collection = QUIMBLY_TRY(migration::load(data_dir, pet_id, clock));
  const auto item = find_item(collection, id);
  if (item == collection.items.end()) return fail(locale::t("archive.missing"));
  if (is_current(collection.layer.actions, *item)) return ok();
  Layer layer = collection.layer;
  if (item->original) {
    layer.actions.erase(item->name);  // the pet's own row or sleep strip plays again
  } else {
    layer.actions.insert_or_assign(item->name, item->action);
  }
  QUIMBLY_TRY(check_layer(layer, limits()));
  collection.layer = std::move(layer);
  ++collection.revision;
  item->used = true;
  return write(data_dir, pet_id, collection);
}

Status remove(const fs::path& data_dir, std::string_view pet_id, std::string_view id, platform::Trash& trash,
              const clock::Clock& clock) {
  std::lock_guard guard(lock());
  Collection collection = QUIMBLY_TRY(migration::load(data_dir, pet_id, clock));
  const auto item = find_item(collection, id);
  if (item == collection.items.end()) return fail(locale::t("archive.missing"));
  const SavedAction deleted = *item;
  if (is_current(collection.layer.actions, deleted)) return fail(locale::t("archive.switchFirst"));
  QUIMBLY_TRY(library::relative(deleted.action.image));

  // A pending draft that carries this very action would bring it back when accepted or remembered later:
  // its actions are saved now (this one merges into the item about to go) and the draft goes.
  std::vector<std::string> folded;
  for (const std::string& draft_id : draft_names(data_dir)) {
    const std::optional<CustomAction> candidate = QUIMBLY_TRY(draft_copy(data_dir, draft_id, pet_id, deleted.name));
    if (!candidate || identity(deleted.name, *candidate) != deleted.id) continue;
    QUIMBLY_TRY(collect_draft(data_dir, collection, draft_id));
    folded.push_back(draft_id);
  }

  std::erase_if(collection.items, [&](const SavedAction& saved) { return saved.id == deleted.id; });
  QUIMBLY_TRY(write(data_dir, pet_id, collection));

  for (const std::string& draft_id : folded) {
    std::error_code error;
    fs::remove_all(data_dir / "drafts" / fs::path(draft_id), error);  // removes links inside, never their targets
    if (error) return fail(files::os_error(error));
  }

  if (refers_to(collection, deleted.action.image)) return ok();
  // Only a strip that lies in the custom folder itself is moved, never one a planted link leads to.
  auto strip = files::without_links(data_dir / "pets", fs::path(pet_id) / "custom" / fs::path(deleted.action.image),
                                    kOffPath);
  if (!strip) return ok();
  std::error_code error;
  if (fs::symlink_status(*strip, error).type() == fs::file_type::not_found) return ok();
  auto trashed = trash.trash(*strip);
  if (trashed) return ok();
  collection.items.push_back(deleted);
  QUIMBLY_TRY(write(data_dir, pet_id, collection));
  return trashed;
}

}  // namespace quimbly::teaching::archive
