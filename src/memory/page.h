// What the Memory page works with: the view of the notebooks it shows, the profile it saves and the
// profile move it undoes or makes again. Every change here reads the file anew under the notebook lock.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "memory/books.h"

namespace quimbly::memory {

// How long the profile may be, in characters.
inline constexpr std::size_t kProfileLimit = 2000;

// {"profile": {"text", "used" (characters), "limit", "migration": null or {"undone", "canUndo" (not
// undone and the profile is still what the move left), "entries" (the moved texts)}}, "user":
// {"entries" (the user book without the user-written entries), "used" (of exactly those), "limit"},
// "notes": {"entries", "used", "limit"}}.
json::Value view(const books::Books& books);

// Replaces the profile with `text` as given (neither trimmed nor checked) and returns the saved books;
// the profile move's record stays as it is. Errors: t("host.profileLimit") for more than kProfileLimit
// characters (before the lock); the notebook file's errors.
Result<books::Books> save_profile(const std::filesystem::path& companion_dir, std::string_view pet_id,
                                  std::string_view text);

// Undoes the profile move (`undo`) or makes it again, and returns the saved books. Errors: those of
// `Books::undo_profile_migration` or `Books::redo_profile_migration` (nothing saved), the notebook
// file's errors.
Result<books::Books> profile_migration(const std::filesystem::path& companion_dir, std::string_view pet_id, bool undo);

}  // namespace quimbly::memory
