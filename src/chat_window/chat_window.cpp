/*
 * Runs the chat panel's window: it creates, places, shows, hides and releases it, and holds what
 * waits for its page. Opening paths bump the generation, store any pending turn, files or snip,
 * then show the window and send an event; the page collects the pending items through the take
 * commands. Moves and resizes go through update into a remembered place, which is written to the
 * geometry file at intervals and when the panel hides. Hiding schedules a release, and release
 * destroys the window if nothing has bumped the generation, is pending or is running. The place
 * and each kind of pending item have their own mutex.
 */
#include "chat_window/chat_window.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "base/data_url.h"
#include "base/digest.h"
#include "base/files.h"
#include "base/utf8.h"
#include "capture_image/capture_image.h"
#include "base/json_files.h"
#include "chat/bubble.h"
#include "chat/chat.h"
#include "locale/locale.h"

namespace quimbly::chat_window {
namespace {

using platform::Display;
using platform::PhysicalPosition;
using platform::PhysicalSize;

double clamp_width(double width) { return std::clamp(width, kMinWidth, kMaxWidth); }

// Unsigned values are compared separately, since one above the signed 64-bit range would wrap if
// read as signed. 3000000000 gives none, and so does 12.0, which JSON holds as a float.
std::optional<std::int32_t> int32_of(const json::Value& value) {
  if (!value.is_number_integer()) return std::nullopt;
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
    return static_cast<std::int32_t>(n);
  }
  auto n = value.get<std::int64_t>();
  if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(n);
}

// All or nothing: one bad field rejects the whole text, so {"width": 500, "pos": [10]} gives none
// and read_place falls back to a default Place. Width is required and clamped; height and pos may
// be missing or null and then stay unset.
std::optional<Place> parse_place(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value& object = *parsed;
  auto width = object.find("width");
  if (width == object.end() || !width->is_number()) return std::nullopt;
  Place place{.width = clamp_width(width->get<double>())};
  if (auto height = object.find("height"); height != object.end() && !height->is_null()) {
    if (!height->is_number()) return std::nullopt;
    place.height = height->get<double>();
  }
  if (auto pos = object.find("pos"); pos != object.end() && !pos->is_null()) {
    if (!pos->is_array() || pos->size() != 2) return std::nullopt;
    auto x = int32_of((*pos)[0]), y = int32_of((*pos)[1]);
    if (!x || !y) return std::nullopt;
    place.pos = PhysicalPosition{*x, *y};
  }
  return place;
}

std::optional<std::filesystem::path> geometry_path(const platform::AppFolders& folders) {
  auto dir = folders.app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / kGeometryFile;
}

// Without a chat there can be no running turn, so a null pointer counts as idle.
bool turn_running(const std::shared_ptr<chat::Chat>& chat) { return chat && chat::busy(*chat); }

// Works on ASCII letters alone, whatever the locale; bytes of multi-byte UTF-8 characters pass
// through unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// A query that fails counts as `otherwise`.
bool asked(const Result<bool>& answer, bool otherwise) { return answer ? *answer : otherwise; }

// For events whose delivery must not decide the caller's result: a failed emit is dropped.
void tell(platform::PageChannel& pages, std::string_view label, std::string_view event) {
  (void)pages.emit_to(label, event, json::Record(nullptr));
}

// The panel's inner size set to `size` physical pixels, whatever its scale.
Status set_physical_size(platform::Windows& windows, PhysicalSize size) {
  // set_inner_size takes logical pixels, so the physical size is divided by the panel's own
  // current scale.
  const double scale = QUIMBLY_TRY(windows.scale_factor(kLabel));
  return windows.set_inner_size(kLabel, {size.width / scale, size.height / scale});
}

// Truncates to whole physical pixels: 480.5 at scale 1.5 is 720.75 and gives 720. Negative
// products become 0, because casting them to an unsigned type would be undefined.
std::uint32_t scaled(double logical, double scale) {
  return static_cast<std::uint32_t>(std::max(0.0, std::trunc(logical * scale)));
}

// The panel's top-left corner may hang kEdgeRoom past the left edge but not above the top, and
// must stay kEdgeRoom short of the right and bottom edges so that a part remains to grab. For a
// 1920 × 1080 display at (0, 0), x runs from -kEdgeRoom to 1919 - kEdgeRoom and y from 0 to 1079 -
// kEdgeRoom. The sums use 64 bits so that positions near the 32-bit limits cannot overflow.
bool holds_saved_position(const Display& display, PhysicalPosition pos) {
  const std::int64_t x = pos.x, y = pos.y, mx = display.position.x, my = display.position.y;
  const std::int64_t mw = display.size.width, mh = display.size.height;
  return mx - kEdgeRoom <= x && x < mx + mw - kEdgeRoom && my <= y && y < my + mh - kEdgeRoom;
}

// The display the pet window is on (the one it overlaps most), else the primary one; none when there
// is neither. Errors: the shell's texts of the pet window's queries.
Result<std::optional<Display>> default_display(platform::Windows& windows, const std::vector<Display>& displays) {
  if (windows.has_window(window_labels::kPet)) {
    const PhysicalPosition at = QUIMBLY_TRY(windows.outer_position(window_labels::kPet));
    const PhysicalSize size = QUIMBLY_TRY(windows.inner_size(window_labels::kPet));
    // A pet window that overlaps no display gives nothing here, and the search goes on to the
    // primary display.
    if (auto best = platform::most_overlapped(displays, at, size)) return best;
  }
  for (const auto& display : displays) {
    if (display.is_primary) return display;
  }
  return std::optional<Display>();
}

Status place_at_saved(platform::Windows& windows, const Place& remembered, PhysicalPosition pos) {
  const double scale = QUIMBLY_TRY(windows.scale_factor(kLabel));
  // A place saved without a height gets kDefaultHeight here, not the full height that
  // place_by_default uses.
  QUIMBLY_TRY(set_physical_size(windows, {scaled(remembered.width, scale),
                                        scaled(remembered.height.value_or(kDefaultHeight), scale)}));
  const PhysicalPosition now = QUIMBLY_TRY(windows.outer_position(kLabel));
  if (now != pos) QUIMBLY_TRY(windows.set_outer_position(kLabel, pos));
  return ok();
}

// Full height at the right edge of the work area, kMargin logical pixels from its edges.
Status place_by_default(platform::Windows& windows, const Place& remembered, const std::vector<Display>& displays) {
  const auto display = QUIMBLY_TRY(default_display(windows, displays));
  // With no display to measure against, the panel stays where it is and opening goes on.
  if (!display) return ok();
  const double scale = display->scale_factor;
  const std::int64_t margin = scaled(kMargin, scale);
  const std::int64_t work_width = display->work_size.width, work_height = display->work_size.height;
  // Works in physical pixels, ignoring the remembered height. With a width of 400 and a margin of
  // 10 on a 1920 × 1040 work area at (0, 0), scale 1, the panel becomes 400 × 1020 at (1510, 10).
  // The inner maximum keeps a work area narrower than two margins from giving a negative width.
  const std::int64_t width =
      std::min<std::int64_t>(std::max<std::int64_t>(work_width - 2 * margin, 0), scaled(remembered.width, scale));
  const std::int64_t height = std::max<std::int64_t>(work_height - 2 * margin, 0);
  QUIMBLY_TRY(set_physical_size(windows, {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)}));
  return windows.set_outer_position(
      kLabel, {static_cast<std::int32_t>(display->work_position.x + work_width - margin - width),
               static_cast<std::int32_t>(display->work_position.y + margin)});
}

