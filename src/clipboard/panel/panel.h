// The clipboard history panel: the keyboard-driven list of stored clips that the clipboard shortcut opens
// inside the speech bubble, and what happens to the clip the user chooses there.
//
// The panel has no window of its own: a session borrows the bubble, enlarges it to 448 × 340 and puts
// it beside the pet (or, with the pet hidden, centred on the display under the pointer), and closing the
// session gives the bubble back its size, its focusability and its visibility. The page (bubble.js with
// clipboard_panel.js) lists the clips through the history's commands (clipboard/commands) and calls the
// rows below.
//
// A session remembers where a chosen clip goes: into one of the program's own inputs ("bubble", "chat",
// "quimbly"; the shortcut pressed while one of them had the focus), else into the application the user
// came from, which the bridge names from the activation history. Pasting back brings that application
// to the front and sends it the paste key (Control+Shift+V for a terminal, Control+V otherwise); the
// clip stays on the clipboard. Whatever could not be done is said: without accessibility the clip is
// only copied ("clip.permission"); when the application could not be brought forward or the keys could
// not be sent, the clip is copied and the user told to paste it themselves ("clip.copiedNotPasted");
// with the program's own accessibility switch off it is only copied ("clip.permissionOff"), said only
// when that copy worked.
//
// Rows (errors are texts in the user's language):
//   "clip_open" {}                      → null; opens the panel (a session reused when one is open)
//   "clip_close" {"session"}            → null; ends that session (any other number: nothing)
//   "clip_session" {}                   → {"id"} of the open session, or null
//   "clip_copy" {"session"?, "id"}      → null; the clip on the clipboard, moved to the top; from the
//                                         bubble with the open session's number (which it then ends),
//                                         or from the Quimbly window without one
//   "clip_copy_text" {"text"}           → null; a text (a clip's recognised text) on the clipboard
//   "clip_paste" {"session", "id"}      → null; the clip to the session's target (see `paste`)
// Events, to the bubble only: "clip-open" {"id"} once the panel shows, "clip-closed" {"id"} once the
// bubble is given back, "clip-insert" {"id", "session", "text"} when a text goes into the bubble's own
// input.
//
// Threads: the session lives in the clipboard under the panel lock (`Clipboard::lock_panel`), held only to read or change it,
// and around a copy of a stored clip (whose write holds the clipboard inside it); nothing takes the
// panel lock inside a write of the pasteboard, nor holds it while announcing. Every clipboard write
// and paste is one of the bridge's, which holds the clipboard for it, so the capture thread and
// copy-twice skip it, and marks it as the program's own, so the history does not record it again. Window operations may be made
// from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "chat/chat.h"
#include "clipboard/recording/recording.h"
#include "clipboard/store.h"
#include "core/commands.h"
#include "platform/shell_parts.h"

