#include "usage/host_methods.h"

#include <string>

#include "brain/methods.h"
#include "usage/search_quota.h"
#include "usage/usage.h"

namespace quimbly::usage {

Status add_host_methods(brain::hooks::HostMethods& table, std::filesystem::path companion_dir, Limits limits,
                        const clock::Clock& clock) {
  namespace methods = brain::methods;
  for (std::string_view method : {methods::kHostUsage, methods::kHostBudget}) {
    QUIMBLY_TRY(table.add(std::string(method), [=, &clock](const json::Value& params) {
      return host(companion_dir, method, params, limits.tokens.load(std::memory_order_acquire), clock);
    }));
  }
  return table.add(std::string(methods::kHostReserveSearch), [=, &clock](const json::Value&) -> Result<json::Value> {
    bool reserved = QUIMBLY_TRY(
        search_quota::reserve(companion_dir, today(clock), limits.searches.load(std::memory_order_acquire)));
    return json::Value(reserved);
  });
}

}  // namespace quimbly::usage