// The remembered position counts only while some connected display still holds it; after a monitor
// is unplugged the panel falls back to the default place instead of opening out of sight.
Status place_panel(ChatWindow& panel) {
  auto& shell = panel.shell();
  const Place remembered = place(shell, panel);
  const std::vector<Display> displays = shell.displays();
  if (remembered.pos) {
    for (const auto& display : displays) {
      if (holds_saved_position(display, *remembered.pos)) return place_at_saved(shell, remembered, *remembered.pos);
    }
  }
  return place_by_default(shell, remembered, displays);
}

// The panel, focused on the view it shows, when it is shown and focused.
bool in_front(platform::Windows& windows) {
  return windows.has_window(kLabel) && asked(windows.is_visible(kLabel), false) &&
         asked(windows.is_focused(kLabel), false);
}

}  // namespace

// Unset height and pos are written as null, which parse_place reads back as unset, so a place
// survives the round trip.
json::Record to_json(const Place& place) {
  json::Record record = json::Record::object();
  record["width"] = place.width;
  record["height"] = place.height ? json::Record(*place.height) : json::Record(nullptr);
  record["pos"] = place.pos ? json::Record::array({place.pos->x, place.pos->y}) : json::Record(nullptr);
  return record;
}

Place read_place(std::string_view text) { return parse_place(text).value_or(Place{}); }

