/*
 * Turns the bubble window into the clipboard-history panel and back, and copies or pastes the clip
 * chosen in it. open records in a session how the bubble looked and where a paste should go, then
 * resizes, places and focuses the window; finish takes that session out and restores the bubble
 * from it. The session is shared state behind lock_panel, and its number lets a call meant for an
 * earlier panel be recognised. copy and paste load the clip first, call touch_entry once it is
 * delivered, and close the panel through finish when nothing is left to report. Functions that
 * take the panel lock release it before calling finish or the bubble's placement, which take it
 * themselves.
 */
#include "clipboard/panel/panel.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <utility>

#include "chat/bubble_position.h"
#include "core/state.h"
#include "locale/locale.h"
#include "native/bridge.h"
#include "permissions/permissions.h"
#include "platform/window_labels.h"

namespace quimbly::clipboard::panel {

// fetch_add returns the value before the addition, so the first session is number 1 and 0 is left
// for a session that is not stored yet.
std::atomic<std::uint64_t> NEXT{1};

namespace {

constexpr std::string_view kBubble = window_labels::kBubble;
constexpr platform::LogicalSize kPanelSize = chat::bubble_position::kPanelSize;

// Any failure of a window operation reaches the page as the history's one text.
template <class T>
Result<T> window_op(Result<T> result) {
  if (!result) return fail(failed());
  return result;
}

// A missing window and a failed query both count as not focused.
bool focused(const platform::Windows& windows, std::string_view label) {
  if (!windows.has_window(label)) return false;
  auto is = windows.is_focused(label);
  return is && *is;
}

// A missing payload, one that is not an object, or a mode that is not a string gives an empty
// mode, which is neither an input mode nor one that takes the keyboard.
std::string bubble_mode(const chat::Chat& chat) {
  auto payload = chat.last_bubble();
  if (!payload || !payload->is_object() || !payload->contains("mode") || !(*payload)["mode"].is_string()) return {};
  return (*payload)["mode"].get<std::string>();
}

// What the bubble's placement asks of the panel, answered from the history's session.
class Neighbours final : public chat::bubble_position::Neighbours {
 public:
  explicit Neighbours(const Clipboard& clipboard) : clipboard_(clipboard) {}
  // Each answer takes the panel lock itself, so placement must be called without holding it.
  bool panel_active() const override { return active(clipboard_); }
  bool panel_centered() const override { return centered(clipboard_); }

