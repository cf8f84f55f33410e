// The host API: what answers the companion brain's requests to the core ("host.*"). One is made when
// the companion opens and shared by the brain supervisor (which calls it on its own threads) and the
// callers of the brain that lease chat tokens (a chat turn, a memory review, a scheduled task). The
// state a request works on (the switches, the limits, the reminder alarm, the last memory write) is its
// feature's, handed to the feature's rows when the program fills `methods`.
//
// A chat token ties the brain's requests to the pet it works for and, once the turn's row exists, to
// that turn of the history. Every request but the open ones (usage reports, budget questions) must
// carry a leased token in "params"."token"; the rows of `methods` say which requests need more.
//
// Threads: the lease table has a lock, held only for its own change or lookup; `methods` is filled
// before the brain starts and only read afterwards. Every member may be used from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "brain/hooks/hooks.h"
#include "brain/supervisor.h"
#include "external/external.h"

namespace quimbly::host {

// Fixed texts for the model, not localized.
inline constexpr std::string_view kUnknownMethod = "未知后台方法";  // no row, or a turn method without a turn
inline constexpr std::string_view kNoToken = "缺少对话编号";        // no text "token" in the parameters
inline constexpr std::string_view kTurnOver = "对话已结束";         // the token is not leased (any more)
inline constexpr std::string_view kTokenTaken = "重复的请求编号";   // the token is leased already

class Host;

// The lease of one chat token, for one brain call. Dropping it ends the token: it leaves the lease
// table, then every tool approval still waiting for it is refused.
class Lease {
 public:
  Lease(Lease&& other) noexcept = default;
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();

  const std::string& token() const { return token_; }

 private:
  friend class Host;
  Lease(std::shared_ptr<Host> host, std::string token) : host_(std::move(host)), token_(std::move(token)) {}
  void end();

  std::shared_ptr<Host> host_;  // null once moved from
  std::string token_;
};

class Host final : public brain::Host {
 public:
  // The host API of the companion directory `companion_dir` and the document library `library_dir`
  // (whose parent is the data directory), with no token leased and no request handled yet. Error:
  // that of opening the outside-tool state (`external::External::open`), unchanged.
  static Result<std::shared_ptr<Host>> open(std::filesystem::path companion_dir, std::filesystem::path library_dir);

  // Leases `token` for pet `pet`, with no turn. Error: kTokenTaken when it is leased already.
  static Result<Lease> lease(const std::shared_ptr<Host>& host, std::string token, std::string pet);
  // Binds the leased `token` to turn `turn`. Error: kTurnOver when it is not leased.
  Status bind_turn(std::string_view token, std::int64_t turn);

  // The handlers of the brain's requests, filled before the brain starts.
  brain::hooks::HostMethods methods;

  const std::filesystem::path& companion_dir() const { return companion_dir_; }
  const std::filesystem::path& library_dir() const { return library_dir_; }
  external::External& external() { return *external_; }

  // The request `method` with its parameters (null when absent), through its row in `methods`: an open
  // row answers at once; every other request needs a leased text "params"."token" (kNoToken,
  // kTurnOver), then a row (kUnknownMethod) whose access it meets (a turn row without a bound turn:
  // kUnknownMethod).
  Result<json::Value> call(const std::string& method, const json::Value& params) override;
  // True for a method whose row never waits (brain::hooks::Waits::never); the access check before it
  // only looks up the lease table.
  bool never_waits(const std::string& method) override;
  // `call` for a method whose row never waits, with one look at the table.
  std::optional<Result<json::Value>> call_now(const std::string& method, const json::Value& params) override;
  bool has_token(const std::string& token) override;
  // The outside-tool state's approval question, for tokens still leased.
  Result<bool> authorize(const json::Value& params, const brain::Events& events, std::chrono::milliseconds limit,
                         clock::Clock& clock) override;

 private:
  friend class Lease;
  struct Leased {
    std::string pet;
    std::optional<std::int64_t> turn;
  };

  Host(std::filesystem::path companion_dir, std::filesystem::path library_dir,
       std::unique_ptr<external::External> external)
      : companion_dir_(std::move(companion_dir)),
        library_dir_(std::move(library_dir)),
        external_(std::move(external)) {}
  void release(const std::string& token);
  // `call` with the method's row (null when it has none).
  Result<json::Value> answer(const brain::hooks::HostRow* row, const json::Value& params);

  const std::filesystem::path companion_dir_;
  const std::filesystem::path library_dir_;
  const std::unique_ptr<external::External> external_;
  std::mutex leases_mutex_;
  std::map<std::string, Leased, std::less<>> leases_;
};

}  // namespace quimbly::host