json::Record to_json(const ViewState& state) {
  json::Record record = json::Record::object();
  record["pinned"] = state.pinned;
  record["translations"] = state.translations;
  return record;
}

json::Record to_json(const PendingSnip& snip) {
  json::Record record = json::Record::object();
  record["data"] = snip.data;
  record["preview"] = snip.preview;
  // The key is left out, not set to null, when there is no draft.
  if (snip.draftText) record["draftText"] = *snip.draftText;
  return record;
}

ChatWindow::ChatWindow(platform::Shell& shell, app::Threads& threads, std::shared_ptr<chat::Chat> chat)
    : shell_(shell), threads_(threads), chat_(std::move(chat)) {}

// The three locks are taken one after another, never nested, so no lock order has to be kept. The
// answer is a snapshot and may be out of date once it returns.
bool ChatWindow::has_pending() const {
  {
    std::lock_guard lock(opened_turn_mutex_);
    if (opened_turn_) return true;
  }
  {
    std::lock_guard lock(snip_mutex_);
    if (snip_) return true;
  }
  std::lock_guard lock(files_mutex_);
  return !files_.empty();
}

// Replaces a turn the page has not taken yet: the latest request wins.
void ChatWindow::set_opened_turn(std::int64_t topic_id, std::int64_t turn_id) {
  std::lock_guard lock(opened_turn_mutex_);
  opened_turn_ = std::pair{topic_id, turn_id};
}

void ChatWindow::set_pending_snip(PendingSnip snip) {
  std::lock_guard lock(snip_mutex_);
  snip_ = std::move(snip);
}

// Adds to files still waiting, keeping the order of first arrival. Paths are compared as exact
// text, so the same path twice is kept once, but two spellings of one file both stay.
void ChatWindow::add_pending_files(const std::vector<std::string>& paths) {
  std::lock_guard lock(files_mutex_);
  for (const auto& path : paths) {
    if (std::find(files_.begin(), files_.end(), path) == files_.end()) files_.push_back(path);
  }
}

// Reading and emptying happen under one lock, so two callers cannot both receive the same item;
// the two methods below work the same way.
std::optional<std::pair<std::int64_t, std::int64_t>> ChatWindow::take_opened_turn() {
  std::lock_guard lock(opened_turn_mutex_);
  return std::exchange(opened_turn_, std::nullopt);
}

std::optional<PendingSnip> ChatWindow::take_pending_snip() {
  std::lock_guard lock(snip_mutex_);
  return std::exchange(snip_, std::nullopt);
}

std::vector<std::string> ChatWindow::take_pending_files() {
  std::lock_guard lock(files_mutex_);
  return std::exchange(files_, {});
}


