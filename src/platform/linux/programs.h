// Programs and the file manager of a Linux desktop.
#pragma once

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
class XdgFileManager final : public FileManager {
 public:
  static constexpr std::string_view kOpener = "xdg-open";

  explicit XdgFileManager(Programs& programs) : programs_(programs) {}
  Status open_folder(const std::filesystem::path& folder) override;

 private:
  Programs& programs_;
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
