// The pointer of the X11 session: the pointer query on the first screen, in screen pixels; the drag
// counter grows with each new owner of the drag-and-drop selection (XdndSelection), as XFixes reports
// them on the connection's event thread.
//
// Threads: every method may be called from any thread.
#pragma once

#include <atomic>

#include "platform/pointer.h"

namespace quimbly::platform::x11 {

class Connection;

class X11Pointer final : public platform::PointerSource {
 public:
  // Set up on `connection` before its event thread starts; `connection` outlives this.
  explicit X11Pointer(Connection& connection);

  Pointer pointer() const override;

 private:
  Connection& connection_;
  unsigned long drag_selection_ = 0;  // the atom XdndSelection
  std::atomic<std::int64_t> drags_{0};
};

}  // namespace quimbly::platform::x11
