// The labels of the program's windows: the one spelling every part uses to name, open, check or reach a
// window. Windows made on demand with numbered labels ("snip-3-1") are not listed.
#pragma once

#include <string_view>

namespace quimbly::window_labels {

inline constexpr std::string_view kQuimbly = "quimbly";    // the Quimbly window (home, settings, library)
inline constexpr std::string_view kPet = "pet";            // the pet on the desktop
inline constexpr std::string_view kBubble = "bubble";      // the speech bubble
inline constexpr std::string_view kChat = "chat";          // the chat panel
inline constexpr std::string_view kClock = "clock";        // the focus clock
inline constexpr std::string_view kSnipCard = "snipcard";  // the card of a screen snip

}  // namespace quimbly::window_labels
