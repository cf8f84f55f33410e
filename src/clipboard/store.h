// The clipboard history's database, `clipboard.sqlite3` in the data directory: every copied text and
// image (the pictures themselves are files in `clipboard-media` beside it, named by the rows), its
// source application, time, pin flag and recognised text, and the stored clipboard preferences.
//
// Plain functions over a connection that the caller opens with `open` for one operation or a short
// series of them and then closes; the store keeps no state and takes no lock of its own. Several
// connections may be open at once (from the capture thread, the recognition worker, the commands);
// SQLite's file locks with a 2 s busy timeout order them. Errors are SQLite's own texts; the commands
// turn them into "clip.failed".
//
// The file holds everything the user copied, so it and its journal are created owner-only (0600).
//
// Every function that deletes rows returns the names of the files those rows held (the removed
// media), for the caller to remove after the change is committed, unless another row still names them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "base/json.h"
#include "base/result.h"
#include "clipboard/media.h"

namespace quimbly::clipboard {

// The clipboard preferences as stored (compact JSON, in this key order). Keys missing from a stored
// text take these defaults.
struct Preferences {
  bool enabled = false;
  std::string excluded;  // applications not recorded, one per line
  std::int64_t retentionDays = 7;  // 0: keep clips for ever
  bool saveImages = true;
  bool ocrImages = true;

  bool operator==(const Preferences&) const = default;
};

json::Record to_json(const Preferences& preferences);
// Reads the stored JSON text; keys missing take their defaults. Error: the JSON reader's text.
Result<Preferences> read_preferences(std::string_view text);

namespace store {

inline constexpr std::int64_t kTextRowsKept = 2000;
inline constexpr std::int64_t kTextBytesKept = 8'388'608;
inline constexpr std::int64_t kImageRowsKept = 100;
inline constexpr std::int64_t kImageBytesKept = 104'857'600;
inline constexpr std::int64_t kMsPerDay = 86'400'000;
inline constexpr std::size_t kSearchTerms = 12;
inline constexpr int kPageSize = 30;
inline constexpr std::int64_t kLargestOffset = 1'000'000;
inline constexpr std::size_t kPreviewChars = 150;
inline constexpr std::size_t kCharsBeforeHit = 21;

// The files of the deleted image rows, one entry a row; text rows give none.
using RemovedMedia = std::vector<media::RemovedMedia>;

// Removes the files of `removed` that no row names any more: the caller binds `media::delete_unused` to
// the media folder.
// Called by the reading operations with what their retention pass deleted.
using ReleaseMedia = std::function<void(SQLite::Database&, const RemovedMedia&)>;

// A captured picture whose two files are already written in the media folder.
using media::PreparedImage;

struct InsertedImage {
  RemovedMedia removed;
  std::int64_t id = 0;
  bool needs_ocr = false;  // the row has no recognised text yet
};

// One row of a search result, as the pages get it (keys in this order, absent ones left out).
struct Entry {
  std::int64_t id = 0;
  std::string kind;
  std::string preview;
  std::string source;
  std::int64_t at = 0;
  bool pinned = false;
  bool link = false;
  std::int64_t width = 0;   // left out when 0
  std::int64_t height = 0;  // left out when 0
  std::optional<std::int64_t> bytes;      // images only
  std::optional<std::string> thumb;       // images whose thumbnail could be read: its data URL
  std::optional<std::string> ocrPreview;  // images with recognised text
};
json::Record to_json(const Entry& entry);

// One clip in full (keys in this order, absent ones left out).
struct Detail {
  std::int64_t id = 0;
  std::string kind;
  std::optional<std::string> text;          // text clips
  std::optional<std::string> imageDataUrl;  // images whose picture could be read
  std::optional<std::int64_t> width;        // images, also when 0
  std::optional<std::int64_t> height;
  std::optional<std::int64_t> bytes;
  std::optional<std::string> ocr;  // images with recognised text
};
json::Record to_json(const Detail& detail);

// What is put back on the clipboard: the text, or the picture's PNG bytes.
struct Text {
  std::string text;
};
struct Image {
  std::string png;
};
using Payload = std::variant<Text, Image>;

struct ImageUsage {
  std::int64_t count = 0;
  std::int64_t bytes = 0;
};

// Opens (creating it owner-only when missing) the database, sets the busy timeout and secure deletion,
// and creates or upgrades the tables and indexes. Error: SQLite's text.
Result<SQLite::Database> open(const std::filesystem::path& path);

// Stores a copied text, or moves an already stored one to the top with its new source and time;
// applies retention and the text limits in the same transaction.
Result<RemovedMedia> insert(SQLite::Database& db, std::string_view text, std::string_view source, std::int64_t at_ms);

// The same for a picture whose files are written.
Result<InsertedImage> insert_image(SQLite::Database& db, const PreparedImage& image, std::string_view source,
                                   std::int64_t at_ms);

// Deletes the unpinned clips older than the stored retention (7 days without preferences; 0 keeps all).
Result<RemovedMedia> prune(SQLite::Database& db, std::int64_t now_ms);

// One page (30) of clips matching every term of `query` (the first 12 words), newest first with the
// pinned ones on top. `kind`: "text", "image" or anything else for both.
Result<std::vector<Entry>> search(SQLite::Database& db, const std::filesystem::path& media_folder,
                                  std::string_view query, std::optional<std::string_view> kind, std::int64_t offset,
                                  std::int64_t now_ms, const ReleaseMedia& release);

// The query's search terms: its first 12 words.
std::vector<std::string> terms_of(std::string_view query);

// 150 characters of `text` around the first hit of any term, with a leading "…" when cut at the front;
// without the controls that set the direction of what follows them (`utf8::without_direction_controls`),
// which could make the preview read in another order than the text (the stored text keeps them).
std::string preview(std::string_view text, const std::vector<std::string>& terms);

Result<std::optional<Detail>> get_detail(SQLite::Database& db, const std::filesystem::path& media_folder,
                                         std::int64_t id, std::int64_t now_ms, const ReleaseMedia& release);

// Nothing when no row has the id or the picture cannot be read.
Result<std::optional<Payload>> get_payload(SQLite::Database& db, const std::filesystem::path& media_folder,
                                           std::int64_t id, std::int64_t now_ms, const ReleaseMedia& release);

Result<RemovedMedia> delete_many(SQLite::Database& db, const std::vector<std::int64_t>& ids);

// Deletes every clip, pinned ones included.
Result<RemovedMedia> clear_all(SQLite::Database& db);

Status configure(SQLite::Database& db, const Preferences& preferences);

// Stores the recognised text of the image clip `id`; whether a row changed (none for a deleted clip or
// a text clip). Error: SQLite's text.
Result<bool> set_recognised_text(SQLite::Database& db, std::int64_t id, std::string_view text);

// The stored preferences; the defaults when the database does not exist (which is not created).
Result<Preferences> preferences(const std::filesystem::path& db_path);

Result<ImageUsage> image_usage(SQLite::Database& db);

// Runs a statement that ends in "RETURNING media, thumb" with its one integer parameter and collects
// the names of the rows it returns.
Result<RemovedMedia> collect_media(SQLite::Statement& statement, std::int64_t parameter);

}  // namespace store
}  // namespace quimbly::clipboard
