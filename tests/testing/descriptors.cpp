/*
 * Reads a process's descriptors from /proc into one list, which the two other functions filter for
 * descriptors that survive an exec and for socket inodes.
 */
#include "testing/descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>

namespace quimbly::testing {

namespace fs = std::filesystem;

std::vector<OpenDescriptor> open_descriptors(pid_t pid) {
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  std::vector<OpenDescriptor> found;
  std::error_code error;
  // The error_code overloads keep a vanished or unreadable process from throwing; the list then
  // ends early or stays empty.
  for (fs::directory_iterator it(proc / "fd", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    OpenDescriptor descriptor;
    descriptor.fd = std::stoi(name);
    std::error_code unread;
    descriptor.target = fs::read_symlink(it->path(), unread).string();
    if (unread) continue;
    // "flags:\t02100002": the descriptor's flags in octal, O_CLOEXEC among them.
    std::ifstream info(proc / "fdinfo" / name);
    bool read = false;
    for (std::string line; std::getline(info, line);) {
      if (!line.starts_with("flags:")) continue;
      // Parsed in base 8: 02100002 contains 02000000, which is O_CLOEXEC on x86, so that
      // descriptor counts as closing.
      descriptor.close_on_exec = (std::stoul(line.substr(6), nullptr, 8) & O_CLOEXEC) != 0;
      read = true;
    }
    // Without a flags line, close_on_exec would keep its default false and wrongly look inherited.
    if (read) found.push_back(std::move(descriptor));
  }
  return found;
}

std::vector<std::string> kept_across_exec(pid_t pid) {
  std::vector<std::string> kept;
  for (const OpenDescriptor& descriptor : open_descriptors(pid)) {
    if (descriptor.fd > STDERR_FILENO && !descriptor.close_on_exec) {
      kept.push_back(std::to_string(descriptor.fd) + " -> " + descriptor.target);
    }
  }
  return kept;
}

std::set<std::uint64_t> socket_inodes(pid_t pid) {
  constexpr std::string_view kSocket = "socket:[";
  std::set<std::uint64_t> inodes;
  for (const OpenDescriptor& descriptor : open_descriptors(pid)) {
    // "socket:[1234]" loses its 8-character prefix, and stoull stops at the bracket, giving 1234.
    if (descriptor.target.starts_with(kSocket)) inodes.insert(std::stoull(descriptor.target.substr(kSocket.size())));
  }
  return inodes;
}

}  // namespace quimbly::testing
