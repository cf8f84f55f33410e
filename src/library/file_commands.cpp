/*
 * Binds page commands to the library's functions and serves two image files of the active pet. The
 * picture commands first have the library resolve a stored path and then hand that path to
 * `data_url`. Importing a pet runs in a fixed order: store it, make it active, then run the
 * refresh hook, so the refresh sees the new active pet. The hooks are moved once into a shared
 * block that the row closures keep alive after `add_rows` has returned. `page_file` takes another
 * route: the settings give the active pet and its worn outfit, these give a path, and the bytes
 * are read within the sheet limit.
 */
#include "library/file_commands.h"

#include <memory>
#include <optional>
#include <system_error>

#include "base/data_url.h"
#include "library/export.h"
#include "library/package.h"
#include "library/pets.h"
#include "library/store.h"
#include "library/thumbnails.h"
#include "locale/locale.h"

namespace quimbly::library::file_commands {
namespace {

namespace fs = std::filesystem;
using commands::key;
using commands::Mode;
using commands::optional;
using commands::row;
using commands::state;

// `sleep` decides first, and an absent one counts as false. For a sleep strip the outfit is passed
// on as it came, absent or default included, so `outfit_sleep_path` settles what that means.
// Otherwise an absent or default outfit selects the pet's own sheet, and a named one goes to
// `outfit_sheet_path`.
Result<std::string> read_sprite(const State& root, const std::string& id, std::optional<bool> sleep,
                                const std::optional<std::string>& outfit) {
  const fs::path& data_dir = root.data_dir();
  if (sleep.value_or(false)) {
    const fs::path strip = QUIMBLY_TRY(outfit_sleep_path(data_dir, id, outfit));
    return data_url(strip);
  }
  Pet pet = QUIMBLY_TRY(read_pet(data_dir, id));
  if (!outfit || is_default_outfit(*outfit)) {
    const fs::path sheet = QUIMBLY_TRY(resolve_asset(data_dir, pet, pet.spritesheetPath));
    return data_url(sheet);
  }
  const fs::path sheet = QUIMBLY_TRY(outfit_sheet_path(data_dir, id, *outfit));
  return data_url(sheet);
}

// What the pet page draws: the active pet and the outfit it wears, which is the wardrobe preference's
// outfit when the wardrobe has it (none: its own sheet).
struct Worn {
  std::string id;
  Pet pet;
  std::optional<std::size_t> at;  // of the outfit in the pet's wardrobe

