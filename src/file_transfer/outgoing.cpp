/*
 * Carries one drag of held files from the first checks to a single answer. The calling thread
 * validates the request in drag, posts start to the main thread, then sleeps in short steps until
 * the shared Slot holds a result. That result comes from a refusal or failure in start, from the
 * end reported to the drag's callback, or from the watch on a button that stayed up. The slot's
 * mutex guards its fields; start sets dragging_out and complete clears it, so the flag is given
 * back only on behalf of the call that took it.
 */
#include "file_transfer/outgoing.h"

#include <sys/stat.h>

#include <filesystem>
#include <utility>

#include "file_transfer/lab_commands.h"
#include "file_transfer/scene.h"
#include "file_transfer/staging.h"
#include "platform/window_labels.h"

namespace quimbly::file_transfer::outgoing {
namespace {

namespace fs = std::filesystem;

bool inside_any(const std::vector<layout::Rect>& frames, double x, double y) {
  for (const layout::Rect& frame : frames) {
    if (frame.contains(x, y)) return true;
  }
  return false;
}

}  // namespace

Status check(const state::Lab& lab, std::string_view caller, const std::vector<std::string>& paths,
             const std::string& icon) {
  if (caller != window_labels::kPet) return fail("file window required");
  const fs::path preview = lab.dir() / lab_commands::kPreviewName;
  // The two are compared as path text, so another route to the same file, such as one through a
  // link, is refused.
  if (fs::path(icon) != preview) return fail("invalid preview");
  struct stat info {};
  if (::stat(preview.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return fail("file missing");
  for (const std::string& path : paths) {
    if (!fs::path(path).is_absolute() || ::stat(path.c_str(), &info) != 0) return fail("file missing");
    // Files that would be copied on a drop lie where the program may need the user's leave to read
    // them; the others are left unopened.
    if (!staging::needs_staging(path, lab.places())) continue;
    switch (staging::is_readable(path)) {
      case staging::Readability::readable:
        break;
      case staging::Readability::denied:
        return fail("file_unreadable");
      case staging::Readability::failed:
        return fail("file missing");
    }
  }
  return ok();
}

namespace {

// On the main thread: begins the drag unless the button is up or another drag runs.
void start(app::Threads& app, platform::Shell& shell, const platform::PointerSource& pointer,
           const std::shared_ptr<state::Lab>& lab, const platform::FileDrag& files, const std::shared_ptr<Slot>& slot) {
  // The button is looked at here because it may have been let go between the request and this
  // task's turn on the main thread.
  if (!pointer.pointer().left_pressed) {
    (void)deliver(app, *slot, fail("drag gesture released"));
    return;
  }
  bool idle = false;
  // Only a change from false to true wins. The loser uses deliver rather than complete, because
  // the flag belongs to the running drag and must stay set.
  if (!lab->dragging_out.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) {
    (void)deliver(app, *slot, fail("drag already active"));
    return;
  }
  {
    // Set only after dragging_out was taken: the waiting side starts its watch on this, and its
    // complete clears that flag.
    std::lock_guard lock(slot->mutex);
    slot->started = true;
  }
  auto begun = shell.start_file_drag(window_labels::kPet, files,
                                     [&app, &shell, &pointer, lab, slot](const platform::FileDragEnd& end) {
                                       complete(app, *lab, *slot, outcome(shell, pointer, end.cancelled));
                                     });
  // A drag that could not begin reports no end, so the flag taken above is given back here.
  if (!begun) complete(app, *lab, *slot, fail(begun.error()));
}

}  // namespace

std::optional<layout::Rect> frame_of(const platform::Windows& windows, std::string_view label) {
  if (!windows.has_window(label)) return std::nullopt;
  auto position = windows.outer_position(label);
  auto size = windows.inner_size(label);
  auto scale = windows.scale_factor(label);
  // Written as a negation so that a NaN scale is refused along with zero and negative ones. At
  // scale 2, a window at (300, 200) sized 800 by 600 gives the frame (150, 100, 400, 300).
  if (!position || !size || !scale || !(*scale > 0)) return std::nullopt;
  return layout::Rect{position->x / *scale, position->y / *scale, size->width / *scale, size->height / *scale};
}

std::vector<layout::Rect> internal_drop_targets(const platform::Windows& windows) {
  std::vector<layout::Rect> frames;
  for (std::string_view label : {window_labels::kChat, window_labels::kQuimbly}) {
    if (!windows.has_window(label)) continue;
    auto visible = windows.is_visible(label);
    if (!visible || !*visible) continue;
    if (auto frame = frame_of(windows, label)) frames.push_back(*frame);
  }
  return frames;
}

std::string outcome(const platform::Windows& windows, const platform::PointerSource& pointer, bool cancelled) {
  // Read once, so that every frame below is tested against the same point.
  const platform::Pointer at = pointer.pointer();
  if (cancelled) return std::string(kCancel);
  if (inside_any(internal_drop_targets(windows), at.x, at.y)) return std::string(kDropped);
  // Files let go on the pet itself have gone nowhere, whatever the desktop says.
  if (auto pet = frame_of(windows, window_labels::kPet); pet && pet->contains(at.x, at.y)) return std::string(kCancel);
  return std::string(kDropped);
}

bool ReleaseWatch::expired(bool pressed, std::int64_t now_ms) {
  if (pressed) {
    up_ = false;
    return false;
  }
  // Only the first look that finds the button up stores the time. Up at 1000, 1250 and so on
  // expires at the look at 4000; a press seen in between makes the count start again.
  if (!up_) {
    up_ = true;
    up_since_ = now_ms;
  }
  return now_ms - up_since_ >= kReleasedGraceMs;
}

bool deliver(app::Threads& app, Slot& slot, Result<std::string> result) {
  {
    std::lock_guard lock(slot.mutex);
    if (slot.delivered) return false;
    slot.delivered = true;
    slot.result = std::move(result);
  }
  // Woken after the lock is released, since the sleeper's condition in drag takes the same mutex.
  app.wake();
  return true;
}

void complete(app::Threads& app, state::Lab& lab, Slot& slot, Result<std::string> result) {
  {
    std::lock_guard lock(slot.mutex);
    // A late end must leave dragging_out alone: after the watch has cancelled this drag, the flag
    // may already belong to the next one.
    if (slot.delivered) return;
    // Cleared before the answer can be read: a page that starts the next drag at once is not refused.
    lab.dragging_out.store(false, std::memory_order_release);
    slot.delivered = true;
    slot.result = std::move(result);
  }
  app.wake();
}

Result<std::string> drag(app::Threads& app, platform::Shell& shell, const platform::PointerSource& pointer,
                         state::Lab& held, std::string_view caller, const std::vector<std::string>& paths,
                         const std::string& icon) {
  QUIMBLY_TRY(check(held, caller, paths, icon));
  // Kept by the drag's end, which may come after this call has answered.
  std::shared_ptr<state::Lab> lab = held.shared_from_this();
  auto slot = std::make_shared<Slot>();
  QUIMBLY_TRY(shell.post([&app, &shell, &pointer, lab, files = platform::FileDrag{paths, icon}, slot] {
    start(app, shell, pointer, lab, files, slot);
  }));
  clock::Clock& clock = app.clock();
  ReleaseWatch watch;
  for (;;) {
    bool started = false;
    {
      std::lock_guard lock(slot->mutex);
      if (slot->delivered) return slot->result;
      started = slot->started;
    }
    const std::int64_t now = clock.now_ms();
    if (started && watch.expired(pointer.pointer().left_pressed, now)) {
      complete(app, *lab, *slot, std::string(kCancel));
      // Goes round instead of returning kCancel: if the real end was delivered first, complete did
      // nothing and the next pass returns that earlier result.
      continue;
    }
    // Ends at a delivery or after kWatchMs, whichever comes first, so the button is still looked
    // at when no answer arrives.
    const bool going_on = app.sleep_until(now + kWatchMs, [&slot] {
      std::lock_guard lock(slot->mutex);
      return slot->delivered;
    });
    if (!going_on) return fail("receiving on a closed channel");
  }
}

}  // namespace quimbly::file_transfer::outgoing
