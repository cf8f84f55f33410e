// Held files dragged out of the pet window into another application (a folder, a mail, an editor).
//
// The pet page starts the drag while the button is still down ("lab_drag" with the files and the drag
// image it has just written with "lab_preview"). The files are checked where the page cannot see them,
// then the drag begins from the pet window on the main thread, and the call is answered when it ends:
// "Dropped" when the files went somewhere else, "Cancel" when the drag was given up or ended back on the
// pet. The program's own chat panel and main window take files even where they lie over the pet window.
//
// One drag out at a time: the Lab's `dragging_out` is set while one runs, and the pointer tracker and
// the pet window's drops leave the pointer alone meanwhile. A drag whose end the desktop never reports
// would leave it set for good (every later drag refused, the tracker polling fast), so the waiting side
// watches the button: once it has been up for kReleasedGraceMs without an end, the drag ends as
// cancelled.
//
// Threads: the checks and the wait run on the worker pool, the start and the end on the main thread. A
// call's result slot delivers exactly once, whichever of them comes first.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/threads.h"
#include "file_transfer/lab.h"
#include "file_transfer/layout.h"
#include "platform/pointer.h"
#include "platform/shell.h"
#include "platform/windows.h"

namespace quimbly::file_transfer::outgoing {

inline constexpr std::string_view kDropped = "Dropped";
inline constexpr std::string_view kCancel = "Cancel";
// The waiting side looks at the button this often (App clock) ...
inline constexpr std::int64_t kWatchMs = 250;
// ... and ends a drag as cancelled when the button has been up this long and the desktop has still not
// said how the drag ended.
inline constexpr std::int64_t kReleasedGraceMs = 3000;

// The waiting side's watch on the button during a drag: whether it has been up for kReleasedGraceMs,
// counted from the first look that found it up since it was last seen down.
class ReleaseWatch {
 public:
  // One look at `now_ms`; true once the grace time has passed.
  bool expired(bool pressed, std::int64_t now_ms);

 private:
  bool up_ = false;
  std::int64_t up_since_ = 0;
};

// One call's answer, shared by the wait, the start and the end of the drag. Only the first delivery
// counts.
struct Slot {
  std::mutex mutex;
  bool delivered = false;
  Result<std::string> result = fail("receiving on a closed channel");
  bool started = false;  // this call's drag began (it set `dragging_out`)
};

// A window's frame in screen points (its position and size divided by its scale factor); none when the
// window is missing or a query fails.
std::optional<layout::Rect> frame_of(const platform::Windows& windows, std::string_view label);

// The frames of the chat panel and of the main window, in that order, each only while it is shown.
std::vector<layout::Rect> internal_drop_targets(const platform::Windows& windows);

// How a drag that ended ends for the page: "Cancel" when `cancelled`; "Dropped" when the pointer is
// over the chat panel or the main window; "Cancel" when it is over the pet window; else "Dropped".
// Edges count as inside.
std::string outcome(const platform::Windows& windows, const platform::PointerSource& pointer, bool cancelled);

// Delivers `result` when nothing was delivered yet, and wakes the waiting side (asleep among
// `threads`). Whether it counted.
bool deliver(app::Threads& threads, Slot& slot, Result<std::string> result);

// The end of the call's drag: `deliver`, and when it counted, clears `dragging_out`.
void complete(app::Threads& threads, state::Lab& lab, Slot& slot, Result<std::string> result);

// The checks made before a drag begins (the errors of `drag` up to "file_unreadable"), nothing opened but
// the files that need a copy.
Status check(const state::Lab& lab, std::string_view caller, const std::vector<std::string>& paths,
             const std::string& icon);

// The command "lab_drag" as window `caller` calls it. Errors (fixed texts): "file window required" (not
// the pet window), "invalid preview" (`icon` is not the holding area's drag image), "file missing" (no
// drag image; a path not absolute or not there; a copy-needing file unreadable for another reason than
// permission), "file_unreadable" (a copy-needing file the program may not read: the page then asks for
// the permission), "drag gesture released" (the button was up when the drag was to begin), "drag already
// active", "receiving on a closed channel" (the program stopped first), the desktop's text when the drag
// cannot begin or the main loop has ended.
// The waiting side sleeps among `threads` (on their clock); the drag begins from the pet window of
// `shell` on its main thread; `pointer` tells the button. Each must outlive the call.
Result<std::string> drag(app::Threads& threads, platform::Shell& shell, const platform::PointerSource& pointer,
                         state::Lab& lab, std::string_view caller, const std::vector<std::string>& paths,
                         const std::string& icon);

}  // namespace quimbly::file_transfer::outgoing