  // `worn` sets `at` after it has found a wardrobe, so `pet.wardrobe` can be dereferenced here.
  // The pointer leads into this `Worn` and must not outlive it.
  const wardrobe::PetOutfit* outfit() const { return at ? &pet.wardrobe->outfits[*at] : nullptr; }
};

// Reads the settings and the pet from the library on each call. With the outfits "hat" and "coat"
// and a preference for "coat", `at` becomes 1; a preference for an outfit the pet lacks leaves it
// empty, which is no error.
Result<Worn> worn(const State& root) {
  const Settings settings = QUIMBLY_TRY(get_settings(root));
  if (!settings.activeId) return fail("no active pet");
  Pet pet = QUIMBLY_TRY(read_pet(root.data_dir(), *settings.activeId));
  // The pet is moved in here, so the code below has to look at `worn.pet`; the local `pet` is
  // spent.
  Worn worn{*settings.activeId, std::move(pet)};
  auto preference = settings.petWardrobePreferences.find(worn.id);
  if (preference != settings.petWardrobePreferences.end() && preference->second.outfit &&
      !is_default_outfit(*preference->second.outfit) && worn.pet.wardrobe) {
    const auto& outfits = worn.pet.wardrobe->outfits;
    for (std::size_t i = 0; i < outfits.size() && !worn.at; ++i) {
      if (outfits[i].id == *preference->second.outfit) worn.at = i;
    }
  }
  return worn;
}

Result<fs::path> active_sheet(const State& root) {
  const Worn look = QUIMBLY_TRY(worn(root));
  // `outfit` points into `look`, which therefore has to live until the path is resolved.
  const auto* outfit = look.outfit();
  return resolve_asset(root.data_dir(), look.pet, outfit ? outfit->spritesheetPath : look.pet.spritesheetPath);
}

// The first idle cell of that sheet, which is its thumbnail (made and cached on first use).
Result<fs::path> active_first_frame(const State& root) {
  const Worn look = QUIMBLY_TRY(worn(root));
  // The id comes from the pet's own wardrobe, not from the preference text, so a preference for an
  // outfit that is gone falls through to the pet's own thumbnail.
  if (const auto* outfit = look.outfit()) return outfit_thumbnail(root.data_dir(), look.id, outfit->id);
  return thumbnail(root.data_dir(), look.id);
}

// Edits the settings that `update_settings` hands in and touches the active id alone. Whether the
// pet exists is not checked here; both callers pass the id of a pet they have just stored.
Status make_active(State& root, const std::string& id) {
  return root.update_settings([&](Settings& settings) { settings.activeId = id; });
}

}  // namespace

Result<platform::PageFile> page_file(const State& root, std::string_view name) {
  if (name == kPetFirstFrameFile) {
    const fs::path cell = QUIMBLY_TRY(active_first_frame(root));
    std::string bytes = QUIMBLY_TRY(bounded(cell, kSheetLimit, locale::t("host.pkgOutside")));
    return platform::PageFile{std::move(bytes), "image/png"};
  }
  if (name != kPetSheetFile) return fail("no page file {}", name);
  const fs::path sheet = QUIMBLY_TRY(active_sheet(root));
  std::string bytes = QUIMBLY_TRY(bounded(sheet, kSheetLimit, locale::t("host.pkgOutside")));
  // The sheet's type follows its extension: exactly ".png" gives PNG, and anything else is served
  // as WebP.
  return platform::PageFile{std::move(bytes), sheet.extension() == ".png" ? "image/png" : "image/webp"};
}

// The rows are added one by one and the first failure returns at once; rows added before it are
// not taken back here.
Status add_rows(commands::Table& table, Hooks hooks) {
  auto shared = std::make_shared<const Hooks>(std::move(hooks));
  // An empty hook counts as success, so imports work without one. The lambda holds the shared
  // block by value, which lets the import rows copy it.
  auto refresh = [shared](State& root) -> Status {
    return shared->refresh ? shared->refresh(root) : ok();
  };

  QUIMBLY_TRY(table.add(row(
      "read_pet_thumbnail", Mode::async,
      [](State& root, const std::string& id) -> Result<std::string> {
        const fs::path file = QUIMBLY_TRY(thumbnail(root.data_dir(), id));
        return data_url(file);
      },
      state<State>, key<std::string>("id"))));

  QUIMBLY_TRY(table.add(row(
      "read_outfit_thumbnail", Mode::async,
      [](State& root, const std::string& pet_id, const std::string& outfit_id) -> Result<std::string> {
        const fs::path file = QUIMBLY_TRY(outfit_thumbnail(root.data_dir(), pet_id, outfit_id));
        return data_url(file);
      },
      state<State>, key<std::string>("petId"), key<std::string>("outfitId"))));

  QUIMBLY_TRY(table.add(row(
      "read_pet_asset", Mode::async,
      [](State& root, const std::string& pet_id, const std::string& path) -> Result<std::string> {
        const fs::path file = QUIMBLY_TRY(pet_asset_path(root.data_dir(), pet_id, path));
        return data_url(file);
      },
      state<State>, key<std::string>("petId"), key<std::string>("path"))));

  QUIMBLY_TRY(table.add(row(
      "read_sprite", Mode::async,
      [](State& root, const std::string& id, std::optional<bool> sleep, std::optional<std::string> outfit) {
        return read_sprite(root, id, sleep, outfit);
      },
      state<State>, key<std::string>("id"), optional<bool>("sleep"), optional<std::string>("outfit"))));

  QUIMBLY_TRY(table.add(row(
      "import_example", Mode::async,
      [refresh](State& root) -> Status {
        ImportResult stored = QUIMBLY_TRY(store_example(root.data_dir()));
        // The id is the one the store reports. Refreshing comes last, so its error is returned
        // when the pet is already stored and active.
        QUIMBLY_TRY(make_active(root, stored.pet.id));
        return refresh(root);
      },
      state<State>)));

  QUIMBLY_TRY(table.add(row(
      "export_pet", Mode::async,
      [](State& root, const std::string& id, const std::string& path) {
        return export_pet(root.data_dir(), id, fs::path(path));
      },
      state<State>, key<std::string>("id"), key<std::string>("path"))));

  QUIMBLY_TRY(table.add(row(
      "import_pet", Mode::async,
      [refresh, shared](State& root, const std::string& path) -> Result<json::Record> {
        const fs::path source(path);
        // `error` is not looked at: a source that cannot be inspected counts as no teaching
        // package and goes on to the ordinary import.
        std::error_code error;
        // A ZIP file never counts: "teaching.json" joined to a file's path names nothing.
        if (fs::is_regular_file(source / "teaching.json", error)) {
          if (!shared->teaching_intake) return fail(locale::t("host.trickNotOurs"));
          // A draft is not a stored pet, so this branch leaves the active pet as it is and answers
          // with "draft" alone.
          json::Record draft = QUIMBLY_TRY(shared->teaching_intake(root.data_dir(), source));
          QUIMBLY_TRY(refresh(root));
          json::Record answer = json::Record::object();
          answer["draft"] = std::move(draft);
          return answer;
        }
        ImportResult stored = QUIMBLY_TRY(library::import(root.data_dir(), source));
        QUIMBLY_TRY(make_active(root, stored.pet.id));
        QUIMBLY_TRY(refresh(root));
        return to_json(stored);
      },
      state<State>, key<std::string>("path"))));
  return ok();
}

}  // namespace quimbly::library::file_commands
