/*
 * Builds the command table by letting each subsystem add its own rows to one local table, and
 * supplies the links between subsystems that the rows need. Those links are small adapter classes
 * and lambdas that hold `app` and `program` by reference and look things up when a command runs,
 * not while the table is built. `make` stops at the first subsystem that fails. `relabel` stands
 * apart from the building: it is reached later, through the adapter given to the companion's save
 * rows.
 */
#include "app/program_table.h"

#include <memory>

#include "app/app_setup.h"
#include "app/capabilities.h"
#include "app/snapshot.h"
#include "bubble_history/bubble_history.h"
#include "chat/bubble.h"
#include "chat/tips.h"
#include "screen/snip.h"
#include "snip_card/snip_card.h"
#include "chat_window/chat_window.h"
#include "clipboard/commands/commands.h"
#include "clipboard/panel/panel.h"
#include "chat_window/commands/commands.h"
#include "chat/turn/side_commands.h"
#include "chat/turn/turn.h"
#include "chat_images/commands/commands.h"
#include "external/commands/commands.h"
#include "file_transfer/lab_commands.h"
#include "tool_cards/commands/commands.h"
#include "persona/persona.h"
#include "companion/runtime/companion.h"
#include "companion/save/save.h"
#include "companion/settings_page/settings_page.h"
#include "core/state.h"
#include "core/core_commands.h"
#include "autostart/autostart.h"
#include "desktop/desktop_commands.h"
#include "permissions/permissions.h"
#include "quimbly_window/quimbly_window.h"
#include "shortcuts/shortcuts.h"
#include "tray_menu/tray_menu.h"
#include "window_material/window_material.h"
#include "focus_clock/focus_clock.h"
#include "library/file_commands.h"
#include "memory/commands/commands.h"
#include "documents/commands/commands.h"
#include "focus/commands.h"
#include "focus/focus.h"
#include "reminders/commands/commands.h"
#include "reminders/switch.h"
#include "pet/pet_position.h"
#include "library/pet_commands.h"
#include "model_setup/setup.h"
#include "skill_paths/skill_paths.h"
#include "teaching/commands/commands.h"
#include "teaching/drafts/drafts.h"
#include "todo/commands/commands.h"
#include "todo/plan/plan.h"
#include "voice/commands.h"
#include "translation/translation.h"
#include "phone/commands.h"

namespace quimbly::program_table {
namespace {

using commands::Mode;

// The snapshot of the library and the whole settings record, which reach across the subsystems.
Status add_snapshot_rows(commands::Table& table, const app::Program& program) {
  // The lambda runs long after this function has returned, so it captures the caller's `program`
  // and nothing local. The sources listed after a handler fill its parameters in order: here
  // `commands::app` fills `app`.
  QUIMBLY_TRY(table.add(commands::row(
      "get_state", Mode::sync, [&program](app::App& app) { return snapshot(app, program); }, commands::app)));
  // Two sources for two parameters: the App, then the value under the key "settings", read as a
  // whole `Settings`. The handler owns that value and moves it on.
  QUIMBLY_TRY(table.add(commands::row(
      "save_settings", Mode::sync,
      [&program](app::App& app, Settings settings) { return save_settings(app, program, std::move(settings)); },
      commands::app,
      commands::key<Settings>("settings"))));
  return ok();
}

// The skill files for outside agents, made ready on disk: the resource folder from the shell, the data
// directory from the root state.
Status add_skill_rows(commands::Table& table) {
  // The three sources at the end must stay in the order of the lambda's parameters: App, root
  // state, then the string under "name".
  return table.add(commands::row(
      "bundled_skill_paths", Mode::sync,
      [](app::App& app, const State& state, std::string name) -> Result<skill_paths::SkillPaths> {
        return skill_paths::bundled_skill_paths(app.shell().resource_dir(), state.data_dir(), name);
      },
      commands::app, commands::state<State>, commands::key<std::string>("name")));
}

// What a chat turn draws from the features above it: what they offer, and the focus timer. A feature
// that offers nothing answers as the turn's default does.
class TurnFeatures final : public chat::turn::Features {
 public:
  // `offers` is taken by value because `make` passes a local that is gone when a turn asks;
  // `program` is only referred to and must outlive this object.
  TurnFeatures(const app::Program& program, capabilities::Offered offers) : program_(program), offers_(offers) {}

