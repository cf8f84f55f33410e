/*
 * Resizes a window about its centre frame by frame: a worker thread keeps the time, and the event
 * loop applies the frames. Each step is computed from the one frame read at the start, so rounding
 * does not add up. A shared generation number ties the two together: an animation remembers its
 * value, and moving the number on ends its wait and turns its queued frames into no-ops.
 */
#include "native/clock_window.h"
#include "platform/thread_name.h"

#include <algorithm>
#include <cmath>

namespace quimbly::native {

namespace {

// The window's frame now, in logical pixels; none when the shell does not know it.
std::optional<Frame> current_frame(const platform::Windows& windows, std::string_view label) {
  auto scale = windows.scale_factor(label);
  auto position = windows.outer_position(label);
  auto size = windows.inner_size(label);
  // The scale is a divisor, so 0 or less counts as unknown; at scale 2 a width of 300 becomes 150.
  if (!scale || !position || !size || *scale <= 0) return std::nullopt;
  return Frame{position->x / *scale, position->y / *scale, size->width / *scale, size->height / *scale};
}

// Rounds the corners of `label` for its current height. A desktop that cannot round them keeps its
// square corners: only the look is lost.
void round_window(platform::Windows& windows, std::string_view label) {
  auto frame = current_frame(windows, label);
  if (!frame) return;
  (void)windows.set_corner_radius(label, std::max(frame->height * 0.5, 1.0));
}

void apply(platform::Windows& windows, const std::string& label, const Frame& from, double width, double height,
           double p) {
  const Frame frame = clock_frame(from, width, height, p);
  if (!windows.set_frame(label, {frame.x, frame.y}, {frame.width, frame.height})) return;
  // Reads the frame back, so the radius follows the height the shell reports and not the one
  // requested.
  round_window(windows, label);
}

}  // namespace

double clock_easing(bool grow, double t) {
  const double u = t - 1;
  // Starts at 1 - 2.2 + 1.2 = 0, is already past the target at t = 0.5 (1.025) and comes back to 1
  // at t = 1.
  if (grow) return 1 + 2.2 * u * u * u + 1.2 * u * u;
  const double rest = 1 - t;
  return 1 - rest * rest * rest;
}

Frame clock_frame(const Frame& from, double width, double height, double p) {
  const double centre_x = from.x + from.width * 0.5;
  const double centre_y = from.y + from.height * 0.5;
  // From x 100 and width 40 towards width 100, p = 0.5 gives width 70 about centre 120, so x
  // becomes 85.
  const double w = std::max(from.width + (width - from.width) * p, kClockMinSide);
  const double h = std::max(from.height + (height - from.height) * p, kClockMinSide);
  return {std::round(centre_x - w * 0.5), std::round(centre_y - h * 0.5), std::round(w), std::round(h)};
}

Status companion_overlay_window(platform::Windows& windows, std::string_view label) {
  if (label.empty()) return ok();
  return windows.set_overlay(label);
}

ClockAnimation::ClockAnimation(platform::WindowsAndEventLoop desk, clock::Clock& clock) : desk_(desk), clock_(clock) {}

ClockAnimation::~ClockAnimation() { stop(); }

void ClockAnimation::stop() {
  {
    std::lock_guard lock(mutex_);
    // Changed under the mutex so that the worker cannot test the old value and then miss the
    // notification.
    generation_->fetch_add(1);
  }
  stopped_.notify_all();
  // Joined with the mutex released, because the worker must retake it to leave its wait.
  if (timer_.joinable()) timer_.join();
}

void ClockAnimation::companion_clock_resize(std::string_view label, bool grow, double width, double height,
                                            double duration_seconds) {
  if (label.empty()) return;
  // Must come before `timer_` is assigned below: assigning to a joinable std::thread terminates
  // the program.
  stop();
  auto from = current_frame(*desk_.windows, label);
  if (!from) return;
  const std::string name(label);
  if (duration_seconds <= 0) {
    apply(*desk_.windows, name, *from, width, height, 1);
    return;
  }
  const std::uint64_t mine = generation_->load();
  const std::int64_t start_ms = clock_.now_ms();
  const double duration_ms = duration_seconds * 1000;
  timer_ = std::thread([this, mine, start_ms, duration_ms, grow, name, from = *from, width, height] {
    platform::name_this_thread("clock window");
    auto generation = generation_;
    platform::Windows* windows = desk_.windows;
    platform::EventLoop* loop = desk_.loop;
    for (std::int64_t tick = 1;; ++tick) {
      // Frame k is due k/60 s after the start, to the millisecond the clock counts in.
      const std::int64_t due = start_ms + (tick * 1000 + kClockFramesPerSecond - 1) / kClockFramesPerSecond;
      {
        std::unique_lock lock(mutex_);
        if (clock_.wait_until(lock, stopped_, due, [&] { return generation->load() != mine; })) return;
      }
      // Progress follows the clock, not the tick count, so late ticks do not lengthen the
      // animation, and the cap makes the last frame land on p = 1.
      const double t = std::min(static_cast<double>(clock_.now_ms() - start_ms) / duration_ms, 1.0);
      const double p = clock_easing(grow, t);
      // Captures the shared counter and not `this`, since a queued frame may run after the
      // animation is destroyed.
      auto posted = loop->post([windows, generation, mine, name, from, width, height, p] {
        if (generation->load() == mine) apply(*windows, name, from, width, height, p);
      });
      if (!posted || t >= 1) return;
    }
  });
}

void ClockAnimation::companion_clock_settle(std::string_view label) {
  stop();
  if (!label.empty()) round_window(*desk_.windows, label);
}

}  // namespace quimbly::native
