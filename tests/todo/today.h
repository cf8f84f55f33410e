// The day the to-do tests take as today.
#pragma once

#include <date/date.h>

#include "todo/when.h"

namespace quimbly::todo {

// Friday 14 March 2025, in Berlin.
inline constexpr when::Day kToday = date::year{2025} / date::March / 14;

}  // namespace quimbly::todo
