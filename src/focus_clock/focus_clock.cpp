/*
 * Keeps a small clock window at the pet's head while the timer is on. `sync` compares what should
 * be seen with what is: it starts a builder thread when the window does not exist yet, and
 * otherwise hides it, or places and shows it. `place` derives the sizes from the pet's width,
 * finds the display, and has `anchor` pick a spot in its work area. The clock has a collapsed and
 * an open size; `focus_clock_peek` switches between them with an animation on the main thread.
 * Head and Full keep their values behind a mutex, and an atomic flag admits one builder at a time.
 */
#include "focus_clock/focus_clock.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <string>

#include "base/json.h"
#include "platform/thread_name.h"
#include "platform/window_labels.h"

namespace quimbly::focus_clock {
namespace {

using platform::Display;
using platform::LogicalSize;
using platform::PhysicalPosition;
using platform::PhysicalSize;

constexpr std::string_view kClock = window_labels::kClock;
constexpr std::string_view kPet = window_labels::kPet;

// True while a builder thread makes the clock window: one builder at a time, whatever the program.
std::atomic<bool> g_building{false};

// Halves away from zero, as every size and place of the clock rounds.
std::int64_t round_whole(double value) { return static_cast<std::int64_t>(std::round(value)); }

// Limits before the cast, because converting a double outside the target's range is undefined:
// -3.2 gives 0.
std::uint32_t to_unsigned(double value) {
  return static_cast<std::uint32_t>(std::clamp<double>(std::round(value), 0, 4294967295.0));
}

// Holds a 64-bit place at the nearest 32-bit limit, where a plain cast would wrap to a far-off
// position.
std::int32_t to_int32(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, INT32_MIN, INT32_MAX));
}

// Runs `task` with the clock's animation on the main thread, when the clock's state is registered.
void on_main(const Window& window, std::function<void(native::ClockAnimation&)> task) {
  // The task below captures a copy of `peek`, not the `window` reference, so it does not depend on
  // the caller's object when the loop runs it.
  if (!window.peek) return;
  (void)window.loop->run_on_main([peek = window.peek, task = std::move(task)] { task(peek->animation()); });
}

// Runs on the builder thread that `sync` starts, with `g_building` already set by it.
void build(app::Threads& threads, const Window& window, const std::shared_ptr<Surroundings>& around) {
  platform::name_this_thread("focus clock");
  platform::Windows& windows = *window.desk.windows;
  // A window that exists by now counts as built.
  Status built = windows.has_window(kClock) ? ok() : windows.create_window(window_config());
  // Cleared on success and failure alike, before the error check, so that a later `sync` can try
  // again.
  g_building.store(false);
  if (!built) {
    std::cerr << "focus clock: " << built.error() << "\n" << std::flush;
    return;
  }
  // The window is created hidden, so this second pass is what shows it. It asks for the timer's
  // state anew, as the timer may have stopped during the build.
  sync(threads, window, around->timer_on(), around);
}

}  // namespace

// ---- Sizes and places ---------------------------------------------------------------------------------

std::uint32_t size_unit(std::uint32_t pet_width, double scale) {
  // A scale of 0 or less would spoil the division below, so it counts as 1.
  const double s = scale > 0 ? scale : 1.0;
  // A fifth of the pet's logical width: 400 physical pixels at scale 2 are 200 logical, so 40
  // before the limits apply.
  const double unit = std::clamp(static_cast<double>(pet_width) / s * 0.2, static_cast<double>(kSmallestUnit),
                                 static_cast<double>(kLargestUnit));
  return static_cast<std::uint32_t>(round_whole(unit));
}

// Unit 40 gives 168 by 52.
LogicalSize full_size(std::uint32_t unit) {
  return {static_cast<double>(round_whole(4.2 * unit)), static_cast<double>(round_whole(1.3 * unit))};
}

// Unit 40 gives 68 by 12. The height has a floor of 8: unit 20 would round to 6 and gets 8.
LogicalSize head_size(std::uint32_t unit) {
  return {static_cast<double>(round_whole(1.7 * unit)),
          static_cast<double>(std::max<std::int64_t>(round_whole(0.29 * unit), 8))};
}

