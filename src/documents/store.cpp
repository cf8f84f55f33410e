/*
 * Documents are kept as rows and text sections in an SQLite index, with their bytes in files named
 * by content hash. An import validates its input, takes the process lock, then writes the object
 * and the rows inside one transaction. Replacing or removing a document only notes an object that
 * has lost its last row; the file is deleted after the commit, because a rollback could not bring
 * it back. Changing a note touches the index alone and takes no process lock.
 */
#include "documents/store.h"

#include <array>
#include <mutex>
#include <system_error>

#include "base/digest.h"
#include "base/files.h"
#include "base/sqlite.h"
#include "base/utf8.h"
#include "locale/locale.h"

namespace quimbly::documents {
namespace {

namespace fs = std::filesystem;

// The triggers tie each `docs_fts` rowid to its chunk id and cover only inserts and deletes.
// Changing a chunk's text with UPDATE would leave the full-text index stale, so sections are
// deleted and inserted anew.
constexpr std::string_view kSchema =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE IF NOT EXISTS files(id INTEGER PRIMARY KEY,name TEXT NOT NULL,note TEXT NOT NULL,object TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS chunks(id INTEGER PRIMARY KEY,file INTEGER NOT NULL,section INTEGER NOT NULL,text TEXT NOT NULL,UNIQUE(file,section));"
    "CREATE VIRTUAL TABLE IF NOT EXISTS docs_fts USING fts5(text,tokenize='trigram');"
    "CREATE TRIGGER IF NOT EXISTS docs_add AFTER INSERT ON chunks BEGIN INSERT INTO docs_fts(rowid,text) VALUES(new.id,new.text);END;"
    "CREATE TRIGGER IF NOT EXISTS docs_del AFTER DELETE ON chunks BEGIN DELETE FROM docs_fts WHERE rowid=old.id;END;";

constexpr std::array<std::string_view, 5> kExtensions = {"txt", "md", "pdf", "docx", "html"};

constexpr std::string_view kPersistFailed = "failed to persist temporary file: ";

// Returns a reference to one shared function object, so the setter and `drop_leftover` see the
// same hook; it starts out empty.
std::function<void()>& after_commit_hook() {
  static std::function<void()> hook;
  return hook;
}

// `symlink_status` does not follow links, so a symbolic link does not count as a plain file, even
// when it leads to one. A missing path or a failed lookup gives false instead of throwing.
bool is_plain_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(fs::symlink_status(path, error));
}

// Puts `bytes` at `objects/<object>` unless a file is there already. A file that appears at that name
// meanwhile is taken when it holds the same bytes, as the name promises.
Status write_object(const fs::path& objects, const std::string& object, std::string_view bytes) {
  std::error_code made;
  fs::create_directories(objects, made);
  if (made) return fail(files::os_error(made));
  const fs::path target = objects / object;
  // The name is derived from the content's hash, so presence is enough and the existing bytes are
  // not compared here.
  if (is_plain_file(target)) return ok();
  auto written = files::write_new(target, bytes, {});
  if (written) return ok();
  const files::WriteFailure& failure = written.error();
  if (failure.step != files::WriteStep::rename) return fail(failure.text());
  // The name was taken after the check above, for instance by another process importing the same
  // content. Equal bytes make that a success; anything else falls through to the error.
  if (failure.error_number == EEXIST) {
    auto present = files::read_bounded(target, bytes.size());
    if (present && *present == bytes) return ok();
  }
  return fail(std::string(kPersistFailed) + failure.text());
}

// The document's text as sections of 1000 characters (the last holds the rest), numbered from 1.
void insert_sections(SQLite::Database& db, std::int64_t file, std::string_view text) {
  SQLite::Statement insert(db, "INSERT INTO chunks(file,section,text) VALUES(?,?,?)");
  std::int64_t section = 0;
  // The body runs before the test, so even an empty text would get a section 1. A text of 2500
  // characters gives sections 1, 2 and 3 with 1000, 1000 and 500 characters; one of exactly 1000
  // gives a single section.
  do {
    const std::string_view piece = utf8::truncate(text, kSectionCharacters);
    text.remove_prefix(piece.size());
    // The one prepared statement serves every section and must be reset before it is bound and run
    // again.
    insert.reset();
    insert.bind(1, file);
    insert.bind(2, ++section);
    sqlite::bind_text(insert, 3, piece);
    insert.exec();
  } while (!text.empty());
}

Status check(const Import& import, std::string_view extension) {
  if (utf8::trim(import.text).empty()) {
    return fail(extension == "pdf" ? locale::t("library.pdfImages") : locale::t("library.noText"));
  }
  // Text and file are measured in bytes, the note in characters. A value exactly at its limit
  // passes.
  if (import.text.size() > kMaxTextBytes || import.bytes.size() > kMaxFileBytes ||
      utf8::count(import.note) > kMaxNoteCharacters) {
    return fail(locale::t("host.docLimits"));
  }
  return ok();
}

// What a transaction leaves to do after its commit: the object to delete, when no row names it.
struct Leftover {
  std::optional<std::string> object;
};

// Call this only after a successful commit and with the write lock still held. The hook runs even
// when there is no object to delete.
void drop_leftover(const fs::path& library, const Leftover& leftover) {
  if (after_commit_hook()) after_commit_hook()();
  if (leftover.object) drop_copy(library / kObjectsFolder, *leftover.object);
}

}  // namespace

Result<SQLite::Database> db(const fs::path& library) {
  std::error_code made;
  fs::create_directories(library, made);
  if (made) return fail(files::os_error(made));
  SQLite::Database connection = QUIMBLY_TRY(
      sqlite::open(library / kIndexFile, {.busy_timeout = std::chrono::seconds(5), .write_ahead_log = true}));
  QUIMBLY_TRY(sqlite::guarded([&]() -> Status {
    connection.exec(std::string(kSchema));
    return ok();
  }));
  return connection;
}

Result<std::string> ext(std::string_view name) {
  const auto refused = [] { return fail(locale::t("host.docTypes")); };
  // The explicit length 3 keeps the leading NUL in the searched set; built from the bare literal,
  // the view would end there and be empty.
  if (name.empty() || utf8::count(name) > kMaxNameCharacters || name.find_first_of(std::string_view("\0/\\", 3)) != name.npos) {
    return refused();
  }
  // "report.v2.PDF" yields "pdf", while ".pdf" is refused because its dot comes first. "notes."
  // yields an empty extension, which matches no known one.
  const std::size_t dot = name.rfind('.');
  if (dot == name.npos || dot == 0) return refused();
  std::string extension(name.substr(dot + 1));
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view known : kExtensions) {
    if (extension == known) return extension;
  }
  return refused();
}

