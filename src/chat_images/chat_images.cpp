/*
 * Turns picture bytes into a full copy and a thumbnail, and stores and reads both through a
 * connection the caller opened. Picture::make does the image work without a database, and save
 * writes its two results. recent and stored read them back, starting from the thumbnail row and
 * joining the full picture when there is one. SQLiteCpp reports failures by throwing, so the
 * database work runs inside sqlite::guarded, which hands the failure back as a Result.
 */
#include "chat_images/chat_images.h"

#include <algorithm>
#include <cmath>

#include "base/digest.h"
#include "base/image.h"
#include "base/sqlite.h"
#include "capture_image/capture_image.h"
#include "locale/locale.h"

namespace quimbly::chat_images {
namespace {

// Copies the bytes out, because SQLite's blob pointer is good only until the statement steps again
// or ends.
std::string blob(const SQLite::Column& column) {
  return std::string(static_cast<const char*>(column.getBlob()), static_cast<std::size_t>(column.getBytes()));
}

// The PNG is bound without a copy, so `png` has to outlive the statement; it does, as the
// statement is local to this call.
void insert(SQLite::Database& db, const char* sql, std::int64_t turn, const std::string& png) {
  SQLite::Statement statement(db, sql);
  statement.bind(1, turn);
  statement.bindNoCopy(2, static_cast<const void*>(png.data()), static_cast<int>(png.size()));
  statement.exec();
}

// The thumbnail's size for a width × height picture.
image::Size thumbnail_size(image::Size size) {
  // The smaller ratio wins, so both sides fit: 1920 × 1080 gives r = 1/6 and 320 × 180. For 4000 ×
  // 5, r is 0.08 and the height rounds to 0, which the floor of 1 lifts to 1.
  const double r = std::min(static_cast<double>(kThumbnailSide) / size.width,
                            static_cast<double>(kThumbnailSide) / size.height);
  auto side = [r](std::uint32_t length) {
    return static_cast<std::uint32_t>(std::max(1.0, std::round(length * r)));
  };
  return {side(size.width), side(size.height)};
}

}  // namespace

Result<Picture> Picture::make(std::string bytes) {
  auto size = image::dimensions(bytes, image::kAnyFormat);
  if (!size) return fail(locale::t("host.imageRead"));
  const image::Size fitted = thumbnail_size(*size);
  auto decoded = image::decode_reduced(bytes, fitted, image::DEFAULT_MAX_PIXELS, image::kAnyFormat);
  if (!decoded) return fail(locale::t("host.imageRead"));
  std::string thumbnail =
      QUIMBLY_TRY(capture_image::encode(image::resize(*decoded, fitted.width, fitted.height)));
  return Picture{std::move(bytes), std::move(thumbnail)};
}

json::Value Picture::part() const {
  return {{"type", "image"}, {"mimeType", "image/png"}, {"data", digest::base64_encode(png)}};
}

Status Picture::save(SQLite::Database& db, std::int64_t turn) const {
  return sqlite::guarded([&]() -> Status {
    insert(db, "INSERT INTO turn_thumbnails VALUES(?,?)", turn, thumbnail);
    insert(db, "INSERT INTO turn_images VALUES(?,?)", turn, png);
    return ok();
  });
}

Result<std::map<std::int64_t, std::string>> recent(SQLite::Database& db, std::int64_t topic, bool has_picture) {
  return sqlite::guarded([&]() -> Result<std::map<std::int64_t, std::string>> {
    SQLite::Statement query(db,
                            "SELECT t.id,coalesce(i.png,th.png) FROM turns t JOIN turn_thumbnails th ON th.turn=t.id "
                            "LEFT JOIN turn_images i ON i.turn=t.id WHERE t.session=? ORDER BY t.id DESC LIMIT ?");
    query.bind(1, topic);
    // The descending order makes the limit keep the newest turns, while the map hands them back by
    // ascending id, oldest first.
    query.bind(2, has_picture ? 2 : 3);
    std::map<std::int64_t, std::string> pictures;
    while (query.executeStep()) {
      pictures[query.getColumn(0).getInt64()] = digest::base64_encode(blob(query.getColumn(1)));
    }
    return pictures;
  });
}

Result<std::optional<std::string>> stored(SQLite::Database& db, std::int64_t turn) {
  return sqlite::guarded([&]() -> Result<std::optional<std::string>> {
    SQLite::Statement query(db,
                            "SELECT coalesce(i.png,th.png) FROM turn_thumbnails th LEFT JOIN turn_images i ON "
                            "i.turn=th.turn WHERE th.turn=?");
    query.bind(1, turn);
    // No row is a normal answer, an empty optional, which callers can tell from a failed query.
    if (!query.executeStep()) return std::optional<std::string>();
    return std::optional<std::string>(blob(query.getColumn(0)));
  });
}

}  // namespace quimbly::chat_images
