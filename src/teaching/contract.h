// The teaching contract: the one built-in document that bounds what a teaching package may hold (frame
// size, limits on counts, lengths and times, the id pattern, the interaction events, the kinds of
// trigger, the pet's base actions and which of them packages may take over).
//
// It is packed once (kContractPath); the teach-desktop-pet skill's references/teaching-contract.json is
// the same bytes, so outside agents and the program work from one set of limits. The program reads the
// twelve limits, the event names and the lists of base actions; the descriptions, the base actions'
// labels, rows and frame counts are there for agents and the pages.
//
// Nothing is cached: every call parses the packed text anew. The text is part of the program, so a
// contract that does not parse, or a limit that is missing or no non-negative integer of its type, is a
// defect of the build: the process stops with "teaching contract" or with the limit's key.
//
// Any thread, any time; no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace quimbly::teaching {

// Where the contract is packed (resources::find).
inline constexpr std::string_view kContractPath = "frontend/assets/teaching-contract.json";

// The limits as the checks use them, each named after its key in "limits".
struct Limits {
  std::size_t max_frames = 0;       // frames of one learned action
  std::uint32_t min_frame_ms = 0;   // shortest frame
  std::uint32_t max_frame_ms = 0;   // longest frame
  std::size_t max_actions = 0;      // learned actions in a layer
  std::size_t max_rules = 0;        // rules in a layer
  std::size_t max_steps = 0;        // steps of one rule
  std::uint32_t max_repeat = 0;     // repeat count of one step
  std::uint32_t max_wait_ms = 0;    // one wait step
  std::uint64_t max_image_bytes = 0;  // one strip file (bounded by whoever reads strip files)
  std::size_t max_label = 0;        // characters of an action's or a rule's label
  std::size_t max_summary = 0;      // characters of a package's summary (bounded by intake)
  double max_minutes = 0;           // a trigger's and a cooldown's minutes (floating-point minutes)
  std::vector<std::string> events;  // the keys of "events", sorted
};

// The packed contract's bytes, exactly as the skill file is written.
std::string_view contract_text();

// The contract as a value, parsed anew.
json::Value contract();

// The limits and event names, read anew from the contract.
Limits limits();

}  // namespace quimbly::teaching