PhysicalSize physical(LogicalSize size, double scale) {
  return {to_unsigned(scale * size.width), to_unsigned(scale * size.height)};
}

// Finds the top left corner for a box beside the pet: above the head if there is room, else below
// the pet, else at its side. `top` and `middle` are fractions of the pet's height and width that
// mark the head's upper edge and its centre line.
PhysicalPosition anchor(const Rect& pet, std::uint32_t box_width, std::uint32_t box_height, std::int32_t gap,
                        const Rect& work, double top, double middle) {
  // 64-bit throughout: sums of 32-bit positions and sizes do not overflow.
  const std::int64_t px = pet.x, py0 = pet.y, pw = pet.width, ph = pet.height;
  const std::int64_t bw = box_width, bh = box_height, g = gap;
  const std::int64_t left = work.x, top_edge = work.y;
  const std::int64_t right = left + work.width, bottom = top_edge + work.height;

  // The head's upper edge, not the window's: a pet at y 500, 200 high, with `top` 0.1 gives 520.
  const std::int64_t py = py0 + round_whole(top * static_cast<double>(ph));
  // Centres the box on the head: pet x 100, width 200, `middle` 0.5 and a box of 168 give 100 +
  // 100 - 84 = 116.
  const std::int64_t cx = px + round_whole(middle * static_cast<double>(pw)) - bw / 2;
  std::int64_t x = cx;
  std::int64_t y = 0;
  // With the edge at 520, a box 52 high and a gap of 4, y is 464, which fits when the work area
  // starts at or above that.
  if (py - bh - g >= top_edge) {
    y = py - bh - g;
  } else if (py0 + ph + g + bh <= bottom) {
    // Below is measured from the pet's full height, so the box clears the whole window and not
    // just the head.
    y = py0 + ph + g;
  } else {
    // To the right of the pet, or to the left when the right side would run past the work area.
    x = px + pw + g;
    if (x + bw > right) x = px - bw - g;
    // The inner `max` keeps the upper limit from falling under the lower one when the box is
    // taller than the work area; `std::clamp` is undefined for such a pair.
    y = std::clamp(py, top_edge, std::max(top_edge, bottom - bh));
  }
  // Applies to all three cases: a pet near a screen edge gets its clock pushed inward, off the
  // head's centre line. A box wider than the work area starts at its left edge.
  x = std::clamp(x, left, std::max(left, right - bw));
  return {to_int32(x), to_int32(y)};
}

// ---- Managed state ------------------------------------------------------------------------------------

std::pair<double, double> Head::get() const {
  // Both fractions are read under one lock, so a reader cannot get the top of one head and the
  // middle of another.
  std::lock_guard lock(mutex_);
  return anchor_.value_or(std::pair{kDefaultTop, kDefaultMiddle});
}

void Head::set(double top, double middle) {
  std::lock_guard lock(mutex_);
  anchor_ = std::pair{top, middle};
}

// Empty until `place` has first worked out a size.
std::optional<PhysicalSize> Full::get() const {
  std::lock_guard lock(mutex_);
  return size_;
}

void Full::set(PhysicalSize size) {
  std::lock_guard lock(mutex_);
  size_ = size;
}

// ---- The window ---------------------------------------------------------------------------------------

platform::WindowConfig window_config() {
  platform::WindowConfig config;
  config.label = std::string(kClock);
  config.url = std::string(kPage);
  config.title = std::string(window_labels::kClockWindow.title_key);  // none
  // Holds only until `place` sets the size for the current pet.
  config.size = kInitialSize;
  config.create_at_start = false;
  // `sync` shows the window after placing it, so it does not flash up at its starting spot.
  config.visible = false;
  config.focus = false;
  config.focusable = false;
  config.transparent = true;
  config.decorations = false;
  config.resizable = false;
  config.always_on_top = true;
  // Laid over the pet's head: a click on the pet must not bury it.
  config.stays_above = std::string(kPet);
  config.shadow = false;
  config.accept_first_mouse = true;
  return config;
}

