// What a Linux desktop lets the program reach, and its settings programs.
//
//   Screen capture   allowed in an X11 session (any X client may read the screen), not without an X
//                    display.
//   Accessibility    the accessibility (AT-SPI) bus answers: `dbus-send` asks the session bus for the
//                    bus's address ("org.a11y.Bus.GetAddress") and must get a reply within kBusWait;
//                    without `dbus-send` in PATH the answer is no.
//   Settings         the desktop's own settings program with the page for the kind, when both are
//                    installed: the program as an executable file in PATH, its page as a desktop entry in
//                    an "applications" folder of the data folders. Pages:
//                      kind           GNOME (gnome-control-center)          KDE (systemsettings)
//                      accessibility  "accessibility" or "universal-access" "kcm_access"
//                      screen         "privacy"                             -
//                      appData        "applications"                        -
//                      localNetwork   "network"                             "kcm_networkmanagement"
//                    The desktop named first in XDG_CURRENT_DESKTOP is tried first, then the other.
//
// Threads: every method may be called from any thread; the answers read no shared state.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/access.h"

namespace quimbly::platform::linux_ {

class DesktopAccess final : public Access {
 public:
  static constexpr std::chrono::milliseconds kBusWait{1000};

  // What the answers depend on, read from the environment once at start.
  struct Setup {
    bool has_x_display = false;                           // $DISPLAY is set
    std::vector<std::string> current_desktops;            // $XDG_CURRENT_DESKTOP, split at ":"
    std::vector<std::filesystem::path> program_folders;   // $PATH
    std::vector<std::filesystem::path> data_folders;      // $XDG_DATA_HOME, then $XDG_DATA_DIRS
  };

  // Reads the environment the freedesktop way (XDG_DATA_DIRS defaults to /usr/local/share:/usr/share;
  // relative entries are ignored).
  static Setup from_environment();

  explicit DesktopAccess(Setup setup) : setup_(std::move(setup)) {}

  bool can_capture_screen() override;
  bool has_accessibility() override;
  std::optional<SettingsProgram> settings_program(AccessKind kind) override;

 private:
  // The absolute path of the executable `name` in the program folders, or empty.
  std::filesystem::path find_program(std::string_view name) const;
  bool has_desktop_entry(std::string_view file_name) const;

  const Setup setup_;
};

}  // namespace quimbly::platform::linux_
