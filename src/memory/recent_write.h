// The companion's last undoable memory write. The host API keeps one behind its own lock; the brain's
// memory calls set it and the companion's notification router reads it (`notice`) to tell the bubble
// what the chat turn just remembered.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace quimbly::memory {

class RecentWrite {
 public:
  // The undoable write of the chat turn `token`: {"changes": [{"book", "added" or "removed"}],
  // "expiresInMs"}, or none when there is none or it has expired. No write is recorded yet (the memory
  // calls of the host API that record them come with the memory subsystem), so none. The caller holds
  // the lock of the host API's recent memory write.
  std::optional<json::Value> notice(std::string_view token) const;
};

}  // namespace quimbly::memory
