// The notebooks' file, `memory/notebooks.json` in the companion directory, and its lock file
// `memory/notebooks.lock` (empty, created on first use, never written or removed).
//
// Every operation reads the file anew between `locked` and the release of its lock: nothing is cached.
// The lock is an exclusive `flock` on a handle of its own, so it keeps out other processes and the
// other threads of this one alike. Writers that keep an undo receipt take their own lock first and this
// one second; readers take only this one.
#pragma once

#include <filesystem>
#include <string_view>
#include <utility>

#include "base/files.h"
#include "base/result.h"
#include "memory/books.h"

namespace quimbly::memory {

// Fixed text (not localized).
inline constexpr std::string_view kBadPetId = "宠物编号无效";

// The held notebook lock and the memory directory it guards. The lock lasts while `lock` is open.
struct Locked {
  files::Descriptor lock;
  std::filesystem::path memory_dir;
};

// Checks the pet id (one or more ASCII letters, digits, "-" and "_": else kBadPetId, before touching
// anything; the notebooks are shared, so the pet only has its form checked), makes the memory
// directory with its parents, opens the lock file (creating it) and waits for the exclusive lock.
// Errors: kBadPetId; the system's text.
Result<Locked> locked(const std::filesystem::path& companion_dir, std::string_view pet_id);

// The books of the file in `memory_dir`, with the lock held. A missing file gives the empty books (and
// creates nothing). When the record holds user-written entries in the user book and no profile move
// yet, the move is made and saved at once. Errors: the system's text, "stream did not contain valid
// UTF-8" for a file that is not UTF-8, t("host.memoryBad") for a file that is not one record (empty,
// with other text after it, a key missing or repeated, a value of the wrong type), the save's errors.
Result<books::Books> load(const std::filesystem::path& memory_dir);

// Replaces the file in `memory_dir` with `books`, with the lock held, atomically and durably (a
// temporary ".tmp" file of the owner only, flushed, renamed over the file, the folder flushed). Errors:
// "<system text> at path \"<temporary file>\"" when the temporary file cannot be made or written, the
// system's text for a flush, "failed to persist temporary file: <system text>" for the rename. The old
// file stays untouched on every failure up to the rename.
Status save(const std::filesystem::path& memory_dir, const books::Books& books);

// The books, read under the lock (released before returning). Errors: `locked`'s and `load`'s.
Result<books::Books> read(const std::filesystem::path& companion_dir, std::string_view pet_id);

// Locks, loads, runs `change` on the loaded books and, when it succeeds, saves them and returns them.
// Nothing is saved when `change` fails: its error is returned. Errors: also `locked`'s, `load`'s,
// `save`'s.
template <class Change>
Result<books::Books> change(const std::filesystem::path& companion_dir, std::string_view pet_id, Change&& change) {
  Locked held = QUIMBLY_TRY(locked(companion_dir, pet_id));
  books::Books books = QUIMBLY_TRY(load(held.memory_dir));
  QUIMBLY_TRY(std::forward<Change>(change)(books));
  QUIMBLY_TRY(save(held.memory_dir, books));
  return books;
}

}  // namespace quimbly::memory
