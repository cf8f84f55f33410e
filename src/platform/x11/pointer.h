// The pointer of the X11 session: the pointer query on the first screen, in screen pixels; the drag
// counter grows with each new owner of the drag-and-drop selection (XdndSelection), as XFixes reports
// them on the connection's event thread. Where the server has XInput 2, the pointer's raw movements and
// button changes (what its devices do) are heard on that thread too, for `notify_next_activity`, from
// its first arming until a movement finds nothing armed; a program warping the pointer makes none, and
// is seen by the next query only.
//
// Threads: every method may be called from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "platform/pointer.h"

namespace quimbly::platform::x11 {

class Connection;

class X11Pointer final : public platform::PointerSource {
 public:
  // Set up on `connection` before its event thread starts; `connection` outlives this.
  explicit X11Pointer(Connection& connection);

  Pointer pointer() const override;
  bool notify_next_activity(std::function<void()> moved) override;
  // True while the pointer's raw events are asked for: from an arming until a movement finds nothing
  // armed.
  bool listening() const;

 private:
  Connection& connection_;
  int input_opcode_ = -1;  // XInput 2's major opcode; -1 without it
  mutable std::mutex armed_mutex_;
  std::function<void()> armed_;
  bool listening_ = false;  // the raw events are selected (under `armed_mutex_`)
  unsigned long drag_selection_ = 0;  // the atom XdndSelection
  std::atomic<std::int64_t> drags_{0};
};

}  // namespace quimbly::platform::x11
