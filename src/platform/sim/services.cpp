/*
 * Plays the system side of the tray, the shortcuts and the file dialogs, with state that tests
 * script and inspect. Requests from the program change or record state under each class's own
 * mutex. Simulated user actions on the tray and shortcuts copy the handler under the lock and call
 * it after unlocking, so a handler may call back into the same object. Dialogs work the other way
 * round: answers are queued beforehand and each request takes the oldest.
 */
#include "platform/sim/services.h"

namespace quimbly::platform::sim {

// ---- Tray ----------------------------------------------------------------------------------------------

Status Tray::install(const TrayIcon& icon) {
  std::lock_guard lock(mutex_);
  if (refusal_) {
    // Consumes the refusal, so it fails a single install. The reset is needed because moving the
    // text out leaves the optional engaged.
    std::string text = std::move(*refusal_);
    refusal_.reset();
    return fail(std::move(text));
  }
  if (icon_) return fail("tray icon `{}` already installed", icon_->id);
  // Four bytes per pixel: a 16 × 16 icon needs exactly 1024. The cast comes first so that the
  // product is computed in std::size_t.
  if (icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) return fail("bad tray image");
  icon_ = icon;
  return ok();
}

Status Tray::set_menu(std::vector<TrayItem> menu) {
  std::lock_guard lock(mutex_);
  // Menu and tooltip live inside the installed icon, so they cannot be set before `install` has
  // succeeded.
  if (!icon_) return fail("no tray icon");
  icon_->menu = std::move(menu);
  return ok();
}

Status Tray::set_tooltip(std::string tooltip) {
  std::lock_guard lock(mutex_);
  if (!icon_) return fail("no tray icon");
  icon_->tooltip = std::move(tooltip);
  return ok();
}

void Tray::set_menu_handler(std::function<void(const std::string&)> handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::optional<TrayIcon> Tray::icon() const {
  std::lock_guard lock(mutex_);
  return icon_;
}

bool Tray::choose(const std::string& item_id) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lock(mutex_);
    handler = handler_;
  }
  // Only the handler's presence is checked; `item_id` is passed on even if the current menu has no
  // such item.
  if (!handler) return false;
  handler(item_id);
  return true;
}

void Tray::refuse_install(std::string text) {
  std::lock_guard lock(mutex_);
  refusal_ = std::move(text);
}

// ---- Global shortcuts ----------------------------------------------------------------------------------

Status GlobalShortcuts::register_shortcut(const std::string& accelerator) {
  std::lock_guard lock(mutex_);
  calls_.push_back("+" + accelerator);
  // A combination this object already holds counts as taken too, so registering it twice fails the
  // second time.
  if (elsewhere_.contains(accelerator) || registered_.contains(accelerator)) {
    return fail("shortcut `{}` is taken", accelerator);
  }
  registered_.insert(accelerator);
  return ok();
}

Status GlobalShortcuts::unregister_shortcut(const std::string& accelerator) {
  std::lock_guard lock(mutex_);
  calls_.push_back("-" + accelerator);
  if (registered_.erase(accelerator) == 0) return fail("shortcut `{}` is not registered", accelerator);
  return ok();
}

bool GlobalShortcuts::is_registered(const std::string& accelerator) const {
  std::lock_guard lock(mutex_);
  return registered_.contains(accelerator);
}

void GlobalShortcuts::set_handler(std::function<void(const std::string&, KeyState)> handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void GlobalShortcuts::hold_elsewhere(const std::string& accelerator) {
  std::lock_guard lock(mutex_);
  // Affects later registrations only: a combination already registered here stays registered and
  // can still be pressed.
  elsewhere_.insert(accelerator);
}

void GlobalShortcuts::let_go_elsewhere(const std::string& accelerator) {
  std::lock_guard lock(mutex_);
  elsewhere_.erase(accelerator);
}

std::vector<std::string> GlobalShortcuts::registered() const {
  std::lock_guard lock(mutex_);
  return {registered_.begin(), registered_.end()};
}

std::vector<std::string> GlobalShortcuts::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

bool GlobalShortcuts::press(const std::string& accelerator) {
  std::function<void(const std::string&, KeyState)> handler;
  {
    std::lock_guard lock(mutex_);
    if (!registered_.contains(accelerator)) return false;
    // Both key events go to this one copy, even if the handler is replaced or the shortcut
    // unregistered during the first.
    handler = handler_;
  }
  if (handler) {
    handler(accelerator, KeyState::pressed);
    handler(accelerator, KeyState::released);
  }
  // True means registered, not heard: it is also the answer when no handler is set.
  return true;
}

// ---- File dialogs --------------------------------------------------------------------------------------

Result<std::vector<std::filesystem::path>> FileDialogs::ask(const DialogRequest& request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(request);
  // Cancelling is a success with an empty list, not an error.
  if (answers_.empty()) return std::vector<std::filesystem::path>{};
  auto chosen = std::move(answers_.front());
  answers_.pop_front();
  return chosen;
}

void FileDialogs::answer_next(std::optional<std::filesystem::path> choice) {
  // Turns the optional into a list of one path or none. The other overload takes the lock, so this
  // one must not hold it.
  std::vector<std::filesystem::path> chosen;
  if (choice) chosen.push_back(std::move(*choice));
  answer_next(std::move(chosen));
}

void FileDialogs::answer_next(std::vector<std::filesystem::path> chosen) {
  std::lock_guard lock(mutex_);
  answers_.push_back(std::move(chosen));
}

std::vector<DialogRequest> FileDialogs::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace quimbly::platform::sim
