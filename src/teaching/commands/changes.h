// Changes of a pet's layer the user makes from the main window without a draft: forgetting learned
// actions and rules, and going back to the layer of an older accepted version.
//
// Each holds the pet's teaching lock (`lock_pet`) from reading the current layer to saving the new one,
// so a change made at the same time on the same pet is never lost; every check runs before the save, and
// a refused change leaves the layer as it was. Neither refreshes the pages: the caller does, once the
// lock is released. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "teaching/records.h"

namespace quimbly::teaching::commands {

// Takes the learned actions `actions` out of the pet's layer, in their order, then every rule whose id
// is in `rules` and every rule that plays one of the removed actions, unless that action's name is a
// base action's (such a rule goes on playing the pet's own row). Saves the layer with the summary
// "quimbly.removedList", whose list names each removed action ("quimbly.actionNamed") and then each
// removed rule in layer order ("quimbly.ruleNamed"), joined by "reminders.dayJoiner". Returns the saved
// version. Errors: `library::read_pet`'s; the archive's; "host.noSuchAction" (also for a name given
// twice); "host.noSuchRule" (the first id the layer lacks); "host.nothingToRemove" (both lists empty);
// check_layer's; all localized.
Result<Version> forget_custom(const std::filesystem::path& data_dir, std::string_view pet_id,
                              const std::vector<std::string>& actions, const std::vector<std::string>& rules,
                              const clock::Clock& clock);

// Makes the layer of the accepted version `version` (`version_layer`) the pet's layer again, with an
// empty summary, once it passes check_layer against the contract's limits (older data directories'
// version files were written before today's checks). Errors: version_layer's, check_layer's, the
// archive's.
Status revert_custom(const std::filesystem::path& data_dir, std::string_view pet_id, std::uint32_t version,
                     const clock::Clock& clock);

}  // namespace quimbly::teaching::commands