namespace quimbly::clipboard::panel {

inline constexpr std::string_view kOpenEvent = "clip-open";
inline constexpr std::string_view kClosedEvent = "clip-closed";
inline constexpr std::string_view kInsertEvent = "clip-insert";

// The next session number: 1 for the first session, one more for each new one.
extern std::atomic<std::uint64_t> NEXT;

// What the panel works with; all of it outlives the call.
struct Stage {
  platform::WindowsDisplaysAndPages desk;
  Clipboard& clipboard;
  // The bubble's content, whose mode tells whether the bubble holds an input a clip may go into.
  const chat::Chat& chat;
};

// Whether the bubble's mode holds an input a clip may go into ("chat", "input", "translate",
// "return-input", "translate-input"), and whether it takes the keyboard ("input", "translate-input").
bool is_input_mode(std::string_view mode);
bool takes_keyboard(std::string_view mode);

// Opens the panel in the bubble. With `insert` (the shortcut) a clip goes into the first of the bubble
// (in an input mode), the chat panel and the Quimbly window that has the focus; otherwise, or when none
// has it, into the application the user came from. A session already open is kept (its number, its
// target, its place). The bubble is enlarged to the panel's size, placed (centred while the session is
// centred, else beside the pet), made focusable, shown, focused, and told "clip-open". Errors:
// "clip.failed" without a bubble or when a window operation fails; the placement's own text. A failure
// after the session was stored ends it again, giving the bubble back.
Status open(Stage stage, bool insert);

// The shortcut: opens the panel (`insert`) when none is open, else ends the open session.
Status toggle(Stage stage);

// Ends session `id`: nothing when it is not the open one. Otherwise the bubble is hidden again unless it
// showed before (or content was put under the panel), gets back its size and focusability, is placed
// beside the pet again and is told "clip-closed". Errors: "clip.failed" without a bubble or when a
// window operation fails; the placement's own text.
Status finish(Stage stage, std::uint64_t id);

// Whether a session is open; and whether it is centred on the screen.
bool active(const Clipboard& clipboard);
bool centered(const Clipboard& clipboard);

// New content was shown in the bubble under the open panel: closing the panel leaves the bubble shown,
// taking the keyboard exactly when `focusable`. Nothing without a session.
void keep_underlay(Clipboard& clipboard, bool focusable);

// Centres the bubble for the panel on the display under the pointer (else the primary, else the first
// display): half the free width to the left, a third of the free height above. Nothing without a
// display. Error: "clip.failed" when the bubble cannot be moved.
Status place_centered(platform::WindowsDisplaysAndPages desk);

// Puts a stored clip on the clipboard as the program's own write (the bridge holds the clipboard for
// it). Errors: "clip.failed" for a text with a NUL character (no clipboard holds one);
// "host.clipboardBusy" when the write is refused.
Status write_payload_to_clipboard(native::Bridge& bridge, const store::Payload& payload);

// What one paste attempt came to.
enum class Outcome {
  pasted,           // the paste key reached the application
  copied_only,      // no accessibility: the clip is on the clipboard
  copied_unpasted,  // the application could not be brought forward or the keys not sent: copied
  failed,           // neither pasted nor copied
};

// `clip_copy` from window `caller` with `session` (see the header comment). Errors: "clip.failed" for
// another caller, a wrong pairing of caller and session, or a session that is not the open one; the
// clip's reading and the write's texts; `finish`'s.
Status copy(Stage stage, std::string_view caller, std::optional<std::uint64_t> session, std::int64_t id);

// `clip_copy_text`. Errors: "clip.failed" for a text with a NUL; "host.clipboardBusy".
Status copy_text(native::Bridge& bridge, std::string_view text);

// `clip_paste`: clip `id` to the target of the open session `session`. The target is looked at again
// first: when the user switched applications since the panel opened, the clip goes to the application
// in front (or the last other one), whatever the session's target was. Then:
//   the bubble: a text is handed to its input ("clip-insert", the session stays open); a picture is
//   copied and the session ends;
//   the chat panel or the Quimbly window: it takes the focus and the clip is pasted into it;
//   another application, with `accessibility_on` false: the clip is only copied, and the command fails
//   with "clip.permissionOff" when that worked (else with the copy's text), the session staying open;
//   no application: the clip is copied and the session ends;
//   an application: pasted (the session ends); else copied, failing with "clip.permission" without
//   accessibility or "clip.copiedNotPasted" when the paste did not go through (the session stays open);
//   else "clip.permission" or "clip.pasteFailed".
// A clip that was copied or pasted moves to the top of the history. Errors also: "clip.failed" when
// `session` is not the open one or a window operation fails; the clip's reading text; `finish`'s.
Status paste(Stage stage, std::uint64_t session, std::int64_t id, const std::function<bool()>& accessibility_on);

// The rows above, on the managed `Clipboard`, `chat::Chat` and `permissions::Permissions` (the user's own
// accessibility switch of the program, read with the root state once it is made). Errors:
// `Table::add`'s.
Status add_rows(quimbly::commands::Table& table);

}  // namespace quimbly::clipboard::panel