  Result<std::string> catalog(const std::filesystem::path& library_dir) const override {
    return offers_.catalog(library_dir);
  }
  Result<std::vector<json::Value>> tool_servers(const std::filesystem::path& data_dir) const override {
    return offers_.tool_servers(data_dir);
  }
  std::optional<json::Value> voice(const std::filesystem::path& companion_dir) const override {
    return offers_.voice(companion_dir);
  }
  Result<chat::turn::SnipInput> snip_input(std::uint64_t generation) const override {
    return offers_.snip_input(generation);
  }
  // The pointer is read from `program_` at each call, so the answer follows the member as it is at
  // that moment and this object does not keep the timer alive.
  bool focusing() const override { return focus::active(program_.focus.get()); }

 private:
  const app::Program& program_;
  const capabilities::Offered offers_;
};

// The chat panel commands' neighbours: the holding area's items, as it offers them, and the reminder
// clock of the reminder switch, once the set-up has made it.
class ChatPanelNeighbours final : public chat_window::commands::Neighbours {
 public:
  ChatPanelNeighbours(const app::Program& program, capabilities::Offered offers) : program_(program), offers_(offers) {}

  std::vector<std::string> held_paths() const override { return offers_.held_paths(); }
  void reminders_changed() override {
    // The table can exist before the companion's set-up step has made the switch. Until then the
    // pointer is null and the change is passed over, with no clock to tell.
    if (program_.reminder_switch) program_.reminder_switch->alarm.changed();
  }

 private:
  const app::Program& program_;
  const capabilities::Offered offers_;
};

// The program's texts in the interface language, relabelled when a save of the companion settings
// changes it (`relabel`).
class Relabelling final : public companion::save::LanguageListener {
 public:
  // Holds references only, so building it does no work; both objects are first used when a
  // language change arrives.
  Relabelling(app::App& app, const app::Program& program) : app_(app), program_(program) {}
  void language_changed() override { relabel(app_, program_); }

