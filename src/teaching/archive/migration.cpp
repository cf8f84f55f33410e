#include "teaching/archive/migration.h"

#include <system_error>

#include "library/pets.h"
#include "teaching/folders.h"

namespace quimbly::teaching::archive::migration {
namespace fs = std::filesystem;

// Reads an archive that is already there; the first build from the pet's older data comes separately.
Result<Collection> load(const fs::path& data_dir, std::string_view pet_id, const clock::Clock& /*clock*/) {
  QUIMBLY_TRY(library::read_pet(data_dir, pet_id));
  const fs::path file = file_path(data_dir, pet_id);
  std::error_code error;
  if (fs::symlink_status(file, error).type() != fs::file_type::not_found) return read_json<Collection>(file);
  return fail("archive not built");
}

}  // namespace quimbly::teaching::archive::migration
