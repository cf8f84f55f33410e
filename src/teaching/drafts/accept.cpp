#include "teaching/drafts/accept.h"

#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/files.h"
#include "library/pets.h"
#include "library/teaching_strip.h"
#include "teaching/archive/archive.h"
#include "teaching/archive/history.h"
#include "teaching/archive/operations.h"
#include "teaching/checks.h"
#include "teaching/contract.h"
#include "teaching/folders.h"
#include "teaching/layers.h"
#include "teaching/pet_lock.h"

namespace quimbly::teaching {
namespace fs = std::filesystem;
namespace {

// A strip to be stored in the pet's custom folder under `image` ("assets/<16 hex>.<ext>").
struct Strip {
  std::string image;
  std::string bytes;
};

// Reads and checks each action's strip from the draft's folder and points the action at its content name.
// Nothing is written.
Result<std::vector<Strip>> checked_strips(const fs::path& data_dir, std::string_view id, Teaching& manifest,
                                          const Limits& contract_limits) {
  std::vector<Strip> strips;
  const fs::path draft_folder = fs::path("drafts") / fs::path(id);
  for (auto& [name, action] : manifest.actions) {
    QUIMBLY_TRY(check_action(name, action, contract_limits));
    QUIMBLY_TRY(library::relative(action.image));
    auto path = files::without_links(data_dir, draft_folder / fs::path(action.image), kOffPath);
    if (!path) return fail("{}：{}", (data_dir / draft_folder / action.image).string(), path.error());
    std::string bytes = QUIMBLY_TRY(library::bounded(*path, contract_limits.max_image_bytes));
    const std::string type = QUIMBLY_TRY(library::validate_strip(bytes, static_cast<std::uint32_t>(action.durations.size())));
    action.image = archive::asset_image(bytes, type);
    strips.push_back(Strip{action.image, std::move(bytes)});
  }
  return strips;
}

// Puts `strip` into the custom folder unless a file of its name is there (the name says its bytes).
Status store(const fs::path& data_dir, std::string_view pet_id, const Strip& strip) {
  auto path = files::without_links(data_dir / "pets", fs::path(pet_id) / "custom" / fs::path(strip.image), kOffPath);
  if (!path) return fail("{}：{}", (custom_dir(data_dir, pet_id) / strip.image).string(), path.error());
  std::error_code error;
  if (fs::symlink_status(*path, error).type() != fs::file_type::not_found) return ok();
  auto written = files::write_new(*path, strip.bytes, files::Permissions{.bits = 0644, .masked = true});
  if (written) return ok();
  const files::WriteFailure& failure = written.error();
  // Another acceptance of the same bytes got there first, or only the folder's durability is in doubt.
  if ((failure.step == files::WriteStep::rename && failure.error_number == EEXIST) ||
      failure.step == files::WriteStep::flush_folder) {
    return ok();
  }
  return fail(failure.text());
}

// Makes the folder `below` of the pet's custom folder, with no link on the way to it.
Status make_folder(const fs::path& data_dir, std::string_view pet_id, std::string_view below) {
  auto folder = files::without_links(data_dir / "pets", fs::path(pet_id) / "custom" / below, kOffPath);
  if (!folder) return fail("{}：{}", (custom_dir(data_dir, pet_id) / below).string(), folder.error());
  std::error_code error;
  fs::create_directories(*folder, error);
  if (error) return fail(files::os_error(error));
  return ok();
}

}  // namespace

Result<Version> accept_draft(const fs::path& data_dir, std::string_view id, const clock::Clock& clock) {
  auto draft = QUIMBLY_TRY(load_draft(data_dir, id));
  Teaching manifest = std::move(draft.first);
  const auto pet_lock = lock_pet(manifest.pet_id);
  QUIMBLY_TRY(replacements::check_source_version(data_dir, manifest, clock));
  archive::Current archived = QUIMBLY_TRY(archive::current(data_dir, manifest.pet_id, clock));
  const Layer current = std::move(archived.layer);
  const std::vector<Strip> strips = QUIMBLY_TRY(checked_strips(data_dir, id, manifest, limits()));
  const Layer merged = QUIMBLY_TRY(merge(current, manifest));

  // Every check has passed: only now does anything reach the pet's folder.
  QUIMBLY_TRY(make_folder(data_dir, manifest.pet_id, archive::kAssetsFolder));
  QUIMBLY_TRY(make_folder(data_dir, manifest.pet_id, "versions"));
  for (const Strip& strip : strips) QUIMBLY_TRY(store(data_dir, manifest.pet_id, strip));
  Version saved = QUIMBLY_TRY(archive::save_current(data_dir, manifest.pet_id, merged, manifest.summary, clock));

  std::error_code error;
  fs::remove_all(data_dir / "drafts" / fs::path(id), error);
  if (error) return fail(files::os_error(error));
  return saved;
}

}  // namespace quimbly::teaching
