// The machine's network as the phone link needs it: its IPv4 addresses by interface, and the address
// the route to the internet leaves from.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quimbly::platform::linux_ {

// (interface name, dotted IPv4 address) pairs in the order the system lists them, one per address;
// empty when the list cannot be had.
std::vector<std::pair<std::string, std::string>> ipv4_interfaces();

// The local IPv4 address of a UDP socket connected to a public address (no datagram is sent): the
// address the system would send from to the internet. None without a route.
std::optional<std::string> route_hint();

}  // namespace quimbly::platform::linux_
