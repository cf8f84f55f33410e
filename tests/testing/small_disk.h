// A file system of `size` of its own (tmpfs) at a folder, mounted in a mount namespace of this test
// process only, so that nothing outside sees it and it goes with the process. Made before any thread
// starts: a process with threads cannot take a namespace of its own. `why_not` says why it could not be
// made (the test then skips).
#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

namespace quimbly::testing {

class SmallDisk {
 public:
  explicit SmallDisk(const std::filesystem::path& at, std::string_view size = "1m") : at_(at) {
    if (::unshare(CLONE_NEWNS) != 0) {
      why_not_ = std::string("no mount namespace: ") + std::strerror(errno);
      return;
    }
    const std::string options = "size=" + std::string(size);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      why_not_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  const std::string& why_not() const { return why_not_; }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
  std::string why_not_;
};

}  // namespace quimbly::testing