 private:
  // Only a reference is kept; the objects here are temporaries that live for one placement call.
  const Clipboard& clipboard_;
};

// The right and bottom edges are excluded: a display at x 0 with width 1920 holds 0 to 1919, and
// 1920 belongs to its neighbour. The sums are made in 64 bits so that they cannot overflow.
bool contains(const platform::Display& display, platform::PhysicalPosition point) {
  return point.x >= display.position.x && point.y >= display.position.y &&
         point.x < display.position.x + static_cast<std::int64_t>(display.size.width) &&
         point.y < display.position.y + static_cast<std::int64_t>(display.size.height);
}

// The session's number when it is the open one, with what a paste needs of it.
std::optional<Session> open_session(const Clipboard& clipboard, std::uint64_t id) {
  auto held = clipboard.lock_panel();
  if (!(*held) || (*held)->id != id) return std::nullopt;
  // A copy, so the caller can go on without the lock; the session may end meanwhile, and finish
  // checks the number again.
  return **held;
}

json::Record numbered(std::uint64_t id) { return json::Record(json::Value{{"id", id}}); }

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The paste itself: the bridge's paste, else the clip copied. A failure carries its text.
std::pair<Outcome, std::string> paste_into(native::Bridge& bridge, native::Pid pid, const store::Payload& payload) {
  native::PasteStatus status = native::PasteStatus::failed;
  if (const auto* image = std::get_if<store::Image>(&payload)) {
    status = bridge.companion_history_paste_image(pid, image->png);
  } else {
    const std::string& text = std::get<store::Text>(payload).text;
    // Refused before the bridge is asked, and without the copy as a fallback, since
    // write_payload_to_clipboard refuses such text too.
    if (has_nul(text)) return {Outcome::failed, locale::t("clip.pasteFailed")};
    status = bridge.companion_history_paste(pid, text);
  }
  if (status == native::PasteStatus::pasted) return {Outcome::pasted, {}};
  // Only not_trusted points to the missing permission; other failures count as trusted. The flag
  // picks the outcome after a successful copy and the text after a failed one: not_trusted with a
  // busy clipboard gives failed with "clip.permission".
  const bool trusted = status != native::PasteStatus::not_trusted;
  if (write_payload_to_clipboard(bridge, payload)) {
    return {trusted ? Outcome::copied_unpasted : Outcome::copied_only, {}};
  }
  return {Outcome::failed, trusted ? locale::t("clip.pasteFailed") : locale::t("clip.permission")};
}

}  // namespace

// In these modes a focused bubble can itself be the target of an insertion.
bool is_input_mode(std::string_view mode) {
  constexpr std::array<std::string_view, 5> kModes = {"chat", "input", "translate", "return-input", "translate-input"};
  return std::find(kModes.begin(), kModes.end(), mode) != kModes.end();
}

// Narrower than is_input_mode: "chat", for example, is an input mode but does not make the bubble
// focusable by itself.
bool takes_keyboard(std::string_view mode) { return mode == "input" || mode == "translate-input"; }

bool active(const Clipboard& clipboard) {
  auto held = clipboard.lock_panel();
  return held->has_value();
}

// False also when no session is open.
bool centered(const Clipboard& clipboard) {
  auto held = clipboard.lock_panel();
  return *held && (*held)->centered;
}

// Changes what finish will restore while the panel covers the bubble: it will leave the window
// visible and give it this focusable state. Without a session there is nothing to adjust.
void keep_underlay(Clipboard& clipboard, bool focusable) {
  auto held = clipboard.lock_panel();
  if (!(*held)) return;
  (*held)->was_visible = true;
  (*held)->focusable = focusable;
}

Status open(Stage stage, bool insert) {
  platform::Windows& windows = *stage.desk.windows;
  if (!windows.has_window(kBubble)) return fail(failed());
  const std::string mode = bubble_mode(stage.chat);

  std::optional<std::string> target;
  // Only one of the program's own windows can become the target, and the bubble only in an input
  // mode. With none of them focused the target stays empty, and a paste goes to the recorded
  // process.
  if (insert) {
    if (is_input_mode(mode) && focused(windows, kBubble)) target = std::string(kBubble);
    else if (focused(windows, window_labels::kChat)) target = std::string(window_labels::kChat);
    else if (focused(windows, window_labels::kQuimbly)) target = std::string(window_labels::kQuimbly);
  }
  // A pet window that is missing, hidden or cannot be queried leaves nothing to place the panel
  // beside, so the panel is centred.
  bool pet_hidden = true;
  if (windows.has_window(window_labels::kPet)) {
    auto visible = windows.is_visible(window_labels::kPet);
    pet_hidden = !visible || !*visible;
  }
  native::Bridge& bridge = stage.clipboard.bridge();
  // Gathered before the window is touched: resizing, showing and focusing the bubble below would
  // overwrite the very state that finish has to restore. A failure up to the lock returns with no
  // session stored, so nothing has to be undone.
  Session fresh{.id = 0,
                .target = target,
                .pid = bridge.companion_clip_target(target.has_value()),
                .switches = bridge.companion_other_sequence()};
  fresh.was_visible = QUIMBLY_TRY(window_op(windows.is_visible(kBubble)));
  fresh.focusable = focused(windows, kBubble) || takes_keyboard(mode);
  // In physical pixels; finish converts it back with the scale of that moment.
  const platform::PhysicalSize size = QUIMBLY_TRY(window_op(windows.inner_size(kBubble)));
  fresh.width = size.width;
  fresh.height = size.height;
  fresh.centered = pet_hidden;

  std::uint64_t id = 0;
  bool centred = false;
  {
    auto held = stage.clipboard.lock_panel();
    // An open session is kept and the fresh one dropped. Its record would describe the bubble
    // already turned into the panel, and finish would then restore the panel's size.
    if (!(*held)) {
      fresh.id = NEXT.fetch_add(1);
      *held = fresh;
    }
    id = (*held)->id;
    centred = (*held)->centered;
  }

  // The steps run in a lambda so that the first failure comes back as one status and can be undone
  // in one place.
  Status shown = [&]() -> Status {
    QUIMBLY_TRY(window_op(windows.set_inner_size(kBubble, kPanelSize)));
    if (centred) {
      QUIMBLY_TRY(place_centered(stage.desk));
    } else {
      // The session is already stored, so the placement sees the panel as active.
      QUIMBLY_TRY(chat::bubble_position::place(stage.desk, Neighbours(stage.clipboard)));
    }
    QUIMBLY_TRY(window_op(windows.set_focusable(kBubble, true)));
    QUIMBLY_TRY(window_op(windows.show(kBubble)));
    QUIMBLY_TRY(window_op(windows.set_focus(kBubble)));
    return window_op(stage.desk.pages->emit_to(kBubble, kOpenEvent, numbered(id)));
  }();
  // Restores the bubble after a half-finished opening. The result of finish is dropped, because
  // the caller should get the first failure.
  if (!shown) (void)finish(stage, id);
  return shown;
}

Status toggle(Stage stage) {
  // The number is copied out and the lock released, because finish and open both lock the panel
  // themselves.
  std::optional<std::uint64_t> open_id;
  {
    auto held = stage.clipboard.lock_panel();
    if (*held) open_id = (*held)->id;
  }
  return open_id ? finish(stage, *open_id) : open(stage, true);
}

// Closes the panel with this number. A second call, or one with the number of an earlier panel,
// succeeds without touching the window.
Status finish(Stage stage, std::uint64_t id) {
  Session ended;
  {
    auto held = stage.clipboard.lock_panel();
    if (!(*held) || (*held)->id != id) return ok();
    // Taken out before any window work, so of two calls at once only one restores the bubble, and
    // the placement below no longer sees an active panel.
    ended = *std::exchange((*held), std::nullopt);
  }
  platform::Windows& windows = *stage.desk.windows;
  if (!windows.has_window(kBubble)) return fail(failed());
  // Hidden before it shrinks and moves, so a bubble that was not visible does not show these
  // steps.
  if (!ended.was_visible) QUIMBLY_TRY(window_op(windows.hide(kBubble)));
  const double scale = QUIMBLY_TRY(window_op(windows.scale_factor(kBubble)));
  // The saved size is physical and set_inner_size takes a logical one: a width of 600 at scale 2
  // is set as 300. A scale of 0 or less would spoil the division and is replaced by 1.
  const double divisor = scale > 0 ? scale : 1.0;
  QUIMBLY_TRY(window_op(windows.set_inner_size(kBubble, {ended.width / divisor, ended.height / divisor})));
  QUIMBLY_TRY(window_op(windows.set_focusable(kBubble, ended.focusable)));
  QUIMBLY_TRY(chat::bubble_position::place(stage.desk, Neighbours(stage.clipboard)));
  return window_op(stage.desk.pages->emit_to(kBubble, kClosedEvent, numbered(ended.id)));
}

Status place_centered(platform::WindowsDisplaysAndPages desk) {
  const std::vector<platform::Display> displays = desk.displays->displays();
  // Without a display the window stays where it is, and that is no failure.
  if (displays.empty()) return ok();
  auto primary = std::find_if(displays.begin(), displays.end(), [](const auto& d) { return d.is_primary; });
  // The fallback for a pointer that is on no display: the primary one, or the first in the list
  // when none is marked.
  platform::Display chosen = primary != displays.end() ? *primary : displays.front();
  // The pointer and the displays are compared in the desktop's own pixels, in which displays of
  // different scales never overlap.
  const platform::PhysicalPosition pointer = desk.displays->pointer_position();
  auto under = std::find_if(displays.begin(), displays.end(), [&](const auto& d) { return contains(d, pointer); });
  if (under != displays.end()) chosen = *under;
  const double scale = chosen.scale_factor > 0 ? chosen.scale_factor : 1.0;
  // The room left over is split in half across and in thirds down, which puts the panel above the
  // middle. With 1200 pixels free in width and 600 in height it starts 600 from the left and 200
  // from the top. A panel larger than the display has no free room and starts at its top left
  // corner.
  const double free_width = std::max(0.0, chosen.size.width - kPanelSize.width * scale);
  const double free_height = std::max(0.0, chosen.size.height - kPanelSize.height * scale);
  const platform::PhysicalPosition at{chosen.position.x + static_cast<std::int32_t>(std::lround(free_width / 2)),
                                      chosen.position.y + static_cast<std::int32_t>(std::lround(free_height / 3))};
  return window_op(desk.windows->set_outer_position(kBubble, at));
}

Status write_payload_to_clipboard(native::Bridge& bridge, const store::Payload& payload) {
  bool written = false;
  if (const auto* image = std::get_if<store::Image>(&payload)) {
    written = bridge.copy_png(image->png, native::Whose::history);
  } else {
    const std::string& text = std::get<store::Text>(payload).text;
    if (has_nul(text)) return fail(failed());
    written = bridge.copy(text, native::Whose::history);
  }
  if (!written) return fail(locale::t("host.clipboardBusy"));
  return ok();
}

Status copy(Stage stage, std::string_view caller, std::optional<std::uint64_t> session, std::int64_t id) {
  // Two callers are accepted: the Quimbly window without a session, and the bubble with one. Other
  // combinations fail before the clip is loaded.
  const bool from_main = caller == window_labels::kQuimbly && !session;
  const bool from_panel = caller == kBubble && session;
  if (!from_main && !from_panel) return fail(failed());
  // Loaded before the panel lock is taken, so the lock is not held during the store work.
  const store::Payload clip = QUIMBLY_TRY(payload(stage.clipboard, id));
  {
    // The session cannot end while its clip is written.
    auto held = stage.clipboard.lock_panel();
    // Checked under the lock, as the panel may have closed or been replaced while the clip was
    // loading.
    if (session && (!(*held) || (*held)->id != *session)) return fail(failed());
    QUIMBLY_TRY(write_payload_to_clipboard(stage.clipboard.bridge(), clip));
  }
  // Reached only after a successful write, so a clip that could not be copied is not touched.
  touch_entry(stage.clipboard, id);
  return session ? finish(stage, *session) : ok();
}

// Writes the given text alone: no clip is looked up or touched, and an open panel stays open.
Status copy_text(native::Bridge& bridge, std::string_view text) {
  if (has_nul(text)) return fail(failed());
  if (!bridge.copy(text, native::Whose::history)) return fail(locale::t("host.clipboardBusy"));
  return ok();
}

Status paste(Stage stage, std::uint64_t session, std::int64_t id, const std::function<bool()>& accessibility_on) {
  // A snapshot: the target and the process can be changed below without altering the stored
  // session.
  std::optional<Session> open = open_session(stage.clipboard, session);
  if (!open) return fail(failed());
  std::optional<std::string> target = open->target;
  native::Pid pid = static_cast<native::Pid>(open->pid);

  // The user may have gone to another application since the panel opened: the clip follows them.
  native::Bridge& bridge = stage.clipboard.bridge();
  const std::uint64_t switches = bridge.companion_other_sequence();
  const native::Pid now = bridge.companion_clip_target(false);
  // Another application came to the front since the opening, so the recorded window no longer
  // counts. When no process is known now, the recorded target is kept.
  if (switches != open->switches && now > 0) {
    target.reset();
    pid = now;
  } else if (switches == open->switches && !target && pid <= 0 && now > 0) {
    // No switch happened, but neither a window nor a process was known at the opening; the one
    // known now fills the gap.
    pid = now;
  }

  const store::Payload clip = QUIMBLY_TRY(payload(stage.clipboard, id));
  const bool is_text = std::holds_alternative<store::Text>(clip);
  platform::Windows& windows = *stage.desk.windows;

  if (target == kBubble) {
    // Text for the bubble is handed to its page with the session's number, and the session is not
    // finished here. A picture cannot travel in this event, so it is copied instead and the panel
    // closed.
    if (is_text) {
      touch_entry(stage.clipboard, id);
      json::Value insert{{"id", id}, {"session", session}, {"text", std::get<store::Text>(clip).text}};
      (void)stage.desk.pages->emit_to(kBubble, kInsertEvent, json::Record(std::move(insert)));
      return ok();
    }
    QUIMBLY_TRY(write_payload_to_clipboard(bridge, clip));
    touch_entry(stage.clipboard, id);
    return finish(stage, session);
  }
  // One of the program's own windows needs the focus back before the paste, since the panel took
  // it. The accessibility permission is asked about only when there is no such window.
  if (target) {
    if (!windows.has_window(*target)) return fail(failed());
    QUIMBLY_TRY(window_op(windows.set_focus(*target)));
  } else if (!accessibility_on()) {
    // The clip is at least on the clipboard, but the call still fails so that the page can show
    // the reason, and the panel stays open.
    QUIMBLY_TRY(write_payload_to_clipboard(bridge, clip));
    touch_entry(stage.clipboard, id);
    return fail(locale::t("clip.permissionOff"));
  } else if (pid <= 0) {
    // With no process to paste into, the copy is the whole result and counts as success.
    QUIMBLY_TRY(write_payload_to_clipboard(bridge, clip));
    touch_entry(stage.clipboard, id);
    return finish(stage, session);
  }

  auto [outcome, message] = paste_into(bridge, pid, clip);
  // Only a real paste closes the panel. The two copied outcomes touch the clip, as it did reach
  // the clipboard, but return an error and leave the session open; a failed one does neither and
  // returns the message from paste_into.
  switch (outcome) {
    case Outcome::pasted:
      touch_entry(stage.clipboard, id);
      return finish(stage, session);
    case Outcome::copied_only:
      touch_entry(stage.clipboard, id);
      return fail(locale::t("clip.permission"));
    case Outcome::copied_unpasted:
      touch_entry(stage.clipboard, id);
      return fail(locale::t("clip.copiedNotPasted"));
    case Outcome::failed:
      break;
  }
  return fail(message);
}

Status add_rows(quimbly::commands::Table& table) {
  namespace c = quimbly::commands;
  using c::Mode;
  // Captures nothing, so each handler can keep its own copy. The Stage is built anew for every
  // call from that call's arguments.
  auto stage = [](platform::Windows& windows, platform::Displays& displays, platform::PageChannel& pages,
                  Clipboard& clipboard, const chat::Chat& chat) {
    return Stage{.desk = {windows, displays, pages}, .clipboard = clipboard, .chat = chat};
  };
  // Opened by command, the panel looks for no target among the program's own windows; toggle
  // passes true and does.
  QUIMBLY_TRY(table.add(c::row(
      "clip_open", Mode::sync,
      [stage](platform::Windows& w, platform::Displays& d, platform::PageChannel& p, Clipboard& clipboard,
              chat::Chat& chat) { return open(stage(w, d, p, clipboard, chat), false); },
      c::windows, c::displays, c::pages, c::state<Clipboard>, c::state<chat::Chat>)));
  QUIMBLY_TRY(table.add(c::row(
      "clip_close", Mode::sync,
      [stage](platform::Windows& w, platform::Displays& d, platform::PageChannel& p, Clipboard& clipboard,
              chat::Chat& chat, std::uint64_t session) { return finish(stage(w, d, p, clipboard, chat), session); },
      c::windows, c::displays, c::pages, c::state<Clipboard>, c::state<chat::Chat>, c::key<std::uint64_t>("session"))));
  QUIMBLY_TRY(table.add(c::row(
      "clip_session", Mode::sync,
      [](const Clipboard& clipboard) -> Result<json::Value> {
        // Answers null when the panel is closed, or for example {"id": 3} when session 3 is open.
        auto held = clipboard.lock_panel();
        if (!(*held)) return json::Value(nullptr);
        return json::Value{{"id", (*held)->id}};
      },
      c::state<Clipboard>)));
  QUIMBLY_TRY(table.add(c::row(
      "clip_copy", Mode::async,
      [stage](const c::Window& caller, platform::Windows& w, platform::Displays& d, platform::PageChannel& p,
              Clipboard& clipboard, chat::Chat& chat, std::optional<std::uint64_t> session, std::int64_t id) {
        return copy(stage(w, d, p, clipboard, chat), caller.label, session, id);
      },
      c::window, c::windows, c::displays, c::pages, c::state<Clipboard>, c::state<chat::Chat>,
      c::optional<std::uint64_t>("session"), c::key<std::int64_t>("id"))));
  QUIMBLY_TRY(table.add(c::row(
      "clip_copy_text", Mode::async,
      [](Clipboard& clipboard, const std::string& text) { return copy_text(clipboard.bridge(), text); },
      c::state<Clipboard>, c::key<std::string>("text"))));
  QUIMBLY_TRY(table.add(c::row(
      "clip_paste", Mode::async,
      [stage](platform::Windows& w, platform::Displays& d, platform::PageChannel& p, Clipboard& clipboard,
              chat::Chat& chat, permissions::Permissions& permissions, State* state, std::uint64_t session,
              std::int64_t id) {
        // Passed as a function so that the permission is queried only if paste reaches that
        // branch. It captures by reference, which holds because paste calls it before returning.
        return paste(stage(w, d, p, clipboard, chat), session, id,
                     [&] { return permissions::is_enabled(permissions, state, "accessibility"); });
      },
      c::windows, c::displays, c::pages, c::state<Clipboard>, c::state<chat::Chat>,
      c::state<permissions::Permissions>, c::state_if<State>, c::key<std::uint64_t>("session"),
      c::key<std::int64_t>("id"))));
  return ok();
}

}  // namespace quimbly::clipboard::panel
