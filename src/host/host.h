// The host API: what answers the companion brain's requests to the core ("host.*"). One is made when
// the companion opens and shared by the companion state (which sets its limits and switches on every
// change of the settings) and the brain supervisor (which calls it on its own threads).
//
// Threads: the limits and switches are atomics, read without a lock; the recent memory write has its
// own lock. Every member may be used from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/result.h"
#include "brain/supervisor.h"
#include "memory/recent_write.h"

namespace quimbly::host {

class Host final : public brain::Host {
 public:
  // The host API of the companion directory `companion_dir` and the document library `library_dir`;
  // `clock` (which must outlive it) tells which local day the brain's usage and searches count for.
  static Result<std::shared_ptr<Host>> open(std::filesystem::path companion_dir, std::filesystem::path library_dir,
                                            const clock::Clock& clock);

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

  const std::filesystem::path& companion_dir() const { return companion_dir_; }

  // "host.usage" and "host.budget" go to the usage meter with the current token limit, and
  // "host.reserveSearch" (its parameters unused) reserves one of today's searches under the current
  // search limit (true or false). Every other request is refused as unknown, as without a host API.
  Result<json::Value> call(const std::string& method, const json::Value& params) override;
  bool has_token(const std::string& token) override;
  Result<bool> authorize(const json::Value& params, const brain::Events& events,
                         std::chrono::milliseconds limit) override;

 private:
  Host(std::filesystem::path companion_dir, std::filesystem::path library_dir, const clock::Clock& clock)
      : companion_dir_(std::move(companion_dir)), library_dir_(std::move(library_dir)), clock_(clock) {}

  std::filesystem::path companion_dir_;
  std::filesystem::path library_dir_;
  const clock::Clock& clock_;
};

}  // namespace quimbly::host
