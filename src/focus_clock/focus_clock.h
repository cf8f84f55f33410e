// The focus clock: while the focus timer runs, a small transparent window ("clock") floats beside the
// pet, above it when there is room. It has two sizes: the collapsed head, a thin strip, and the full
// clock, which the page opens and closes with an animated resize ("peek"). This module decides when the
// window exists and shows, how large it is, and where it sits; the page draws the clock.
//
// Sizes follow one unit u, a whole number of logical pixels from 30 to 46 taken from the pet's width
// (a fifth of it): the full clock is round(4.2 u) × round(1.3 u), room for its two lines in text that
// reads at a glance, and the head round(1.7 u) × max(round(0.29 u), 8).
// "round" is to the nearest whole number, halves away from zero; a physical size is round(scale ×
// logical size). Positions and the pet's rectangle are physical pixels.
//
// The window is made once, by a builder thread, the first time it should show, then only shown and
// hidden. It never takes the keyboard focus (a click on it leaves the focus where the user types) but
// takes the first click; it is always on top, frameless, transparent, without a shadow. Each time it
// shows it starts collapsed.
//
// Threads: `sync` and `place` run on any thread (the focus timer's announcements, commands, window
// events on the main thread, the builder). The open flag is atomic; the head's anchor and the last full
// size each sit behind their own mutex, held for one read or write. The animated resize and the settle
// always run on the main thread, posted there.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "core/commands.h"
#include "core/threads.h"
#include "native/clock_window.h"
#include "platform/geometry.h"
#include "platform/shell.h"
#include "platform/shell_parts.h"
#include "platform/window_labels.h"

namespace quimbly::focus_clock {

// The clock's page.
inline constexpr std::string_view kPage = window_labels::kClockWindow.page;
// Sent to every page by each placement that reaches a display; payload: the size unit u.
inline constexpr std::string_view kSizeEvent = "focus-clock-size";
// The window as made: the head size for u = 38 until the first placement.
inline constexpr platform::LogicalSize kInitialSize{65, 11};
// The size unit when there is no pet to measure.
inline constexpr std::uint32_t kDefaultUnit = 38;
inline constexpr std::uint32_t kSmallestUnit = 30;
inline constexpr std::uint32_t kLargestUnit = 46;
// The head's anchor on the pet when the page has not set one: fractions of the pet's height from its
// top and of its width from its left.
inline constexpr double kDefaultTop = 0.3;
inline constexpr double kDefaultMiddle = 0.5;
// How long the clock takes to open and to close, seconds.
inline constexpr double kOpenSeconds = 0.52;
inline constexpr double kCloseSeconds = 0.32;

// A rectangle in physical pixels.
using Rect = platform::PhysicalRect;

// ---- Sizes and places (pure) --------------------------------------------------------------------------

// u = round(clamp(pet width / scale × 0.2, 30, 46)): clamped first, rounded after. A scale of 0 or less
// counts as 1.
std::uint32_t size_unit(std::uint32_t pet_width, double scale);
platform::LogicalSize full_size(std::uint32_t unit);
platform::LogicalSize head_size(std::uint32_t unit);
// round(scale × each side).
platform::PhysicalSize physical(platform::LogicalSize size, double scale);

// Where the full clock of `box_width` × `box_height` goes beside `pet` within `work`, with `gap` between:
//   the anchor's height py = pet top + round(top × pet height); the centred left edge cx = pet left +
//   round(middle × pet width) − box width / 2 (integer division toward zero);
//   above when py − box height − gap ≥ work top: (cx, py − box height − gap);
//   else below when pet bottom + gap + box height ≤ work bottom: (cx, pet bottom + gap);
//   else beside: right of the pet (pet right + gap) unless that overflows the work area's right edge,
//   then left of it (pet left − box width − gap); y = py clamped to work top .. max(work top, work
//   bottom − box height).
// In every case x is then clamped to work left .. max(work left, work right − box width).
platform::PhysicalPosition anchor(const Rect& pet, std::uint32_t box_width, std::uint32_t box_height,
                                  std::int32_t gap, const Rect& work, double top, double middle);

// ---- Managed state ------------------------------------------------------------------------------------

// The collapsed clock's anchor on the pet, as the page last set it (each in 0..1).
class Head {
 public:
  // (top, middle); (0.3, 0.5) until set.
  std::pair<double, double> get() const;
  void set(double top, double middle);

