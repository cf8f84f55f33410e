#include "host/host.h"

#include "brain/methods.h"
#include "usage/search_quota.h"
#include "usage/usage.h"

namespace quimbly::host {

Result<std::shared_ptr<Host>> Host::open(std::filesystem::path companion_dir, std::filesystem::path library_dir,
                                         const clock::Clock& clock) {
  return std::shared_ptr<Host>(new Host(std::move(companion_dir), std::move(library_dir), clock));
}

Result<json::Value> Host::call(const std::string& method, const json::Value& params) {
  namespace methods = brain::methods;
  if (method == methods::kHostUsage || method == methods::kHostBudget) {
    return usage::host(companion_dir_, method, params, token_limit.load(std::memory_order_acquire), clock_);
  }
  if (method == methods::kHostReserveSearch) {
    bool reserved = QUIMBLY_TRY(
        search_quota::reserve(companion_dir_, usage::today(clock_), search_limit.load(std::memory_order_acquire)));
    return json::Value(reserved);
  }
  return fail(std::string(usage::kUnknownMethod));
}

bool Host::has_token(const std::string&) { return false; }

Result<bool> Host::authorize(const json::Value&, const brain::Events&, std::chrono::milliseconds) { return false; }

}  // namespace quimbly::host