Result<std::int64_t> store(const fs::path& library, const Import& import) {
  const std::string extension = QUIMBLY_TRY(ext(import.name));
  QUIMBLY_TRY(check(import, extension));
  // The extension is part of the name, so the same bytes imported as .txt and as .md make two
  // objects.
  const std::string object = digest::sha256_hex(import.bytes) + "." + extension;

  // Held until the function returns, and so across the transaction and `drop_leftover`.
  std::lock_guard held(detail::write_lock());
  SQLite::Database index = QUIMBLY_TRY(db(library));
  std::int64_t id = 0;
  Leftover leftover;
  QUIMBLY_TRY(sqlite::immediate(index, [&]() -> Status {
    // The object comes before any row, so a failed write ends the transaction before a row can
    // name a file that is not there.
    QUIMBLY_TRY(write_object(library / kObjectsFolder, object, import.bytes));
    std::optional<std::string> old_object;
    if (import.replace_id) {
      SQLite::Statement lookup(index, "SELECT object,note FROM files WHERE id=?");
      lookup.bind(1, *import.replace_id);
      if (lookup.executeStep()) {
        old_object = lookup.getColumn(0).getString();
        const std::string note = import.note.empty() ? lookup.getColumn(1).getString() : import.note;
        // The old sections must go first: the new ones are numbered from 1 again under the same id
        // and would break UNIQUE(file,section).
        SQLite::Statement chunks(index, "DELETE FROM chunks WHERE file=?");
        chunks.bind(1, *import.replace_id);
        chunks.exec();
        SQLite::Statement update(index, "UPDATE files SET name=?,note=?,object=? WHERE id=?");
        sqlite::bind_text(update, 1, import.name);
        sqlite::bind_text(update, 2, note);
        sqlite::bind_text(update, 3, object);
        update.bind(4, *import.replace_id);
        update.exec();
        id = *import.replace_id;
      }
    }
    // An empty `old_object` means nothing was replaced, either because no id was given or because
    // no row has that id.
    if (!old_object) {
      SQLite::Statement insert(index, "INSERT INTO files(name,note,object) VALUES(?,?,?)");
      sqlite::bind_text(insert, 1, import.name);
      sqlite::bind_text(insert, 2, import.note);
      sqlite::bind_text(insert, 3, object);
      insert.exec();
      id = index.getLastInsertRowid();
    }
    insert_sections(index, id, import.text);
    // With unchanged content the row still names the same object, so there is nothing to give up.
    // Otherwise the count runs after the UPDATE, when this row no longer names the old object: if
    // two documents shared it, one still does and the file stays.
    if (old_object && *old_object != object) {
      const bool left = QUIMBLY_TRY(unused(index, *old_object));
      if (left) leftover.object = old_object;
    }
    return ok();
  }));
  drop_leftover(library, leftover);
  return id;
}

