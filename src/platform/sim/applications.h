// The running applications of a desktop in memory, scripted by tests: each with a focused element
// (what accessibility sees) and a selection it copies when it receives the copy key (sim/synthetic_keys.h).
// An activation request brings an application forward unless the test made it refuse; the user switching
// applications is a test call.
//
// It starts with this program running (pid `own_pid`, id "app.quimbly.desktop") and in front.
//
// Thread-safe: every method locks; notices are called without the lock held.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/accessibility.h"
#include "platform/applications.h"

namespace quimbly::platform::sim {

// An application of the desktop in memory.
struct SimApplication {
  Pid pid = 0;
  std::string id;
  // What accessibility sees; none: the application exposes no focused element.
  std::optional<FocusedElement> focused;
  // What the user selected: the copy key puts it on the clipboard (when `copies`), empty: nothing.
  std::string selection;
  bool copies = true;
  // Whether an activation request brings it forward.
  bool comes_forward = true;
  // A terminal: it pastes on Control+Shift+V only (Control+V goes to the program running in it); any
  // other application pastes on Control+V only.
  bool terminal = false;
};

class Applications final : public platform::Applications {
 public:
  explicit Applications(Pid own_pid = 4242);

  // ---- platform::Applications ----
  Pid own_pid() const override;
  std::optional<Application> frontmost() const override;
  bool is_running(Pid pid) const override;
  bool request_activation(Pid pid) override;
  void watch_activations(std::function<void(const Application&)> notice) override;

  // ---- What tests script ----

  // Starts (or replaces) an application; it does not come forward.
  void launch(SimApplication application);
  // Ends an application; when it was in front, nothing is.
  void quit(Pid pid);
  // The user brings `pid` forward (an activation notice follows). False when it is not running.
  bool bring_forward(Pid pid);
  // Changes a running application in place. False when it is not running.
  bool update(Pid pid, const std::function<void(SimApplication&)>& change);
  // Activation requests made, in order.
  std::vector<Pid> activation_requests() const;

  // ---- For the other parts of the desktop in memory ----

  // The running application `pid` as it is now; none when it is not running.
  std::optional<SimApplication> find(Pid pid) const;

 private:
  // Under the lock: makes `pid` frontmost and returns the notice to give, if any.
  std::optional<Application> front_locked(Pid pid);
  void notify(const std::optional<Application>& app);

  const Pid own_pid_;
  mutable std::mutex mutex_;
  std::map<Pid, SimApplication> apps_;
  Pid front_ = 0;
  std::shared_ptr<std::function<void(const Application&)>> notice_;
  std::vector<Pid> activations_;
};

}  // namespace quimbly::platform::sim
