/*
 * Asks the kernel which IPv4 addresses the interfaces hold and which one outgoing traffic would
 * carry. The two functions share no state: each takes a system resource, turns binary addresses
 * into dotted text and releases the resource before it returns. A failed system call shows up as
 * an empty list or an empty optional, without a reason.
 */
#include "platform/linux/network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quimbly::platform::linux_ {

std::vector<std::pair<std::string, std::string>> ipv4_interfaces() {
  std::vector<std::pair<std::string, std::string>> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* each = list; each != nullptr; each = each->ifa_next) {
    // An interface can be listed without an address, so the null test must come before the family
    // is read.
    if (each->ifa_addr == nullptr || each->ifa_addr->sa_family != AF_INET || each->ifa_name == nullptr) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(each->ifa_addr);
    if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) == nullptr) continue;
    out.emplace_back(each->ifa_name, text);
  }
  ::freeifaddrs(list);
  return out;
}

std::optional<std::string> route_hint() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(80);
  // An address no host answers (one for documentation, reached through the default route like any
  // public one): only the route the system picks for it counts, and nothing is sent.
  ::inet_pton(AF_INET, "192.0.2.1", &target.sin_addr);
  std::optional<std::string> hint;
  sockaddr_in local{};
  socklen_t length = sizeof local;
  // Connecting a datagram socket makes the system pick a route and with it a local address, so
  // getsockname has an answer only after connect.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.sin_family == AF_INET &&
      local.sin_addr.s_addr != htonl(INADDR_ANY)) {
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr) hint = text;
  }
  ::close(fd);
  return hint;
}

}  // namespace quimbly::platform::linux_
