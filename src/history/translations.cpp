/*
 * Keeps a capped log of translations in a table of the history database. Whichever function is
 * called, `table` runs before the first query, so the table and its language column exist by then.
 * Recording inserts an entry and then trims old ones; listing reads the newest first, and removal
 * takes one entry or all.
 */
#include "history/translations.h"

#include "base/sqlite.h"
#include "base/utf8.h"
#include "history/database.h"

namespace quimbly::history::translations {

json::Record to_json(const Translation& translation) {
  json::Record out = json::Record::object();
  out["id"] = translation.id;
  out["source"] = translation.source;
  out["result"] = translation.result;
  out["at"] = translation.at;
  if (translation.into) {
    out["into"] = *translation.into;
  } else {
    out["into"] = nullptr;
  }
  return out;
}

// Can be repeated on every call. SQLite's ADD COLUMN fails on a column that exists, so the column
// is looked up first; a newly created table gets it the same way, and rows older than the column
// read NULL there.
Status table(SQLite::Database& db) {
  return sqlite::guarded([&]() -> Status {
    db.exec("CREATE TABLE IF NOT EXISTS translations(id INTEGER PRIMARY KEY, source TEXT NOT NULL, result TEXT NOT NULL, at INTEGER NOT NULL);");
    const int has_language =
        db.execAndGet("SELECT count(*) FROM pragma_table_info('translations') WHERE name='into_lang'").getInt();
    if (has_language == 0) db.exec("ALTER TABLE translations ADD COLUMN into_lang TEXT;");
    return ok();
  });
}

Status record(const std::filesystem::path& companion_dir, std::string_view source, std::string_view result,
              const std::optional<std::string>& into, std::int64_t at) {
  // Blank text counts as success with nothing written, before the database is even opened. Only
  // the test trims: the text is stored as given.
  if (utf8::trim(source).empty() || utf8::trim(result).empty()) return ok();
  auto db = QUIMBLY_TRY(open(companion_dir));
  QUIMBLY_TRY(table(db));
  return sqlite::guarded([&]() -> Status {
    SQLite::Statement insert(db, "INSERT INTO translations(source,result,at,into_lang) VALUES(?,?,?,?)");
    sqlite::bind_text(insert, 1, source);
    sqlite::bind_text(insert, 2, result);
    insert.bind(3, at);
    if (into) {
      sqlite::bind_text(insert, 4, *into);
    } else {
      // Binding without a value stores NULL, which `list` reads back as no language.
      insert.bind(4);
    }
    insert.exec();
    // Runs after the insert so that max(id) is the new row. The cut goes by id, not by row count:
    // if kKept were 100 and the newest id 130, ids up to 30 would go, and gaps left by `remove`
    // mean fewer than kKept rows can remain.
    SQLite::Statement trim(db, "DELETE FROM translations WHERE id <= (SELECT max(id) FROM translations) - ?");
    trim.bind(1, kKept);
    trim.exec();
    return ok();
  });
}

Result<std::vector<Translation>> list(SQLite::Database& db) {
  QUIMBLY_TRY(table(db));
  return sqlite::guarded([&]() -> Result<std::vector<Translation>> {
    SQLite::Statement query(db, "SELECT id,source,result,at,into_lang FROM translations ORDER BY id DESC LIMIT ?");
    query.bind(1, kListed);
    std::vector<Translation> entries;
    while (query.executeStep()) {
      Translation entry{.id = query.getColumn(0).getInt64(),
                        .source = query.getColumn(1).getString(),
                        .result = query.getColumn(2).getString(),
                        .at = query.getColumn(3).getInt64()};
      if (!query.getColumn(4).isNull()) entry.into = query.getColumn(4).getString();
      entries.push_back(std::move(entry));
    }
    return entries;
  });
}

Result<std::vector<Translation>> list(const std::filesystem::path& companion_dir) {
  auto db = QUIMBLY_TRY(open(companion_dir));
  return list(db);
}

Status remove(const std::filesystem::path& companion_dir, std::optional<std::int64_t> id) {
  auto db = QUIMBLY_TRY(open(companion_dir));
  QUIMBLY_TRY(table(db));
  return sqlite::guarded([&]() -> Status {
    // An id that matches no row deletes nothing and still succeeds; no id clears the table, after
    // which ids start again at 1.
    if (id) {
      SQLite::Statement statement(db, "DELETE FROM translations WHERE id=?");
      statement.bind(1, *id);
      statement.exec();
    } else {
      db.exec("DELETE FROM translations");
    }
    return ok();
  });
}

}  // namespace quimbly::history::translations
