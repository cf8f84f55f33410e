/*
 * Loads and replaces the notebook file under an exclusive lock. `locked` returns the lock together
 * with the directory that `load` and `save` need, so its result has to stay alive across both
 * calls. Loading may itself write, which is why even the plain `read` takes the exclusive lock.
 */
#include "memory/store.h"

#include <cerrno>

#include "base/json_files.h"
#include "base/json_reader.h"
#include "base/utf8.h"
#include "locale/locale.h"

namespace quimbly::memory {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMemoryFolder = "memory";
constexpr std::string_view kBooksFile = "notebooks.json";
constexpr std::string_view kLockFile = "notebooks.lock";
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

bool pet_id_form(std::string_view pet_id) {
  if (pet_id.empty()) return false;
  for (char c : pet_id) {
    const bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!fits) return false;
  }
  return true;
}

}  // namespace

Result<Locked> locked(const fs::path& companion_dir, std::string_view pet_id) {
  if (!pet_id_form(pet_id)) return fail(std::string(kBadPetId));
  fs::path memory_dir = companion_dir / kMemoryFolder;
  std::error_code error;
  // An existing directory is no error here. It has to exist before the lock file can be created
  // inside it.
  fs::create_directories(memory_dir, error);
  if (error) return fail(files::os_error(error));
  files::Descriptor lock = QUIMBLY_TRY(files::lock_exclusive(memory_dir / kLockFile));
  return Locked{std::move(lock), std::move(memory_dir)};
}

Result<books::Books> load(const fs::path& memory_dir) {
  const fs::path path = memory_dir / kBooksFile;
  auto text = files::read(path);
  if (!text) {
    // Only a missing file counts as empty books. If another read error did too, the next save
    // would replace real entries with an almost empty record.
    if (text.error() == files::os_error(ENOENT)) return books::Books{};
    return fail(std::move(text).error());
  }
  if (!utf8::is_valid(*text)) return fail(std::string(kNotUtf8));
  auto read = json::read_text<books::Books>(*text);
  if (!read) return fail(locale::t("host.memoryBad"));
  if (read->migrate_profile()) QUIMBLY_TRY(save(memory_dir, *read));
  return std::move(*read);
}

Status save(const fs::path& memory_dir, const books::Books& books) {
  return json_files::write_json(memory_dir / kBooksFile, to_json(books));
}

Result<books::Books> read(const fs::path& companion_dir, std::string_view pet_id) {
  Locked held = QUIMBLY_TRY(locked(companion_dir, pet_id));
  return load(held.memory_dir);
}

}  // namespace quimbly::memory
