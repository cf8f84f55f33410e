// Screen snips: the user drags a rectangle on any display and gets exactly that part of the screen as a
// picture.
//
// The moment a snip starts, every display is captured ("frozen"), then one undecorated, transparent
// overlay per display, above every other window, shows the region picker (snip.html) over the frozen
// picture of its display, which the overlay draws beneath the page: the user picks from the very
// picture that is cut, whatever changes on the screen meanwhile. A finish cuts the rectangle out of the
// frozen picture of its display and hands it on: a card snip (the "vision" shortcut, `start_snip`) to
// the snip card, a chat snip (the "chat-snip" shortcut, `start_chat_snip`) with the chat panel's unsent
// draft to the chat panel as a pending screenshot.
//
// One session at a time, numbered by its generation. Every clear (a new start, a cancel, a close of an
// overlay, the companion or its vision switched off, a crash of the brain) moves the generation on; a
// finish does not. Overlays are labelled "snip-{generation}-{display id}" and carry the generation in
// their page's address; a command or a background step of an older generation does nothing, and a
// step that made a window in the meantime destroys it.
//
// The snips take what they use in their constructor: the desktop's windows, pages and screen capture,
// the program's threads and clock, and the narrow interfaces declared here for what sits above the
// screen tools (the companion, the screen switch, the bubble, the chat panel, the snip card, which
// implements `CardPresenter`); `app/` hands them over.
//
// Threads: every member may be called from any thread; the session's lock is held only for short reads
// and updates, never while windows are built or destroyed, the brain is called or displays are read.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/image.h"
#include "base/json.h"
#include "base/result.h"
#include "core/commands.h"
#include "core/threads.h"
#include "platform/page_channel.h"
#include "platform/screen_capture.h"
#include "platform/shell_parts.h"
#include "platform/windows.h"

namespace quimbly::snip {

// The pet wears its glasses while a snip is being taken (true), and takes them off (false).
inline constexpr std::string_view kGlassesEvent = "companion-glasses";
inline constexpr std::string_view kOverlayPrefix = "snip-";
// The region picker's page.
inline constexpr std::string_view kPage = "snip.html";
// The picker's shade over the screen: the alpha of black, as the page's `--snip-tint` (snip.css) lays it.
inline constexpr double kShade = 0.16;
// How long a hidden window is given to leave the screen before the displays are captured, and the
// overlays before a live capture.
inline constexpr std::chrono::milliseconds kHiddenSettle{150};
inline constexpr std::chrono::milliseconds kOverlaySettle{45};

// Where a chat snip goes back to: the chat panel's unsent text, and which windows the snip hid.
struct ChatTarget {
  std::optional<std::string> draft;
  bool chat_hidden = false;
  bool bubble_hidden = false;
  bool operator==(const ChatTarget&) const = default;
};

// A display as its overlay was opened on it: its place and size in desktop points and its scale.
struct Display {
  double scale = 1.0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Display&) const = default;
};

// Display `id` as the screen capture sees it now. Error: "host.displayDown" (localized).
Result<Display> read_display(const platform::ScreenCapture& capture, std::uint32_t id);

// The rectangle the user picked, as fractions (0 to 1) of the overlay page's width and height.
struct Region {
  double left = 0;
  double top = 0;
  double right = 0;
  double bottom = 0;
};

// A region from the page's JSON: an object with the numbers "left", "top", "right", "bottom", or an
// array of those four numbers in that order. Error: "missing key <key>" / "<key> is not a number" /
// "expected four numbers".
Result<Region> read_region(const json::Value& value);

// `region` in pixels of a picture or display of `width` × `height`, rounded inwards: the left and top
// edges up, the right and bottom edges down. Errors (localized): "host.areaBad" for a value outside
// 0..1 or not finite, or edges not in order; "host.areaSmall" when nothing is left in a direction.
Result<platform::PixelRect> pixels(const Region& region, double width, double height);

