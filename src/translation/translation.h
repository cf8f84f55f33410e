// Translating the text the user selected in another application, and the translations view.
//
// The pet's menu entry "Translate selected text" (and the bubble's retry) reads the selection of the
// application the user came from on a thread of its own and opens the speech bubble on it:
//   {"mode": "selecting", "at", "generation"}         while the read runs (unfocused)
//   {"mode": "translate", "at", "generation", "source", "target"}
//                                                     the text read, untrimmed (unfocused); `target` is
//                                                     the application's process, for the replacement
//   {"mode": "translate-input", "at"}                 nothing (or only white space) selected: the
//                                                     bubble's own box takes the text (focused)
//   {"mode": "error", "reason", "at"}                 "permissionOff" (the program's own accessibility
//                                                     switch is off: nothing is read), "permission"
//                                                     (the desktop lets no program read others),
//                                                     "clipboard" (the synthetic copy failed)
// How the text is read (native/bridge.h): the focused element's selection through accessibility (a
// password field is never read); else the text the application in front holds selected (X11's
// PRIMARY selection), which leaves the clipboard alone; else a synthetic copy that puts the user's
// clipboard back afterwards. Every read takes a new generation (selection/selection.h) and shows nothing
// once a newer one began (another read, the typing box, the bubble hidden, translation switched off).
//
// The bubble page then calls `translate_selection` (the brain's "translate"; translations with the
// action "translate" go into the translation history, history/translations.h, and the chat panel is
// told, kHistoryChangedEvent), and offers
// `copy_translation` and `replace_with_translation` (pasted over the selection, the clipboard given
// back). Each use of the clipboard here is one of the bridge's, which holds the clipboard for it and marks
// what the program leaves there as its copy, so that copy-twice never takes it for the user's
// (pasteboard/pasteboard.h).
//
// Rows (errors are texts; "disabled" is fixed, the others in the user's language):
//   translate_selection_from_menu, retry_selection  {} → null; start a read (nothing while off)
//   open_translate_input {}             → null; the typing box. "disabled"; the bubble's error
//   translate_selection {text, token, action?, tone?} → the brain's result. "disabled"; the brain's
//   replace_with_translation {text, target} → null. "host.badChars", "host.replaceFailed"
//   copy_translation {text}             → null. "host.badChars", "host.clipboardBusy"
//   read_clipboard_text {}              → the clipboard's text, "" when none
//   open_translations {}                → null; the chat panel on its translations view
//   translation_history {}              → the 200 newest translations. "host.translationsRead"
//   delete_translation {id}             → null; one, or all with null. "host.translationsDelete"
//   selection_access {}                 → whether the desktop lets this program read others
//   copy_key_preferences {}, copy_key_access {} → null, true: the copy key needs no permission here
//
// Threads: rows run as the dispatcher runs them; a read runs on a thread of its own and holds the
// clipboard's lock only for the bridge's read. `Translation` may be used from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "chat/chat.h"
#include "chat/tips.h"
#include "companion/companion_settings.h"
#include "companion/folder/folder.h"
#include "companion/settings_view.h"
#include "core/commands.h"
#include "core/state.h"
#include "core/threads.h"
#include "host/brain_calls.h"
#include "native/bridge.h"
#include "permissions/permissions.h"
#include "pet_menu/pet_menu.h"
#include "platform/shell_parts.h"
#include "translation/copy_twice.h"

namespace quimbly::translation {

// The pet's motion while the brain translates: {"kind": "thinking"}, then "idle" or "error".
inline constexpr std::string_view kMotionEvent = "companion-motion";
// To the chat panel, with null: a translation went into the history.
inline constexpr std::string_view kHistoryChangedEvent = "translations-changed";

// The chat panel's translations view, which comes after translation in the layers.
class TranslationsView {
 public:
  // The panel shown on its translations view.
  virtual Status open_translations() = 0;
  // The panel shown on its translations view, or closed when it shows it and has the focus.
  virtual Status toggle_translations() = 0;

 protected:
  ~TranslationsView() = default;
};

// Translation at run time, with everything it works with (each outlives it); the copy-twice watch
// shows its pairs through it.
class Translation final : public copy_twice::Bubble {
 public:
  Translation(app::Threads& threads, platform::WindowsDisplaysAndPages desk, native::Bridge& bridge,
              const companion::SettingsView& settings, const companion::Folder& folder, const host::BrainCalls& calls,
              chat::Chat& chat, tips::Tips& tips, permissions::Permissions& permissions, const State& state,
              TranslationsView& view);
  Translation(const Translation&) = delete;
  Translation& operator=(const Translation&) = delete;

  // Whether selection translation is available: the companion and its translation switch are on.
  bool available() const;

  // Starts a read of the selection of the application the user came from (nothing while unavailable).
  void start_read();

  // A read as its thread runs it (tests call it directly): the bubble's payloads above, for the read of
  // application `target` started at `at` (Unix ms) under `generation`.
  void read_selection(std::int64_t at, std::uint64_t generation, native::Pid target);

  // The translation shortcut: the chat panel's translations view opened, or closed when it shows and
  // has the focus. Nothing while unavailable.
  void translate_shortcut();

  // `open_translate_input`, `open_translations` and `translate_selection` (see the rows above).
  Status open_translate_input();
  Status open_translations();
  Result<json::Value> translate(const std::string& text, const std::string& token,
                                const std::optional<std::string>& action, const std::optional<std::string>& tone);

  // Starts the copy-twice thread (translation/copy_twice.h), once. Error: "failed to spawn thread".
  Status watch_copy_twice();

  // The companion's settings changed to `settings`: copy-twice forgets the first copy it holds, and
  // follows whether it is on under them.
  void settings_changed(const companion::Settings& settings);

  // ---- copy_twice::Bubble ----
  bool copy_twice_on() const override;
  void show_copy(const json::Value& payload) override;
  void copy_twice_used() override;

 private:
  std::optional<companion::Settings> settings() const;
  std::int64_t unix_now() const;
  Status show(const json::Value& payload, bool focus);
  void tip(std::string_view feature);
  bool accessibility_switch_on();
  void motion(std::string_view kind);

  app::Threads& threads_;
  platform::WindowsDisplaysAndPages desk_;
  native::Bridge& bridge_;
  const companion::SettingsView& settings_;
  const companion::Folder& folder_;
  const host::BrainCalls& calls_;
  chat::Chat& chat_;
  tips::Tips& tips_;
  permissions::Permissions& permissions_;
  const State& state_;
  TranslationsView& view_;
  std::shared_ptr<copy_twice::Watch> watch_;  // made by `watch_copy_twice`
};

Status replace(native::Bridge& bridge, std::string_view text, native::Pid target);
Status copy(native::Bridge& bridge, std::string_view text);
std::string clipboard_text(native::Bridge& bridge);

// The pet menu's entry "Translate selected text".
std::vector<pet_menu::Entry> pet_menu_entries();

// The rows above, over the program's `Translation` (and the bridge and companion folder) as the
// dispatcher hands them. Errors: `Table::add`'s.
Status add_rows(commands::Table& table);

}  // namespace quimbly::translation
