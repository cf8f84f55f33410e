/*
 * Works on a layer in memory as a chain of steps, each returning its error at once, so the new
 * layer reaches the archive only when the last step is run.
 */
#include "teaching/commands/plans.h"

#include "library/pets.h"
#include "locale/locale.h"
#include "teaching/archive/operations.h"
#include "teaching/pet_lock.h"

namespace quimbly::teaching::plan {

Status set_plan(const std::filesystem::path& data_dir, std::string_view pet_id, std::string_view action,
                const Plan& plan, const clock::Clock& clock) {
  // Named so that it lives until the function returns, after the save.
  const auto pet_lock = lock_pet(pet_id);
  QUIMBLY_TRY(library::read_pet(data_dir, pet_id));
  archive::Current archived = QUIMBLY_TRY(archive::current(data_dir, pet_id, clock));
  Layer layer = std::move(archived.layer);
  const std::string label = QUIMBLY_TRY(apply(layer, action, plan));
  QUIMBLY_TRY(archive::save_current(data_dir, pet_id, layer, locale::tf("host.planSaved", {{"label", label}}), clock));
  return ok();
}

}  // namespace quimbly::teaching::plan
