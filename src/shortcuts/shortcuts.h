// Global shortcuts: six actions of the companion started from anywhere on the desktop by a key
// combination, whichever application has the keyboard.
//
// The combinations are texts of the companion settings. This module parses and checks them, claims them
// from the desktop's global-shortcut service, keeps the binding table from each claimed combination to
// its action, and runs the action when the combination is pressed. While the Quimbly window records a
// new shortcut every combination is released (`pause_shortcuts`), so that the recorder gets the keys;
// `resume` claims them again. A combination another program holds at that moment, or the default
// clipboard one held when the settings are applied, is left out and remembered as held elsewhere:
// `retry` claims it again later (the program calls it on each focus change and every few seconds), and
// the Quimbly window's shortcuts say which keys are held (`held`, the command "shortcuts_held" and the
// event "shortcuts-held").
//
// Accelerator texts: tokens separated by "+", each trimmed of surrounding white space and compared
// without regard to letter case. Modifiers: Shift; Control or Ctrl; Alt or Option; Super, Cmd or
// Command (the desktop's logo key); CmdOrCtrl, CmdOrControl, CommandOrCtrl or CommandOrControl (the
// desktop's primary modifier, Control here). Exactly one token is the main key and it comes last: a letter
// (A to Z, also KeyA to KeyZ), a digit (0 to 9, also Digit0 to Digit9), Space, F1 to F24, the arrows
// (ArrowUp or Up, ...), Enter (Return), Tab, Backspace, Delete (Del), Insert, Home, End, PageUp,
// PageDown, Escape (Esc), the punctuation keys by name or sign (Minus or "-", Equal, BracketLeft,
// BracketRight, Backslash, Semicolon, Quote, Comma, Period, Slash, Backquote), the numeric pad (Numpad0
// to Numpad9, also Num0 to Num9, NumpadAdd, NumpadSubtract, NumpadMultiply, NumpadDivide,
// NumpadDecimal, NumpadEnter, NumpadEqual), the media keys (MediaPlayPause, MediaStop, MediaTrackNext,
// MediaTrackPrevious, AudioVolumeUp, AudioVolumeDown, AudioVolumeMute), CapsLock, NumLock, ScrollLock,
// PrintScreen and Pause. A text that is empty, has an empty token, an unknown token, no main key, two
// main keys or a token after the main key is malformed. Two texts name the same combination when their
// modifiers and main key are equal, however they were written. The service is always handed the printed
// form: the modifiers present among "Control", "Alt", "Shift", "Super", in that order, then the main key's
// first name above, joined by "+" ("Control+Shift+2", "Alt+ArrowUp").
//
// Threads: `apply`, `resume` and `pause_shortcuts` may run on any thread and serialize on the binding
// table's mutex, which each holds for its whole pass; `retry` skips its try while the mutex is held. The press handler runs on the main thread and never waits
// for that mutex: a press during a pass is dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "core/commands.h"
#include "platform/global_shortcuts.h"

namespace quimbly::shortcuts {

// ---- Accelerators -------------------------------------------------------------------------------------

enum Modifier : std::uint8_t {
  kControl = 1,
  kAlt = 2,
  kShift = 4,
  kSuper = 8,
};

// One key combination: a set of modifiers and one main key (by its printed name).
struct Accelerator {
  std::uint8_t modifiers = 0;  // Modifier bits
  std::string key;
  auto operator<=>(const Accelerator&) const = default;
};

// The combination `text` names, or none when the text is malformed.
std::optional<Accelerator> parse(std::string_view text);

// The printed form, which `parse` reads back to the same combination.
std::string print(const Accelerator& accelerator);

// ---- Settings and the desired table -------------------------------------------------------------------

// The fields of the companion settings that switch and name the shortcuts, with their defaults.
struct Settings {
  bool enabled = false;  // the companion is on
  bool vision = true;
  bool translation = true;
  std::string chatShortcut;
  std::string panelShortcut = "Control+Shift+1";
  std::string visionShortcut = "Control+Shift+4";
  std::string chatSnipShortcut;
  std::string translationShortcut = "Control+Shift+3";
  std::string clipboardShortcut = "Control+Shift+2";
  bool operator==(const Settings&) const = default;
};

// The action of the chat panel's combination while the companion is switched off.
inline constexpr std::string_view kPanelOff = "panel-off";

// Combination → action name ("chat", "panel", "panel-off", "vision", "chat-snip", "translate",
// "clipboard").
using Table = std::map<Accelerator, std::string>;

// The combinations `settings` ask for, checked, in this order (the first failure ends it):
//   with `enabled`:  chatShortcut → "chat" (skipped when blank), panelShortcut → "panel";
//                    with `vision`: visionShortcut → "vision", chatSnipShortcut → "chat-snip" (skipped
//                    when blank); with `translation`: translationShortcut → "translate";
//   always:          clipboardShortcut → "clipboard";
//   without `enabled`: panelShortcut → "panel-off", unchecked: a press says what the chat panel needs
//                    rather than doing nothing; left out when malformed or the clipboard's.
// Blank is empty after trimming white space; only the chat and chat-snip texts may be blank. Errors (the
// current locale's texts): a malformed or blank text "host.chatKeyBad", "host.panelKeyBad",
// "host.snipKeyBad" (vision and chat-snip), "host.translateKeyBad", "clip.badKey"; a combination named
// twice "host.keysSame". Registers nothing.
Result<Table> desired(const Settings& settings);

// Rewrites texts that still hold a default of an earlier release to today's default (chat: none; panel
// "Control+Shift+1"; vision "Control+Shift+4"; translation "Control+Shift+3"; clipboard
// "Control+Shift+2"); chatSnipShortcut is left alone. Compared exactly. True when anything changed.
bool refresh_defaults(Settings& settings);

// ---- Bindings -----------------------------------------------------------------------------------------

// What a press of each action's combination does; the program implements it. One not overridden does
// nothing.
class Actions {
 public:
  virtual ~Actions() = default;
  virtual void chat() {}       // note the feature "chat-shortcut" used, open the chat input
  virtual void panel() {}      // note "panel" used, show or hide the chat sidebar
  virtual void panel_off() {}  // the companion is off: say what the chat sidebar needs
  virtual void vision() {}     // start a screen snip
  virtual void chat_snip() {}  // start a screen snip for the chat
  virtual void translate() {}  // translate the selected text
  virtual void clipboard() {}  // note "clipboard" used, show or hide the clipboard panel
  // The combinations held elsewhere changed (`held`'s list, as `held_json` writes it); called after the
  // pass that changed them, outside the binding table's lock.
  virtual void held_changed(const json::Value& /*held*/) {}
};

// The event that tells the Quimbly window the combinations held elsewhere; payload: `held_json`'s list.
inline constexpr std::string_view kHeldEvent = "shortcuts-held";

// A combination the settings ask for that another program holds: its printed form and its action.
struct Held {
  std::string keys;
  std::string action;
  bool operator==(const Held&) const = default;
};

// The managed state: the desktop's global-shortcut service it claims combinations from, the binding
// table, the paused flag, and the settings of the last `apply` that passed the checks (the companion
// applies every settings change it makes, so these are its current settings; `resume` claims them
// again).
class Bindings {
 public:
  // `service` outlives the bindings. `actions`: none stands for one that overrides nothing.
  explicit Bindings(platform::GlobalShortcuts& service, std::shared_ptr<Actions> actions = nullptr)
      : service_(service), actions_(actions ? std::move(actions) : std::make_shared<Actions>()) {}

