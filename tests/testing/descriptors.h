// A process's open descriptors as the system lists them (/proc/<pid>/fd and fdinfo): what a program it
// starts would inherit, and which sockets it holds.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace quimbly::testing {

struct OpenDescriptor {
  int fd = -1;
  std::string target;  // what it refers to: "socket:[1234]", "pipe:[99]", "/dev/null", ...
  bool close_on_exec = false;

  auto operator<=>(const OpenDescriptor&) const = default;
};

// The descriptors `pid` holds now (those that close while they are read are left out).
std::vector<OpenDescriptor> open_descriptors(pid_t pid);

// Those of `pid` a program it starts would inherit past its standard streams: numbered 3 and up, without
// close-on-exec, each as "<fd> -> <target>".
std::vector<std::string> kept_across_exec(pid_t pid);

// The inodes of the sockets `pid` holds.
std::set<std::uint64_t> socket_inodes(pid_t pid);

}  // namespace quimbly::testing