// Resets the translations flags and pending items before the window is destroyed, so that the next
// one does not inherit them. The remembered place and the pin are left alone.
void ChatWindow::clear_for_release() {
  translations_request_.store(false);
  translations_view_.store(false);
  {
    std::lock_guard lock(opened_turn_mutex_);
    opened_turn_.reset();
  }
  {
    std::lock_guard lock(snip_mutex_);
    snip_.reset();
  }
  std::lock_guard lock(files_mutex_);
  files_.clear();
}

// The caller must hold place_mutex_, also while it uses the returned reference. The file is read
// on the first call; a missing or unreadable one gives a default Place, which is kept like a
// loaded one, so later calls do not read the disk.
Place& ChatWindow::loaded_locked(const platform::AppFolders& folders) {
  if (!place_) {
    auto path = geometry_path(folders);
    auto text = path ? files::read(*path) : Result<std::string>(fail("no data directory"));
    place_ = text ? read_place(*text) : Place{};
  }
  return *place_;
}

// Needs place_mutex_ held and the place already loaded, since it dereferences place_. Differences
// below half a logical pixel, such as 400.0 to 400.4, are treated as rounding noise and dropped;
// 400.0 to 400.5 is stored. As long as either height is unset the place counts as changed.
bool ChatWindow::store_locked(const Place& next) {
  const Place& current = *place_;
  const bool unchanged = current.height && next.height && current.pos == next.pos &&
                         std::abs(current.width - next.width) < 0.5 && std::abs(*current.height - *next.height) < 0.5;
  if (unchanged) return false;
  place_ = next;
  dirty_ = true;
  return true;
}

// The caller holds place_mutex_. Returns at once when nothing changed since the last write, so
// callers may flush freely; saved_at_ is the time from which update measures its gap.
void ChatWindow::write_locked(const Book& book) {
  if (!place_ || !dirty_) return;
  if (auto path = geometry_path(book.folders)) (void)json_files::publish_json(*path, to_json(*place_));
  saved_at_ = book.clock.steady_ms();
  dirty_ = false;
}

platform::WindowConfig config(bool pinned) {
  platform::WindowConfig config;
  config.label = std::string(kLabel);
  config.url = std::string(kPage);
  config.title = locale::t(window_labels::kChatWindow.title_key);
  config.size = {kDefaultWidth, kDefaultHeight};
  config.min_size = platform::LogicalSize{kMinWidth, kMinHeight};
  config.max_size = platform::LogicalSize{kMaxWidth, kMaxHeight};
  config.create_at_start = false;
  // Made hidden, so that it is placed like a hidden panel before it first shows.
  config.visible = false;
  config.focus = false;
  config.transparent = true;
  config.decorations = false;
  config.resizable = true;
  config.shadow = true;
  // Taking the pin from the panel's state lets a window created again after a release come back
  // pinned.
  config.always_on_top = pinned;
  return config;
}

// Returns a copy made under the lock, so the caller can work with it while other threads update
// the place.
Place place(const platform::AppFolders& folders, ChatWindow& panel) {
  std::lock_guard lock(panel.place_mutex_);
  return panel.loaded_locked(folders);
}

void write(const Book& book, ChatWindow& panel) {
  std::lock_guard lock(panel.place_mutex_);
  panel.write_locked(book);
}

// Changes a copy and clamps its width afterwards, so no callback can store a width out of range.
// The first change is written at once, later ones when kResizeSaveGap has passed or `force` is
// set; otherwise the place stays dirty until a later write. `change` runs under place_mutex_ and
// must not call place, write or update on the same panel, which would lock it again.
void update(const Book& book, ChatWindow& panel, const std::function<void(Place&)>& change, bool force) {
  std::lock_guard lock(panel.place_mutex_);
  Place next = panel.loaded_locked(book.folders);
  change(next);
  next.width = clamp_width(next.width);
  // An unchanged place returns here, before `force` is looked at.
  if (!panel.store_locked(next)) return;
  const bool due = !panel.saved_at_ || book.clock.steady_ms() - *panel.saved_at_ >= kResizeSaveGap.count();
  if (force || due) panel.write_locked(book);
}

