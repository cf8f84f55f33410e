// Screen snips: the user marks part of the screen for the companion to look at.
#pragma once

#include <optional>
#include <string>

#include "platform/windows.h"

namespace quimbly::snip {

// Where a snip taken for the chat goes: the chat input's draft and its window flags.
struct Target {
  std::string draft;
  bool from_chat_window = false;
};

// Ends any screen snip in progress (its overlays in `windows` closed, captures dropped) and gives the
// pending chat-snip target, or none. Snips are not built yet: nothing is in progress and nothing pending.
std::optional<Target> clear_and_take_target(platform::Windows& windows);

}  // namespace quimbly::snip
