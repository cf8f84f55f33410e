// The picture a chat question carries (a picture attached in the chat panel or a snip card's image),
// kept twice: the full picture, which goes to the brain and stays with the turn, and a thumbnail for
// lists. This module owns the two tables of the history database that hold them, `turn_thumbnails`
// (turn, png) and `turn_images` (turn, png): one row each per turn that had a picture. Readers take the
// full picture when its row exists and the thumbnail otherwise; a turn without a thumbnail row has no
// picture. The functions that touch the tables work on a connection the caller opened (the history
// database's, inside its transaction), so the history module can store and read a turn's picture in
// the same transaction as the turn itself.
//
// Base64 is computed when a picture is sent or shown, never stored. Pure apart from the given
// connection; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>

#include "base/json.h"
#include "base/result.h"

namespace quimbly::chat_images {

// The side of the square a thumbnail is fitted into.
inline constexpr std::uint32_t kThumbnailSide = 320;

struct Picture {
  std::string png;        // the full picture: the bytes given to `make`, unchanged
  std::string thumbnail;  // PNG, fitted into kThumbnailSide × kThumbnailSide, RGBA 8 bits per channel

  // The picture of `bytes` (PNG in every use, though any format the decoder reads is taken). The
  // thumbnail is the picture scaled, up or down, by r = min(320 / width, 320 / height) to
  // round(width × r) × round(height × r) pixels, each at least 1, averaging every pixel it covers.
  // Errors: "host.imageRead" (localized) when the bytes cannot be decoded; the PNG encoder's text.
  static Result<Picture> make(std::string bytes);

  // The image part of a brain call: {"type": "image", "mimeType": "image/png", "data": the full
  // picture in standard Base64 with padding}.
  json::Value part() const;

  // Inserts the thumbnail into `turn_thumbnails`, then the full picture into `turn_images`, for turn
  // `turn` on `db` (the caller's open transaction). Error: SQLite's text, at the first failure.
  Status save(SQLite::Database& db, std::int64_t turn) const;
};

// The pictures of the newest pictured turns of topic `topic` on `db`: at most 2 when the new question
// has a picture of its own and 3 otherwise, so one brain call sees at most three pictures. Turn id ->
// the full picture (else the thumbnail) in standard Base64 with padding, no data-URL prefix. Error:
// SQLite's text.
Result<std::map<std::int64_t, std::string>> recent(SQLite::Database& db, std::int64_t topic, bool has_picture);

// The PNG of turn `turn`'s picture on `db`: the full picture, else the thumbnail; none when the turn
// has no thumbnail row. Error: SQLite's text.
Result<std::optional<std::string>> stored(SQLite::Database& db, std::int64_t turn);

}  // namespace quimbly::chat_images
