// The program on a real X server keeps what it opens to itself: once every part has started (the
// companion and its brain, the phone link), no descriptor of the program past its standard streams is
// left open across exec, and a page process that WebKit starts while the phone link runs holds none of the
// program's sockets. So the link's stop closes its port at once, whatever the page processes started
// meanwhile do: nothing of the program listens on it, and the next start takes the same port again, so
// the link and QR code a phone kept still lead to the computer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "testing/descriptors.h"
#include "testing/processes.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

// Last: Xlib's macros (None, Status, Bool, ...) would hide the names of the headers above.
#include "platform/gtk/screen_helpers.h"

namespace quimbly::testing {
namespace {

// The ports the phone link tries first, in order.
constexpr std::uint16_t kFirstPhonePort = 53318, kLastPhonePort = 53327;

// Whether something on this machine takes connections on 127.0.0.1:`port`.
bool takes_connections(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// The phone link's ports that one of `processes` listens on, by their own sockets: another program on
// this machine (another test's) may listen on one of them too, and is not counted.
std::set<std::uint16_t> phone_ports_held(const std::vector<pid_t>& processes) {
  std::set<std::uint64_t> sockets;
  for (pid_t pid : processes) sockets.merge(socket_inodes(pid));
  std::set<std::uint16_t> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    const std::string text = read_file(table);
    std::size_t at = text.find('\n');
    while (at != std::string::npos && at + 1 < text.size()) {
      const std::size_t end = text.find('\n', at + 1);
      // "  0: 00000000:D046 00000000:0000 0A ... <uid> <timeout> <inode> ...": local address, remote, state.
      char local[64] = {}, remote[64] = {};
      unsigned state = 0;
      unsigned long long inode = 0;
      const std::string line = text.substr(at + 1, end - at - 1);
      if (std::sscanf(line.c_str(), " %*d: %63s %63s %x %*s %*s %*s %*s %*s %llu", local, remote, &state, &inode) == 4 &&
          state == 0x0A && sockets.contains(inode)) {
        const std::string_view text_port = std::string_view(local).substr(std::string_view(local).rfind(':') + 1);
        const auto port = static_cast<std::uint16_t>(std::stoul(std::string(text_port), nullptr, 16));
        if (port >= kFirstPhonePort && port <= kLastPhonePort) ports.insert(port);
      }
      at = end;
    }
  }
  return ports;
}

// The phone link's port: the one of its ports the program listens on.
std::optional<std::uint16_t> phone_port(pid_t program) {
  const std::set<std::uint16_t> ports = phone_ports_held({program});
  return ports.empty() ? std::nullopt : std::optional(*ports.begin());
}

// The program itself: the child of the session's runner that start_program names.
pid_t program_below(pid_t runner) {
  for (pid_t pid : descendants(runner)) {
    if (command_of(pid) == "quimbly") return pid;
  }
  return -1;
}

// WebKit's page processes below `root` (the kernel cuts their names to 15 characters).
std::set<pid_t> page_processes(pid_t root) {
  std::set<pid_t> found;
  for (pid_t pid : descendants(root)) {
    if (command_of(pid).starts_with("WebKitWebProces") && running(pid)) found.insert(pid);
  }
  return found;
}

TEST(DescriptorsOnScreenTest, APageProcessStartedWhileThePhoneLinkRunsHoldsNoneOfTheProgramsSockets) {
  OnScreen on_screen;
  auto& [server, home, child, reap, x, pet] = on_screen;
  companion_switched_on(home);
  ASSERT_NO_FATAL_FAILURE(on_screen.start());
  (void)wait_pet_drawn(x, pet, on_screen.runtime());
  const pid_t program = program_below(child);
  ASSERT_GT(program, 0);
  eventually([&] {
    const std::vector<pid_t> below = descendants(program);
    return std::ranges::any_of(below, [](pid_t pid) { return command_of(pid) == "companion-brain"; });
  }, kStartBound, [] { return std::string("no brain running"); });

  PageCalls calls(on_screen.runtime(), "pet");
  const json::Value started = calls.invoke("phone_start");
  ASSERT_EQ(started["ok"]["running"], true) << json::compact(started);
  std::optional<std::uint16_t> port;
  eventually([&] { return (port = phone_port(program)).has_value(); }, kStartBound);
  std::cout << "the phone link listens on port " << *port << "\n";

  // Nothing of the program's is left open across exec (checked before a window is opened, where the
  // shell marks whatever a library left): whatever the program or a library starts inherits nothing.
  EXPECT_EQ(kept_across_exec(program), std::vector<std::string>{});

  // A window opened now gets a page process WebKit starts while the link listens.
  const std::set<pid_t> before = page_processes(program);
  EXPECT_EQ(calls.invoke("open_quimbly"), (json::Value{{"ok", nullptr}}));
  std::vector<pid_t> started_since;
  eventually([&] {
    started_since.clear();
    std::ranges::set_difference(page_processes(program), before, std::back_inserter(started_since));
    return !started_since.empty();
  }, kStartBound, [] { return std::string("no page process started for the new window"); });

  // No process below the program (WebKit's, the brain) holds one of the program's sockets. WebKit hands
  // each page process its end of a socket pair on purpose and closes its own copy of that end just after
  // the start, so a moment's sharing is no leak; a socket inherited by mistake stays shared.
  std::string held;
  eventually([&] {
    held.clear();
    const std::set<std::uint64_t> ours = socket_inodes(program);
    for (pid_t below : descendants(program)) {
      std::vector<std::uint64_t> shared;
      std::ranges::set_intersection(socket_inodes(below), ours, std::back_inserter(shared));
      for (std::uint64_t inode : shared) {
        held += fmt::format("socket {} in process {} ({}); ", inode, below, command_of(below));
      }
    }
    return held.empty();
  }, kStartBound, [&] { return "the program's sockets held below it: " + held; });

  // Stopped, the link's port is let go at once, the new page process still running: neither the program
  // nor a process below it listens on it (asked of their own sockets, since another program on this
  // machine, another test's, may take the port the moment it is free).
  const json::Value stopped{{"ok", nullptr}};
  EXPECT_EQ(calls.invoke("phone_stop"), stopped);
  std::vector<pid_t> ours = descendants(program);
  ours.push_back(program);
  EXPECT_FALSE(phone_ports_held(ours).contains(*port)) << "port " << *port << " still listened on after the stop";
  EXPECT_TRUE(std::ranges::all_of(started_since, running));
  // Started again, it takes the first of its ports free: the same one, unless another program let a lower
  // one go meanwhile, or took this one and still holds it. Another test's program may also take the port
  // for a moment and let it go before it is looked at, which leaves a move that nothing explains: such a
  // move is tried again, and only one that every try shows counts against the link.
  std::string unexplained;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    ASSERT_EQ(calls.invoke("phone_start")["ok"]["running"], true);
    const std::optional<std::uint16_t> again = phone_port(program);
    ASSERT_TRUE(again.has_value());
    if (*again <= *port || takes_connections(*port)) {
      unexplained.clear();
      break;
    }
    unexplained = fmt::format("the link moved from port {} to {} though nothing holds {} ({} tries)", *port, *again,
                              *port, attempt);
    if (attempt < 3) {
      EXPECT_EQ(calls.invoke("phone_stop"), stopped);
    }
  }
  EXPECT_EQ(unexplained, "");
  EXPECT_EQ(calls.invoke("phone_stop"), stopped);
  expect_quits(calls, child);
}

}  // namespace
}  // namespace quimbly::testing
