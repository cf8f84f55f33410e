/*
 * Lets the user pick part of the screen and hands the picture to the chat panel or to a card. A
 * start clears the old session, hides what is in the way, claims the session, freezes a picture of
 * the displays and puts one overlay window on each. The overlay's page then calls back to finish
 * or cancel. The session state is shared between threads under one mutex, and its generation
 * number ties overlays, commands and running threads together: each clearing raises it, and work
 * that finds another number gives up. Window, panel and capture calls are made with the mutex
 * released.
 */
#include "screen/snip.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/utf8.h"
#include "locale/locale.h"
#include "platform/window_labels.h"

namespace quimbly::snip {
namespace {

// The error codes the pages show through "error.<code>"; not locale keys themselves.
constexpr std::string_view kScreenPermission = "screenPermission";
constexpr std::string_view kScreenPermissionOff = "screenPermissionOff";
constexpr std::string_view kDisabled = "disabled";
constexpr std::string_view kVision = "vision";

// Goes into the overlay's address after the generation, so the page can tell a chat snip from a
// plain one, for which `open` gets an empty text.
constexpr std::string_view kChatMode = "&mode=chat";

// Generation 7 on display 2 gives "snip-7-2". `overlay_display` and `close_requested` take this
// form apart again, so the three must change together.
std::string overlay_label(std::uint64_t generation, std::uint32_t id) { return fmt::format("snip-{}-{}", generation, id); }

// `value` as an unsigned 32-bit number, saturating at both ends.
std::uint32_t saturate(double value) {
  // Written as a negated test so that NaN also ends here: converting NaN or an out-of-range double
  // to an integer is undefined in C++.
  if (!(value > 0)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

// An answer that is no object, lacks the key or holds something other than a boolean counts as no.
bool can_see(const json::Value& answer) {
  if (!answer.is_object()) return false;
  auto found = answer.find("canSee");
  return found != answer.end() && found->is_boolean() && found->get<bool>();
}

}  // namespace

// Asks for the display's present layout on each call. The scale passes through a float, so 1.1 is
// kept as about 1.10000002; both layouts that `capture_live` compares come from here and are
// therefore rounded alike.
Result<Display> read_display(const platform::ScreenCapture& capture, std::uint32_t id) {
  auto display = capture.display(id);
  if (!display) return fail(locale::t("host.displayDown"));
  return Display{.scale = static_cast<double>(static_cast<float>(display->scale)),
                 .x = display->x,
                 .y = display->y,
                 .width = display->width,
                 .height = display->height};
}

// Takes either an array in the order left, top, right, bottom or an object with those keys, whose
// other keys are ignored. Only the shape is tested here; `pixels` tests the range and order of the
// edges. The errors are plain English because the command row wraps them in its own message.
Result<Region> read_region(const json::Value& value) {
  static constexpr std::string_view kKeys[] = {"left", "top", "right", "bottom"};
  double edges[4];
  if (value.is_array()) {
    if (value.size() != 4) return fail("expected four numbers");
    for (std::size_t i = 0; i < 4; ++i) {
      if (!value[i].is_number()) return fail("expected four numbers");
      edges[i] = value[i].get<double>();
    }
  } else if (value.is_object()) {
    for (std::size_t i = 0; i < 4; ++i) {
      auto found = value.find(std::string(kKeys[i]));
      if (found == value.end()) return fail("missing key {}", kKeys[i]);
      if (!found->is_number()) return fail("{} is not a number", kKeys[i]);
      edges[i] = found->get<double>();
    }
  } else {
    return fail("expected an object or four numbers");
  }
  return Region{.left = edges[0], .top = edges[1], .right = edges[2], .bottom = edges[3]};
}

// Turns fractions of a width and height into whole pixels. With a width of 1000, left 0.1004 is
// 100.4 and becomes 101, right 0.2007 is 200.7 and becomes 200, so the result starts at 101 and is
// 99 wide.
Result<platform::PixelRect> pixels(const Region& region, double width, double height) {
  for (double edge : {region.left, region.top, region.right, region.bottom}) {
    // The finite test is needed for NaN, for which both comparisons are false and which would
    // otherwise pass as in range.
    if (!std::isfinite(edge) || edge < 0 || edge > 1) return fail(locale::t("host.areaBad"));
  }
  // Edges in reverse order are refused, not swapped, and so is an area without width or height.
  if (!(region.left < region.right) || !(region.top < region.bottom)) return fail(locale::t("host.areaBad"));
  // Inwards: a pixel only partly inside the selection is left out. An edge the page put on a pixel's
  // border comes back a hair off it after the division and multiplication: it stays on the border.
  auto edge = [](double value) {
    const double whole = std::round(value);
    return std::abs(value - whole) < 1e-6 ? whole : value;
  };
  const std::uint32_t x0 = saturate(std::ceil(edge(region.left * width)));
  const std::uint32_t y0 = saturate(std::ceil(edge(region.top * height)));
  const std::uint32_t x1 = saturate(std::floor(edge(region.right * width)));
  const std::uint32_t y1 = saturate(std::floor(edge(region.bottom * height)));
  // A selection inside a single pixel, say 10.2 to 10.8, rounds to 11 and 10. It must be refused
  // before the subtraction below, which would wrap around in unsigned numbers.
  if (!(x1 > x0) || !(y1 > y0)) return fail(locale::t("host.areaSmall"));
  return platform::PixelRect{.x = x0, .y = y0, .width = x1 - x0, .height = y1 - y0};
}

// Works in the desktop's coordinates, not in picture pixels. On a display at x 1920 with width
// 1280, left 0.25 and right 0.75 give x 2240 and width 640. The scale is 1.0 whatever the
// display's own scale is.
Placement placement(const Region& region, const Display& display) {
  return {.x = region.left * display.width + display.x,
          .y = region.top * display.height + display.y,
          .width = (region.right - region.left) * display.width,
          .height = (region.bottom - region.top) * display.height,
          .display_x = static_cast<double>(display.x),
          .display_y = static_cast<double>(display.y),
          .display_width = static_cast<double>(display.width),
          .display_height = static_cast<double>(display.height),
          .scale = 1.0};
}

json::Record to_json(const Availability& availability) {
  json::Record record = json::Record::object();
  record["state"] = availability.state;
  record["shortcut"] = availability.shortcut;
  return record;
}

// The display id from an overlay's label, and none when the label belongs to another generation:
// "snip-7-2" gives 2 for generation 7 and nothing for generation 8.
std::optional<std::uint32_t> overlay_display(std::string_view label, std::uint64_t generation) {
  const std::string prefix = fmt::format("snip-{}-", generation);
  if (!label.starts_with(prefix)) return std::nullopt;
  std::string_view rest = label.substr(prefix.size());
  // `std::from_chars` takes no plus sign, so a single leading one is removed first.
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty() || !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint32_t id = 0;
  auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
  // An id above 4294967295 ends here as out of range.
  if (error != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return id;
}

// ---- Snips --------------------------------------------------------------------------------------------

Snips::Snips(platform::WindowsAndPages desk, platform::ScreenCapture& capture, app::Threads& threads,
             const clock::Clock& clock, ScreenPermission& permission, Companion& companion, Bubble& bubble,
             ChatPanel& panel, CardPresenter& cards)
    : windows_(*desk.windows),
      pages_(*desk.pages),
      capture_(capture),
      threads_(threads),
      clock_(clock),
      permission_(permission),
      companion_(companion),
      bubble_(bubble),
      panel_(panel),
      cards_(cards) {}

// Returns a copy, so the caller reads a consistent state without holding the lock; it may be out
// of date at once.
Session Snips::session() const {
  std::lock_guard lock(mutex_);
  return session_;
}

// Marks the session active under the present generation without raising it. Callers run
// `clear_and_take_target` first, which is what gives the new session its own number.
std::uint64_t Snips::claim(std::optional<ChatTarget> target) {
  std::lock_guard lock(mutex_);
  session_.active = true;
  session_.target = std::move(target);
  return session_.generation;
}

bool Snips::current(std::uint64_t generation) const {
  std::lock_guard lock(mutex_);
  return session_.generation == generation;
}

// `open` switches this on, and each clearing switches it off. `finish` switches it off itself only
// for a chat snip; after a plain snip it stays on until the session is cleared.
void Snips::glasses(bool on) {
  (void)pages_.emit_to(window_labels::kPet, kGlassesEvent, json::Record(on));
}

void Snips::show_error(const std::string& reason) {
  json::Value payload = json::Value::object();
  payload["mode"] = "error";
  payload["reason"] = reason;
  payload["at"] = clock_.now_ms();
  (void)bubble_.show(payload);
}

// When both the chat panel and the bubble were hidden, only the chat panel is brought back.
void Snips::restore(const ChatTarget& target) {
  if (target.chat_hidden) {
    panel_.restore_after_snip();
  } else if (target.bubble_hidden) {
    bubble_.restore_after_snip();
  }
}

Status Snips::allowed() const {
  // The X server lets any of its clients read the screen: the user's switch is the only gate.
  if (!permission_.screen_allowed()) return fail(std::string(kScreenPermissionOff));
  return ok();
}

// Ends whatever session there is and returns its chat target, leaving the caller to restore the
// hidden windows or drop the target. It also runs when nothing is active, and still raises the
// generation then.
std::optional<ChatTarget> Snips::clear_and_take_target() {
  std::optional<ChatTarget> target;
  std::vector<std::string> overlays;
  {
    std::lock_guard lock(mutex_);
    // From here on, threads and overlays that hold the old number fail their generation tests.
    ++session_.generation;
    session_.active = false;
    target = std::exchange(session_.target, std::nullopt);
    session_.displays.clear();
    session_.frozen.clear();
    // The labels are moved out under the lock and the windows destroyed after it, so each window
    // is handled by one caller and no window call runs with the mutex held.
    overlays = std::exchange(session_.overlays, {});
  }
  for (const auto& label : overlays) {
    if (windows_.has_window(label)) (void)windows_.destroy(label);
  }
  glasses(false);
  return target;
}

// A cancel that arrives late from an older overlay carries an old generation and does nothing, so
// it cannot end a newer session. A cancel while `finish` is still working finds no target, since
// `finish` has taken it.
void Snips::cancel(std::uint64_t generation) {
  if (!current(generation)) return;
  if (auto target = clear_and_take_target()) restore(*target);
}

// The number after the prefix is the generation, so closing the overlay of one display ends the
// session on all of them. Windows with other labels are ignored.
void Snips::close_requested(std::string_view label) {
  if (!label.starts_with(kOverlayPrefix)) return;
  std::string_view rest = label.substr(kOverlayPrefix.size());
  std::uint64_t generation = 0;
  auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), generation);
  if (error != std::errc() || end == rest.data() || *end != '-') return;
  cancel(generation);
}

// The work sleeps and captures, so it runs on its own thread and this returns at once. Failures
// are therefore shown in the bubble.
void Snips::start() {
  companion_.tip_used("snip");
  auto body = [this] {
    (void)clear_and_take_target();  // a pending chat target is dropped as it is
    // The wait gives hidden cards time to leave the screen; otherwise they could be part of the
    // frozen picture.
    if (cards_.prepare()) (void)threads_.sleep_for(kHiddenSettle);
    const std::uint64_t generation = claim(std::nullopt);
    auto opened = open(generation, "");
    // If the generation has moved on, another session or a cancel has taken over, and the error of
    // this one is not shown.
    if (!opened && current(generation)) {
      (void)clear_and_take_target();
      show_error(opened.error());
    }
  };
  (void)threads_.start_thread(std::move(body));
}

// A shortcut has no caller to take the error, so the bubble shows it. The command row uses
// `run_chat_snip` directly and passes the error back to the page.
void Snips::start_for_chat_from_shortcut() {
  auto body = [this] {
    if (auto started = run_chat_snip(std::nullopt); !started) show_error(started.error());
  };
  (void)threads_.start_thread(std::move(body));
}

// Every refusal comes before the clearing and hiding, so a refused call leaves a running snip and
// the open windows as they were.
Status Snips::run_chat_snip(std::optional<std::string> draft) {
  if (bubble_.turn_running()) return fail(locale::t("chat.stopFirst"));
  const CompanionSwitches switches = companion_.switches();
  if (!(switches.enabled && switches.vision)) return fail(std::string(kDisabled));
  const json::Value answer = QUIMBLY_TRY(companion_.vision_info(json::Record::object()));
  if (!can_see(answer)) return fail(std::string(kVision));
  // `open` tests this again, but by then the windows would already be hidden.
  QUIMBLY_TRY(allowed());
  companion_.tip_used("snip");
  (void)clear_and_take_target();
  ChatTarget target{.draft = std::move(draft)};
  // The target records what was really hidden, so that `restore` does not open a panel that was
  // closed before.
  target.chat_hidden = panel_.hide_for_snip();
  target.bubble_hidden = bubble_.hide_for_snip();
  const bool card_hidden = cards_.prepare();
  if (target.chat_hidden || target.bubble_hidden || card_hidden) (void)threads_.sleep_for(kHiddenSettle);
  // The session gets a copy of the target; the local one stays for the restore below, after the
  // clearing has emptied the session.
  const std::uint64_t generation = claim(target);
  auto opened = open(generation, kChatMode);
  // If the generation changed, whoever ended the session has taken its target, and restoring is no
  // longer this call's business.
  if (!opened && current(generation)) {
    (void)clear_and_take_target();
    restore(target);
  }
  return opened;
}

// The switches are tested first, so the model is asked only when both are on. A failed query gives
// the same state as a model that cannot see. The screen switch is not reflected here;
// `run_chat_snip` tests it.
Availability Snips::chat_snip_availability() {
  const CompanionSwitches switches = companion_.switches();
  Availability availability{.state = "no-vision-model", .shortcut = std::string(utf8::trim(switches.chat_snip_shortcut))};
  if (!switches.enabled) {
    availability.state = "off";
  } else if (!switches.vision) {
    availability.state = "vision-off";
  } else {
    auto answer = companion_.vision_info(json::Record::object());
    if (answer && can_see(*answer)) availability.state = "ready";
  }
  return availability;
}

// Needs a session claimed under `generation`. It returns ok also when that session ended
// meanwhile, since this is no failure. On an error, overlays already made stay recorded in the
// session, and the callers clear them.
Status Snips::open(std::uint64_t generation, std::string_view mode) {
  QUIMBLY_TRY(allowed());
  auto listed = capture_.displays();
  if (!listed) return fail(locale::t("host.noDisplays"));
  if (listed->empty()) return fail(locale::t("host.noDisplay"));
  // Every display before any overlay shows: the picture the user picks from is the one that is cut.
  std::map<std::uint32_t, platform::Frame> frozen;
  for (const auto& display : *listed) {
    // One display that cannot be captured is left out of the map and does not stop the snip; only
    // when all fail is it an error.
    if (auto picture = capture_.capture(display.id)) frozen.emplace(display.id, std::move(*picture));
  }
  if (frozen.empty()) return fail(std::string(kScreenPermission));
  {
    std::lock_guard lock(mutex_);
    // Capturing takes time, and a cancel or a new start may have come in between. Without this
    // test the pictures would land in a session that is not theirs.
    if (session_.generation != generation || !session_.active) return ok();
    session_.frozen = frozen;  // the copies share the pixels
  }
  glasses(true);
  platform::Windows& windows = windows_;
  for (const auto& listed_display : *listed) {
    const Display display = QUIMBLY_TRY(read_display(capture_, listed_display.id));
    const std::string label = overlay_label(generation, listed_display.id);
    platform::WindowConfig config{
        .label = label,
        .url = fmt::format("{}?snip={}{}", kPage, generation, mode),
        .title = locale::t("host.titleSnip"),
        .size = {static_cast<double>(display.width), static_cast<double>(display.height)},
        .create_at_start = false,
        .visible = false,
        .focus = true,
        .transparent = true,
        .decorations = false,
        .resizable = false,
        .always_on_top = true,
        .shadow = false,
        .accept_first_mouse = true,
        // The pet's page lives all day: an overlay in its web process is drawn within a few frames of
        // the start, where a web process of its own would take the better part of a second to start.
        .web_process_of = std::string(window_labels::kPet),
    };
    // The frozen picture beneath the picker, so the user picks from the picture that is cut, not from
    // the live screen (which moves on meanwhile, and which a desktop without a compositing manager shows
    // as black through a transparent window). A display whose capture failed shows the live screen.
    if (auto found = frozen.find(listed_display.id); found != frozen.end()) config.backdrop = found->second;
    // The picker's shade, the window's until the page's frame is on the screen: the user sees the
    // dimmed screen, the picker's first look, as soon as the overlay is mapped.
    config.backdrop_dim = kShade;
    // Created invisible, so that the window can be dropped unseen if the session has ended, and is
    // placed before it shows.
    if (!windows.create_window(config)) return fail(locale::t("host.snipWindow"));
    {
      std::unique_lock lock(mutex_);
      // A clearing that ran while the window was being created did not find its label in the
      // session, so this thread has to destroy the window itself.
      if (session_.generation != generation || !session_.active) {
        lock.unlock();
        (void)windows.destroy(label);
        return ok();
      }
      // Once recorded, the window is destroyed by `clear_and_take_target` or `finish`. The layout
      // is kept for placing the card and for the comparison in `capture_live`.
      session_.overlays.push_back(label);
      session_.displays[listed_display.id] = display;
    }
    if (!windows.set_frame(label, {static_cast<double>(display.x), static_cast<double>(display.y)},
                           {static_cast<double>(display.width), static_cast<double>(display.height)})) {
      return fail(locale::t("host.snipShow"));
    }
    // Above full-screen windows, on every workspace; a desktop that cannot still has it on top.
    (void)windows.set_overlay(label);
    if (!windows.show(label)) return fail(locale::t("host.snipShow"));
    (void)windows.set_focus(label);
  }
  return ok();
}

// The way for a display without a frozen picture. `finish` has destroyed the overlays before, and
// the wait lets them leave the screen so that they are not captured.
Result<image::Picture> Snips::capture_live(std::uint32_t id, const Region& region) {
  (void)threads_.sleep_for(kOverlaySettle);
  QUIMBLY_TRY(allowed());
  auto listed = capture_.displays();
  if (!listed) return fail(locale::t("host.displayDown"));
  auto found = std::find_if(listed->begin(), listed->end(), [id](const auto& display) { return display.id == id; });
  if (found == listed->end()) return fail(locale::t("host.displayGone"));
  const Display now = QUIMBLY_TRY(read_display(capture_, id));
  {
    std::lock_guard lock(mutex_);
    auto recorded = session_.displays.find(id);
    // The region is a fraction of the display as it was when its overlay opened; after a move,
    // resize or change of scale it would mean another area. A session cleared meanwhile has no
    // layouts left and ends here too.
    if (recorded == session_.displays.end() || recorded->second != now) return fail(locale::t("host.layoutChanged"));
  }
  // In pixels, as the frozen pictures are.
  const auto rect = QUIMBLY_TRY(pixels(region, std::round(now.width * now.scale), std::round(now.height * now.scale)));
  auto picture = capture_.capture(id, rect);
  if (!picture) return fail(locale::t("host.areaRead"));
  return std::move(*picture);
}

// The calling window's label says which display was picked, and must belong to `generation`. The
// session's contents are taken out first, then the overlays are closed, and only then is the
// picture cut and handed on.
Status Snips::finish(std::string_view caller, std::uint64_t generation, const Region& region) {
  const auto id = overlay_display(caller, generation);
  if (!id) return fail(locale::t("host.snipClosed"));
  std::optional<ChatTarget> target;
  std::optional<platform::Frame> frozen;
  std::vector<std::string> overlays;
  {
    std::lock_guard lock(mutex_);
    // A second finish finds the overlays already taken and does nothing, so one selection is
    // delivered once.
    if (session_.generation != generation || session_.overlays.empty()) return ok();
    // Stops an `open` that is still adding overlays for other displays. The generation stays the
    // same and the layouts are kept, because the steps below still need both.
    session_.active = false;
    target = std::exchange(session_.target, std::nullopt);
    if (auto found = session_.frozen.find(*id); found != session_.frozen.end()) frozen = std::move(found->second);
    session_.frozen.clear();
    overlays = std::exchange(session_.overlays, {});
  }
  for (const auto& label : overlays) {
    if (windows_.has_window(label)) (void)windows_.destroy(label);
  }
  // Gathers the steps in one function so that a failure in any of them reaches the single handler
  // below.
  auto handed = [&]() -> Status {
    image::Picture picture;
    if (frozen) {
      // The fractions apply to the frozen picture's own pixel size, so the display's scale plays
      // no part here.
      const platform::PixelRect rect = QUIMBLY_TRY(pixels(region, frozen->width(), frozen->height()));
      picture = frozen->cut(rect);
    } else {
      picture = QUIMBLY_TRY(capture_live(*id, region));
    }
    if (target) {
      glasses(false);
      return panel_.attach(std::move(picture), target->draft);
    }
    Display display;
    {
      std::lock_guard lock(mutex_);
      if (session_.generation != generation) return ok();  // a newer session took over: the picture is dropped
      auto recorded = session_.displays.find(*id);
      if (recorded == session_.displays.end()) return fail(locale::t("host.displayGone"));
      display = recorded->second;
    }
    return cards_.present(generation, std::move(picture), placement(region, display));
  }();
  if (!handed) {
    // With a newer session running, nothing is cleared, restored or shown, but the caller still
    // gets the error.
    if (current(generation)) {
      (void)clear_and_take_target();
      // The target was taken from the session above, so the clearing returns none and the local
      // copy is the one to restore.
      if (target) restore(*target);
      show_error(handed.error());
    }
  }
  return handed;
}

// ---- Rows ---------------------------------------------------------------------------------------------

Status add_rows(commands::Table& table) {
  using commands::Mode;
  // Each row binds a command name to a method of the shared `Snips`; the first row that cannot be
  // added ends the registration with its error.
  QUIMBLY_TRY(table.add(commands::row(
      "start_snip", Mode::sync,
      [](Snips& snips) -> Status {
        snips.start();
        return ok();
      },
      commands::state<Snips>)));
  QUIMBLY_TRY(table.add(commands::row(
      "start_chat_snip", Mode::async,
      [](Snips& snips, std::optional<std::string> draft) { return snips.run_chat_snip(std::move(draft)); },
      commands::state<Snips>, commands::optional<std::string>("draftText"))));
  QUIMBLY_TRY(table.add(commands::row(
      "chat_snip_status", Mode::async, [](Snips& snips) -> Result<Availability> { return snips.chat_snip_availability(); },
      commands::state<Snips>)));
  // Reports ok for an outdated generation too, as `cancel` ignores it silently.
  QUIMBLY_TRY(table.add(commands::row(
      "cancel_snip", Mode::sync,
      [](Snips& snips, std::uint64_t generation) -> Status {
        snips.cancel(generation);
        return ok();
      },
      commands::state<Snips>, commands::key<std::uint64_t>("generation"))));
  // The display is not an argument: it comes from the label of the calling window. The region is
  // taken as raw JSON so that both of its forms reach `read_region`.
  QUIMBLY_TRY(table.add(commands::row(
      "finish_snip", Mode::async,
      [](Snips& snips, const commands::Window& window, std::uint64_t generation, const json::Value& region) -> Status {
        auto read = read_region(region);
        if (!read) return fail("invalid args `region` for command `finish_snip`: {}", read.error());
        return snips.finish(window.label, generation, *read);
      },
      commands::state<Snips>, commands::window, commands::key<std::uint64_t>("generation"),
      commands::key<json::Value>("region"))));
  return ok();
}

}  // namespace quimbly::snip