// Where the snip card goes: the selection and its display, in desktop points.
struct Placement {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double display_x = 0;
  double display_y = 0;
  double display_width = 0;
  double display_height = 0;
  double scale = 1.0;
  bool operator==(const Placement&) const = default;
};

// The placement of a selection of `region` on `display`.
Placement placement(const Region& region, const Display& display);

// The state of one snip session.
struct Session {
  std::uint64_t generation = 0;
  bool active = false;  // claimed by a start, until cleared or finished
  std::optional<ChatTarget> target;  // a chat snip's
  std::vector<std::string> overlays;  // labels, in display order
  std::map<std::uint32_t, Display> displays;
  std::map<std::uint32_t, platform::Frame> frozen;  // displays whose capture at start failed have none
};

// What the chat panel's snip button shows: "off" (the companion is off), "vision-off", "ready" (the
// model can see pictures) or "no-vision-model"; and the chat-snip shortcut, trimmed.
struct Availability {
  std::string state;
  std::string shortcut;
  bool operator==(const Availability&) const = default;
};
json::Record to_json(const Availability& availability);

// The companion's settings the snips and their card read.
struct CompanionSwitches {
  bool enabled = false;
  bool vision = false;
  bool translation = false;
  std::string chat_snip_shortcut;
};

// The companion as the snips and their card use it: its switches, whether its model can see, its tips.
// Before the companion is opened: every switch off, no brain.
class Companion {
 public:
  virtual ~Companion() = default;
  virtual CompanionSwitches switches() const = 0;
  // The brain's "visionInfo" with `params`. Errors: no brain ("disabled"), the call's.
  virtual Result<json::Value> vision_info(json::Record params) const = 0;
  // The feature tip `feature` was used.
  virtual void tip_used(std::string_view feature) = 0;
};

// The user's switch for reading the screen.
class ScreenPermission {
 public:
  virtual ~ScreenPermission() = default;
  virtual bool screen_allowed() const = 0;
};

// The speech bubble, where the chat turn's reply shows.
class Bubble {
 public:
  virtual ~Bubble() = default;
  // Shows `payload`, unfocused. Error: the bubble's text.
  virtual Status show(const json::Value& payload) = 0;
  // Whether a chat turn runs.
  virtual bool turn_running() const = 0;
  // Hides a shown bubble for a snip (true when it did) and shows it again.
  virtual bool hide_for_snip() = 0;
  virtual void restore_after_snip() = 0;
};

// The chat panel, which a chat snip goes to.
class ChatPanel {
 public:
  virtual ~ChatPanel() = default;
  // Hides a shown panel for a snip (true when it did) and shows it again.
  virtual bool hide_for_snip() = 0;
  virtual void restore_after_snip() = 0;
  // Hands a finished chat snip and the unsent draft to the panel. Error: the panel's text.
  virtual Status attach(image::Picture picture, const std::optional<std::string>& draft) = 0;
};

// Where a card snip goes (the snip card).
class CardPresenter {
 public:
  virtual ~CardPresenter() = default;
  // Hides a shown card before the screen is frozen; true when it did.
  virtual bool prepare() = 0;
  // Presents a finished card snip. Error: the card's text.
  virtual Status present(std::uint64_t generation, image::Picture picture, const Placement& placement) = 0;
};

class Snips {
 public:
  // What the snips use of the rest of the program; every reference is borrowed and outlives the Snips.
  // `threads` starts the snips' background work and waits for hidden windows to leave the screen.
  Snips(platform::WindowsAndPages desk, platform::ScreenCapture& capture, app::Threads& threads,
        const clock::Clock& clock, ScreenPermission& permission, Companion& companion, Bubble& bubble,
        ChatPanel& panel, CardPresenter& cards);

