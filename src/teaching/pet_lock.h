// The one teaching lock of each pet.
//
// A change of a pet's layer reads the current layer from the saved-action archive, changes a copy and
// saves it back; the archive locks each of those operations on its own, so two changes of one pet made at
// once could both read the same layer and the later save would drop the earlier change. Every change of
// a pet's layer (forgetting, going back to a version, accepting a draft, setting a plan) therefore holds
// the pet's lock from its read to its save; changes of different pets do not wait for each other.
//
// Lock order: the pet's lock first, then the archive's own lock inside each archive operation; never the
// other way round, and never two pets' locks at once. The pages' refresh runs after the lock is released.
// Any thread.
#pragma once

#include <mutex>
#include <string_view>

namespace quimbly::teaching {

// Waits for and holds the lock of the pet `pet_id` (any text: the lock guards no path) until the answer
// is destroyed. Not re-entrant: a thread holding a pet's lock must not ask for it again.
std::unique_lock<std::mutex> lock_pet(std::string_view pet_id);

}  // namespace quimbly::teaching