  bool is_paused() const { return paused_.load(std::memory_order_acquire); }
  // A copy of the binding table: exactly the combinations claimed from the service.
  Table table() const;
  // The combinations the settings ask for that another program held at the last try, in the table's
  // order. Empty while paused.
  std::vector<Held> held() const;

 private:
  friend void install(Bindings& bindings);
  friend Status apply(Bindings& bindings, const Settings& settings);
  friend Status resume(Bindings& bindings);
  friend Status pause_shortcuts(Bindings& bindings, bool paused);
  friend void handle_press(Bindings& bindings, std::string_view accelerator, platform::KeyState state);
  friend bool retry(Bindings& bindings);
  friend bool claim_held(Bindings& bindings, Table wanted);
  friend Status apply_pass(Bindings& bindings, const Settings& settings, bool& held_changed);
  friend void tell_held(Bindings& bindings);

  platform::GlobalShortcuts& service_;
  const std::shared_ptr<Actions> actions_;
  mutable std::mutex table_mutex_;
  Table table_;
  Table held_;  // guarded by table_mutex_
  std::atomic<bool> paused_{false};
  std::mutex settings_mutex_;
  std::optional<Settings> settings_;
};

// Makes `handle_press` on `bindings` their service's handler. Called once at start; `bindings` outlive
// the service's use of the handler.
void install(Bindings& bindings);

// Checks `settings` (`desired`'s errors, nothing changes then) and remembers them. Unless paused, then
// claims and releases combinations until the claimed ones are exactly the desired table:
// combinations present before and after are left claimed (an unchanged shortcut keeps working
// throughout, and one whose action changed gets its new action through the table). Errors:
//   "host.keyTaken"   a new combination cannot be claimed (another program holds it); the ones claimed
//                     in this pass are released again and everything stays as before. The default
//                     clipboard text, exactly "Control+Shift+2", and "panel-off" are the exceptions:
//                     they are left out, held elsewhere, and the pass goes on.
//   "host.keyRelease" an old combination cannot be released; the ones claimed in this pass are released
//                     again, the ones already released leave the table, and the rest stay.
Status apply(Bindings& bindings, const Settings& settings);

// Ends a pause: when paused, clears the flag and claims the remembered settings' combinations (nothing to
// claim when none were applied yet); when not paused, succeeds at once. The settings were accepted
// before, so a combination another program holds now refuses nothing: it is left out and held
// elsewhere, and the rest are claimed. Never fails.
Status resume(Bindings& bindings);

// Unless paused, tries again to claim each combination held elsewhere; one claimed now works from here
// on. True while any stays held elsewhere. Any thread; it never waits for the binding table's mutex: while
// another pass holds it, the try is skipped (false).
bool retry(Bindings& bindings);

// `held` as JSON: an array of {"keys": printed form, "action": action name}.
json::Value held_json(const std::vector<Held>& held);

// With true: sets the paused flag, releases every claimed combination (errors ignored) and empties the
// table and the combinations held elsewhere. With false: `resume`. The command "pause_shortcuts" (`paused`).
Status pause_shortcuts(Bindings& bindings, bool paused);

// A press or release of `accelerator` reported by the service. Only a press counts; when the table is
// free and holds the combination, its action runs (its result ignored). Anything else does nothing.
void handle_press(Bindings& bindings, std::string_view accelerator, platform::KeyState state);

// Adds the synchronous rows "pause_shortcuts" (`paused`) and "shortcuts_held" (none; `held_json`), on the
// managed `Bindings`. Errors: `Table::add`'s.
Status add_rows(commands::Table& table);

}  // namespace quimbly::shortcuts
