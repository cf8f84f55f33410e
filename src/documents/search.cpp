#include "documents/search.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "base/digest.h"
#include "base/files.h"
#include "base/sqlite.h"
#include "base/utf8.h"
#include "documents/store.h"
#include "locale/locale.h"

namespace quimbly::documents {
namespace {

namespace fs = std::filesystem;

constexpr const char* kShortWordSql =
    "SELECT f.id,f.name,c.section,c.text FROM chunks c JOIN files f ON f.id=c.file JOIN json_each(?1) w ON "
    "instr(c.text,w.value)>0 OR instr(f.name,w.value)>0 OR instr(f.note,w.value)>0 GROUP BY c.id ORDER BY "
    "count(*) DESC,c.id LIMIT 5";
constexpr const char* kFullTextSql =
    "SELECT f.id,f.name,c.section,c.text FROM docs_fts JOIN chunks c ON c.id=docs_fts.rowid JOIN files f ON "
    "f.id=c.file WHERE docs_fts MATCH ? ORDER BY rank,c.id LIMIT 5";
constexpr const char* kNameNoteSql =
    "SELECT f.id,f.name,c.section,c.text FROM chunks c JOIN files f ON f.id=c.file JOIN json_each(?) w ON "
    "instr(f.name,w.value)>0 OR instr(f.note,w.value)>0 WHERE c.section=1 GROUP BY c.id ORDER BY c.id LIMIT 5";
constexpr const char* kReadSql =
    "SELECT f.id,f.name,c.section,c.text FROM chunks c JOIN files f ON f.id=c.file WHERE f.id=? AND c.section>=? "
    "ORDER BY c.section LIMIT ?";
constexpr const char* kListSql =
    "SELECT f.id,name,note,count(c.id) FROM files f LEFT JOIN chunks c ON c.file=f.id GROUP BY f.id ORDER BY f.id "
    "DESC";

// The rows of a query whose columns are id, name, section and text.
std::vector<Row> collect(SQLite::Statement& query) {
  std::vector<Row> found;
  while (query.executeStep()) {
    found.push_back({.file = query.getColumn(0).getInt64(),
                     .name = query.getColumn(1).getString(),
                     .section = query.getColumn(2).getInt64(),
                     .text = query.getColumn(3).getString()});
  }
  return found;
}

// The rows of such a query whose only parameter is `parameter`.
std::vector<Row> rows(SQLite::Database& index, const char* sql, const std::string& parameter) {
  SQLite::Statement query(index, sql);
  sqlite::bind_text(query, 1, parameter);
  return collect(query);
}

// The reading connection of this thread. A fresh connection reads the schema and the full-text index's
// own records again on its first query, which costs several times a search's own work; so each thread
// keeps the connection of the library it last read and reuses it while the index file at that path is
// still the file it has open (an open file keeps its inode, so the same device and inode mean the same
// file). Each query is a read transaction of its own and sees the last commit, as a new connection
// would. A database error drops the connection, so the next call opens afresh.
//
// The listing, which every chat turn asks for, is prepared once per connection and kept with it.
struct Reader {
  fs::path library;
  files::Identity file;
  SQLite::Database index;
  // Finalized before the connection closes (members are destroyed in reverse order).
  std::unique_ptr<SQLite::Statement> listing;
};

std::optional<Reader>& this_thread_reader() {
  thread_local std::optional<Reader> reader;
  return reader;
}

Result<SQLite::Database*> reader(const fs::path& library) {
  std::optional<Reader>& kept = this_thread_reader();
  const fs::path file = library / kIndexFile;
  if (kept && kept->library == library && files::identity(file) == kept->file) return &kept->index;
  kept.reset();
  SQLite::Database index = QUIMBLY_TRY(db(library));
  // A file gone again at once has no identity: the next call opens afresh.
  kept.emplace(Reader{library, files::identity(file).value_or(files::Identity{}), std::move(index), nullptr});
  return &kept->index;
}

// Runs `work` on this thread's reading connection; an error drops the connection.
template <class Answer, class Work>
Result<Answer> reading(const fs::path& library, Work work) {
  SQLite::Database* index = QUIMBLY_TRY(reader(library));
  Result<Answer> answer = sqlite::guarded([&]() -> Result<Answer> { return work(*index); });
  if (!answer) this_thread_reader().reset();
  return answer;
}

}  // namespace

json::Value to_json(const Row& row) {
  return {{"file", row.file}, {"name", row.name}, {"section", row.section}, {"text", row.text}};
}

json::Value to_json(const std::vector<Row>& rows) {
  json::Value out = json::Value::array();
  for (const Row& row : rows) out.push_back(to_json(row));
  return out;
}

json::Record to_json(const Listed& listed) {
  return {{"id", listed.id}, {"name", listed.name}, {"note", listed.note}, {"sections", listed.sections}};
}

std::vector<std::string> search_words(std::string_view query) {
  std::vector<std::string> words;
  for (std::string_view word : utf8::words(query)) {
    if (words.size() == kSearchWords) break;
    words.emplace_back(word);
  }
  return words;
}

Result<std::vector<Row>> search(const fs::path& library, std::string_view query) {
  QUIMBLY_TRY(reader(library));
  const std::vector<std::string> words = search_words(query);
  if (words.empty()) return std::vector<Row>{};
  const bool short_word = std::ranges::any_of(words, [](std::string_view word) { return utf8::count(word) <= kShortWord; });
  return reading<std::vector<Row>>(library, [&](SQLite::Database& index) -> std::vector<Row> {
    if (short_word) return rows(index, kShortWordSql, sqlite::word_array(words));
    std::vector<Row> found = rows(index, kFullTextSql, sqlite::any_phrase(words));
    if (!found.empty()) return found;
    return rows(index, kNameNoteSql, sqlite::word_array(words));
  });
}

Result<std::vector<Row>> read(const fs::path& library, std::int64_t id, std::int64_t first, std::int64_t count) {
  if (id < 1 || first < 1 || count < 1 || count > kMaxReadSections) return fail(std::string(kBadSections));
  return reading<std::vector<Row>>(library, [&](SQLite::Database& index) -> std::vector<Row> {
    SQLite::Statement query(index, kReadSql);
    query.bind(1, id);
    query.bind(2, first);
    query.bind(3, count);
    return collect(query);
  });
}

Result<std::vector<Listed>> list(const fs::path& library) {
  return reading<std::vector<Listed>>(library, [&](SQLite::Database& index) -> std::vector<Listed> {
    std::unique_ptr<SQLite::Statement>& kept = this_thread_reader()->listing;
    if (!kept) kept = std::make_unique<SQLite::Statement>(index, kListSql);
    SQLite::Statement& query = *kept;
    // Reset when done, so that the kept statement holds no read open until the next listing.
    struct Reset {
      SQLite::Statement& query;
      ~Reset() { (void)query.tryReset(); }
    } reset{query};
    std::vector<Listed> listed;
    while (query.executeStep()) {
      listed.push_back({.id = query.getColumn(0).getInt64(),
                        .name = query.getColumn(1).getString(),
                        .note = query.getColumn(2).getString(),
                        .sections = query.getColumn(3).getInt64()});
    }
    return listed;
  });
}

Result<std::string> catalog(const fs::path& library) {
  const std::vector<Listed> listed = QUIMBLY_TRY(list(library));
  if (listed.size() > kCatalogDocuments) {
    return fmt::format("资料库里有 {} 个文件，用 library_search 查。", listed.size());
  }
  std::string lines;
  for (const Listed& document : listed) {
    if (!lines.empty()) lines += '\n';
    lines += fmt::format("#{} {} {}", document.id, document.name, document.note);
  }
  return std::string(utf8::truncate(lines, kCatalogCharacters));
}

Result<std::string> read_library_source(std::string_view path) {
  const std::optional<std::string_view> name = files::last_name(path);
  if (!name || !utf8::is_valid(*name)) return fail(locale::t("host.noFileName"));
  QUIMBLY_TRY(ext(*name));
  // The user may pick a link to a file: it is read as the file it leads to.
  const std::string bytes = QUIMBLY_TRY(files::read_picked(
      fs::path(std::string(path)), kMaxFileBytes,
      {.not_file = locale::t("host.docTypes"), .too_big = locale::t("host.pkgFileSize")}));
  return digest::base64_encode(bytes);
}

}  // namespace quimbly::documents
