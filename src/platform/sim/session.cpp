/*
 * Simulates a user session in which applications, focus, clipboard, synthetic keys and pointer
 * share one mutex-guarded state. A key sent to the front application acts on the clipboard: copy
 * writes that application's selection, and the other branch records the text it would receive.
 * Activation notices and the read and key hooks are called after the lock is released, so they may
 * use the session themselves. The `_locked` helpers expect the caller to hold the mutex.
 */
#include "platform/sim/session.h"

#include <algorithm>

namespace quimbly::platform::sim {

Session::Session(Pid own_pid) : own_pid_(own_pid) {
  // The own process starts as the front application, with `copies` off, so a copy key sent to it
  // leaves the clipboard as it was.
  apps_[own_pid] = SimApplication{.pid = own_pid, .id = "app.quimbly.desktop", .copies = false};
  front_ = own_pid;
}

Pid Session::own_pid() const { return own_pid_; }

std::optional<Application> Session::frontmost() const {
  std::lock_guard lock(mutex_);
  auto it = apps_.find(front_);
  // `front_` can name no application, for instance after the front one has quit.
  if (it == apps_.end()) return std::nullopt;
  return Application{it->second.pid, it->second.id};
}

bool Session::is_running(Pid pid) const {
  std::lock_guard lock(mutex_);
  return apps_.contains(pid);
}

// The caller holds `mutex_`. Returns the application only if the front really changed, so unknown
// and already-front pids give no notice; the caller passes the result to `notify` after unlocking.
std::optional<Application> Session::front_locked(Pid pid) {
  auto it = apps_.find(pid);
  if (it == apps_.end()) return std::nullopt;
  if (front_ == pid) return std::nullopt;
  front_ = pid;
  return Application{pid, it->second.id};
}

void Session::notify(const std::optional<Application>& app) {
  if (!app) return;
  // Sharing ownership keeps the function alive during the call, even if `watch_activations`
  // replaces it meanwhile.
  std::shared_ptr<std::function<void(const Application&)>> notice;
  {
    std::lock_guard lock(mutex_);
    notice = notice_;
  }
  if (notice && *notice) (*notice)(*app);
}

bool Session::request_activation(Pid pid) {
  std::optional<Application> notice;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the lookup, so requests for pids that are not running are listed too.
    activations_.push_back(pid);
    auto it = apps_.find(pid);
    if (it == apps_.end()) return false;
    // An application that does not come forward still makes the request succeed: true means it is
    // running, not that it is in front.
    if (it->second.comes_forward) notice = front_locked(pid);
  }
  notify(notice);
  return true;
}

void Session::watch_activations(std::function<void(const Application&)> notice) {
  std::lock_guard lock(mutex_);
  // An empty function is stored as null, which ends the notices.
  notice_ = notice ? std::make_shared<std::function<void(const Application&)>>(std::move(notice)) : nullptr;
}

bool Session::accessibility_trusted() const {
  std::lock_guard lock(mutex_);
  return trusted_;
}

bool Session::request_accessibility() {
  std::lock_guard lock(mutex_);
  // Only counts the request and reports the present trust; `set_trusted` is what changes it.
  ++access_requests_;
  return trusted_;
}

// The timeout is ignored, as the answer is at hand. Without trust the result is empty, just as for
// a pid that is not running.
std::optional<FocusedElement> Session::focused_element(Pid pid, std::chrono::milliseconds) {
  std::lock_guard lock(mutex_);
  if (!trusted_) return std::nullopt;
  auto it = apps_.find(pid);
  if (it == apps_.end()) return std::nullopt;
  return it->second.focused;
}

std::int64_t Session::board_count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

std::vector<std::string> Session::board_types() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> types;
  // Lists each type once, in the order first met, though several items may carry it.
  for (const auto& item : board_)
    for (const auto& [type, bytes] : item.data)
      if (std::find(types.begin(), types.end(), type) == types.end()) types.push_back(type);
  return types;
}

// The value is taken before the hook runs, so a hook that rewrites the clipboard does not alter
// what this read returns. The hook also runs when the type is absent or the clipboard unreadable.
std::optional<std::string> Session::board_data(std::string_view type) const {
  std::optional<std::string> found;
  std::shared_ptr<std::function<void(std::string_view)>> hook;
  {
    std::lock_guard lock(mutex_);
    hook = read_hook_;
    if (!unreadable_) {
      for (const auto& item : board_) {
        for (const auto& [name, bytes] : item.data) {
          if (name == type) {
            found = bytes;
            break;
          }
        }
        // The inner `break` leaves only one item's data; this one makes the first match across
        // items win.
        if (found) break;
      }
    }
  }
  if (hook && *hook) (*hook)(type);
  return found;
}

std::optional<BoardContent> Session::board_snapshot() const {
  std::lock_guard lock(mutex_);
  if (unreadable_) return std::nullopt;
  return board_;
}

// The caller holds `mutex_`. The count grows on each write, even of equal content, so a reader can
// notice that a write took place.
void Session::write_locked(BoardContent content) {
  board_ = std::move(content);
  ++count_;
}

bool Session::write_board(const BoardContent& content) {
  std::lock_guard lock(mutex_);
  // A refused write leaves the content and the count untouched.
  if (refuses_writes_) return false;
  write_locked(content);
  return true;
}

