// A D-Bus session bus of the program's own, for a desktop start where the environment names none.
//
// Without one, the desktop's libraries launch a bus for the display that outlives the program (with the
// accessibility bus, keyring and settings daemons it activates). This bus ends with the program however
// the program ends: it is stopped when the object goes, and the system ends it too when the program's
// main thread is gone (a crash, the exit watchdog). The daemons it activated end with it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/result.h"

namespace quimbly::platform {

class SessionBus {
 public:
  // The variable that names the session bus to the desktop's libraries.
  static constexpr char kAddressVariable[] = "DBUS_SESSION_BUS_ADDRESS";

  // None when the environment names a session bus. Otherwise starts `dbus-daemon --session` (looked
  // up in PATH), waits at most `bound` for its address and sets the variable above to it. Called on
  // the main thread before the desktop's libraries start. Error: the system's text, or "the session
  // bus gave no address".
  static Result<std::unique_ptr<SessionBus>> start_unless_named(std::chrono::milliseconds bound = std::chrono::seconds(10));

  // Stops the bus and reaps it.
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  const std::string& address() const { return address_; }

 private:
  SessionBus(pid_t pid, std::string address) : pid_(pid), address_(std::move(address)) {}
  pid_t pid_;
  std::string address_;
};

}  // namespace quimbly::platform
