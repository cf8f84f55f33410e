/*
 * Registers the handler through which the companion's brain edits the notebooks. A request passes
 * the memory switch and then the reading of its operations, both before the lock is taken; the
 * batch is then applied as the companion's own, and the answer is measured on the books that come
 * back.
 */
#include "memory/host_methods.h"

#include <string>
#include <vector>

#include "base/json_reader.h"
#include "brain/methods.h"

namespace quimbly::memory {

Status add_host_methods(brain::hooks::HostMethods& table, HostPlugs plugs) {
  using brain::hooks::HostCall;
  // The handler keeps its own copy of `plugs`, but the references in it still lead to the shared
  // switch, mutex and last write.
  return table.add(std::string(brain::methods::kHostMemory), brain::hooks::Access::token,
                   [plugs](const HostCall& call) -> Result<json::Value> {
                     if (!plugs.memory.load(std::memory_order_acquire)) return fail(std::string(kMemoryOff));
                     auto operations = json::read<std::vector<books::Operation>>(call.param("operations"));
                     if (!operations) return fail(std::string(kBadOperations));
                     std::optional<std::string_view> token;
                     if (call.turn) token = call.token;
                     std::lock_guard guard(plugs.recent_write_mutex);
                     const books::Books saved = QUIMBLY_TRY(plugs.recent_write.apply(
                         plugs.companion_dir, call.pet, *operations, false, token, plugs.clock));
                     return json::Value{{"saved", true},
                                        {"userUsed", books::Books::used(saved.user)},
                                        {"notesUsed", books::Books::used(saved.notes)}};
                   });
}

}  // namespace quimbly::memory
