#include "screen/snip.h"

namespace quimbly::snip {

std::optional<Target> clear_and_take_target(platform::Shell&) { return std::nullopt; }

}  // namespace quimbly::snip
