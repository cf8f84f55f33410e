/*
 * Answers what the desktop session allows from a `Setup` snapshot of environment values.
 * `from_environment` splits the variables into lists, and the queries then look up programs and
 * desktop entries in those folders on each call, so a program installed later in a listed folder
 * is found. The accessibility query runs a child and takes its exit status as the answer, while
 * the settings query walks a fixed table of desktops and their pages.
 */
#include "platform/linux/desktop_access.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/linux/spawn.h"

namespace quimbly::platform::linux_ {
namespace {

// One settings page: the program, its argument, and the desktop entry that shows the page is installed.
struct Page {
  AccessKind kind;
  std::string_view argument;
  std::string_view entry;
};

struct Desktop {
  std::string_view name;  // as XDG_CURRENT_DESKTOP names it
  std::string_view program;
  std::vector<Page> pages;  // in order of preference
};

// Rows and pages stand in fallback order. The table is built once and keeps its place in memory,
// which `settings_program` relies on when it compares pointers to rows.
const std::vector<Desktop>& desktops() {
  static const std::vector<Desktop> table = {
      {"GNOME",
       "gnome-control-center",
       {
           {AccessKind::accessibility, "accessibility", "gnome-accessibility-panel.desktop"},
           {AccessKind::accessibility, "universal-access", "gnome-universal-access-panel.desktop"},
           {AccessKind::screen, "privacy", "gnome-privacy-panel.desktop"},
           {AccessKind::app_data, "applications", "gnome-applications-panel.desktop"},
           {AccessKind::local_network, "network", "gnome-network-panel.desktop"},
       }},
      {"KDE",
       "systemsettings",
       {
           {AccessKind::accessibility, "kcm_access", "kcm_access.desktop"},
           {AccessKind::local_network, "kcm_networkmanagement", "kcm_networkmanagement.desktop"},
       }},
  };
  return table;
}

// Splits at ":" and keeps only absolute entries, in order; null gives an empty list. For example,
// "/usr/bin::bin:/bin" gives /usr/bin and /bin.
std::vector<std::filesystem::path> absolute_list(const char* value) {
  std::vector<std::filesystem::path> out;
  std::string_view rest = value == nullptr ? "" : value;
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::filesystem::path entry(rest.substr(0, colon));
    if (entry.is_absolute()) out.push_back(entry);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

// Waits for `pid` to end, at most `bound`; a child still running then is killed with its group.
// True when it ended with status 0.
bool ended_well(pid_t pid, std::chrono::milliseconds bound) {
  // A pidfd polls as readable once the process ends, which gives a wait with a time limit that
  // `waitpid` lacks. The call fails on kernels without it, and the code then goes straight to
  // `waitpid`.
  const int handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (handle >= 0) {
    // Fixed before the loop, so that a poll interrupted by a signal resumes with the time left
    // instead of the full bound.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    bool ended = false;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd wait{handle, POLLIN, 0};
      // Clamped at 0, because a negative timeout would make `poll` wait forever.
      int ready = ::poll(&wait, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
      if (ready < 0 && errno == EINTR) continue;
      ended = ready > 0;
      break;
    }
    ::close(handle);
    // Reaches the child only if it leads its own group, so the caller must spawn it with
    // `own_group`. Without the kill, the `waitpid` below could block past the bound.
    if (!ended) ::kill(-pid, SIGKILL);
  }
  // Without a process handle the child's own reply timeout bounds the wait.
  int status = 0;
  // Runs on every path, so the child is reaped even after a timeout; a killed child then counts as
  // a failure because it did not exit normally.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

DesktopAccess::Setup DesktopAccess::from_environment() {
  Setup setup;
  const char* display = std::getenv("DISPLAY");
  setup.has_x_display = display != nullptr && *display != '\0';
  if (const char* current = std::getenv("XDG_CURRENT_DESKTOP")) {
    std::string_view rest = current;
    while (!rest.empty()) {
      auto colon = rest.find(':');
      // Empty names are dropped: "ubuntu::GNOME" gives "ubuntu" and "GNOME".
      if (colon != 0) setup.current_desktops.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  setup.program_folders = absolute_list(std::getenv("PATH"));
  auto home = absolute_list(std::getenv("XDG_DATA_HOME"));
  // The fallback below $HOME applies when the variable is unset or holds no absolute path.
  if (home.empty()) {
    if (const char* user = std::getenv("HOME"); user != nullptr && *user == '/') {
      home.push_back(std::filesystem::path(user) / ".local/share");
    }
  }
  setup.data_folders = home;
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  // The default stands in only for an unset or empty variable; a value with nothing but relative
  // entries adds no shared folders.
  auto shared = absolute_list(dirs != nullptr && *dirs != '\0' ? dirs : "/usr/local/share:/usr/share");
  setup.data_folders.insert(setup.data_folders.end(), shared.begin(), shared.end());
  return setup;
}

bool DesktopAccess::can_capture_screen() { return setup_.has_x_display; }

bool DesktopAccess::has_accessibility() {
  auto program = find_program("dbus-send");
  if (program.empty()) return false;
  // Serves as all three streams of `dbus-send`, which keeps its reply and error texts out of the
  // program's own output.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return false;
  auto pid = spawn({.program = program.string(),
                    .args = {"--session", "--print-reply", "--reply-timeout=" + std::to_string(kBusWait.count()),
                             "--dest=org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus.GetAddress"},
                    .search_path = false,
                    .own_group = true,
                    .standard_streams = std::array<int, 3>{null, null, null}});
  ::close(null);
  if (!pid) return false;
  // A little beyond the reply timeout, so that dbus-send's own answer normally decides.
  return ended_well(*pid, kBusWait + std::chrono::milliseconds(500));
}

// Desktops of the session come first, then the remaining rows. With "ubuntu:GNOME", "ubuntu"
// matches no row, so the order is GNOME, KDE. A kind the first desktop has no installed page for
// can thus still be served by the other one.
std::optional<SettingsProgram> DesktopAccess::settings_program(AccessKind kind) {
  std::vector<const Desktop*> order;
  for (const auto& current : setup_.current_desktops) {
    for (const auto& desktop : desktops()) {
      if (desktop.name == current && std::ranges::find(order, &desktop) == order.end()) order.push_back(&desktop);
    }
  }
  for (const auto& desktop : desktops()) {
    if (std::ranges::find(order, &desktop) == order.end()) order.push_back(&desktop);
  }
  for (const Desktop* desktop : order) {
    if (find_program(desktop->program).empty()) continue;
    for (const auto& page : desktop->pages) {
      // The first installed page wins: if only gnome-universal-access-panel.desktop exists,
      // accessibility gives "universal-access".
      if (page.kind == kind && has_desktop_entry(page.entry)) {
        return SettingsProgram{std::string(desktop->program), std::string(page.argument)};
      }
    }
  }
  return std::nullopt;
}

std::filesystem::path DesktopAccess::find_program(std::string_view name) const {
  for (const auto& folder : setup_.program_folders) {
    auto candidate = folder / name;
    std::error_code error;
    // Folders may carry the execute bit too, hence the test for a regular file. The error code
    // overload makes an unreadable folder count as a miss instead of throwing.
    if (std::filesystem::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

bool DesktopAccess::has_desktop_entry(std::string_view file_name) const {
  for (const auto& folder : setup_.data_folders) {
    std::error_code error;
    if (std::filesystem::is_regular_file(folder / "applications" / file_name, error)) return true;
  }
  return false;
}

}  // namespace quimbly::platform::linux_