std::optional<Rect> pet_rect(platform::Windows& windows, Surroundings& around) {
  // A held rectangle wins over the window's own and is returned even when no pet window exists, so
  // callers that need the window check for it themselves.
  if (auto held = around.held_pet()) return held;
  if (!windows.has_window(kPet)) return std::nullopt;
  auto position = windows.outer_position(kPet);
  // The pet window is frameless: its outer size is its inner size.
  auto size = windows.inner_size(kPet);
  // Half an answer is no rectangle; callers take nullopt as nothing to place.
  if (!position || !size) return std::nullopt;
  return Rect{position->x, position->y, size->width, size->height};
}

// Brings the window in line with `on`. Calling it again with nothing changed does nothing, so it
// can follow any change of the timer or the pet.
void sync(app::Threads& threads, const Window& window, bool on, std::shared_ptr<Surroundings> around) {
  platform::Windows& windows = *window.desk.windows;
  // The clock goes with the pet: a pet that is hidden, or whose visibility cannot be read, means
  // no clock.
  const bool wanted = on && windows.has_window(kPet) && windows.is_visible(kPet).value_or(false);
  if (!windows.has_window(kClock)) {
    // The exchange tests and sets the flag in one step, so of several callers only one starts a
    // builder. It is evaluated only when a clock is wanted, which keeps an unwanted call from
    // leaving the flag set.
    if (!wanted || g_building.exchange(true)) return;
    // `threads` is captured by reference and must outlive the builder; `window` and `around` are
    // copies.
    auto started = threads.start_thread([&threads, window, around] { build(threads, window, around); });
    if (!started) {
      // No builder runs that could clear the flag, and left set it would block further attempts.
      g_building.store(false);
      std::cerr << "focus clock: " << started.error() << "\n" << std::flush;
    }
    return;
  }
  auto visible = windows.is_visible(kClock);
  if (visible) {
    // Leaves early so that an open clock is not collapsed by a repeated call.
    if (*visible == wanted) return;
    // Visible here means visible but not wanted, as equal states have returned above.
    if (*visible) {
      (void)windows.hide(kClock);
      return;
    }
  } else if (!wanted) {
    return;
  }
  // Shown, the clock always starts collapsed.
  if (window.peek) window.peek->swap(false);
  (void)place(window, *around);
  (void)windows.show(kClock);
}

// Recomputes size and position from the pet as it is now. A missing window, rectangle or display
// is no error: the clock stays where it is.
Status place(const Window& window, Surroundings& around) {
  platform::Windows& windows = *window.desk.windows;
  if (!windows.has_window(kClock) || !windows.has_window(kPet)) return ok();
  const std::optional<Rect> pet = pet_rect(windows, around);
  if (!pet) return ok();
  // The window's own position and size pick the display, while the rectangle above, which may be a
  // held one, places the clock.
  const PhysicalPosition pet_position = QUIMBLY_TRY(windows.outer_position(kPet));
  const PhysicalSize pet_size = QUIMBLY_TRY(windows.inner_size(kPet));
  const std::optional<Display> display =
      platform::display_under(window.desk.displays->displays(), pet_position, pet_size);
  if (!display) return ok();
  const double scale = display->scale_factor > 0 ? display->scale_factor : 1.0;

  const std::uint32_t unit = size_unit(pet->width, scale);
  const LogicalSize full = full_size(unit);
  const PhysicalSize full_px = physical(full, scale);
  // Stores the full size even while the clock is collapsed.
  if (window.full) window.full->set(full_px);
  (void)window.desk.pages->emit_all(kSizeEvent, json::Record(static_cast<std::int64_t>(unit)));

  const bool open = window.peek && window.peek->open();
  const LogicalSize target = open ? full : head_size(unit);
  const PhysicalSize target_px = physical(target, scale);
  const PhysicalSize now = QUIMBLY_TRY(windows.inner_size(kClock));
  // Compared in physical pixels, as `inner_size` reports them, though the new size is set in
  // logical ones.
  const bool resized = now != target_px;
  if (resized) QUIMBLY_TRY(windows.set_inner_size(kClock, target));

  const auto [top, middle] = window.head ? window.head->get() : std::pair{kDefaultTop, kDefaultMiddle};
  const Rect work{display->work_position.x, display->work_position.y, display->work_size.width,
                  display->work_size.height};
  // Four logical pixels: 6 physical at scale 1.5.
  const auto gap = static_cast<std::int32_t>(round_whole(4 * scale));
  // Anchored with the full size even when collapsed, so both forms share one centre and opening
  // does not move the clock.
  const PhysicalPosition at = anchor(*pet, full_px.width, full_px.height, gap, work, top, middle);
  // The head sits centred where the full clock would be.
  const std::int64_t dx = (static_cast<std::int64_t>(full_px.width) - target_px.width) / 2;
  // At scale 1 with unit 40, a head of 68 by 12 within 168 by 52 is shifted by 50 and 20; an open
  // clock by 0 and 0.
  const std::int64_t dy = (static_cast<std::int64_t>(full_px.height) - target_px.height) / 2;
  QUIMBLY_TRY(windows.set_outer_position(kClock, PhysicalPosition{to_int32(at.x + dx), to_int32(at.y + dy)}));
  // Left out when only the position changed.
  if (resized) settle(window);
  return ok();
}

