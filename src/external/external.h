// The outside tool servers the user gives the companion (HTTP endpoints, or programs the brain starts)
// and the standing permissions for single tools, kept in `external.json` in the companion directory:
//   {"servers": [server...], "grants": [{"server": server, "tool": text}...], "enabled": [server...]}
// where a server is {"name", "url", "args"}. "servers" and "grants" are required, "enabled" and a
// server's "args" are empty when absent; other keys are ignored when reading. Written, every key is
// present in that order.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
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

// Carries the approval question "approval.ask" and its closing notice "approval.closed" to the pages,
// exactly like a notification of the brain (the companion's event callback). Safe to call from several
// threads.
using Notify = std::function<void(const std::string& name, const json::Value& payload)>;

// Whether a chat token is still leased by the host API.
using TokenKnown = std::function<bool(const std::string& token)>;

// The brain's built-in web reader's pseudo-server name; its grants cover one exact address each.
inline constexpr std::string_view kWebReader = "网页读取";

// True exactly for a grant of the web reader: tool "web_read", server name kWebReader, no arguments,
// and an http or https address with a host and without user name or password (a query is allowed).
bool web_grant(const Grant& grant);

// The outside-tool state of one companion directory: the configuration behind its own lock (the
// configuration lock) and the approvals waiting for the user behind a second one (the pending lock).
// Whoever needs both takes the configuration lock first.
//
// Threads: every member may be called from any thread. `authorize` blocks its thread up to its limit;
// `approve` never waits for the asking thread.
class External {
 public:
  // Reads `external.json` in `companion_dir`: a missing file is an empty configuration; another read
  // failure gives the system's text; content that is not the format above the localized
  // "host.toolsBroken". A switched-on entry that is no configured server is dropped in memory (the file
  // keeps it until the next edit), so that it never reaches the brain.
  static Result<std::unique_ptr<External>> open(const std::filesystem::path& companion_dir);

  External(const External&) = delete;
  External& operator=(const External&) = delete;

  // A copy of the configuration, taken under its lock.
  Config config() const;

  // `set_mcp` without its window check and its brain call: checks the server (localized texts
  // "host.toolNeeds", "host.addressBad", "host.httpEndpoint"), then removes every server of that name
  // from the servers and the switched-on list and, unless `remove`, appends `server`.
  Status set_server(const Server& server, bool remove);
  // `enable_mcp` without its window check and its brain call: "host.serviceMissing" unless `server`
  // equals a configured one; switches it on (to the end of the list) or off (its grants go too).
  Status enable_server(const Server& server, bool enabled);
  // Removes every grant equal to `grant`; none is no error.
  Status revoke(const Grant& grant);

  // Asks the user whether the brain may run the tool of a "host.authorize" request (`params` as the
  // brain sent them: "token", "ticket", "grant", "summary"), waiting at most `limit` on `clock`. Yes
  // at once for a standing web-reader grant; no at once for a server not switched on or a token
  // `known` does not know. Otherwise `notify` gets "approval.ask", then the answer is awaited, then
  // "approval.closed". Errors (the brain takes them as no): "缺少对话编号", "缺少授权编号", "工具标识错误",
  // "授权请求重复". An empty `known` knows every token.
  Result<bool> authorize(const json::Value& params, const Notify& notify, std::chrono::milliseconds limit,
                         clock::Clock& clock, const TokenKnown& known);
  // The user's answer to question `id`: "once", "always" (a standing grant for the web reader only)
  // or "deny". Errors: "未知授权选择", "请求已结束", "请求已超时", or the write's text for "always".
  Status approve(const std::string& id, const std::string& choice, const clock::Clock& clock);
  // Ends every question of `token` at once with no.
  void cancel(const std::string& token);

  ~External();

 private:
  struct Pending;  // one question waiting for the user
  External(std::filesystem::path dir, Config config);

  // Under the configuration lock: applies `change` to a copy, tidies it, writes it, ends the questions
  // whose server it switched off, then puts the copy in place. A change or a write that fails changes
  // nothing.
  Status edit(const std::function<Status(Config&)>& change);

  std::filesystem::path dir_;
  mutable std::mutex mutex_;  // the configuration lock
  Config config_;
  std::mutex pending_mutex_;  // the pending lock
  std::map<std::string, std::shared_ptr<Pending>, std::less<>> pending_;  // by the brain's ticket
};

}  // namespace quimbly::external
