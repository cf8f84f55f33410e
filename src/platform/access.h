// What the desktop lets the program reach (the screen, the accessibility bus), and the desktop's own
// settings program where the user changes it.
//
// The program asks before it uses such access; the user's own switches are the core's business
// (permissions.h), this seam only tells what the desktop says. `main` picks the real one
// (platform/linux/desktop_access.h); tests use sim::Access.
//
// Threads: every method may be called from any thread.
#pragma once

#include <optional>
#include <string>

namespace quimbly::platform {

enum class AccessKind {
  accessibility,  // reading other applications' selected text and pasting into them
  screen,         // capturing the screen
  app_data,       // files that belong to other applications
  local_network,  // the local network
};

// A settings program and the one argument that opens the right page of it.
struct SettingsProgram {
  std::string program;  // a name looked up in PATH, or an absolute path
  std::string argument;
  bool operator==(const SettingsProgram&) const = default;
};

class Access {
 public:
  virtual ~Access() = default;

  // True when this session lets the program capture the screen.
  virtual bool can_capture_screen() = 0;

  // True when the accessibility bus answers. May take up to about a second when the bus is slow.
  virtual bool has_accessibility() = 0;

  // The desktop's own settings program for `kind`, or none where no such program is installed.
  virtual std::optional<SettingsProgram> settings_program(AccessKind kind) = 0;
};

}  // namespace quimbly::platform
