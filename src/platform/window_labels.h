// The program's windows, each declared once: its label (the one spelling every part uses to name, open,
// check or reach it), its page among the packed files and the locale key of its title. The window's
// module builds its `WindowConfig` from its entry here, the loopback page server serves the pages of
// `kProgramWindows`, and the tray's title refresh gives each its title in the user's language. Windows
// made on demand with numbered labels ("snip-3-1") are not listed.
#pragma once

#include <string_view>

namespace quimbly::window_labels {

struct ProgramWindow {
  std::string_view label;
  std::string_view page;       // under frontend/
  std::string_view title_key;  // a locale key; empty for a window without a title
};

inline constexpr ProgramWindow kQuimblyWindow{"quimbly", "quimbly.html", "host.quimblyTitle"};  // home, settings, library
inline constexpr ProgramWindow kPetWindow{"pet", "pet.html", "app.name"};                      // the pet on the desktop
inline constexpr ProgramWindow kBubbleWindow{"bubble", "bubble.html", "host.titleChat"};       // the speech bubble
inline constexpr ProgramWindow kChatWindow{"chat", "chat.html", "host.titleChatWindow"};       // the chat panel
inline constexpr ProgramWindow kClockWindow{"clock", "clock.html", ""};                        // the focus clock
inline constexpr ProgramWindow kSnipCardWindow{"snipcard", "snipcard.html", "host.titleSnipCard"};  // a snip's card

// The program's window list.
inline constexpr ProgramWindow kProgramWindows[] = {kQuimblyWindow, kPetWindow,  kBubbleWindow,
                                                    kChatWindow,    kClockWindow, kSnipCardWindow};

inline constexpr std::string_view kQuimbly = kQuimblyWindow.label;
inline constexpr std::string_view kPet = kPetWindow.label;
inline constexpr std::string_view kBubble = kBubbleWindow.label;
inline constexpr std::string_view kChat = kChatWindow.label;
inline constexpr std::string_view kClock = kClockWindow.label;
inline constexpr std::string_view kSnipCard = kSnipCardWindow.label;

}  // namespace quimbly::window_labels