 private:
  mutable std::mutex mutex_;
  std::optional<std::pair<double, double>> anchor_;
};

// Whether the clock is opened to full size, and the animation that opens and closes it.
class Peek {
 public:
  // The windows, their event loop and `clock` outlive this object.
  Peek(platform::WindowsAndEventLoop desk, clock::Clock& clock) : animation_(desk, clock) {}

  bool open() const { return open_.load(); }
  // Sets the flag; answers the value it had.
  bool swap(bool open) { return open_.exchange(open); }

  // Main thread only.
  native::ClockAnimation& animation() { return animation_; }

 private:
  std::atomic<bool> open_{false};
  native::ClockAnimation animation_;
};

// The full clock's size in physical pixels as the last placement computed it.
class Full {
 public:
  std::optional<platform::PhysicalSize> get() const;
  void set(platform::PhysicalSize size);

 private:
  mutable std::mutex mutex_;
  std::optional<platform::PhysicalSize> size_;
};

// The clock window as placing and resizing reach it: the shell's windows, displays and pages, the event
// loop the animation runs on, and the clock's managed state (each none when not registered), looked up
// where the clock is wired.
struct Window {
  platform::WindowsDisplaysAndPages desk;
  platform::EventLoop* loop = nullptr;
  std::shared_ptr<Head> head;
  std::shared_ptr<Peek> peek;
  std::shared_ptr<Full> full;
};

// ---- The window ---------------------------------------------------------------------------------------

// What the clock asks of the program around it: the focus timer and the files held beside the pet.
class Surroundings {
 public:
  virtual ~Surroundings() = default;
  // Whether the focus timer runs; asked by the builder once the window exists.
  virtual bool timer_on() = 0;
  // The pet as the file holding area draws it, when it gives one (physical pixels).
  virtual std::optional<Rect> held_pet() = 0;
};

// The window's configuration: label "clock", the clock page, no title, 65 × 11, not resizable, hidden,
// transparent, frameless, always on top, neither focused nor focusable, without a shadow, taking the
// first click.
platform::WindowConfig window_config();

// The pet's rectangle: the file holding area's pet when it gives one, else the pet window's outer
// position and size; none without a pet window or when either query fails.
std::optional<Rect> pet_rect(platform::Windows& windows, Surroundings& around);

// Shows, hides or builds the clock. It should show only when `on`, the pet window exists and reports
// itself visible (a failed query: not visible).
//   No clock window: when it should show and no builder runs, a builder thread (`threads.start_thread`,
//   keeping `around`) makes it, then syncs again with `Surroundings::timer_on`; a failed build writes
//   "focus clock: <error>" to standard error and the next sync tries again.
//   A clock window: hidden when it shows and should not; when it is hidden (or its visibility cannot be
//   read) and should show, it is collapsed, placed (errors ignored) and shown.
void sync(app::Threads& threads, const Window& window, bool on, std::shared_ptr<Surroundings> around);

// Sizes and places the clock window beside the pet: nothing without both windows, a pet rectangle or a
// display holding the pet. Stores the full size, sends "focus-clock-size" (a failed send ignored), sets
// the window to the full or head size as the clock is open or not (when its size differs), and moves it
// so that it sits centred where the full clock goes (`anchor`, gap round(4 × scale)). After a size
// change the corners are settled. Errors: the shell's texts of the size query, the resize and the move;
// what was done before stays.
Status place(const Window& window, Surroundings& around);

// Post to the main thread: stop a running clock animation and round the corners again; resize the
// clock about its centre to `width` × `height` logical pixels over `seconds`, easing as `open` says.
void settle(const Window& window);
void resize(const Window& window, bool open, double width, double height, double seconds);

// The commands of the clock's page (all synchronous):
//   "focus_clock_full"                → the current size unit (38 without a pet rectangle)
//   "focus_clock_head" {top, middle}  → null: each clamped to 0..1 and stored, then the clock placed
//                                       again (its error ignored)
//   "focus_clock_peek" {open}         → null: opens or closes the clock; the same value again does
//                                       nothing
// The rows keep `around`. Errors: `Table::add`'s.
Status add_rows(commands::Table& table, Window window, std::shared_ptr<Surroundings> around);

// The command handlers, for the rows and their tests.
std::uint32_t focus_clock_full(const Window& window, Surroundings& around);
void focus_clock_head(const Window& window, Surroundings& around, double top, double middle);
void focus_clock_peek(const Window& window, Surroundings& around, bool open);

}  // namespace quimbly::focus_clock