 private:
  app::App& app_;
  const app::Program& program_;
};

}  // namespace

// The tray is touched only inside the task given to the main thread, so this may be called from a
// command on another thread. The task captures `app` alone, by reference, which stays valid even
// if it runs after this function has returned. Its status is dropped so that the pages are still
// told when the task cannot be posted.
void relabel(app::App& app, const app::Program& program) {
  (void)app.shell().run_on_main([&app] { tray_menu::relabel(app.tray(), app.shell()); });
  // Without a snapshot there is nothing to send, so no event goes out and the pages keep what they
  // show.
  if (auto current = snapshot(app, program)) (void)app.shell().emit_all(kLibraryChangedEvent, to_json(*current));
}

Result<commands::Table> make(app::App& app, const app::Program& program) {
  commands::Table table;
  // The refresh of the rows that change the library; the drafts it lists are read with the program's clock.
  const auto refresh_hook = [&app, &program](State& state) {
    // The resizer is made anew for each refresh from `app` and `program`. The hook itself is
    // copied into three sets of rows below: the library's files, its pets and teaching.
    return refresh_with(app.shell(), state, app.clock(), pet_resizer(app, program));
  };
  // Local to this call; the two adapters below each keep their own copy.
  const capabilities::Offered offers(app, program);
  // `QUIMBLY_TRY` returns the error at once, here and on each line below, and the local table goes
  // with it. A new subsystem's rows need their own line in this list, and their names must not
  // repeat one already added.
  QUIMBLY_TRY(core_commands::add_rows(table));
  QUIMBLY_TRY(quimbly_window::add_rows(table));
  QUIMBLY_TRY(window_material::add_rows(table));
  QUIMBLY_TRY(focus_clock::add_rows(table, focus_clock_window(app, program), focus_clock_surroundings(app, program)));
  QUIMBLY_TRY(add_snapshot_rows(table, program));
  QUIMBLY_TRY(desktop::add_rows(table));
  QUIMBLY_TRY(shortcuts::add_rows(table));
  QUIMBLY_TRY(permissions::add_rows(table));
  QUIMBLY_TRY(autostart::add_rows(table));
  QUIMBLY_TRY(companion::settings_page::add_rows(table));
  QUIMBLY_TRY(chat::add_rows(table));
  QUIMBLY_TRY(chat_window::add_rows(table));
  // No other owner of the adapter is kept here, so it lives exactly as long as what the rows hold
  // of it.
  QUIMBLY_TRY(chat_window::commands::add_rows(table, std::make_shared<ChatPanelNeighbours>(program, offers)));
  QUIMBLY_TRY(tips::add_rows(table));
  QUIMBLY_TRY(snip::add_rows(table));
  QUIMBLY_TRY(snip_card::add_rows(table));
  QUIMBLY_TRY(chat::turn::add_rows(table, std::make_shared<TurnFeatures>(program, offers), app));
  QUIMBLY_TRY(chat::turn::add_side_rows(table));
  QUIMBLY_TRY(bubble_history::add_rows(table));
  QUIMBLY_TRY(chat_images::commands::add_rows(table));
  QUIMBLY_TRY(external::commands::add_rows(table));
  QUIMBLY_TRY(tool_cards::commands::add_rows(table));
  QUIMBLY_TRY(memory::commands::add_rows(table));
  // The document rows report a use of the library through this callback, which marks it under the
  // tip name "library".
  QUIMBLY_TRY(documents::commands::add_rows(table, {.library_used = [&app, &program] { tip_used(app, program, "library"); }}));
  QUIMBLY_TRY(focus::commands::add_rows(table));
  QUIMBLY_TRY(reminders::commands::add_rows(table));
  QUIMBLY_TRY(persona::add_rows(table));
  QUIMBLY_TRY(todo::plan::add_rows(table));
  QUIMBLY_TRY(model_setup::add_rows(table));
  // Joins the save of the companion settings to `relabel`: the listener's `language_changed` calls
  // it, and without the listener a save would leave the tray and pages in the former language.
  QUIMBLY_TRY(companion::save::add_rows(table, std::make_shared<Relabelling>(app, program)));
  QUIMBLY_TRY(library::file_commands::add_rows(
      table, {.refresh = refresh_hook,
              .teaching_intake = [&app](const std::filesystem::path& data_dir,
                                        const std::filesystem::path& folder) -> Result<json::Record> {
                // A failed intake returns its error from the lambda; a successful one is turned
                // into a JSON record, so teaching's own type stays out of the library's hook. The
                // return type is spelled out so that both ways out give the same `Result`.
                auto taken = QUIMBLY_TRY(teaching::intake(data_dir, folder, app.clock()));
                return to_json(taken);
              }}));
  QUIMBLY_TRY(pet_position::add_rows(table, pet_followers(app, program)));
  QUIMBLY_TRY(library::pet_commands::add_rows(
      table, {.refresh = refresh_hook,
              .discard_drafts = [&app](const std::filesystem::path& data_dir, const std::string& pet_id) {
                // Teaching gets the App's clock here as it does for the intake and the refresh, so
                // the three work with the same time source.
                teaching::discard_pet_drafts(data_dir, pet_id, app.clock());
              }}));
  QUIMBLY_TRY(teaching::commands::add_rows(table, {.refresh = refresh_hook}));
  QUIMBLY_TRY(todo::commands::add_rows(table));
  QUIMBLY_TRY(clipboard::commands::add_rows(table));
  QUIMBLY_TRY(clipboard::panel::add_rows(table));
  QUIMBLY_TRY(voice::add_rows(table));
  QUIMBLY_TRY(translation::add_rows(table));
  QUIMBLY_TRY(phone::add_rows(table));
  QUIMBLY_TRY(file_transfer::lab_commands::add_rows(table, app, app.shell(), app.pointer()));
  QUIMBLY_TRY(add_skill_rows(table));
  QUIMBLY_TRY(app_setup::add_rows(table, program));
  // Reached only when every addition has succeeded, so a caller gets the full table or an error,
  // never a part of it.
  return table;
}

}  // namespace quimbly::program_table
