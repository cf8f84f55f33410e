// The document library's store, in the library folder (`library/` in the data directory):
//   index.sqlite3        the index: `files` (one row per document: name, note, object), `chunks` (the
//                        document's text cut into numbered sections of 1000 characters) and `docs_fts`
//                        (a full-text index of the chunks, kept by two triggers);
//   objects/<hash>.<ext> one copy of each distinct content imported, named by the SHA-256 of its bytes
//                        (64 lower-case hexadecimal digits) and the lower-cased extension; written once,
//                        never rewritten, shared by every document with those bytes;
//   objects/.tmpXXXXXX   a copy being written.
//
// Every row's object names a file in `objects/`; an object no row names any more is deleted when its
// last row is removed or replaced, never otherwise. A failed import may leave a new object that no row
// names; a later import of the same content uses it.
//
// Threads: any function may run on any thread; each of these opens its own connection and closes it. Imports and
// removals of this process hold one library write lock from before their transaction until after the
// deletion of an object that no row names any more, so another import cannot take that object for
// present between the commit and the deletion. The database waits up to 5 s for another process's
// write lock. All of this blocks: call it on a worker, never on the window thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <SQLiteCpp/SQLiteCpp.h>

#include "base/result.h"

namespace quimbly::documents {

inline constexpr std::string_view kIndexFile = "index.sqlite3";
inline constexpr std::string_view kObjectsFolder = "objects";

// Limits of an import.
inline constexpr std::size_t kMaxFileBytes = 20 * 1024 * 1024;
inline constexpr std::size_t kMaxTextBytes = 32 * 1024 * 1024;
inline constexpr std::size_t kMaxNoteCharacters = 400;
inline constexpr std::size_t kMaxNameCharacters = 250;
// Characters (Unicode scalar values) of one section of a document's text.
inline constexpr std::size_t kSectionCharacters = 1000;

// Makes the library folder with its parents when missing, opens (creating when missing) its index
// read-write with a busy timeout of 5 s and runs the schema script (write-ahead log, the tables and the
// triggers, each only when missing). Errors: the system's or SQLite's text.
Result<SQLite::Database> db(const std::filesystem::path& library);

// The lower-cased extension of an importable file name: one of "txt", "md", "pdf", "docx", "html",
// the part after the last dot (a name whose only dot is its first character has none). The name must
// have 1 to 250 characters and none of NUL, "/" and "\". Error: t("host.docTypes").
Result<std::string> ext(std::string_view name);

// One import.
struct Import {
  std::optional<std::int64_t> replace_id;  // the document to replace, when the user chose to
  std::string name;                        // the file name with its extension, as the user's file has it
  std::string note;                        // when to look the file up; empty for none
  std::string bytes;                       // the file's content
  std::string text;                        // the text the page extracted from it
};

// Imports a document and answers its id. The name is checked (`ext`), then the text must hold more
// than white space (else t("library.pdfImages") for a PDF, t("library.noText") otherwise), then the
// limits: text at most 32 MiB of UTF-8, file at most 20 MiB, note at most 400 characters (else
// t("host.docLimits")). In one write transaction the object is written unless present (an object file
// already there is taken when it holds the same bytes), then either the document `replace_id` names is
// replaced (same id; its sections are replaced; an empty note keeps the old one) or, when there is no
// such document, a new one is added; the text is stored as given, in sections of 1000 characters.
// After the commit the replaced document's old object is deleted when no row names it any more.
// Errors: those texts; the system's text for the folders and the writing of the object ("failed to
// persist temporary file: <text>" when it cannot be put in place); SQLite's text for any statement,
// the replaced document's lookup included. Nothing of a failed import stays in the index.
Result<std::int64_t> store(const std::filesystem::path& library, const Import& import);

// True when no row of `files` names the object `object`. Error: SQLite's text.
Result<bool> unused(SQLite::Database& db, std::string_view object);

// Deletes `objects/<object>` when `object` is a plain file name (not empty, no NUL, "/" or "\", not
// "." or "..") and the path is a regular file. Any failure is ignored.
void drop_copy(const std::filesystem::path& objects, std::string_view object);

// Removes document `id`: its sections and its row in one write transaction, then, after the commit, its
// object when no row names it any more. Errors: t("host.docMissing") when there is no such document;
// SQLite's text. The user's own file, wherever it came from, is not touched.
Status remove(const std::filesystem::path& library, std::int64_t id);

// Sets the note of document `id`, stored exactly as given; an id with no document changes nothing and
// succeeds. Errors: t("host.noteTooLong") for more than 400 characters; SQLite's text.
Status set_note(const std::filesystem::path& library, std::int64_t id, std::string_view note);

namespace detail {
// The library write lock of this process (see the top of this file).
std::mutex& write_lock();
// Test seam: called by an import or removal after its commit, before it deletes an unused copy.
// Set it only while no import or removal runs; nullptr removes it.
void set_after_commit_hook(std::function<void()> hook);
}  // namespace detail

}  // namespace quimbly::documents