Status show_panel_window(ChatWindow& panel) {
  auto& shell = panel.shell();
  // Comes first, so that a release scheduled by an earlier hide finds a newer generation and
  // leaves the window alone.
  panel.bump();
  if (!shell.has_window(kLabel)) QUIMBLY_TRY(shell.create_window(config(panel.pinned())));
  // A panel already on screen keeps its place; a hidden or new one is placed before it shows, so
  // it does not jump in view. A failed query counts as hidden.
  if (!asked(shell.is_visible(kLabel), false)) QUIMBLY_TRY(place_panel(panel));
  if (!panel.chat()) return fail("disabled");
  QUIMBLY_TRY(chat::hide_bubble(shell, *panel.chat()));
  tell(shell, window_labels::kBubble, kBubblePanelOpenEvent);
  QUIMBLY_TRY(shell.show(kLabel));
  return shell.set_focus(kLabel);
}

// The translations flags are cleared before the window shows, so a page that asks for its state
// while loading finds the chat view. Unlike the events sent through tell, a failed open event is
// returned to the caller.
Status open_chat_window(ChatWindow& panel) {
  panel.bump();
  panel.translations_request_.store(false);
  panel.translations_view_.store(false);
  QUIMBLY_TRY(show_panel_window(panel));
  return panel.shell().emit_to(kLabel, kOpenEvent, json::Record(nullptr));
}

// Closing goes through an event to the page rather than a direct hide. A panel that is in front
// but on the translations view is not closed: it switches to the chat. toggle_translations mirrors
// this for the other view.
Status toggle(ChatWindow& panel) {
  if (in_front(panel.shell()) && !panel.translations_view()) return panel.shell().emit_to(kLabel, kCloseEvent, json::Record(nullptr));
  return open_chat_window(panel);
}

Status say_switched_off(platform::WindowsDisplaysAndPages desk, chat::Chat* chat, const clock::Clock& clock) {
  if (chat == nullptr) return fail("disabled");
  // Builds the bubble's ordinary error payload and adds the reason, so the bubble can tell a
  // switched-off brain from a failed answer.
  json::Value payload = chat::payload(clock, "error");
  payload["reason"] = "disabled";
  return chat::show(desk, *chat, payload, true);
}

Status toggle_translations(ChatWindow& panel) {
  if (in_front(panel.shell()) && panel.translations_view()) return panel.shell().emit_to(kLabel, kCloseEvent, json::Record(nullptr));
  return open_translations(panel);
}

Status open_translations(ChatWindow& panel) {
  panel.bump();
  // The request flag waits for the page to take it, while the view flag is the state that
  // chat_window_state and the toggles read. Both are set before the window shows, because a page
  // still loading can miss the event sent at the end.
  panel.translations_request_.store(true);
  panel.translations_view_.store(true);
  QUIMBLY_TRY(show_panel_window(panel));
  tell(panel.shell(), kLabel, kTranslationsEvent);
  return ok();
}

// Returns true only when this call hid the panel, so the caller knows whether there is something
// to restore. It skips hidden, so no release is scheduled, and the bump cancels one scheduled
// earlier.
bool hide_temporarily(platform::Windows& windows, ChatWindow& panel) {
  if (!windows.has_window(kLabel) || !asked(windows.is_visible(kLabel), false)) return false;
  if (!windows.hide(kLabel)) return false;
  panel.bump();
  return true;
}

// Shows the window without placing it again, so it comes back where it was. Nothing is created
// here if the window is gone.
void restore_temporarily(platform::Windows& windows, ChatWindow& panel) {
  panel.bump();
  (void)windows.show(kLabel);
  (void)windows.set_focus(kLabel);
}

