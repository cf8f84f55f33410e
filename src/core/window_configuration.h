// The program's identity and the windows it declares.
#pragma once

#include <string_view>

#include "platform/shell.h"

namespace quimbly::window_configuration {

inline constexpr std::string_view kIdentifier = "app.quimbly.desktop";
inline constexpr std::string_view kProductName = "Quimbly";

// The packed window configuration: the "quimbly" window (page "quimbly.html", 1080 × 840, at least
// 860 × 650, built on demand) and the "pet" window (page "pet.html", 192 × 208, made hidden at
// start).
platform::Context make();

}  // namespace quimbly::window_configuration
