// The tray (status-area) icon with its menu.
//
// Threads: every method may be called from any thread; the menu handler is called on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"

namespace quimbly::platform {

struct TrayItem {
  std::string id;  // what the menu handler receives
  std::string text;
  bool operator==(const TrayItem&) const = default;
};

struct TrayIcon {
  std::string id;                   // "main"
  std::vector<std::uint8_t> rgba;  // width × height × 4 bytes
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool is_template = false;  // drawn in the desktop's own colour where the desktop can
  std::string tooltip;
  std::vector<TrayItem> menu;
};

class Tray {
 public:
  virtual ~Tray() = default;

  // Shows the icon with its menu. Errors: "tray icon `<id>` already installed", "bad tray image" (the
  // pixel buffer does not match the size), or the desktop's own text when it has no status area.
  virtual Status install(const TrayIcon& icon) = 0;
  // Replaces the menu / the tooltip of the installed icon. Error: "no tray icon".
  virtual Status set_menu(std::vector<TrayItem> menu) = 0;
  virtual Status set_tooltip(std::string tooltip) = 0;
  // The one handler of menu choices; it receives the item's id.
  virtual void set_menu_handler(std::function<void(const std::string& item_id)> handler) = 0;
  // Whether the desktop shows status icons at this moment. Where it does not, the icon's menu is out of
  // the user's reach, and the program offers what only the menu offered elsewhere.
  virtual bool has_host() const { return true; }
};

}  // namespace quimbly::platform
