/*
 * Keeps a map of applications by pid and the pid of the one in front. Activation requests and the
 * user's switches both go through front_locked, which changes the front under the lock and returns
 * the notice; the caller then passes it to notify after unlocking, so the watcher may call back
 * into this object.
 */
#include "platform/sim/applications.h"

namespace quimbly::platform::sim {

Applications::Applications(Pid own_pid) : own_pid_(own_pid) {
  apps_[own_pid] = SimApplication{.pid = own_pid, .id = "app.quimbly.desktop", .copies = false};
  front_ = own_pid;
}

Pid Applications::own_pid() const { return own_pid_; }

std::optional<Application> Applications::frontmost() const {
  std::lock_guard lock(mutex_);
  auto it = apps_.find(front_);
  if (it == apps_.end()) return std::nullopt;
  return Application{it->second.pid, it->second.id};
}

bool Applications::is_running(Pid pid) const {
  std::lock_guard lock(mutex_);
  return apps_.contains(pid);
}

// Gives a notice only for a real change: bringing 7 forward while 4242 is in front returns one,
// doing it again returns none.
std::optional<Application> Applications::front_locked(Pid pid) {
  auto it = apps_.find(pid);
  if (it == apps_.end()) return std::nullopt;
  if (front_ == pid) return std::nullopt;
  front_ = pid;
  return Application{pid, it->second.id};
}

void Applications::notify(const std::optional<Application>& app) {
  if (!app) return;
  std::shared_ptr<std::function<void(const Application&)>> notice;
  {
    std::lock_guard lock(mutex_);
    // Copying the shared pointer keeps the function alive during the call even if another thread
    // replaces the watcher.
    notice = notice_;
  }
  if (notice && *notice) (*notice)(*app);
}

bool Applications::request_activation(Pid pid) {
  std::optional<Application> notice;
  {
    std::lock_guard lock(mutex_);
    // Recorded first, so requests for applications that are not running count too.
    activations_.push_back(pid);
    auto it = apps_.find(pid);
    if (it == apps_.end()) return false;
    // An application that refuses stays behind, yet the request still returns true.
    if (it->second.comes_forward) notice = front_locked(pid);
  }
  notify(notice);
  return true;
}

void Applications::watch_activations(std::function<void(const Application&)> notice) {
  std::lock_guard lock(mutex_);
  notice_ = notice ? std::make_shared<std::function<void(const Application&)>>(std::move(notice)) : nullptr;
}

void Applications::launch(SimApplication application) {
  std::lock_guard lock(mutex_);
  const Pid pid = application.pid;
  apps_[pid] = std::move(application);
}

void Applications::quit(Pid pid) {
  std::lock_guard lock(mutex_);
  apps_.erase(pid);
  // Leaves no application in front and gives no notice.
  if (front_ == pid) front_ = 0;
}

bool Applications::bring_forward(Pid pid) {
  std::optional<Application> notice;
  {
    std::lock_guard lock(mutex_);
    if (!apps_.contains(pid)) return false;
    notice = front_locked(pid);
  }
  notify(notice);
  return true;
}

bool Applications::update(Pid pid, const std::function<void(SimApplication&)>& change) {
  std::lock_guard lock(mutex_);
  auto it = apps_.find(pid);
  if (it == apps_.end()) return false;
  // Runs under the lock, so the change must not call this object's methods. The pid is put back
  // afterwards to stay equal to the map key.
  change(it->second);
  it->second.pid = pid;
  return true;
}

std::vector<Pid> Applications::activation_requests() const {
  std::lock_guard lock(mutex_);
  return activations_;
}

std::optional<SimApplication> Applications::find(Pid pid) const {
  std::lock_guard lock(mutex_);
  auto it = apps_.find(pid);
  if (it == apps_.end()) return std::nullopt;
  return it->second;
}

}  // namespace quimbly::platform::sim
