// Synthetic keys in the X11 session: XTest key events (Control+C, Control+V, Control+Shift+V) to the
// focused window, sent only while the addressed application's window is the active one. Without the
// XTest extension no key is sent.
//
// Threads: every method may be called from any thread.
#pragma once

#include "platform/synthetic_keys.h"

namespace quimbly::platform::x11 {

class Connection;

class X11SyntheticKeys final : public platform::SyntheticKeys {
 public:
  // `connection` outlives this.
  explicit X11SyntheticKeys(Connection& connection);

  bool send_key(Pid pid, SyntheticKey key) override;

 private:
  Connection& connection_;
  bool has_xtest_ = false;
};

}  // namespace quimbly::platform::x11
