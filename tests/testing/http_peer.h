// A raw connection to an HTTP server on 127.0.0.1, for peers that no client library plays: those that
// send slowly, too much, or never finish, and those that stop reading. Every wait has a bound.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace quimbly::testing {

class Peer {
 public:
  // `source`: the local address to connect from (another loopback address plays another peer).
  explicit Peer(std::uint16_t port, const char* source = nullptr) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (source != nullptr && fd_ >= 0) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &from.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (connected_) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool connected() const { return connected_; }

  // Sends `data` until all of it is out, the server answers or closes, or the bound passes; the number
  // of bytes sent.
  std::size_t send(std::string_view data, std::chrono::seconds bound = std::chrono::seconds(30)) {
    std::size_t sent = 0;
    const auto end = std::chrono::steady_clock::now() + bound;
    while (sent < data.size() && std::chrono::steady_clock::now() < end) {
      pollfd events{fd_, POLLIN | POLLOUT, 0};
      if (::poll(&events, 1, 100) <= 0) continue;
      if (events.revents & (POLLIN | POLLERR | POLLHUP)) break;
      ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
    return sent;
  }

  // Sends nothing more: the server reads the end of what it was sent.
  void end_sending() { ::shutdown(fd_, SHUT_WR); }

  // Reads until `done(received)` holds, the server closes, or the bound passes.
  template <class Done>
  const std::string& read_until(Done done, std::chrono::seconds bound = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done(received_) && !ended_ && std::chrono::steady_clock::now() < end) {
      pollfd events{fd_, POLLIN, 0};
      if (::poll(&events, 1, 100) <= 0) continue;
      char buffer[16384];
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) {
        received_.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        ended_ = true;
      }
    }
    return received_;
  }

  // True once the server has closed the connection (within the bound).
  bool closed_by_server(std::chrono::seconds bound = std::chrono::seconds(30)) {
    read_until([](const std::string&) { return false; }, bound);
    return ended_;
  }

  // The next whole response with a Content-Length (or none, when it has no body): {status, body}.
  std::pair<int, std::string> response() {
    std::size_t end_of_head = std::string::npos;
    std::size_t length = 0;
    read_until([&](const std::string& in) {
      end_of_head = in.find("\r\n\r\n");
      if (end_of_head == std::string::npos) return false;
      std::string head = in.substr(0, end_of_head);
      for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (auto at = head.find("content-length: "); at != std::string::npos) length = std::stoul(head.substr(at + 16));
      return in.size() >= end_of_head + 4 + length;
    });
    if (end_of_head == std::string::npos || received_.size() < end_of_head + 4 + length || received_.size() < 12) {
      return {0, received_};
    }
    int status = std::stoi(received_.substr(9, 3));
    std::string body = received_.substr(end_of_head + 4, length);
    received_.erase(0, end_of_head + 4 + length);
    return {status, body};
  }

 private:
  int fd_;
  bool connected_ = false;
  bool ended_ = false;
  std::string received_;
};

}  // namespace quimbly::testing
