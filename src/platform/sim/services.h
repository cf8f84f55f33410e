// Recording stand-ins of the tray, the global shortcuts and the file dialogs.
//
// Each keeps what it was asked in order and lets a test play the user: choose a tray item, press a
// key combination, answer the next dialog. Thread-safe; handlers are called on the calling thread.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <set>

#include "platform/desktop.h"
#include "platform/sim/session.h"
#include "platform/sim/shell.h"
#include "platform/sim/trash.h"

namespace quimbly::platform::sim {

class Tray final : public platform::Tray {
 public:
  Status install(const TrayIcon& icon) override;
  Status set_menu(std::vector<TrayItem> menu) override;
  Status set_tooltip(std::string tooltip) override;
  void set_menu_handler(std::function<void(const std::string& item_id)> handler) override;

  // The installed icon with its current menu and tooltip, if any.
  std::optional<TrayIcon> icon() const;
  // The user picks the menu item `item_id`. False when no handler is set.
  bool choose(const std::string& item_id);
  // The next `install` fails with `text` (a desktop without a status area).
  void refuse_install(std::string text);
  // Whether the desktop shows status icons (true until a test says otherwise).
  bool has_host() const override { return host_.load(); }
  void set_host(bool present) { host_.store(present); }

 private:
  std::atomic<bool> host_{true};
  mutable std::mutex mutex_;
  std::optional<TrayIcon> icon_;
  std::optional<std::string> refusal_;
  std::function<void(const std::string&)> handler_;
};

class GlobalShortcuts final : public platform::GlobalShortcuts {
 public:
  Status register_shortcut(const std::string& accelerator) override;
  Status unregister_shortcut(const std::string& accelerator) override;
  bool is_registered(const std::string& accelerator) const override;
  void set_handler(std::function<void(const std::string&, KeyState)> handler) override;

  // Combinations held by another program: registering them fails as taken.
  void hold_elsewhere(const std::string& accelerator);
  // The other program lets the combination go: it can be registered from now on.
  void let_go_elsewhere(const std::string& accelerator);
  // Registered combinations, in ascending order.
  std::vector<std::string> registered() const;
  // Every register ("+combination") and unregister ("-combination") call, in order, failed ones too.
  std::vector<std::string> calls() const;
  // The user presses and releases `accelerator`; the handler hears both when it is registered.
  // False when it is not registered.
  bool press(const std::string& accelerator);

 private:
  mutable std::mutex mutex_;
  std::set<std::string> registered_;
  std::set<std::string> elsewhere_;
  std::vector<std::string> calls_;
  std::function<void(const std::string&, KeyState)> handler_;
};

class FileDialogs final : public platform::FileDialogs {
 public:
  Result<std::vector<std::filesystem::path>> ask(const DialogRequest& request) override;

  // The user's next answers, in order: one path or none (cancelled), or several paths; with none
  // queued a dialog is cancelled.
  void answer_next(std::optional<std::filesystem::path> choice);
  void answer_next(std::vector<std::filesystem::path> chosen);
  std::vector<DialogRequest> requests() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::vector<std::filesystem::path>> answers_;
  std::vector<DialogRequest> requests_;
};

// A whole desktop in memory: the shell, the three services, the session and the trash, handed to the program as one Desktop.
class Desktop {
 public:
  explicit Desktop(Folders folders) : shell(std::move(folders)) {}

  platform::Desktop services() {
    return {shell, tray, global_shortcuts, file_dialogs, session.applications, session.accessibility,
            session.clipboard, session.synthetic_keys, session.pointer, session.user_info, trash};
  }

  Shell shell;
  Tray tray;
  GlobalShortcuts global_shortcuts;
  FileDialogs file_dialogs;
  Session session;
  Trash trash;
};

}  // namespace quimbly::platform::sim