  // The "vision" shortcut and `start_snip`: the tip "snip", then on a thread of its own: any session
  // cleared (a pending chat target dropped without restoring its windows), a shown card hidden (and
  // `kHiddenSettle` waited), the session claimed and `open`ed without a mode. A failure of a start that
  // is still current clears the session and shows its error in the bubble. Never fails.
  void start();
  // The "chat-snip" shortcut: `run_chat_snip` without a draft on a thread of its own; its failure shows
  // in the bubble.
  void start_for_chat_from_shortcut();
  // A chat snip: refused while a turn runs ("chat.stopFirst"), with the companion or its vision off
  // ("disabled"), without a brain (its text), when "visionInfo" fails (its text) or does not answer
  // "canSee" true ("vision"), without screen access ("screenPermissionOff"). Then the tip, any session
  // cleared, the chat panel, the bubble and a card hidden (`kHiddenSettle` waited when one was), the
  // session claimed with the target, and `open`ed with "&mode=chat". A failure of a start that is still
  // current clears the session and restores the panel, else the bubble, it hid.
  Status run_chat_snip(std::optional<std::string> draft);
  // See Availability. The screen switch is not part of it.
  Availability chat_snip_availability();

  // Ends any session: the generation moves on, the target taken out, captures dropped, the overlays
  // destroyed (failures ignored), the pet's glasses off. Returns the target that was pending.
  std::optional<ChatTarget> clear_and_take_target();
  // `cancel_snip` and an overlay's close request: a session of `generation` is cleared, and the chat
  // panel, else the bubble, that a chat snip hid comes back. Any other generation: nothing.
  void cancel(std::uint64_t generation);
  // Overlay `label` was asked to close (the close itself is refused): `cancel` of its generation, so the
  // chat panel or bubble a chat snip hid comes back. Any other label: nothing.
  void close_requested(std::string_view label);
  // `finish_snip` from window `caller`. Errors (localized): "host.snipClosed" when `caller` is not an
  // overlay of `generation` (nothing else happens); then the finish's: the region's, "host.displayGone",
  // "host.layoutChanged", "host.areaRead", "host.displayDown", the card's or the panel's. A stale
  // generation or a second finish succeeds and does nothing. A failure clears a session that is still
  // current, restores what a chat snip hid and shows the error in the bubble.
  Status finish(std::string_view caller, std::uint64_t generation, const Region& region);

  // Captures every display and opens an overlay on each for the session `generation` (when it is still
  // current). `mode` is appended to the page's address ("" or "&mode=chat").
  Status open(std::uint64_t generation, std::string_view mode);

  // A copy of the session (for tests).
  Session session() const;

 private:
  // Claims the session for a start: active, with `target`. Returns the generation claimed.
  std::uint64_t claim(std::optional<ChatTarget> target);
  bool current(std::uint64_t generation) const;
  void glasses(bool on);
  void show_error(const std::string& reason);
  void restore(const ChatTarget& target);
  Status allowed() const;
  // The picture of `region` on display `id`, live: the frozen one is missing.
  Result<image::Picture> capture_live(std::uint32_t id, const Region& region);

  platform::Windows& windows_;
  platform::PageChannel& pages_;
  platform::ScreenCapture& capture_;
  app::Threads& threads_;
  const clock::Clock& clock_;
  ScreenPermission& permission_;
  Companion& companion_;
  Bubble& bubble_;
  ChatPanel& panel_;
  CardPresenter& cards_;
  mutable std::mutex mutex_;
  Session session_;
};

// The display id of overlay `label` of `generation`: "snip-{generation}-{id}" with an optional "+"
// before the id. None for any other label.
std::optional<std::uint32_t> overlay_display(std::string_view label, std::uint64_t generation);

// The rows: "start_snip" (sync), "start_chat_snip" {"draftText"} (async), "chat_snip_status" (async),
// "cancel_snip" {"generation"} (sync), "finish_snip" {"generation", "region"} (async, takes the calling
// window), each on the managed Snips. Errors: `Table::add`'s.
Status add_rows(commands::Table& table);

}  // namespace quimbly::snip
