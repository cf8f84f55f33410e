#include "memory/recent_write.h"

namespace quimbly::memory {

std::optional<json::Value> RecentWrite::notice(std::string_view) const { return std::nullopt; }

}  // namespace quimbly::memory
