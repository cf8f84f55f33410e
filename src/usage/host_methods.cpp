/*
 * Binds three host method names to the usage code. Two share one handler body, which passes the
 * name on for `host` to pick the operation by; the third goes straight to the search quota.
 */
#include "usage/host_methods.h"

#include <string>

#include "brain/methods.h"
#include "usage/search_quota.h"
#include "usage/usage.h"

namespace quimbly::usage {

Status add_host_methods(brain::hooks::HostMethods& table, std::filesystem::path companion_dir, Limits limits,
                        const clock::Clock& clock) {
  namespace methods = brain::methods;
  using brain::hooks::Access;
  using brain::hooks::HostCall;
  for (std::string_view method : {methods::kHostUsage, methods::kHostBudget}) {
    // `[=]` copies `limits` as two references, not the numbers behind them, so the load happens
    // per call.
    QUIMBLY_TRY(table.add(std::string(method), Access::open, [=, &clock](const HostCall& call) {
      return host(companion_dir, method, call.params, limits.tokens.load(std::memory_order_acquire), clock);
    }));
  }
  return table.add(std::string(methods::kHostReserveSearch), Access::turn,
                   [=, &clock](const HostCall&) -> Result<json::Value> {
                     bool reserved = QUIMBLY_TRY(search_quota::reserve(
                         companion_dir, today(clock), limits.searches.load(std::memory_order_acquire)));
                     return json::Value(reserved);
                   });
}

}  // namespace quimbly::usage
