// Programs and the file manager of a Linux desktop.
#pragma once

#include <filesystem>
#include <vector>

#include "platform/programs.h"

namespace quimbly::platform::linux_ {

// Starts real child processes (see spawn.h). Each child is reaped by a small thread of its own when it
// ends, so none is left behind as a zombie.
class SpawnedPrograms final : public Programs {
 public:
  Status start(const std::string& program, const std::vector<std::string>& args) override;
};

// The freedesktop way: `xdg-open` on the folder, started through `programs` (which outlives this
// object). xdg-open cannot select an item in the folder. The folder goes to the child as one argument;
// it is absolute, so it is never read as an option.
//
// xdg-open gives no sign when no application opens folders (it fails after it was started, unseen), so
// before each start the desktop entries under `data_dirs` (each one's "applications" folder, as
// XDG_DATA_HOME and XDG_DATA_DIRS name them by default) are asked for one that takes
// "inode/directory"; with none the open fails with kNoFileManager.
class XdgFileManager final : public FileManager {
 public:
  static constexpr std::string_view kOpener = "xdg-open";

  explicit XdgFileManager(Programs& programs, std::vector<std::filesystem::path> data_dirs = xdg_data_dirs())
      : programs_(programs), data_dirs_(std::move(data_dirs)) {}
  Status open_folder(const std::filesystem::path& folder) override;

  // The user's and the system's data folders, as the environment names them (its defaults otherwise).
  static std::vector<std::filesystem::path> xdg_data_dirs();

 private:
  Programs& programs_;
  std::vector<std::filesystem::path> data_dirs_;
};

// The freedesktop way: `xdg-open` on the address, started through `programs` (which outlives this
// object), so the child is reaped as every other. The address goes to the child as one argument; a
// web address begins with its scheme, so it is never read as an option.
class XdgBrowser final : public Browser {
 public:
  static constexpr std::string_view kOpener = "xdg-open";

  explicit XdgBrowser(Programs& programs) : programs_(programs) {}
  Status open_link(const std::string& url) override;

 private:
  Programs& programs_;
};

}  // namespace quimbly::platform::linux_
