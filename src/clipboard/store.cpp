/*
 * Keeps the copied clips and the preferences in one SQLite database, and leaves picture files to
 * the caller and the media functions. `open` makes the file private and brings its tables up to
 * date; the other database operations work on the connection it returns. An insert prunes expired
 * rows, adds or refreshes its clip and then enforces the limits of its kind, all in one
 * transaction. Search, detail and payload reads prune first as well. Rows that go give back their
 * picture and thumbnail names, which the inserts and deletions return and the reads pass to
 * `ReleaseMedia`, so that files are dealt with after the rows.
 */
#include "clipboard/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>

#include "base/digest.h"
#include "base/files.h"
#include "base/json_reader.h"
#include "base/sqlite.h"
#include "base/utf8.h"

namespace quimbly::clipboard {
namespace {

using json::field;
using json::Presence;

// `configure` stores this JSON and the pruning statement reads `$.retentionDays` straight from it.
// If that key were renamed here alone, pruning would fall back to 7 days.
constexpr auto kPreferences = json::shape(
    "Preferences", false,
    std::make_tuple(field("enabled", &Preferences::enabled, Presence::defaulted),
                    field("excluded", &Preferences::excluded, Presence::defaulted),
                    field("retentionDays", &Preferences::retentionDays, Presence::defaulted),
                    field("saveImages", &Preferences::saveImages, Presence::defaulted),
                    field("ocrImages", &Preferences::ocrImages, Presence::defaulted)));

}  // namespace

json::Record to_json(const Preferences& preferences) { return json::write_record(preferences, kPreferences); }

Result<Preferences> read_preferences(std::string_view text) {
  auto node = QUIMBLY_TRY(json::parse_node(text));
  return json::read_record<Preferences>(node, kPreferences);
}

namespace store {
namespace {

// `open` runs this each time: `secure_delete`, which overwrites deleted content with zeros, is a
// setting of the connection, and the other statements do nothing when their object exists. The
// unique digest keeps one row per content, and AUTOINCREMENT keeps the id of a deleted clip from
// being given to a new one.
constexpr std::string_view kCreate =
    "PRAGMA secure_delete=ON;"
    "CREATE TABLE IF NOT EXISTS clips(id INTEGER PRIMARY KEY AUTOINCREMENT, digest BLOB NOT NULL UNIQUE, "
    "body TEXT NOT NULL, bytes INTEGER NOT NULL, source TEXT NOT NULL, at INTEGER NOT NULL, "
    "pinned INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS clips_recent ON clips(pinned DESC, at DESC);"
    "CREATE TABLE IF NOT EXISTS preferences(id INTEGER PRIMARY KEY, value TEXT NOT NULL);";

// Columns added after the first version, in the order they came.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kAddedColumns{{
    {"kind", "ALTER TABLE clips ADD COLUMN kind TEXT NOT NULL DEFAULT 'text'"},
    {"width", "ALTER TABLE clips ADD COLUMN width INTEGER NOT NULL DEFAULT 0"},
    {"height", "ALTER TABLE clips ADD COLUMN height INTEGER NOT NULL DEFAULT 0"},
    {"media", "ALTER TABLE clips ADD COLUMN media TEXT NOT NULL DEFAULT ''"},
    {"thumb", "ALTER TABLE clips ADD COLUMN thumb TEXT NOT NULL DEFAULT ''"},
    {"ocr", "ALTER TABLE clips ADD COLUMN ocr TEXT NOT NULL DEFAULT ''"},
}};

// Without a preferences row or a `retentionDays` in it, 7 days apply, so the cutoff is ?1 less
// seven times ?2. For 0 days the CASE has no branch and gives NULL; comparing `at` with NULL is
// not true, so no row is deleted. Pinned clips stay whatever their age.
constexpr std::string_view kPrune =
    "WITH policy(days) AS ("
    "SELECT coalesce((SELECT json_extract(value,'$.retentionDays') FROM preferences WHERE id=1),7)"
    ") DELETE FROM clips WHERE pinned=0 AND at < ("
    "SELECT CASE WHEN days>0 THEN ?1-days*?2 END FROM policy"
    ") RETURNING media, thumb";

// The newest ?1 unpinned texts are skipped and the rest deleted: with ?1 = 3 and five rows, the
// two oldest go. LIMIT -1 means no limit and is there because SQLite takes OFFSET only after a
// LIMIT. Text rows have no files, so no names are returned.
constexpr std::string_view kTextCount =
    "DELETE FROM clips WHERE id IN (SELECT id FROM clips WHERE pinned=0 AND kind='text' "
    "ORDER BY at DESC, id DESC LIMIT -1 OFFSET ?1)";
// Adds up sizes from the newest text back and deletes the rows at which the total exceeds ?1.
// Sizes 40, 50 and 30 with a limit of 100 give 40, 90 and 120, so the third goes, and so does
// everything older, however small.
constexpr std::string_view kTextSize =
    "DELETE FROM clips WHERE id IN (SELECT id FROM "
    "(SELECT id,sum(bytes) OVER (ORDER BY at DESC,id DESC ROWS UNBOUNDED PRECEDING) AS used "
    "FROM clips WHERE pinned=0 AND kind='text') WHERE used>?1)";
// The same rule as for texts, counted apart from them, but the file names are returned so that the
// files can be cleaned up.
constexpr std::string_view kImageCount =
    "DELETE FROM clips WHERE id IN (SELECT id FROM clips WHERE pinned=0 AND kind='image' "
    "ORDER BY at DESC, id DESC LIMIT -1 OFFSET ?1) RETURNING media, thumb";
constexpr std::string_view kImageSize =
    "DELETE FROM clips WHERE id IN (SELECT id FROM "
    "(SELECT id,sum(bytes) OVER (ORDER BY at DESC,id DESC ROWS UNBOUNDED PRECEDING) AS used "
    "FROM clips WHERE pinned=0 AND kind='image') WHERE used>?1) RETURNING media, thumb";

// The database holds everything the user copied: make sure the file exists and only its owner may
// read it before SQLite opens it. SQLite gives its journal the database file's permissions.
Status make_private(const std::filesystem::path& path) {
  // The mode given here counts only when the file is created, and the umask can narrow it; the
  // `fchmod` below also covers a file that already existed with wider permissions.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(files::os_error(errno));
  const int changed = ::fchmod(fd, 0600);
  // Saved at once because `close` may overwrite `errno`.
  const int error = errno;
  ::close(fd);
  if (changed != 0) return fail(files::os_error(error));
  return ok();
}

void append(RemovedMedia& to, RemovedMedia from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

RemovedMedia run_collect(SQLite::Database& db, std::string_view sql, std::int64_t parameter) {
  SQLite::Statement statement(db, std::string(sql));
  auto removed = collect_media(statement, parameter);
  // The failure becomes an exception again, since this function has no error result and runs
  // inside a transaction that must not carry on after it.
  if (!removed) throw SQLite::Exception(removed.error());
  return std::move(*removed);
}

void run_limit(SQLite::Database& db, std::string_view sql, std::int64_t limit) {
  SQLite::Statement statement(db, std::string(sql));
  statement.bind(1, limit);
  statement.exec();
}

// The (media, thumb) pairs a statement ending in "RETURNING media, thumb" gives, text rows left out.
RemovedMedia collect_rows(SQLite::Statement& statement) {
  RemovedMedia removed;
  // Stepping to the end completes the DELETE as well as collecting its rows.
  while (statement.executeStep()) {
    std::string media = statement.getColumn(0).getString();
    std::string thumb = statement.getColumn(1).getString();
    // A row with just one of the two names is kept, so that its file is not forgotten.
    if (media.empty() && thumb.empty()) continue;
    removed.push_back({std::move(media), std::move(thumb)});
  }
  return removed;
}

RemovedMedia prune_or_throw(SQLite::Database& db, std::int64_t now_ms) {
  SQLite::Statement statement(db, std::string(kPrune));
  statement.bind(1, now_ms);
  statement.bind(2, kMsPerDay);
  return collect_rows(statement);
}

// The retention pass that the reading operations run first, so that an expired clip never shows; the
// files it freed go to the caller's clean-up.
Status prune_before_read(SQLite::Database& db, std::int64_t now_ms, const ReleaseMedia& release) {
  auto removed = QUIMBLY_TRY(prune(db, now_ms));
  // `release` may be empty; otherwise it runs after the rows are gone, and not at all when nothing
  // expired.
  if (release && !removed.empty()) release(db, removed);
  return ok();
}

// ASCII letters lowered, every other byte kept, so that byte offsets stay the same.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool has_visible(std::string_view text) { return !utf8::trim(text).empty(); }

std::string search_sql(std::optional<std::string_view> kind, std::size_t terms, std::int64_t offset) {
  // `search` reads these columns by position, so a change of their order has to be made there too.
  // "WHERE 1" lets each condition below begin with AND.
  std::string sql = "SELECT id,body,source,at,pinned,kind,width,height,bytes,thumb,ocr FROM clips WHERE 1";
  // A kind other than these two adds no condition, so clips of both kinds are found.
  if (kind == "text") sql += " AND kind='text'";
  if (kind == "image") sql += " AND kind='image'";
  for (std::size_t n = 1; n <= terms; ++n) {
    // Each term uses one numbered parameter three times, so it is bound once. Two terms give ?1
    // and ?2: both must occur, but one may be in the body and the other in the source or the
    // recognised text. By default SQLite's `lower` folds ASCII letters alone, so "É" does not find
    // "é".
    sql += fmt::format(
        " AND (instr(lower(body),lower(?{0}))>0 OR instr(lower(source),lower(?{0}))>0 OR "
        "instr(lower(ocr),lower(?{0}))>0)",
        n);
  }
  // The offset is a number the store writes itself, never text from the caller.
  sql += fmt::format(" ORDER BY pinned DESC,at DESC,id DESC LIMIT {} OFFSET {}", kPageSize,
                     std::clamp<std::int64_t>(offset, 0, kLargestOffset));
  return sql;
}

// A column of the wrong storage class (a row written by hand or damaged) is an error that fails the
// search, unlike a missing picture file.
std::int64_t integer_column(const SQLite::Column& column) {
  // Checked first because SQLite would otherwise convert silently, for example a text without
  // digits to 0.
  if (column.getType() != SQLite::INTEGER) {
    throw SQLite::Exception(fmt::format("column `{}` of a clip is not an integer", column.getName()));
  }
  return column.getInt64();
}

std::string text_column(const SQLite::Column& column) {
  if (column.getType() != SQLite::TEXT) {
    throw SQLite::Exception(fmt::format("column `{}` of a clip is not a text", column.getName()));
  }
  return column.getString();
}

}  // namespace

json::Record to_json(const Entry& entry) {
  json::Record out = json::Record::object();
  out["id"] = entry.id;
  out["kind"] = entry.kind;
  out["preview"] = entry.preview;
  out["source"] = entry.source;
  out["at"] = entry.at;
  out["pinned"] = entry.pinned;
  out["link"] = entry.link;
  // Text rows keep the columns' default of 0, so their entries carry no width or height.
  if (entry.width != 0) out["width"] = entry.width;
  if (entry.height != 0) out["height"] = entry.height;
  if (entry.bytes) out["bytes"] = *entry.bytes;
  if (entry.thumb) out["thumb"] = *entry.thumb;
  if (entry.ocrPreview) out["ocrPreview"] = *entry.ocrPreview;
  return out;
}

json::Record to_json(const Detail& detail) {
  json::Record out = json::Record::object();
  out["id"] = detail.id;
  out["kind"] = detail.kind;
  if (detail.text) out["text"] = *detail.text;
  if (detail.imageDataUrl) out["imageDataUrl"] = *detail.imageDataUrl;
  if (detail.width) out["width"] = *detail.width;
  if (detail.height) out["height"] = *detail.height;
  if (detail.bytes) out["bytes"] = *detail.bytes;
  if (detail.ocr) out["ocr"] = *detail.ocr;
  return out;
}

Result<SQLite::Database> open(const std::filesystem::path& path) {
  // Has to come before the connection, which could otherwise create the file with wider
  // permissions.
  QUIMBLY_TRY(make_private(path));
  return sqlite::guarded([&]() -> Result<SQLite::Database> {
    // The last argument is the busy timeout: a statement that finds the database locked by another
    // connection keeps trying for up to 2000 ms before it fails.
    SQLite::Database db(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_FULLMUTEX, 2000);
    db.exec(std::string(kCreate));
    std::vector<std::string> columns;
    {
      // The block ends this statement before the table is altered on the same connection. Column 1
      // of `table_info` is the column's name.
      SQLite::Statement info(db, "PRAGMA table_info(clips)");
      while (info.executeStep()) columns.push_back(info.getColumn(1).getString());
    }
    // Just the missing columns are added, so a database from any earlier stage catches up. Their
    // defaults turn existing rows into text clips without files.
    for (const auto& [name, statement] : kAddedColumns) {
      if (std::ranges::find(columns, name) == columns.end()) db.exec(std::string(statement));
    }
    // Cannot be part of `kCreate`, because in an older database the `kind` column exists only
    // after the loop above.
    db.exec("CREATE INDEX IF NOT EXISTS clips_kind_recent ON clips(kind, pinned DESC, at DESC)");
    return db;  // on any failure the exception closes the connection
  });
}

// Binds `parameter` to ?1 and runs the statement to its end. The statement is not reset, so a
// caller that runs it again has to do that first.
Result<RemovedMedia> collect_media(SQLite::Statement& statement, std::int64_t parameter) {
  return sqlite::guarded([&]() -> Result<RemovedMedia> {
    statement.bind(1, parameter);
    return collect_rows(statement);
  });
}

Result<RemovedMedia> prune(SQLite::Database& db, std::int64_t now_ms) {
  return sqlite::guarded([&]() -> Result<RemovedMedia> { return prune_or_throw(db, now_ms); });
}

Result<RemovedMedia> insert(SQLite::Database& db, std::string_view text, std::string_view source, std::int64_t at_ms) {
  RemovedMedia removed;
  // The names in `removed` reach the caller only if the transaction succeeds; on failure the
  // function returns the error, so no file is given up for a row that is still there.
  QUIMBLY_TRY(sqlite::deferred(db, [&]() -> Status {
    removed = prune_or_throw(db, at_ms);
    SQLite::Statement statement(
        db,
        "INSERT INTO clips(body,source,at,digest,bytes,kind) VALUES(?1,?2,?3,?4,?5,'text') "
        "ON CONFLICT(digest) DO UPDATE SET source=excluded.source,at=excluded.at");
    const digest::Sha256 raw = digest::sha256(text);
    sqlite::bind_text(statement, 1, text);
    sqlite::bind_text(statement, 2, source);
    statement.bind(3, at_ms);
    statement.bind(4, raw.data(), static_cast<int>(raw.size()));
    statement.bind(5, static_cast<std::int64_t>(text.size()));
    statement.exec();
    // The limits run after the insert, so that the new clip counts as one of those to keep.
    run_limit(db, kTextCount, kTextRowsKept);
    run_limit(db, kTextSize, kTextBytesKept);
    return ok();
  }));
  return removed;
}

Result<InsertedImage> insert_image(SQLite::Database& db, const PreparedImage& image, std::string_view source,
                                   std::int64_t at_ms) {
  InsertedImage inserted;
  QUIMBLY_TRY(sqlite::deferred(db, [&]() -> Status {
    // Both this pass and the limits below can free files, so their names are gathered in one list.
    inserted.removed = prune_or_throw(db, at_ms);
    SQLite::Statement statement(
        db,
        "INSERT INTO clips(body,source,at,digest,bytes,kind,width,height,media,thumb,ocr) "
        "VALUES(?1,?2,?3,?4,?5,'image',?6,?7,?8,?9,'') "
        "ON CONFLICT(digest) DO UPDATE SET source=excluded.source,at=excluded.at,width=excluded.width,"
        "height=excluded.height,media=excluded.media,thumb=excluded.thumb "
        "RETURNING id, ocr");
    // A picture's body is its size, such as "800×600", which makes it searchable and serves as its
    // preview while it has no recognised text.
    sqlite::bind_text(statement, 1, fmt::format("{}\u00d7{}", image.width, image.height));
    sqlite::bind_text(statement, 2, source);
    statement.bind(3, at_ms);
    statement.bind(4, image.digest.data(), static_cast<int>(image.digest.size()));
    statement.bind(5, static_cast<std::int64_t>(image.png.size()));
    statement.bind(6, static_cast<std::int64_t>(image.width));
    statement.bind(7, static_cast<std::int64_t>(image.height));
    sqlite::bind_text(statement, 8, image.png_name);
    sqlite::bind_text(statement, 9, image.thumbnail_name);
    if (!statement.executeStep()) throw SQLite::Exception(std::string(sqlite::kNoRows));
    inserted.id = statement.getColumn(0).getInt64();
    // Empty for a new picture and for a known one without recognised text; a repeated picture that
    // has text is not recognised again.
    inserted.needs_ocr = statement.getColumn(1).getString().empty();
    // Steps the statement to its end and resets it, so that it is finished before the limits
    // delete from the same table.
    while (statement.executeStep()) {
    }
    statement.reset();
    append(inserted.removed, run_collect(db, kImageCount, kImageRowsKept));
    append(inserted.removed, run_collect(db, kImageSize, kImageBytesKept));
    return ok();
  }));
  return inserted;
}

std::vector<std::string> terms_of(std::string_view query) {
  std::vector<std::string> terms;
  for (std::string_view word : utf8::words(query)) {
    // Further words are ignored rather than refused. A query without words gives no terms, and the
    // search then lists all clips of the kind.
    if (terms.size() == kSearchTerms) break;
    terms.emplace_back(word);
  }
  return terms;
}

// Cuts a piece out of the text that starts shortly before the earliest hit of any term. Were
// `kCharsBeforeHit` 20, a hit after 50 characters would start the piece at 30, behind an ellipsis,
// and a hit after 12 would start it at 0 without one. When no term occurs, as when the source
// alone matched, it starts at the beginning.
std::string preview(std::string_view copied, const std::vector<std::string>& terms) {
  // What the panel shows reads in the text's own order: no control may turn the rest around.
  const std::string shown = utf8::without_direction_controls(copied);
  const std::string_view text = shown;
  // Lowering keeps the byte length, so an offset found in `lowered` holds for `text` too.
  const std::string lowered = ascii_lower(text);
  std::size_t hit = std::string::npos;
  for (const std::string& term : terms) {
    const std::size_t at = lowered.find(ascii_lower(term));
    if (at != std::string::npos) hit = std::min(hit, at);
  }
  // `hit` is a byte offset, while the slice below counts characters; without this step, text with
  // multi-byte characters would be cut in the wrong place.
  const std::size_t before = hit == std::string::npos ? 0 : utf8::count(text.substr(0, hit));
  const std::size_t start = before > kCharsBeforeHit ? before - kCharsBeforeHit : 0;
  std::string out = start > 0 ? "\u2026" : "";
  out += utf8::slice(text, start, kPreviewChars);
  return out;
}

Result<std::vector<Entry>> search(SQLite::Database& db, const std::filesystem::path& media_folder,
                                  std::string_view query, std::optional<std::string_view> kind, std::int64_t offset,
                                  std::int64_t now_ms, const ReleaseMedia& release) {
  QUIMBLY_TRY(prune_before_read(db, now_ms, release));
  const std::vector<std::string> terms = terms_of(query);
  return sqlite::guarded([&]() -> Result<std::vector<Entry>> {
    SQLite::Statement statement(db, search_sql(kind, terms.size(), offset));
    // SQLite numbers parameters from 1, so term n goes to ?n+1, matching the numbers `search_sql`
    // wrote.
    for (std::size_t n = 0; n < terms.size(); ++n) sqlite::bind_text(statement, static_cast<int>(n + 1), terms[n]);
    std::vector<Entry> entries;
    while (statement.executeStep()) {
      Entry entry;
      entry.id = integer_column(statement.getColumn(0));
      const std::string body = text_column(statement.getColumn(1));
      entry.source = text_column(statement.getColumn(2));
      entry.at = integer_column(statement.getColumn(3));
      entry.pinned = integer_column(statement.getColumn(4)) != 0;
      entry.kind = text_column(statement.getColumn(5));
      entry.width = integer_column(statement.getColumn(6));
      entry.height = integer_column(statement.getColumn(7));
      const std::int64_t bytes = integer_column(statement.getColumn(8));
      const std::string thumb = text_column(statement.getColumn(9));
      const std::string ocr = text_column(statement.getColumn(10));
      if (entry.kind == "image") {
        // A negative size in a damaged row is given as 0.
        entry.bytes = std::max<std::int64_t>(bytes, 0);
        entry.thumb = media::read_data_url(media_folder, thumb, "image/webp");
        if (has_visible(ocr)) entry.ocrPreview = preview(ocr, terms);
        // Recognised text takes the place of the picture's size as the preview.
        entry.preview = entry.ocrPreview ? *entry.ocrPreview : body;
      } else {
        entry.preview = preview(body, terms);
        entry.link = body.starts_with("http://") || body.starts_with("https://");
      }
      entries.push_back(std::move(entry));
    }
    return entries;
  });
}

Result<std::optional<Detail>> get_detail(SQLite::Database& db, const std::filesystem::path& media_folder,
                                         std::int64_t id, std::int64_t now_ms, const ReleaseMedia& release) {
  QUIMBLY_TRY(prune_before_read(db, now_ms, release));
  return sqlite::guarded([&]() -> Result<std::optional<Detail>> {
    SQLite::Statement statement(db, "SELECT id,kind,body,width,height,bytes,media,ocr FROM clips WHERE id=?1");
    statement.bind(1, id);
    // An unknown id is an empty result, not an error; so is a clip that the pruning above has just
    // removed.
    if (!statement.executeStep()) return std::nullopt;
    Detail detail;
    detail.id = statement.getColumn(0).getInt64();
    detail.kind = statement.getColumn(1).getString();
    if (detail.kind != "image") {
      // The text is returned whole and as stored, with the direction controls that `preview` takes
      // out.
      detail.text = statement.getColumn(2).getString();
      return detail;
    }
    detail.width = statement.getColumn(3).getInt64();
    detail.height = statement.getColumn(4).getInt64();
    detail.bytes = std::max<std::int64_t>(statement.getColumn(5).getInt64(), 0);
    detail.imageDataUrl = media::read_data_url(media_folder, statement.getColumn(6).getString(), "image/png");
    std::string ocr = statement.getColumn(7).getString();
    if (has_visible(ocr)) detail.ocr = std::move(ocr);
    return detail;
  });
}

Result<std::optional<Payload>> get_payload(SQLite::Database& db, const std::filesystem::path& media_folder,
                                           std::int64_t id, std::int64_t now_ms, const ReleaseMedia& release) {
  QUIMBLY_TRY(prune_before_read(db, now_ms, release));
  return sqlite::guarded([&]() -> Result<std::optional<Payload>> {
    SQLite::Statement statement(db, "SELECT kind, body, media FROM clips WHERE id=?1");
    statement.bind(1, id);
    if (!statement.executeStep()) return std::nullopt;
    if (statement.getColumn(0).getString() == "image") {
      auto png = media::read_bytes(media_folder, statement.getColumn(2).getString());
      // A picture whose file cannot be read counts as gone, the same as a missing row.
      if (!png) return std::nullopt;
      return Payload(Image{std::move(*png)});
    }
    return Payload(Text{statement.getColumn(1).getString()});
  });
}

Result<RemovedMedia> delete_many(SQLite::Database& db, const std::vector<std::int64_t>& ids) {
  RemovedMedia removed;
  // Returns before a transaction is begun for nothing.
  if (ids.empty()) return removed;
  QUIMBLY_TRY(sqlite::deferred(db, [&]() -> Status {
    SQLite::Statement statement(db, "DELETE FROM clips WHERE id=?1 RETURNING media, thumb");
    for (std::int64_t id : ids) {
      // An id that is unknown or listed twice deletes no further row and is no error. Pinned clips
      // are deleted as well; a failure on one id fails the whole call.
      auto freed = QUIMBLY_TRY(collect_media(statement, id));
      append(removed, std::move(freed));
      // SQLite refuses to bind a new value to a statement that has been stepped and not reset.
      statement.reset();
    }
    return ok();
  }));
  return removed;
}

Result<RemovedMedia> clear_all(SQLite::Database& db) {
  return sqlite::guarded([&]() -> Result<RemovedMedia> {
    // Takes pinned clips too; the preferences are in their own table and stay.
    SQLite::Statement statement(db, "DELETE FROM clips RETURNING media, thumb");
    return collect_rows(statement);
  });
}

Status configure(SQLite::Database& db, const Preferences& preferences) {
  return sqlite::guarded([&]() -> Status {
    // The fixed id 1 keeps a single row, which each change replaces whole; `kPrune` and
    // `preferences` read that same id.
    SQLite::Statement statement(db, "INSERT OR REPLACE INTO preferences VALUES(1,?1)");
    sqlite::bind_text(statement, 1, json::compact(to_json(preferences)));
    statement.exec();
    return ok();
  });
}

Result<bool> set_recognised_text(SQLite::Database& db, std::int64_t id, std::string_view text) {
  return sqlite::guarded([&]() -> Result<bool> {
    SQLite::Statement statement(db, "UPDATE clips SET ocr=?1 WHERE id=?2 AND kind='image'");
    sqlite::bind_text(statement, 1, text);
    statement.bind(2, id);
    // False when the clip has been deleted in the meantime or is not a picture. Storing an empty
    // text leaves the picture as unrecognised, so `insert_image` asks for recognition again when
    // it is next copied.
    return statement.exec() > 0;
  });
}

Result<Preferences> preferences(const std::filesystem::path& db_path) {
  std::error_code error;
  // `open` would create the database, so a missing file is answered with the defaults before that.
  // With the error code passed, a failed check does not throw and gives the defaults too.
  if (!std::filesystem::exists(db_path, error)) return Preferences{};
  auto db = QUIMBLY_TRY(open(db_path));
  auto stored = QUIMBLY_TRY(sqlite::guarded([&]() -> Result<std::optional<std::string>> {
    SQLite::Statement statement(db, "SELECT value FROM preferences WHERE id=1");
    if (!statement.executeStep()) return std::nullopt;
    return statement.getColumn(0).getString();
  }));
  // No stored row means the defaults, but a stored text that cannot be parsed is returned as an
  // error.
  if (!stored) return Preferences{};
  return read_preferences(*stored);
}

Result<ImageUsage> image_usage(SQLite::Database& db) {
  return sqlite::guarded([&]() -> Result<ImageUsage> {
    // Pinned pictures are counted here, though the limits leave them out. `sum` over no rows is
    // NULL, which `coalesce` turns into 0, and an aggregate without GROUP BY gives exactly one
    // row, so the step below has one to read.
    SQLite::Statement statement(db, "SELECT count(*), coalesce(sum(bytes), 0) FROM clips WHERE kind='image'");
    statement.executeStep();
    return ImageUsage{statement.getColumn(0).getInt64(), statement.getColumn(1).getInt64()};
  });
}

}  // namespace store
}  // namespace quimbly::clipboard
