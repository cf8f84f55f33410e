#include "memory/commands/commands.h"

#include <mutex>

#include "base/files.h"
#include "chat/chat.h"
#include "companion/folder/folder.h"
#include "core/state.h"
#include "locale/locale.h"
#include "memory/live.h"
#include "memory/page.h"
#include "memory/store.h"
#include "platform/page_channel.h"
#include "platform/window_labels.h"

namespace quimbly::memory::commands {
namespace {

constexpr std::string_view kMigrationRecord = "migration.json";

// Whether the upgrade's record `record` says that nothing was upgraded: the first start on a fresh home
// backs up nothing (its backup folder, beside the companion directory, is empty), and a layout taken as
// it was names no backup. The page shows such a record as no record at all: the user never had older
// notebooks to look for in it. A record of another shape, or naming a backup that holds something or is
// gone, is shown as written.
bool nothing_upgraded(const json::Value& record, const std::filesystem::path& companion_dir) {
  if (!record.is_object() || !record.contains("backup")) return false;
  const json::Value& backup = record.at("backup");
  if (backup.is_null()) return true;
  if (!backup.is_string()) return false;
  const std::filesystem::path name(backup.get<std::string>());
  // A name from a file: one plain folder name, never a way out of the data directory.
  if (name.empty() || name.has_parent_path() || name == "." || name == "..") return false;
  const std::filesystem::path folder = companion_dir.parent_path() / name;
  std::error_code error;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(folder, error))) return false;
  const bool empty = std::filesystem::is_empty(folder, error);
  return !error && empty;
}

Result<json::Value> memory_view(const State& state, const companion::Folder& folder) {
  const chat::ActivePet pet = QUIMBLY_TRY(chat::pet(state));
  const books::Books books = QUIMBLY_TRY(read(folder.dir(), pet.id));
  json::Value answer = view(books);
  answer["petId"] = pet.id;
  if (auto record = files::read(folder.dir() / kMigrationRecord)) {
    auto parsed = json::parse(*record);
    if (!parsed) {
      answer["migration"] = nullptr;
    } else if (!nothing_upgraded(*parsed, folder.dir())) {
      answer["migration"] = std::move(*parsed);
    }
  }
  return answer;
}

// The one change `edit` asks for, made while the companion's last write is locked.
Result<books::Books> change(const companion::Folder& folder, Live& live, const std::string& pet_id, const Edit& edit,
                            const clock::Clock& clock) {
  const int given = int(edit.operations.has_value()) + int(edit.undo_id.has_value()) +
                    int(edit.profile.has_value()) + int(edit.profile_action.has_value());
  const bool known_action = !edit.profile_action || *edit.profile_action == "undo" || *edit.profile_action == "migrate";
  if (given != 1 || !known_action) return fail(locale::t("host.editOrUndo"));
  std::lock_guard guard(live.last_write_mutex);
  if (edit.undo_id) return live.last_write.undo(folder.dir(), pet_id, *edit.undo_id, clock);
  if (edit.operations) {
    return live.last_write.apply(folder.dir(), pet_id, *edit.operations, true, std::nullopt, clock);
  }
  if (edit.profile) return save_profile(folder.dir(), pet_id, *edit.profile);
  return profile_migration(folder.dir(), pet_id, *edit.profile_action == "undo");
}

Result<json::Value> memory_edit(const State& state, const companion::Folder& folder, Live& live,
                                platform::PageChannel& pages, const clock::Clock& clock, const std::string& pet_id,
                                const Edit& edit) {
  const chat::ActivePet pet = QUIMBLY_TRY(chat::pet(state));
  if (pet.id != pet_id) return fail(locale::t("host.petSwitchedRefresh"));
  const books::Books changed = QUIMBLY_TRY(change(folder, live, pet_id, edit, clock));
  (void)pages.emit_to(window_labels::kQuimbly, kChangedEvent, json::Record(nullptr));
  return view(changed);
}

}  // namespace

Status add_rows(quimbly::commands::Table& table) {
  namespace c = quimbly::commands;
  using c::Mode;
  QUIMBLY_TRY(table.add(c::row("memory_view", Mode::async, &memory_view, c::state<State>, c::state<companion::Folder>)));
  return table.add(c::row(
      "memory_edit", Mode::async,
      [](const State& state, const companion::Folder& folder, Live& live, platform::PageChannel& pages,
         const clock::Clock& clock,
         const std::string& pet_id, std::optional<std::vector<books::Operation>> operations,
         std::optional<std::uint64_t> undo_id, std::optional<std::string> profile,
         std::optional<std::string> profile_action) {
        return memory_edit(state, folder, live, pages, clock, pet_id,
                           {std::move(operations), undo_id, std::move(profile), std::move(profile_action)});
      },
      c::state<State>, c::state<companion::Folder>, c::state<Live>, c::pages, c::clock, c::key<std::string>("petId"),
      c::optional<std::vector<books::Operation>>("operations"), c::optional<std::uint64_t>("undoId"),
      c::optional<std::string>("profile"), c::optional<std::string>("profileAction")));
}

}  // namespace quimbly::memory::commands
