// Tips: after a chat turn the companion may mention a feature it just used.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quimbly::tips {

// Records that the companion just used `feature` ("memory", "reminder", ...), so that the tip chosen
// after the turn can mention it. Thread-safe.
void noticed(std::string_view feature);

// The features noticed since the last call, in order, and forgets them. For the tip chooser.
std::vector<std::string> take_noticed();

}  // namespace quimbly::tips
