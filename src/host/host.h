// The host API: what answers the companion brain's requests to the core ("host.*"). One is made when
// the companion opens and shared by the companion's running state (which sets its limits and switches
// on every change of the settings) and the brain supervisor (which calls it on its own threads). Its
// requests reach their handlers through a table that the subsystems fill at set-up (`methods`).
//
// Threads: the limits and switches are atomics, read without a lock; the recent memory write has its
// own lock; `methods` is filled before the brain starts and only read afterwards. Every member may be
// used from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

#include "base/result.h"
#include "brain/hooks/hooks.h"
#include "brain/supervisor.h"
#include "external/external.h"
#include "memory/recent_write.h"

namespace quimbly::host {

// The answer to a request that no handler takes.
inline constexpr std::string_view kUnknownMethod = "未知后台方法";

class Host final : public brain::Host {
 public:
  // The host API of the companion directory `companion_dir`, with no request handled yet, and its
  // outside tool servers read. Errors: `external::External::open`'s.
  static Result<std::shared_ptr<Host>> open(std::filesystem::path companion_dir);

  // Web searches a day ("host.reserveSearch"); 20 until the settings say otherwise.
  std::atomic<std::uint64_t> search_limit{20};
  // Tokens a day ("host.usage", "host.budget"); 0 is no limit.
  std::atomic<std::uint64_t> token_limit{0};
  // Whether the brain's memory calls may read and write the notebook.
  std::atomic<bool> memory{false};
  // Whether the brain's reminder calls may work.
  std::atomic<bool> reminders{false};

  // The last undoable memory write, behind its own lock.
  std::mutex recent_write_mutex;
  memory::RecentWrite recent_write;

  // The handlers of the brain's requests, filled before the brain starts.
  brain::hooks::HostMethods methods;

  const std::filesystem::path& companion_dir() const { return companion_dir_; }

  // The outside tool servers of the companion and the questions about their tools.
  external::External& external() { return *external_; }

  // The handler of `method` in `methods` with the request's parameters; every other request is
  // refused with kUnknownMethod, as without a host API.
  Result<json::Value> call(const std::string& method, const json::Value& params) override;
  bool has_token(const std::string& token) override;
  Result<bool> authorize(const json::Value& params, const brain::Events& events,
                         std::chrono::milliseconds limit) override;

 private:
  Host(std::filesystem::path companion_dir, std::unique_ptr<external::External> external)
      : companion_dir_(std::move(companion_dir)), external_(std::move(external)) {}

  std::filesystem::path companion_dir_;
  std::unique_ptr<external::External> external_;
};

}  // namespace quimbly::host