// Stores the size in logical pixels, so 960 physical pixels at scale 1.5 become 640. The position
// is left to moved, and writes are spaced out because a drag of the edge can bring many calls.
void remember(ChatWindow& panel) {
  auto& shell = panel.shell();
  auto size = shell.inner_size(kLabel);
  auto scale = shell.scale_factor(kLabel);
  if (!size || !scale) return;
  update({panel.shell(), panel.threads().clock()}, panel, [&](Place& next) {
    next.width = size->width / *scale;
    next.height = size->height / *scale;
  }, false);
}

void moved(ChatWindow& panel) {
  panel.move_generation_.fetch_add(1);
  {
    // The deadline and settling_ change under one lock, so a move either extends the running wait
    // or starts a new one.
    std::lock_guard lock(panel.settle_mutex_);
    panel.settle_deadline_ = panel.threads().clock().now_ms() + kMoveSettle.count();
    if (panel.settling_) return;
    panel.settling_ = true;
  }
  // One thread waits out a whole burst of moves: each move only pushes its deadline back.
  idle_release::start_or_stop(panel.threads(), [&panel] {
    // The thread holds the panel by reference, so the panel must outlive it.
    for (;;) {
      std::int64_t deadline = 0;
      {
        std::lock_guard lock(panel.settle_mutex_);
        deadline = panel.settle_deadline_;
      }
      const bool awake = panel.threads().sleep_until(deadline);
      std::lock_guard lock(panel.settle_mutex_);
      // The wait was cut short, so nothing is saved; clearing settling_ lets a later move start a
      // new wait.
      if (!awake) {
        panel.settling_ = false;
        return;
      }
      // An unchanged deadline means no move came during the sleep. With moves at 0 and 100 ms, the
      // thread wakes at kMoveSettle, finds the deadline 100 ms later and sleeps again. Clearing
      // settling_ under this same lock ensures that a move arriving just afterwards starts its own
      // thread.
      if (panel.settle_deadline_ == deadline) {
        panel.settling_ = false;
        break;
      }
    }
    auto& shell = panel.shell();
    // The panel may have been hidden during the wait; its position is then not recorded.
    if (!asked(shell.is_visible(kLabel), false)) return;
    auto pos = shell.outer_position(kLabel);
    auto size = shell.inner_size(kLabel);
    auto scale = shell.scale_factor(kLabel);
    if (!pos || !size || !scale) return;
    // Forced, because the burst is over and no further move may come to trigger a write. Width is
    // not touched here; remember records it.
    update({panel.shell(), panel.threads().clock()}, panel, [&](Place& next) {
      next.pos = *pos;
      next.height = size->height / *scale;
    }, true);
  });
}

void hidden(ChatWindow& panel) {
  // Writes out a size that update held back for its gap, since no further change may come while
  // the panel is hidden.
  write({panel.shell(), panel.threads().clock()}, panel);
  const std::uint64_t generation = panel.bump();
  // The new generation ties the scheduled release to this particular hide. The condition keeps the
  // window while a turn runs or something waits for the page; release tests both again.
  idle_release::schedule(panel.shell(), panel.threads(), std::string(kLabel), panel.counters_, generation,
                         std::string(kReleaseCheckEvent),
                         [&panel] { return !turn_running(panel.chat()) && !panel.has_pending(); });
}

Status hide_chat_window(ChatWindow& panel, bool return_to_bubble) {
  auto& shell = panel.shell();
  if (return_to_bubble && shell.has_window(window_labels::kBubble)) {
    if (!panel.chat()) return fail("disabled");
    // The bubble is shown before the panel hides, so if that fails the panel stays and the user
    // still has one of the two.
    QUIMBLY_TRY(chat::show(shell, *panel.chat(), chat::payload(panel.threads().clock(), "return-input"), true));
  }
  if (!shell.has_window(kLabel)) {
    write({panel.shell(), panel.threads().clock()}, panel);
    return ok();
  }
  QUIMBLY_TRY(shell.hide(kLabel));
  hidden(panel);
  return ok();
}

