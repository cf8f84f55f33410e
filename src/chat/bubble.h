// The speech bubble: the small window beside the pet through which the companion talks. It shows one
// thing at a time (the question box, a streamed answer, a greeting, an approval, an error, a notice of
// another part of the program); every part that wants the user's attention opens it through `show`
// with a payload {"at", "mode", the mode's keys} (keys in ascending order, as json::Value keeps them).
// The page (bubble.html) decides how to draw each mode; the core decides when the bubble opens, what it
// is told, where it stands (bubble_position.h) and when it closes.
//
// The window "bubble" is made once, hidden, and is then only shown and hidden: transparent, without a
// frame, above the other windows, left out of the task bar, and not focused when it is made. It takes
// the keyboard focus only when opened on something the user answers with the keyboard.
//
// Threads: every function may be called from any thread. The last payload is kept in `Chat` under its
// own lock, held only for the copy; window operations go through the shell.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"
#include "chat/bubble_position.h"
#include "chat/chat.h"
#include "core/commands.h"
#include "platform/programs.h"
#include "platform/shell_parts.h"

namespace quimbly::chat {

// The bubble page's events: the payload it is opened on; a click on the pet while it shows.
inline constexpr std::string_view kBubbleOpenEvent = "bubble-open";
inline constexpr std::string_view kPetClickEvent = "bubble-pet-click";
// The Quimbly window's events: the settings section to show; the companion settings (payload: whether
// the history is wanted).
inline constexpr std::string_view kSettingsSectionEvent = "settings-section";
inline constexpr std::string_view kCompanionOpenEvent = "companion-open";

// The bubble's size when made, and the limits of `size_bubble`, logical pixels.
inline constexpr platform::LogicalSize kBubbleSize{320, 140};
inline constexpr double kMinWidth = 240;
inline constexpr double kMaxWidth = 460;
inline constexpr double kMinHeight = 40;
inline constexpr double kMaxHeight = 650;

// Creates the bubble window among `windows` (hidden, transparent, frameless, on top, not focused) unless it
// exists. Error: the shell's text.
Status ensure(platform::Windows& windows);

// Opens the bubble on `payload`, in order: `ensure` (its error returned); "disabled" (not localized)
// when there is still no window "bubble"; the payload kept as the last one; the bubble placed beside
// the pet (bubble_position::place, its error returned); the window made focusable exactly when `focus`,
// shown, and focused when `focus`; "bubble-open" with the payload to the bubble. The first failing
// window operation ends the call with its text; the kept payload stays.
// While the clipboard panel is open in the bubble the window is neither moved nor shown: the content
// goes under the panel (`Chat::keep_underlay` with `focus`) and only "bubble-open" is sent.
Status show(platform::WindowsDisplaysAndPages desk, Chat& chat, const json::Value& payload, bool focus);

// The payload {"at": now, "mode": `mode`}.
json::Value payload(const clock::Clock& clock, std::string_view mode);

// Hides the bubble window when there is one, and `chat` (when given) forgets what it showed: the
// companion was switched off.
void put_bubble_away(platform::Windows& windows, Chat* chat);

// While a screen snip is taken: hides the bubble when it exists and shows; true when it was hidden.
bool hide_bubble_temporarily(platform::Windows& windows);
// After the snip: shows the bubble again and focuses it; errors are ignored.
void restore_bubble_temporarily(platform::Windows& windows);

// The command `hide_bubble`: every pending read of the selection is voided (not while the clipboard
// panel is open, whose content lies over it), the last payload forgotten, and the window hidden when
// there is one (the hide's error returned).
Status hide_bubble(platform::Windows& windows, Chat& chat);

// The command `size_bubble`: the bubble's inner size set to `width` within 240..460 and `height` (what
// the page would need to show everything) within 40..650 (logical pixels), then the bubble placed again,
// which cuts it to the room beside the pet. Nothing without a bubble window, nor while the clipboard
// panel holds the bubble at its own size. Errors: the shell's texts.
Status size_bubble(platform::WindowsDisplaysAndPages desk, const Chat& chat, double width, double height);

// What the bubble's placement asks of `chat`'s clipboard panel; `chat` must outlive it.
class PanelNeighbours final : public bubble_position::Neighbours {
 public:
  explicit PanelNeighbours(const Chat& chat) : chat_(chat) {}
  bool panel_active() const override { return chat_.panel_active(); }
  bool panel_centered() const override { return chat_.panel_centered(); }

 private:
  const Chat& chat_;
};

// The command `open_chat` and the chat shortcut (`from_pet` false): the question box.
//   A click on the pet (`from_pet`) while the bubble shows: only "bubble-pet-click" to the bubble (the
//   page decides what it means there); an error asking whether it shows is returned.
//   Otherwise every pending read of the selection is voided; a visible chat panel is focused (its
//   focus error returned); else the bubble opens focused on {"at": now, "mode": "input"}.
Status open_chat(platform::WindowsDisplaysAndPages desk, Chat& chat, const clock::Clock& clock, bool from_pet);

// The command `open_bubble_link`: `url` opened in the user's browser. Only web addresses: errors
// "host.badLink" (localized) for text that is no URL (control characters, line breaks and backslashes
// included), "host.webOnly" for any scheme but http and https or an address without a host,
// "host.noBrowser" when the browser cannot be started. Nothing is started on an error.
Status open_bubble_link(platform::Browser& browser, std::string_view url);

// The commands of the bubble page: "size_bubble", "hide_bubble", "focus_bubble", "bubble_intent",
// "open_chat", "open_bubble_link" and "open_companion_page", all synchronous and open to every window.
// Errors: `Table::add`'s.
Status add_rows(commands::Table& table);

}  // namespace quimbly::chat
