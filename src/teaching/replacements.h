// Which of the pet's base actions a teaching package may take over with a learned action of the same
// name: those the teaching contract lists in "replaceableBaseActions".
//
// Reads the built-in contract on every call (teaching/contract.h); any thread, no lock.
#pragma once

#include <string_view>

namespace quimbly::teaching::replacements {

// True when the contract's "replaceableBaseActions" lists `name` exactly. It decides only whether a
// learned action may bear the name; whether one may be redrawn is decided elsewhere.
bool replaceable_base(std::string_view name);

}  // namespace quimbly::teaching::replacements