Status pin(platform::Windows& windows, ChatWindow& panel, bool on) {
  // Stored before the window check, so the choice holds for the next window even when this call
  // fails because the panel is closed.
  panel.pinned_.store(on);
  if (!windows.has_window(kLabel)) return fail(locale::t("host.panelClosed"));
  return windows.set_always_on_top(kLabel, on);
}

// Checks everything again, since a turn, a pending item or a new opening may have come between the
// scheduling and this call. Each failed check simply leaves the window alive.
void release(ChatWindow& panel) {
  auto& shell = panel.shell();
  if (!shell.has_window(kLabel) || turn_running(panel.chat()) || panel.has_pending()) return;
  // Here a failed query counts as visible, the opposite of the opening paths, so that a window is
  // not destroyed in doubt.
  if (asked(shell.is_visible(kLabel), true)) return;
  if (panel.counters_->generation.load() != panel.counters_->release_token.load()) return;
  panel.clear_for_release();
  idle_release::destroy_later(panel.shell(), panel.threads(), std::string(kLabel));
}

Status open_chat_turn(ChatWindow& panel, std::int64_t topic_id, std::int64_t turn_id) {
  panel.bump();
  // Stored before the window opens, so that a newly created page finds the turn when it asks. The
  // waiting turn also makes has_pending true, which holds off a release.
  panel.set_opened_turn(topic_id, turn_id);
  return open_chat_window(panel);
}

Status attach_files(ChatWindow& panel, const std::vector<std::string>& paths) {
  panel.bump();
  panel.add_pending_files(paths);
  panel.translations_request_.store(false);
  panel.translations_view_.store(false);
  QUIMBLY_TRY(open_chat_window(panel));
  // Reaches a page that is already loaded; a page still starting finds the files through
  // take_pending_chat_files.
  tell(panel.shell(), kLabel, kFilesAttachedEvent);
  return ok();
}

Status attach_snip(ChatWindow& panel, image::Picture image, std::string_view draft_text) {
  // Encoded first, so that a failure leaves the waiting snip and the panel as they were.
  const std::string png = QUIMBLY_TRY(capture_image::png(std::move(image)));
  PendingSnip snip{.preview = png_data_url(png)};
  // Base64 contains no comma, so the first one ends the data URL's prefix:
  // "data:image/png;base64,AAAA" gives "AAAA".
  snip.data = snip.preview.substr(snip.preview.find(',') + 1);
  // Trimming serves the test alone: " hi " is kept with its spaces, while a draft of blanks is
  // left out.
  if (!utf8::trim(draft_text).empty()) snip.draftText = std::string(draft_text);
  panel.bump();
  panel.set_pending_snip(std::move(snip));
  QUIMBLY_TRY(open_chat_window(panel));
  tell(panel.shell(), kLabel, kSnipAttachedEvent);
  return ok();
}

Result<std::string> read_chat_image_source(std::string_view path) {
  const std::optional<std::string_view> name = files::last_name(path);
  if (!name || !utf8::is_valid(*name)) return fail(locale::t("host.noFileName"));
  const std::size_t dot = name->rfind('.');
  // The test for a dot must precede substr, which would otherwise start from npos + 1. The
  // extension follows the last dot, so "cat.old.PNG" is judged by "PNG", in any letter case. A NUL
  // is refused because system calls that take C strings would end the name there.
  const bool allowed =
      name->find('\0') == std::string_view::npos && dot != std::string_view::npos &&
      std::ranges::any_of(kImageExtensions, [extension = name->substr(dot + 1)](std::string_view known) {
        return same_ignoring_ascii_case(extension, known);
      });
  if (!allowed) return fail(locale::t("host.imageBad"));
  // The size limit applies as the file is read. The bytes are not decoded here, so a matching
  // extension does not prove that the content is a picture.
  const std::string bytes = QUIMBLY_TRY(files::read_picked(
      std::filesystem::path(std::string(path)), kMaxImageFileBytes,
      {.not_file = locale::t("host.imageBad"), .too_big = locale::t("host.pkgFileSize")}));
  return digest::base64_encode(bytes);
}

