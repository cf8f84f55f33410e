/*
 * Connects the voice settings to the pet's menu and to the table of page commands. The menu entry
 * names the `set_voice_enabled` command registered here, so both must keep the same command name
 * and `on` argument. The commands that store something pass the `Voice` returned by the store step
 * to `changed`, whose result is the answer.
 */
#include "voice/commands.h"

#include "locale/locale.h"
#include "platform/window_labels.h"
#include "quimbly_window/quimbly_window.h"
#include "voice/speech.h"
#include "voice/voice.h"

namespace quimbly::voice {
namespace {

using commands::Mode;
using commands::WindowCheck;
using companion::runtime::Companion;

}  // namespace

std::vector<pet_menu::Entry> pet_menu_entries(std::filesystem::path companion_dir) {
  // The closures own a copy of the directory and read the settings at each call. `on` is the
  // wanted state, not a toggle: while voice is enabled, the entry shows the mute text and sends
  // false.
  return {{.text = [companion_dir] {
             return read(companion_dir).enabled ? locale::t("host.petMenuMute") : locale::t("host.petMenuUnmute");
           },
           .command = "set_voice_enabled",
           .args = [companion_dir] { return json::Value{{"on", !read(companion_dir).enabled}}; }}};
}

Status add_rows(commands::Table& table) {
  QUIMBLY_TRY(table.add(commands::row(
      "get_voice", Mode::sync, [](Companion& companion) -> Result<json::Value> { return view(read(companion.dir())); },
      commands::state<Companion>)));
  QUIMBLY_TRY(table.add(commands::row(
      "save_voice", Mode::sync,
      [](platform::PageChannel& pages, Companion& companion, Voice submitted) -> Result<json::Value> {
        const Voice saved = QUIMBLY_TRY(save(companion.dir(), submitted));
        return changed(pages, saved);
      },
      commands::pages, commands::state<Companion>, commands::key<Voice>("voice"))));
  // The keychain may wait for the user.
  QUIMBLY_TRY(table.add(commands::row(
      "save_voice_key", Mode::async,
      [](platform::PageChannel& pages, Companion& companion, std::string provider,
         std::string key) -> Result<json::Value> {
        // Both checks come before `save_key`, so a refused call stores nothing, and the null test
        // must precede the dereference of `secrets()`.
        if (!is_provider(provider)) return fail(locale::t("host.voiceUnknown"));
        if (!companion.secrets()) return fail(locale::t("host.keychainOff"));
        const Voice saved = QUIMBLY_TRY(save_key(*companion.secrets(), companion.dir(), provider, key));
        return changed(pages, saved);
      },
      commands::pages, commands::state<Companion>, commands::key<std::string>("provider"),
      commands::key<std::string>("key"))
                            .answers_late()));
  QUIMBLY_TRY(table.add(commands::row(
      "set_voice_enabled", Mode::async,
      [](quimbly_window::Quimbly* quimbly, platform::PageChannel& pages, const commands::Window& caller,
         Companion& companion, bool on) -> Result<json::Value> {
        // Switched on with no service, nothing would ever be heard: the switch stays off, and the pet's
        // menu opens the voice section, where the service is chosen, to say so.
        if (on && read(companion.dir()).provider.empty()) {
          // Only a call from the pet's window goes on to open the other window; callers elsewhere
          // get the error text.
          if (caller.label != window_labels::kPet) return fail(locale::t("host.voiceNoService"));
          if (quimbly == nullptr) return fail("state `quimbly_window::Quimbly` is not managed");
          // Opening comes before the two events, and if it fails, neither is sent.
          QUIMBLY_TRY(quimbly_window::open(*quimbly));
          quimbly_window::emit(pages, *quimbly, quimbly_window::kBlockEvent, json::Record("voice"));
          quimbly_window::emit(pages, *quimbly, kServiceNeededEvent, json::Record::object());
          // This answer is a success that shows the settings as they are: `set_enabled` was not
          // reached, so a caller must read the returned view to learn that voice stayed off.
          return view(read(companion.dir()));
        }
        const Voice saved = QUIMBLY_TRY(set_enabled(companion.dir(), on));
        // Speech is stopped only once the setting is stored. The result is dropped because a
        // failure to stop must not report the completed switch as failed.
        if (!on) (void)stop_speech(pages, companion);
        return changed(pages, saved);
      },
      commands::state_if<quimbly_window::Quimbly>, commands::pages, commands::window, commands::state<Companion>,
      commands::key<bool>("on"))));
  QUIMBLY_TRY(table.add(commands::row(
      "test_voice", Mode::async, [](Companion& companion, State& state) { return test_voice(companion, state); },
      commands::state<Companion>, commands::state<State>)));
  QUIMBLY_TRY(table.add(commands::row(
      "stop_speech", Mode::async,
      [](platform::PageChannel& pages, Companion& companion) { return stop_speech(pages, companion); },
      commands::pages, commands::state<Companion>)));
  QUIMBLY_TRY(table.add(commands::row(
      "list_voice_options", Mode::async,
      [](clock::Clock& clock, Companion& companion, Voice submitted, std::string key) {
        // The submitted `Voice` and key are handed on as arguments; this handler stores neither.
        return list_voice_options(companion, clock, submitted, key);
      },
      commands::clock, commands::state<Companion>, commands::key<Voice>("voice"), commands::key<std::string>("key"))
                            .only_from(WindowCheck::main_only, "host.voiceInMain")));
  return ok();
}

}  // namespace quimbly::voice