Result<bool> unused(SQLite::Database& db, std::string_view object) {
  return sqlite::guarded([&]() -> Result<bool> {
    SQLite::Statement query(db, "SELECT count(*)=0 FROM files WHERE object=?");
    sqlite::bind_text(query, 1, object);
    // A `count(*)` without GROUP BY yields exactly one row, so the result of the step needs no
    // check.
    query.executeStep();
    return query.getColumn(0).getInt() != 0;
  });
}

void drop_copy(const fs::path& objects, std::string_view object) {
  // These names could lead outside `objects` or to a folder itself, so they are dropped before a
  // path is built.
  if (object.empty() || object == "." || object == ".." ||
      object.find_first_of(std::string_view("\0/\\", 3)) != object.npos) {
    return;
  }
  const fs::path path = objects / object;
  if (!is_plain_file(path)) return;
  std::error_code ignored;
  fs::remove(path, ignored);
}

Status remove(const fs::path& library, std::int64_t id) {
  std::lock_guard held(detail::write_lock());
  SQLite::Database index = QUIMBLY_TRY(db(library));
  Leftover leftover;
  QUIMBLY_TRY(sqlite::immediate(index, [&]() -> Status {
    SQLite::Statement lookup(index, "SELECT object FROM files WHERE id=?");
    lookup.bind(1, id);
    // Failing here ends the transaction before anything is deleted.
    if (!lookup.executeStep()) return fail(locale::t("host.docMissing"));
    // The name is copied out now because the row holding it is deleted below.
    std::string object = lookup.getColumn(0).getString();
    SQLite::Statement chunks(index, "DELETE FROM chunks WHERE file=?");
    chunks.bind(1, id);
    chunks.exec();
    SQLite::Statement row(index, "DELETE FROM files WHERE id=?");
    row.bind(1, id);
    row.exec();
    // Asked after the row is deleted, so that only other documents' use of the object counts.
    const bool left = QUIMBLY_TRY(unused(index, object));
    if (left) leftover.object = std::move(object);
    return ok();
  }));
  drop_leftover(library, leftover);
  return ok();
}

Status set_note(const fs::path& library, std::int64_t id, std::string_view note) {
  if (utf8::count(note) > kMaxNoteCharacters) return fail(locale::t("host.noteTooLong"));
  SQLite::Database index = QUIMBLY_TRY(db(library));
  return sqlite::guarded([&]() -> Status {
    SQLite::Statement update(index, "UPDATE files SET note=? WHERE id=?");
    sqlite::bind_text(update, 1, note);
    update.bind(2, id);
    update.exec();
    return ok();
  });
}

namespace detail {

// Held by an import from before its transaction, and by a removal or replacement until its unused copy
// is deleted after the commit. Without it an import of the same content could find that copy present,
// skip writing it and commit between the other's commit and its deletion, leaving a row that names a
// missing copy.
std::mutex& write_lock() {
  // A function-local static is initialized once, even when several threads make the first call
  // together.
  static std::mutex lock;
  return lock;
}

void set_after_commit_hook(std::function<void()> hook) { after_commit_hook() = std::move(hook); }

}  // namespace detail

}  // namespace quimbly::documents
