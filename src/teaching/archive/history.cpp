/*
 * Reduces the archive's state to its revision number, which the package check then compares with
 * the revision an edit was based on.
 */
#include "teaching/archive/history.h"

#include "locale/locale.h"
#include "teaching/archive/operations.h"

namespace quimbly::teaching {

Result<History> history(const std::filesystem::path& data_dir, std::string_view pet_id, const clock::Clock& clock) {
  const archive::Current current = QUIMBLY_TRY(archive::current(data_dir, pet_id, clock));
  return History{.current = current.revision, .versions = {}};
}

namespace replacements {

Status check_source_version(const std::filesystem::path& data_dir, const Teaching& package, const clock::Clock& clock) {
  if (package.replace_actions.empty()) return ok();
  const History pet_history = QUIMBLY_TRY(history(data_dir, package.pet_id, clock));
  // Any difference refuses, newer as well as older: at revision 4, a package based on 3 or 5
  // fails.
  if (package.base_version != pet_history.current) return fail(locale::t("host.replaceStale"));
  return ok();
}

}  // namespace replacements
}  // namespace quimbly::teaching
