// The outside tool servers the user gives the companion (HTTP endpoints, or programs the brain starts)
// and the standing permissions for single tools, kept in `external.json` in the companion directory:
//   {"servers": [server...], "grants": [{"server": server, "tool": text}...], "enabled": [server...]}
// where a server is {"name", "url", "args"}. "servers" and "grants" are required, "enabled" and a
// server's "args" are empty when absent; other keys are ignored when reading. Written, every key is
// present in that order.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_reader.h"
#include "base/result.h"

namespace quimbly::external {

inline constexpr std::string_view kFileName = "external.json";

// One configured server: an endpoint address (it holds "://") or the program to start, with its
// arguments (none for an endpoint).
struct Server {
  std::string name;
  std::string url;
  std::vector<std::string> args;

  bool operator==(const Server&) const = default;
  static Result<Server> from_node(const json::Node& node);
};
json::Record to_json(const Server& server);

// A standing permission for one tool of one server.
struct Grant {
  Server server;
  std::string tool;

  bool operator==(const Grant&) const = default;
  static Result<Grant> from_node(const json::Node& node);
};
json::Record to_json(const Grant& grant);

// The whole configuration: the servers in the user's order, the grants, and the servers switched on
// (full copies, in the order of switching on).
struct Config {
  std::vector<Server> servers;
  std::vector<Grant> grants;
  std::vector<Server> enabled;

  bool operator==(const Config&) const = default;
  static Result<Config> from_node(const json::Node& node);
};
json::Record to_json(const Config& config);

// The outside-tool state of one companion directory. Its configuration is behind its own lock.
class External {
 public:
  // Reads `external.json` in `companion_dir`: a missing file is an empty configuration; another read
  // failure gives the system's text; content that is not the format above the localized
  // "host.toolsBroken".
  static Result<External> open(const std::filesystem::path& companion_dir);

  External(External&& other) noexcept;

  // A copy of the configuration, taken under its lock.
  Config config() const;

 private:
  External(std::filesystem::path dir, Config config) : dir_(std::move(dir)), config_(std::move(config)) {}

  std::filesystem::path dir_;
  mutable std::mutex mutex_;
  Config config_;
};

}  // namespace quimbly::external
