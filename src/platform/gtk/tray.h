// The tray icon through the StatusNotifier indicator service (libayatana-appindicator3), with its menu as
// the core gives it.
//
// The indicator service reads icons from files: the icon is written as "tray-<id>.png" into the
// program's runtime folder ("$XDG_RUNTIME_DIR/<identifier>", the cache folder when the session has
// none), owner-only, and handed over by that file's full path. Where no indicator service runs, the
// library falls back to the older X11 status icon on its own, which shows only where a panel embeds it.
//
// Threads: every method may be called from any thread; the GTK work is carried to the main loop, and
// the menu handler is called there.
#pragma once

#include <memory>
#include <mutex>

#include "platform/folders.h"
#include "platform/gtk/shell.h"
#include "platform/tray.h"

namespace quimbly::platform::gtk {

class Tray final : public platform::Tray {
 public:
  Tray(Shell& shell, Folders folders, std::string identifier);
  ~Tray() override;

  // Errors: "tray icon `<id>` already installed", "bad tray image", "tray unavailable: <why>" when the
  // indicator library cannot be opened (it is opened here, at the first install), or "cannot write
  // <path>: <text>" when the icon's file cannot be written.
  Status install(const TrayIcon& icon) override;
  Status set_menu(std::vector<TrayItem> menu) override;
  Status set_tooltip(std::string tooltip) override;
  void set_menu_handler(std::function<void(const std::string& item_id)> handler) override;
  // True while a StatusNotifier watcher ("org.kde.StatusNotifierWatcher") has an owner on the session
  // bus: the desktop's status area that shows the icon. Asked of the bus at each call (a panel may start
  // or end while the program runs); false without a session bus.
  bool has_host() const override;

  struct Native;  // the indicator and its menu, touched on the main thread only

 private:
  Shell& shell_;
  Folders folders_;
  std::string identifier_;
  std::unique_ptr<Native> native_;

  mutable std::mutex mutex_;
  bool installed_ = false;
  std::shared_ptr<std::function<void(const std::string&)>> handler_;
  friend struct Native;
};

}  // namespace quimbly::platform::gtk
