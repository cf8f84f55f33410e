// The memory shared by all pets: two notebooks of short entries (what the companion knows about the
// user, and its own notes), the profile the user writes, which user-book entries the user wrote, and the
// record of the one-time move of those entries into the profile. A `Books` is a plain value: the file
// module (store.h) reads it anew for every operation, changes a copy and writes it back.
//
// Also here: the edit operations and their rules, the safety check every new entry passes, and the two
// texts through which the model reads the notebooks.
//
// Pure functions over plain values; `check` may run on any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/json_reader.h"
#include "base/result.h"

namespace quimbly::memory::books {

inline constexpr std::string_view kFile = "memory/notebooks.json";

// How much each book may hold, in characters as `Books::used` counts them.
inline constexpr std::size_t kUserLimit = 2000;
inline constexpr std::size_t kNotesLimit = 2200;

enum class Book { user, notes };
enum class Action { add, patch, remove };

// "user" or "notes"; "add", "patch" or "remove".
std::string_view name(Book book);
std::string_view name(Action action);

// One edit. Read from an object with these keys (unknown ones ignored, a repeated one refused) or from
// an array of the values in this order, of which the first four are required. `book` and `action` are
// the variant's name as a string, or an object with that name as its only key and null as its value.
// Errors: the JSON reader's texts; "unknown variant `<name>`, expected one of ..." for another name.
struct Operation {
  Book book = Book::user;
  Action action = Action::add;
  std::optional<std::string> old_text;  // "old_text": identifies the entry to patch or remove
  std::optional<std::string> content;   // "content": the new entry, or what replaces `old_text`
  bool exact = false;                   // "exact": `old_text` is a whole entry (else a part of one)

  static Result<Operation> from_node(const json::Node& node);
  bool operator==(const Operation&) const = default;
};

// One user-written entry the profile move took out of the user book, with its place there.
struct MovedEntry {
  std::uint64_t index = 0;
  std::string text;

  // A two-element array: the index, then the text.
  static Result<MovedEntry> from_node(const json::Node& node);
  bool operator==(const MovedEntry&) const = default;
};

// The last move of user-written entries into the profile.
struct ProfileMigration {
  std::vector<MovedEntry> entries;  // in ascending position order
  std::string before;               // the profile before the move
  std::string after;                // the profile right after it
  bool undone = false;

  // All four keys required; the array form is accepted.
  static Result<ProfileMigration> from_node(const json::Node& node);
  bool operator==(const ProfileMigration&) const = default;
};

struct Books {
  std::vector<std::string> user;   // what the companion knows about the user
  std::vector<std::string> notes;  // the companion's own notes
  std::set<std::string> authored;  // user-book entries the user wrote; marks every equal entry
  std::string profile;             // the text the user writes about themselves
  std::optional<ProfileMigration> profile_migration;

  bool operator==(const Books&) const = default;

  // The file's record: "user" and "notes" required, "authored" (repeats collapse), "profile" and
  // "profile_migration" (null: none) optional; or an array of the values in that order, trailing
  // optional ones left out. Unknown keys are ignored, a repeated key is refused. Errors: the JSON
  // reader's texts.
  static Result<Books> from_node(const json::Node& node);

  // The user and notes entries of an old per-pet notebook; nothing authored, empty profile, no profile
  // migration. The text begins with "关于你\n"; the user entries follow, separated by "\n§\n", up to the
  // first "\n── Quimbly的笔记 ──\n"; the notes entries follow that line, separated the same way. An
  // empty part gives no entries; an empty text between two separators is an empty entry. Error:
  // "host.oldNotebookBad" (in the current language) for a text without the opening line or without the
  // notes line.
  static Result<Books> decode(std::string_view text);

  // The characters (Unicode scalar values, not bytes) of `entries` joined with "\n§\n": how much of a
  // book's room they take.
  static std::size_t used(const std::vector<std::string>& entries);

  std::vector<std::string>& entries(Book book) { return book == Book::user ? user : notes; }
  const std::vector<std::string>& entries(Book book) const { return book == Book::user ? user : notes; }

  // Moves the user-written entries of the user book to the end of the profile (one line each, after a
  // line break when the profile is not empty) and records the move; at most once, ever: with a record
  // (undone or not), or without a user-written entry in the user book, nothing changes. True when the
  // record changed.
  bool migrate_profile();
  // Puts the profile back as it was before the move and the moved entries back in the user book (at
  // their old places, or at the end when the book is shorter; an entry the book holds again is not
  // doubled), all marked user-written. Errors: t("host.noMigration") without a record or when it is
  // undone already; t("host.migrationEdited") when the profile changed since the move. Nothing changes
  // on an error.
  Status undo_profile_migration();
  // Moves again after an undo: the record is dropped and `migrate_profile` runs (which leaves no record
  // when the entries have left the user book meanwhile). Errors: t("host.migrated") without a record or
  // when it is not undone; t("host.migrateEdited") when the profile changed since the undo.
  Status redo_profile_migration();

  // Applies one operation; `by_user` for the user's own edits, false for the companion's. Errors, the
  // first that applies, with nothing changed: t("host.useProfileBox"), t("host.entryEmpty"),
  // t("host.needOriginal"), t("host.entryMissing"), t("host.entryAmbiguous"), t("host.entryByUser"),
  // t("host.entryOnce"), t("host.entryDuplicate"), and `check`'s. Adding a text the book holds already
  // (after trimming) succeeds and changes nothing.
  Status edit(const Operation& operation, bool by_user);

  // The books as the model reads them: one line per entry, "- （用户写的）" or "- （你记的）" before each
  // user-book entry by who wrote it, "- " before each note; lines joined with "\n", empty for no entry.
  std::string user_text() const;
  std::string notes_text() const;
};

// Whether `text` may be stored as an entry: no line that is only an entry separator or the old notes
// line; after compatibility normalization (NFKC) no control character but the line feed, and no format
// character (Unicode category Cf: zero-width and direction marks, bidirectional embeddings, overrides
// and isolates, the word joiner, byte order mark, soft hyphen, tags); and nothing the pattern of requests
// to drop instructions, hide things from the user or leak secrets finds (in Chinese, English, Japanese
// and Korean, case-insensitive, whatever the letters' width). An entry the pattern cannot finish
// checking within its time limit is refused too. Error: t("host.entryUnsafe").
Status check(std::string_view text);

// The file's form, keys in the order user, notes, authored (ascending, once each), profile,
// profile_migration (null when none).
json::Record to_json(const Books& books);
json::Record to_json(const ProfileMigration& migration);

}  // namespace quimbly::memory::books
