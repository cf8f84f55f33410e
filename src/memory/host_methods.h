// The memory's part of the host API, for a leased chat token:
//   "host.memory" {"operations"}: the companion's batch of edits (`RecentWrite::apply`, not by the
//     user), while the memory switch is on ("记忆已关闭"); "operations" must read as a list of edits
//     ("记忆操作参数错误"). The token is the write's chat turn only when the lease is bound to a turn, so
//     only a turn's write leaves an undo receipt. → {"saved": true, "userUsed", "notesUsed"}, the
//     measures of the saved books; or the batch's error text.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "brain/hooks/hooks.h"
#include "memory/recent_write.h"

namespace quimbly::memory {

// Fixed texts for the model, not localized.
inline constexpr std::string_view kMemoryOff = "记忆已关闭";
inline constexpr std::string_view kBadOperations = "记忆操作参数错误";

// What the row works with; everything must outlive the table.
struct HostPlugs {
  std::filesystem::path companion_dir;
  const std::atomic<bool>& memory;  // the memory switch, read at each request
  std::mutex& recent_write_mutex;   // held around every use of `recent_write`
  RecentWrite& recent_write;
  const clock::Clock& clock;
};

// Adds the row. Error: the table's, when the method has a handler already.
Status add_host_methods(brain::hooks::HostMethods& table, HostPlugs plugs);

}  // namespace quimbly::memory
