/*
 * Builds the Memory page's picture of the notebooks and makes the page's changes to the profile.
 * Both changes hand `change` a function that alters the loaded books, and its status decides
 * whether the edit succeeds.
 */
#include "memory/page.h"

#include "base/utf8.h"
#include "locale/locale.h"
#include "memory/store.h"

namespace quimbly::memory {
namespace {

using books::Books;

// `used` is measured on the entries passed in, so a filtered list gets its own figure.
json::Value book_view(const std::vector<std::string>& entries, std::size_t limit) {
  return json::Value{{"entries", entries}, {"used", Books::used(entries)}, {"limit", limit}};
}

}  // namespace

json::Value view(const Books& books) {
  json::Value migration = nullptr;
  if (const auto& record = books.profile_migration) {
    json::Value moved = json::Value::array();
    for (const auto& entry : record->entries) moved.push_back(entry.text);
    migration = json::Value{{"undone", record->undone},
                            {"canUndo", !record->undone && books.profile == record->after},
                            {"entries", std::move(moved)}};
  }
  std::vector<std::string> shown;
  for (const auto& entry : books.user) {
    // User-written entries stay in the book and are only left out of the view.
    if (!books.authored.contains(entry)) shown.push_back(entry);
  }
  return json::Value{
      {"profile",
       {{"text", books.profile}, {"used", utf8::count(books.profile)}, {"limit", kProfileLimit}, {"migration", migration}}},
      {"user", book_view(shown, books::kUserLimit)},
      {"notes", book_view(books.notes, books::kNotesLimit)},
  };
}

Result<Books> save_profile(const std::filesystem::path& companion_dir, std::string_view pet_id, std::string_view text) {
  // The limit is in characters, not bytes: a profile of exactly 2000 passes, however many bytes
  // each character takes.
  if (utf8::count(text) > kProfileLimit) return fail(locale::t("host.profileLimit"));
  return change(companion_dir, pet_id, [text](Books& books) -> Status {
    books.profile = std::string(text);
    return ok();
  });
}

Result<Books> profile_migration(const std::filesystem::path& companion_dir, std::string_view pet_id, bool undo) {
  return change(companion_dir, pet_id, [undo](Books& books) {
    return undo ? books.undo_profile_migration() : books.redo_profile_migration();
  });
}

}  // namespace quimbly::memory