// Stops at the first row that cannot be added and returns its error. Rows that take a ChatWindow
// get the one held as the table's state, so they all act on the same panel.
Status add_rows(commands::Table& table) {
  using commands::Mode;
  using commands::state;
  QUIMBLY_TRY(table.add(commands::row(
      "open_chat_window", Mode::sync, [](ChatWindow& panel) { return open_chat_window(panel); }, state<ChatWindow>)));
  QUIMBLY_TRY(table.add(commands::row("open_chat_turn", Mode::sync, &open_chat_turn, state<ChatWindow>,
                                      commands::key<std::int64_t>("topic"), commands::key<std::int64_t>("turn"))));
  // Taking a turn, the files or a snip empties what waits, so the page must keep what it receives;
  // chat_window_state further down can be read repeatedly.
  QUIMBLY_TRY(table.add(commands::row(
      "take_chat_turn", Mode::sync,
      [](ChatWindow& panel) -> Result<std::optional<std::pair<std::int64_t, std::int64_t>>> {
        return panel.take_opened_turn();
      },
      state<ChatWindow>)));
  QUIMBLY_TRY(table.add(commands::row(
      "take_pending_chat_files", Mode::sync,
      [](ChatWindow& panel) -> Result<std::vector<std::string>> { return panel.take_pending_files(); },
      state<ChatWindow>)));
  QUIMBLY_TRY(table.add(commands::row(
      "take_pending_snip_image", Mode::sync,
      [](ChatWindow& panel) -> Result<std::optional<PendingSnip>> { return panel.take_pending_snip(); },
      state<ChatWindow>)));
  QUIMBLY_TRY(table.add(commands::row(
      "take_translations_request", Mode::sync,
      [](ChatWindow& panel) -> Result<bool> { return panel.take_translations_request(); }, state<ChatWindow>)));
  QUIMBLY_TRY(table.add(commands::row(
      "chat_window_state", Mode::sync,
      [](const ChatWindow& panel) -> Result<ViewState> {
        return ViewState{.pinned = panel.pinned(), .translations = panel.translations_view()};
      },
      state<ChatWindow>)));
  QUIMBLY_TRY(table.add(commands::row(
      "chat_window_remember_view", Mode::sync,
      [](ChatWindow& panel, bool translations) -> Status {
        panel.remember_view(translations);
        return ok();
      },
      state<ChatWindow>, commands::key<bool>("translations"))));
  // Runs asynchronously, unlike the other rows, since it reads a whole picked file; it is also the
  // one row limited to certain windows.
  QUIMBLY_TRY(table.add(
      commands::row("chat_image_source", Mode::async,
                    [](const std::string& path) { return read_chat_image_source(path); },
                    commands::key<std::string>("path"))
          .only_from(commands::WindowCheck::main_or_chat, "host.docWhere")));
  QUIMBLY_TRY(table.add(commands::row(
      "hide_chat_window", Mode::sync,
      [](ChatWindow& panel, std::optional<bool> return_to_bubble) {
        return hide_chat_window(panel, return_to_bubble.value_or(false));
      },
      state<ChatWindow>, commands::optional<bool>("returnToBubble"))));
  QUIMBLY_TRY(table.add(commands::row(
      "pin_chat_window", Mode::sync,
      [](platform::Windows& windows, ChatWindow& panel, bool on) { return pin(windows, panel, on); },
      commands::windows, state<ChatWindow>, commands::key<bool>("on"))));
  return table.add(commands::row(
      "chat_window_release", Mode::sync,
      [](ChatWindow& panel) -> Status {
        release(panel);
        return ok();
      },
      state<ChatWindow>));
}

}  // namespace quimbly::chat_window
