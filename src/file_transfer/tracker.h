// The pointer tracker: a page sees the pointer only over its own window, and the pet window is small, so
// a background thread polls the desktop's pointer and tells the pet page what it needs: where the
// pointer is (the pet looks at it), presses and releases, when an open pile should collapse, and
// whether a drag from another application hovers over the pet and its piles. It also keeps the holding
// area on screen: after each release, and every few seconds while nothing happens, it refits the pet.
//
// Polls come every 35 ms while something is going on (the button down or just released, a pile open, a
// drag out, the pointer moving near the pet in the last 2 s) and every 250 ms otherwise, also while the
// pet window is hidden or gone. A missing pet window is treated as a hidden one: the tracker goes on, so
// a pet window made again is followed again. Where the desktop tells when the pointer next moves or a
// button changes, a tracker at rest (the pointer still since the poll before, its place reported, the
// pet shown, nothing going on) does not poll again until then or until the next idle look at the pet
// window is due, so the idle looks keep their 5-second cadence (a pointer warped by a program, which the
// desktop does not tell, is seen then). The look right after such a wake-up is never taken for an idle
// moment, even when the button reads up: the press that woke it may not show yet. It looks again at the
// usual interval instead of resting.
//
// A gesture (button down, or just released) that began on the pet or on an open region while no system
// drag was running is the user's own (moving the pet, dragging files out): it never shows as an outside
// drag. A system drag that starts during or at a press (the pointer's drag counter changes) is outside.
//
// Threads: a `Tracker` is used by one thread; it reads the Lab's flags and takes its locks one at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "core/threads.h"
#include "file_transfer/lab.h"
#include "platform/pointer.h"
#include "platform/shell_parts.h"
#include "platform/window_labels.h"

namespace quimbly::file_transfer::tracker {

// To the pet page (and "pet-cursor" also to the focus clock while the focus timer runs).
inline constexpr std::string_view kCursorEvent = "pet-cursor";          // {"x", "y"}: screen points
inline constexpr std::string_view kPointerEvent = "lab-pointer";        // a press or release
inline constexpr std::string_view kCollapseEvent = "lab-collapse";      // null
inline constexpr std::string_view kDragOverEvent = "file-transfer-drag";  // bool
inline constexpr std::string_view kLookEvent = "bubble-look";           // {"x", "y", "typing": true}
inline constexpr std::string_view kClockLabel = window_labels::kClock;

inline constexpr std::int64_t kFastMs = 35;
inline constexpr std::int64_t kSlowMs = 250;
// The pointer near the pet keeps polls fast this long after it last moved.
inline constexpr std::int64_t kRecentMoveMs = 2000;
// Idle polls look at the pet window this often (every idle poll while it is hidden).
inline constexpr std::int64_t kIdleCheckMs = 5000;
// An outside drag shows once it has moved this far from the press (points) ...
inline constexpr double kDragSlop = 8;
// ... and is within this margin of the pet's body (points), or over an open region.
inline constexpr double kNearMargin = 16;

// The focus timer, as far as the tracker cares: while it runs, the focus clock's pet follows the
// pointer too.
class FocusTimer {
 public:
  virtual ~FocusTimer() = default;
  virtual bool running() const = 0;
};

// The refit: moves the pet and its piles back inside the work area.
class Refit {
 public:
  virtual ~Refit() = default;
  virtual void refit() = 0;
};

class Tracker {
 public:
  // `first`: the pointer as read before the first poll, at `now_ms` (steady milliseconds).
  // `desk`: the windows it watches and the pages it tells. `focus` and `refit` must outlive the tracker.
  Tracker(platform::WindowsDisplaysAndPages desk, const FocusTimer& focus, Refit& refit,
          std::shared_ptr<state::Lab> lab, const platform::Pointer& first, std::int64_t now_ms);

  // One poll with the pointer read at `now_ms`; the milliseconds to wait before the next one.
  // `woken`: the poll comes right after the pointer's activity woke a resting tracker.
  std::int64_t poll(const platform::Pointer& pointer, std::int64_t now_ms, bool woken = false);

  bool hidden() const { return hidden_; }
  // True when the last poll left nothing to do until the pointer moves: it stood still since the poll
  // before, its place was reported, the pet is shown, and polls would come every 250 ms.
  bool resting() const { return resting_; }
  // Milliseconds from `now_ms` until the next idle look at the pet window is due (0 when overdue).
  std::int64_t until_idle_check(std::int64_t now_ms) const;

 private:
  void report(const platform::Pointer& pointer, std::int64_t now_ms);
  void idle_check(bool dragging_out);
  void gesture(const platform::Pointer& pointer, bool dragging_out);
  void emit(std::string_view event, const json::Record& payload);

  platform::WindowsDisplaysAndPages desk_;
  const FocusTimer& focus_;
  Refit& refit_;
  std::shared_ptr<state::Lab> lab_;
  platform::Pointer previous_;
  std::int64_t last_movement_;
  std::optional<platform::Pointer> last_report_;
  std::int64_t last_report_at_ = 0;
  std::int64_t idle_check_;
  bool hidden_ = false;
  bool resting_ = false;
  platform::Pointer press_point_;
  std::int64_t pre_press_count_;
  bool internal_ = false;
  bool external_ = false;
  bool drag_shown_ = false;
};

// Starts the tracker's thread among `threads` (it ends when they stop), reading `pointer`; the thread
// keeps `refit`. `pointer` and `focus` must outlive the thread. Error: "failed to spawn thread".
Status spawn(app::Threads& threads, platform::PointerSource& pointer, std::shared_ptr<state::Lab> lab,
             platform::WindowsDisplaysAndPages desk, const FocusTimer& focus, std::shared_ptr<Refit> refit);

}  // namespace quimbly::file_transfer::tracker