bool Session::send_key(Pid pid, SyntheticKey key) {
  std::shared_ptr<std::function<void(Pid, SyntheticKey)>> hook;
  {
    std::lock_guard lock(mutex_);
    // Keys reach only the front application. A rejected key is not recorded, changes nothing and
    // does not call the hook.
    if (keys_fail_ || pid != front_) return false;
    auto it = apps_.find(pid);
    if (it == apps_.end()) return false;
    keys_.emplace_back(pid, key);
    const SimApplication& app = it->second;
    if (key == SyntheticKey::copy) {
      // With nothing selected the clipboard and its count stay as they are, so a caller waiting
      // for the count to change sees no change.
      if (app.copies && !app.selection.empty())
        write_locked({BoardItem{{{std::string(board_type::text), app.selection}}}});
    } else {
      std::string text;
      // Takes the first non-empty text. If there is none, an empty string is still recorded, so
      // each accepted key of this branch adds one entry.
      for (const auto& item : board_)
        for (const auto& [type, bytes] : item.data)
          if (type == board_type::text && text.empty()) text = bytes;
      pasted_[pid].push_back(text);
    }
    // Fetched after the key has taken effect, and called once unlocked, so the hook sees the
    // clipboard as the key left it.
    hook = key_hook_;
  }
  if (hook && *hook) (*hook)(pid, key);
  return true;
}

Pointer Session::pointer() const {
  std::lock_guard lock(mutex_);
  return pointer_;
}

std::vector<std::string> Session::preferred_languages() const {
  std::lock_guard lock(mutex_);
  return languages_;
}

std::optional<double> Session::idle_seconds() const {
  std::lock_guard lock(mutex_);
  return idle_;
}

void Session::launch(SimApplication application) {
  std::lock_guard lock(mutex_);
  const Pid pid = application.pid;
  // Replaces an application already stored under this pid and does not bring the new one forward.
  apps_[pid] = std::move(application);
}

void Session::quit(Pid pid) {
  std::lock_guard lock(mutex_);
  apps_.erase(pid);
  // No other application takes the front place and no notice is sent; `frontmost` then finds
  // nothing unless pid 0 is launched.
  if (front_ == pid) front_ = 0;
}

bool Session::bring_forward(Pid pid) {
  std::optional<Application> notice;
  {
    std::lock_guard lock(mutex_);
    if (!apps_.contains(pid)) return false;
    // Empty when the application is already in front; the call still returns true, without a
    // notice.
    notice = front_locked(pid);
  }
  notify(notice);
  return true;
}

bool Session::update(Pid pid, const std::function<void(SimApplication&)>& change) {
  std::lock_guard lock(mutex_);
  auto it = apps_.find(pid);
  if (it == apps_.end()) return false;
  // Runs under the lock, so other threads see the whole change or none of it.
  change(it->second);
  // Undoes any edit of the pid, which must keep matching the map key.
  it->second.pid = pid;
  return true;
}

void Session::set_trusted(bool trusted) {
  std::lock_guard lock(mutex_);
  trusted_ = trusted;
}

int Session::accessibility_requests() const {
  std::lock_guard lock(mutex_);
  return access_requests_;
}

void Session::other_program_writes(BoardContent content) {
  // Bypasses the refusal that `write_board` obeys, and raises the count like any other write.
  std::lock_guard lock(mutex_);
  write_locked(std::move(content));
}

BoardContent Session::board() const {
  std::lock_guard lock(mutex_);
  // Ignores the unreadable switch, so a test can inspect the content while `board_data` and
  // `board_snapshot` give nothing.
  return board_;
}

void Session::set_board_unreadable(bool unreadable) {
  std::lock_guard lock(mutex_);
  unreadable_ = unreadable;
}

void Session::set_board_refuses_writes(bool refuses) {
  std::lock_guard lock(mutex_);
  refuses_writes_ = refuses;
}

void Session::on_board_read(std::function<void(std::string_view)> hook) {
  std::lock_guard lock(mutex_);
  read_hook_ = hook ? std::make_shared<std::function<void(std::string_view)>>(std::move(hook)) : nullptr;
}

void Session::on_key(std::function<void(Pid, SyntheticKey)> hook) {
  std::lock_guard lock(mutex_);
  key_hook_ = hook ? std::make_shared<std::function<void(Pid, SyntheticKey)>>(std::move(hook)) : nullptr;
}

void Session::set_keys_fail(bool fail) {
  std::lock_guard lock(mutex_);
  keys_fail_ = fail;
}

std::vector<std::pair<Pid, SyntheticKey>> Session::keys() const {
  std::lock_guard lock(mutex_);
  return keys_;
}

std::vector<std::string> Session::pasted(Pid pid) const {
  std::lock_guard lock(mutex_);
  auto it = pasted_.find(pid);
  return it == pasted_.end() ? std::vector<std::string>{} : it->second;
}

std::vector<Pid> Session::activation_requests() const {
  std::lock_guard lock(mutex_);
  return activations_;
}

void Session::set_pointer(Pointer pointer) {
  std::lock_guard lock(mutex_);
  // The counter in the argument is discarded: with 3 drags so far, passing a pointer whose
  // sequence is 0 leaves it at 3.
  const std::int64_t drags = pointer_.drag_sequence;
  pointer_ = pointer;
  pointer_.drag_sequence = drags;
}

void Session::start_drag() {
  std::lock_guard lock(mutex_);
  ++pointer_.drag_sequence;
}

void Session::set_languages(std::vector<std::string> languages) {
  std::lock_guard lock(mutex_);
  languages_ = std::move(languages);
}

void Session::set_idle_seconds(std::optional<double> seconds) {
  std::lock_guard lock(mutex_);
  idle_ = seconds;
}

}  // namespace quimbly::platform::sim
