// Setting when a learned action plays on its own (its plan, teaching/plan.h), from the main window.
//
// Like every change of a pet's layer it holds the pet's teaching lock (`lock_pet`) from reading the
// current layer to saving the new one, so that an accept, a forget or another plan made at the same time
// is never lost; a refused plan leaves the layer as it was. It does not refresh the pages: the caller
// does, once the lock is released. Any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "teaching/plan.h"

namespace quimbly::teaching::plan {

// Gives the learned action `action` of the pet's current layer the plan `plan` (plan::apply) and saves
// the layer with the summary "host.planSaved" {label}. Errors, the first that applies: library::read_pet's;
// the archive's; apply's; all localized where they are the program's own.
Status set_plan(const std::filesystem::path& data_dir, std::string_view pet_id, std::string_view action,
                const Plan& plan, const clock::Clock& clock);

}  // namespace quimbly::teaching::plan
