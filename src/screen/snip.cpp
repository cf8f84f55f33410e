#include "screen/snip.h"

namespace quimbly::snip {

std::optional<Target> clear_and_take_target(platform::Windows&) { return std::nullopt; }

}  // namespace quimbly::snip
