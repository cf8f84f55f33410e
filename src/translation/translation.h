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
// action "translate" go into the translation history, history/translations.h), and offers
// `copy_translation` and `replace_with_translation` (pasted over the selection, the clipboard given
// back). The clipboard's lock is held around every use of the clipboard here, and the program's own
// writes are marked so that neither the history's capture nor copy-twice takes them for the user's
// copies (native/pasteboard.h).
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
// clipboard's lock only for the bridge's read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "companion/companion_settings.h"
#include "core/app.h"
#include "core/commands.h"
#include "native/bridge.h"
#include "pet_menu/pet_menu.h"

namespace quimbly::translation {

// The pet's motion while the brain translates: {"kind": "thinking"}, then "idle" or "error".
inline constexpr std::string_view kMotionEvent = "companion-motion";

// Whether selection translation is available: the companion and its translation switch are on.
bool available(const app::App& app);

// Starts a read of the selection of the application the user came from (nothing while unavailable).
void start_read(app::App& app);

// A read as its thread runs it (tests call it directly): the bubble's payloads above, for the read of
// application `target` started at `at` (Unix ms) under `generation`.
void read_selection(app::App& app, std::int64_t at, std::uint64_t generation, native::Pid target);

// The translation shortcut: the chat panel's translations view opened, or closed when it shows and has
// the focus. Nothing while unavailable.
void translate_shortcut(app::App& app);

// `open_translate_input`, `open_translations`, `translate_selection`, `replace_with_translation`,
// `copy_translation` and `read_clipboard_text` (see the rows above).
Status open_translate_input(app::App& app);
Status open_translations(app::App& app);
Result<json::Value> translate(app::App& app, const std::string& text, const std::string& token,
                              const std::optional<std::string>& action, const std::optional<std::string>& tone);
Status replace(native::Bridge& bridge, std::string_view text, native::Pid target);
Status copy(native::Bridge& bridge, std::string_view text);
std::string clipboard_text(native::Bridge& bridge);

// The pet menu's entry "Translate selected text".
std::vector<pet_menu::Entry> pet_menu_entries();

// The rows above. Errors: `Table::add`'s.
Status add_rows(commands::Table& table);

// Starts the copy-twice thread (translation/copy_twice.h) over the program's bridge. Error: "failed to
// spawn thread".
Status watch_copy_twice(app::App& app, native::Bridge& bridge);

// The companion's settings changed to `settings`: copy-twice forgets the first copy it holds, and
// follows whether it is on under them.
void settings_changed(app::App& app, const companion::Settings& settings);

}  // namespace quimbly::translation