void settle(const Window& window) {
  on_main(window, [](native::ClockAnimation& animation) { animation.companion_clock_settle(kClock); });
}

void resize(const Window& window, bool open, double width, double height, double seconds) {
  on_main(window, [open, width, height, seconds](native::ClockAnimation& animation) {
    animation.companion_clock_resize(kClock, open, width, height, seconds);
  });
}

// ---- Commands -----------------------------------------------------------------------------------------

std::uint32_t focus_clock_full(const Window& window, Surroundings& around) {
  const std::optional<Rect> pet = pet_rect(*window.desk.windows, around);
  if (!pet) return kDefaultUnit;
  return size_unit(pet->width, window.desk.windows->scale_factor(kPet).value_or(1.0));
}

void focus_clock_head(const Window& window, Surroundings& around, double top, double middle) {
  // Limited to 0..1, so the head's mark stays within the pet's rectangle when `anchor` uses it.
  if (window.head) window.head->set(std::clamp(top, 0.0, 1.0), std::clamp(middle, 0.0, 1.0));
  (void)place(window, around);
}

void focus_clock_peek(const Window& window, Surroundings& around, bool open) {
  // `swap` stores the new state and returns the former one, so a repeated call starts no second
  // animation. The state is kept even if there is no window to animate, and `place` goes by it.
  if (!window.peek || window.peek->swap(open) == open) return;
  platform::Windows& windows = *window.desk.windows;
  if (!windows.has_window(kClock)) return;
  const std::optional<Rect> pet = pet_rect(windows, around);
  if (!pet || !windows.has_window(kPet)) return;
  const std::uint32_t unit = size_unit(pet->width, windows.scale_factor(kPet).value_or(1.0));
  // The animation resizes about the window's centre, which keeps it where placement put it.
  const LogicalSize target = open ? full_size(unit) : head_size(unit);
  resize(window, open, target.width, target.height, open ? kOpenSeconds : kCloseSeconds);
}

// Registers the page commands. The rows hold their own copies of `window` and `around`, so they do
// not depend on the caller's objects.
Status add_rows(commands::Table& table, Window window, std::shared_ptr<Surroundings> around) {
  using commands::key;
  using commands::Mode;
  QUIMBLY_TRY(table.add(commands::row(
      "focus_clock_full", Mode::sync,
      [window, around]() -> Result<std::uint32_t> { return focus_clock_full(window, *around); })));
  // The keys match the parameters by order; both are doubles, so a swapped pair would still
  // compile and mix up the two fractions.
  QUIMBLY_TRY(table.add(commands::row(
      "focus_clock_head", Mode::sync,
      [window, around](double top, double middle) -> Status {
        focus_clock_head(window, *around, top, middle);
        return ok();
      },
      key<double>("top"), key<double>("middle"))));
  return table.add(commands::row(
      "focus_clock_peek", Mode::sync,
      [window, around = std::move(around)](bool open) -> Status {
        focus_clock_peek(window, *around, open);
        return ok();
      },
      key<bool>("open")));
}

}  // namespace quimbly::focus_clock
