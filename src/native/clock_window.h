// The window calls of the bridge: the screen-snip overlays' window hints, and the focus clock's
// animated resize about its centre with corners as round as half its height.
//
// The animation's frames are computed here and applied through the shell: 60 frames a second, timed
// by the clock, each posted to the main thread. At most one animation runs at a time; a new resize
// or a settle stops the running one (its frames not yet applied are dropped).
//
// Threads: `companion_clock_resize` and `companion_clock_settle` are called on the main thread (their
// callers post them there); the frames are applied there too. The animation's timing runs on a thread
// of its own that only waits on the clock and posts.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <mutex>
#include <condition_variable>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/result.h"
#include "platform/shell_parts.h"
#include "platform/windows.h"

namespace quimbly::native {

// Frames per second of the clock animation.
inline constexpr int kClockFramesPerSecond = 60;
// No side of the clock window is ever smaller.
inline constexpr double kClockMinSide = 2;

// A window's frame in logical pixels: outer top left and inner size.
struct Frame {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Frame&) const = default;
};

// Progress at time `t` (0 to 1): growing overshoots slightly and settles on the target
// (1 + 2.2 (t − 1)³ + 1.2 (t − 1)²); shrinking decelerates into it (1 − (1 − t)³).
double clock_easing(bool grow, double t);

// The frame at progress `p` from `from` towards a `width` × `height` one about the same centre: each
// side `from` + (target − from) × p but at least 2, every value rounded to a whole pixel.
Frame clock_frame(const Frame& from, double width, double height, double p);

// Makes window `label` an overlay (platform::Windows::set_overlay). Nothing for an empty label. Error:
// the shell's.
Status companion_overlay_window(platform::Windows& windows, std::string_view label);

class ClockAnimation {
 public:
  // The windows, their event loop and `clock` outlive the animation.
  ClockAnimation(platform::WindowsAndEventLoop desk, clock::Clock& clock);
  ~ClockAnimation();  // stops a running animation
  ClockAnimation(const ClockAnimation&) = delete;
  ClockAnimation& operator=(const ClockAnimation&) = delete;

  // Stops the running animation, then moves window `label` from its current frame to a `width` ×
  // `height` one about the same centre over `duration_seconds`, eased by `grow` (clock_easing); each
  // frame also rounds the corners (half the frame's height, at least 1). A duration of 0 or less jumps
  // to the target at once. Nothing for an empty label or a window the shell does not know.
  void companion_clock_resize(std::string_view label, bool grow, double width, double height,
                              double duration_seconds);
  // Stops the running animation; then, for a non-empty label, rounds the corners once.
  void companion_clock_settle(std::string_view label);

 private:
  void stop();
  // Applies the frame at progress `p` and rounds the corners.
  void step(const std::string& label, const Frame& from, double width, double height, double p);

  platform::WindowsAndEventLoop desk_;
  clock::Clock& clock_;
  // Which animation may still apply frames: a new one or a stop moves it on.
  std::shared_ptr<std::atomic<std::uint64_t>> generation_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::mutex mutex_;
  std::condition_variable stopped_;
  std::thread timer_;
};

}  // namespace quimbly::native
