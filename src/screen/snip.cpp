#include "screen/snip.h"

namespace quimbly::snip {

std::optional<Target> clear_and_take_target(app::App&) { return std::nullopt; }

}  // namespace quimbly::snip
