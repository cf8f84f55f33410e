#include "teaching/commands/commands.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/data_url.h"
#include "base/files.h"
#include "library/pets.h"
#include "locale/locale.h"
#include "platform/trash.h"
#include "teaching/archive/operations.h"
#include "teaching/commands/changes.h"
#include "teaching/commands/plans.h"
#include "teaching/contract.h"
#include "teaching/drafts/accept.h"
#include "teaching/drafts/drafts.h"
#include "teaching/folders.h"
#include "teaching/pet_lock.h"
#include "teaching/layers.h"

namespace quimbly::teaching::commands {
namespace {

namespace fs = std::filesystem;
namespace c = quimbly::commands;
using c::Mode;

// The strip at `root` / `below` as a data URL, read only when no link and no file stands on the way down
// from `root` (so a link planted in a draft or a custom folder cannot lead the read elsewhere) and only
// when it is a regular file of at most the contract's largest strip. Errors: "<path>：<text>" for a link
// on the way, "Not a regular file", "host.pkgFileSize" (localized), the system's text (a missing file's
// among them).
Result<std::string> strip_data_url(const fs::path& root, const fs::path& below) {
  auto path = files::without_links(root, below, kOffPath);
  if (!path) return fail("{}：{}", (root / below).string(), path.error());
  return data_url(*path, limits().max_image_bytes, {.not_file = files::Refusals{}.not_file, .too_big = locale::t("host.pkgFileSize")});
}

Result<std::string> read_saved_action(const State& root, const std::string& pet_id, const std::string& id,
                                      const clock::Clock& clock) {
  const fs::path pets = root.data_dir() / "pets";
  const fs::path strip = QUIMBLY_TRY(archive::image(root.data_dir(), pet_id, id, clock));
  // The archive names a strip inside the pet's custom folder; the walk down to it is checked from the
  // library's folder of pets, whose names the archive has checked already.
  return strip_data_url(pets, strip.lexically_relative(pets));
}

// The strip of the action `name` of the pet's current layer, or of the received draft `draft_id` when
// one is given. Base actions the layer does not take over are not found.
Result<std::string> read_action_image(const State& root, const std::string& pet_id, const std::string& name,
                                      const std::optional<std::string>& draft_id, const clock::Clock& clock) {
  const fs::path& data_dir = root.data_dir();
  Actions actions;
  fs::path folder_root;
  fs::path folder;
  if (draft_id) {
    auto [manifest, received_at] = QUIMBLY_TRY(load_draft(data_dir, *draft_id));
    if (manifest.pet_id != pet_id) return fail(locale::t("host.draftOtherPet"));
    actions = std::move(manifest.actions);
    folder_root = data_dir;
    folder = fs::path("drafts") / *draft_id;
  } else {
    archive::Current archived = QUIMBLY_TRY(archive::current(data_dir, pet_id, clock));
    actions = std::move(archived.layer.actions);
    folder_root = data_dir / "pets";
    folder = fs::path(pet_id) / "custom";
  }
  const auto found = actions.find(name);
  if (found == actions.end()) return fail(locale::t("host.noSuchAction"));
  const std::string& image = found->second.image;
  QUIMBLY_TRY(library::relative(image));
  return strip_data_url(folder_root, folder / image);
}

}  // namespace

Status add_rows(quimbly::commands::Table& table, Hooks hooks) {
  auto shared = std::make_shared<const Hooks>(std::move(hooks));
  // The pages see a changed archive through the library snapshot; the refresh runs once the archive's
  // lock is released, as the operation has returned by then.
  auto refreshed = [shared](State& root) -> Status {
    return shared->refresh ? shared->refresh(root) : ok();
  };

  QUIMBLY_TRY(table.add(c::row(
      "saved_actions", Mode::sync,
      [](const State& root, const clock::Clock& clock, const std::string& pet_id) {
        return archive::list(root.data_dir(), pet_id, clock);
      },
      c::state<State>, c::clock, c::key<std::string>("petId"))));

  QUIMBLY_TRY(table.add(c::row(
      "use_saved_action", Mode::sync,
      [refreshed](State& root, const clock::Clock& clock, const std::string& pet_id,
                  const std::string& id) -> Status {
        {
          // Putting an action back changes the layer: no other change of the pet's layer runs meanwhile.
          const auto pet_lock = lock_pet(pet_id);
          QUIMBLY_TRY(archive::select(root.data_dir(), pet_id, id, clock));
        }
        return refreshed(root);
      },
      c::state<State>, c::clock, c::key<std::string>("petId"), c::key<std::string>("id"))));

  QUIMBLY_TRY(table.add(c::row(
      "read_saved_action", Mode::sync,
      [](const State& root, const clock::Clock& clock, const std::string& pet_id, const std::string& id) {
        return read_saved_action(root, pet_id, id, clock);
      },
      c::state<State>, c::clock, c::key<std::string>("petId"), c::key<std::string>("id"))));

  QUIMBLY_TRY(table.add(c::row(
      "delete_saved_action", Mode::sync,
      [refreshed](State& root, platform::Trash& trash, const clock::Clock& clock,
                  const std::string& pet_id, const std::string& id) -> Status {
        {
          // A delete reads the layer to keep what the pet plays: no change of the layer runs meanwhile.
          const auto pet_lock = lock_pet(pet_id);
          QUIMBLY_TRY(archive::remove(root.data_dir(), pet_id, id, trash, clock));
        }
        return refreshed(root);
      },
      c::state<State>, c::trash, c::clock, c::key<std::string>("petId"), c::key<std::string>("id"))));

  QUIMBLY_TRY(table.add(c::row(
      "forget_custom", Mode::sync,
      [refreshed](State& root, const clock::Clock& clock, const std::string& pet_id,
                  const std::vector<std::string>& actions, const std::vector<std::string>& rules) -> Result<Version> {
        Version saved = QUIMBLY_TRY(forget_custom(root.data_dir(), pet_id, actions, rules, clock));
        QUIMBLY_TRY(refreshed(root));
        return saved;
      },
      c::state<State>, c::clock, c::key<std::string>("petId"), c::key<std::vector<std::string>>("actions"),
      c::key<std::vector<std::string>>("rules"))));

  QUIMBLY_TRY(table.add(c::row(
      "revert_custom", Mode::sync,
      [refreshed](State& root, const clock::Clock& clock, const std::string& pet_id,
                  std::uint32_t version) -> Status {
        QUIMBLY_TRY(revert_custom(root.data_dir(), pet_id, version, clock));
        return refreshed(root);
      },
      c::state<State>, c::clock, c::key<std::string>("petId"), c::key<std::uint32_t>("version"))));

  QUIMBLY_TRY(table.add(c::row(
      "accept_draft", Mode::sync,
      [refreshed](State& root, const clock::Clock& clock, const std::string& id) -> Result<Version> {
        // The pet's lock is held inside and let go before the pages are refreshed.
        Version saved = QUIMBLY_TRY(accept_draft(root.data_dir(), id, clock));
        QUIMBLY_TRY(refreshed(root));
        return saved;
      },
      c::state<State>, c::clock, c::key<std::string>("id"))));

  QUIMBLY_TRY(table.add(c::row(
      "discard_draft", Mode::sync,
      [refreshed](State& root, const clock::Clock& clock, const std::string& id) -> Status {
        QUIMBLY_TRY(discard(root.data_dir(), id, clock));
        return refreshed(root);
      },
      c::state<State>, c::clock, c::key<std::string>("id"))));

  QUIMBLY_TRY(table.add(c::row(
      "set_action_plan", Mode::sync,
      [refreshed](State& root, const clock::Clock& clock, const std::string& pet_id,
                  const std::string& action, const plan::Plan& plan) -> Status {
        QUIMBLY_TRY(plan::set_plan(root.data_dir(), pet_id, action, plan, clock));
        return refreshed(root);
      },
      c::state<State>, c::clock, c::key<std::string>("petId"), c::key<std::string>("action"),
      c::key<plan::Plan>("plan"))));

  QUIMBLY_TRY(table.add(c::row(
      "version_layer", Mode::sync,
      [](const State& root, const std::string& pet_id, std::uint32_t version) {
        return version_layer(root.data_dir(), pet_id, version);
      },
      c::state<State>, c::key<std::string>("petId"), c::key<std::uint32_t>("version"))));

  return table.add(c::row(
      "read_action_image", Mode::sync,
      [](const State& root, const clock::Clock& clock, const std::string& pet_id, const std::string& action,
         const std::optional<std::string>& draft_id) {
        return read_action_image(root, pet_id, action, draft_id, clock);
      },
      c::state<State>, c::clock, c::key<std::string>("petId"), c::key<std::string>("action"),
      c::optional<std::string>("draftId")));
}

}  // namespace quimbly::teaching::commands
