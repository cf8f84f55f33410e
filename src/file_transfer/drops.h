// Files dragged from other applications onto the pet window: the pages hear where a drag is and
// whether a drop there would land in the holding area ("lab-hover"), and what was dropped there
// ("lab-drop"), after the staging folder has copied what lies in temporary places.
//
// A drop that needs copies is prepared away from the main thread, so the pet goes on moving while a
// large file is copied: the pages hear "lab-receiving" at once and "lab-drop" when the copies are done.
//
// Events (to every page):
//   "lab-hover"      {"active": bool, "x", "y"}: a drop here would land in the holding area; the pointer
//                    in points relative to the pet window's content (0 and 0 when the drag ended).
//   "lab-receiving"  {"count", "x", "y"}: a drop of `count` files is being copied.
//   "lab-drop"       {"blocked": refused count, "blockedReason": "appDataOff" | "appDataDenied" | null,
//                    "paths": [...], "x", "y"}.
//
// Which files are copied follows the Lab's places (staging.h).
//
// Threads: `handle` runs on the main thread; the preparation on the task runner it is given.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "file_transfer/lab.h"
#include "file_transfer/staging.h"
#include "platform/shell_parts.h"
#include "platform/windows.h"

namespace quimbly::file_transfer {

inline constexpr std::string_view kHoverEvent = "lab-hover";
inline constexpr std::string_view kReceivingEvent = "lab-receiving";
inline constexpr std::string_view kDropEvent = "lab-drop";
// A drop lands on the pet when it falls within this many points of the pet's body.
inline constexpr double kBodyMargin = 16;

// The user's switch for taking files from other applications' data ("appData").
class AppDataSwitch {
 public:
  virtual ~AppDataSwitch() = default;
  virtual bool allowed() const = 0;
};

// Runs the preparation of a drop away from the main thread.
class Elsewhere {
 public:
  virtual ~Elsewhere() = default;
  virtual void run(std::move_only_function<void()> task) = 0;
};

// Whether a pointer at (x, y) physical pixels of the pet window's content (`scale`: its scale factor)
// is over the pet's body (grown by kBodyMargin points) or over a region the page has open.
bool drop_target(const platform::Windows& windows, const state::Lab& lab, double x, double y, double scale);

// The window-event hook: the pet window's moves, resizes and scale changes resync its layout; drags
// over it become the events above. Other windows are ignored, and so is every drag while the holding
// area drags files out itself.
// `lab`: null before the holding area is open (drags are ignored). `clock` names the copies. `app_data`,
// `elsewhere` and `clock` must outlive the preparations.
void handle(const platform::WindowEvent& event, platform::WindowsDisplaysAndPages desk, std::shared_ptr<state::Lab> lab,
            const AppDataSwitch& app_data, Elsewhere& elsewhere, const clock::Clock& clock);

}  // namespace quimbly::file_transfer
