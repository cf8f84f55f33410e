// The files of copied pictures: the PNG exactly as it was copied and a small lossless WebP thumbnail
// for the history lists, kept in the folder "clipboard-media" beside the history database rather than
// in it. Their names come from the SHA-256 of the PNG ("<hex>.png", "<hex>.thumb.webp"), so the same
// picture always has the same names and is stored once, and a second writer of it is harmless.
//
// The folder is the user's (0700), and so are the files (0600): they hold whatever was copied.
//
// Every name that comes from the database is checked (`valid_name`) before a file of that name is read
// or removed, so a damaged or crafted row can never point outside the folder. The two clean-ups never
// remove a file on the strength of a failed look-up: when the database cannot tell whether a name is
// in use, the file stays for a later round.
//
// Functions are thread-safe; a connection passed in belongs to the calling thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "base/clock.h"
#include "base/digest.h"
#include "base/result.h"

namespace quimbly::clipboard::media {

// The largest PNG taken in (15 MiB); an empty one is refused too.
inline constexpr std::uint64_t MAX_PNG_BYTES = 15'728'640;
// The largest picture taken in, width × height; neither side may be 0.
inline constexpr std::uint64_t MAX_PIXELS = 25'000'000;
// The thumbnail's longer side at most.
inline constexpr std::uint32_t THUMBNAIL_SIDE = 160;
// How old a file that no row names must be before a sweep removes it: younger ones may belong to a
// capture whose row is not inserted yet.
inline constexpr std::int64_t ORPHAN_AGE_MS = 300'000;
// The longest name `valid_name` accepts.
inline constexpr std::size_t MAX_NAME_LENGTH = 80;

// A copied picture ready to be stored: its files' bytes and names, and what its row records.
struct PreparedImage {
  std::string png;        // the copied bytes, unchanged
  std::string thumbnail;  // lossless WebP, at most THUMBNAIL_SIDE on its longer side
  digest::Sha256 digest;  // SHA-256 of `png`
  std::string png_name;        // "<hex>.png"
  std::string thumbnail_name;  // "<hex>.thumb.webp"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The file names of one deleted row (either may be empty); a deleting operation of the history
// returns one per image row it deleted, and hands them to `delete_unused` after its commit.
struct RemovedMedia {
  std::string png_name;
  std::string thumbnail_name;
  friend bool operator==(const RemovedMedia&, const RemovedMedia&) = default;
};

// "clipboard-media" beside the database file.
std::filesystem::path folder_for(const std::filesystem::path& database);

// Makes the folder (and its missing parents) when it is missing, and makes it 0700 whether new or not.
// Error: the system's text; "<folder> belongs to another user".
Status make_folder(const std::filesystem::path& folder);

// The 32 bytes as 64 lower-case hexadecimal digits.
std::string hex_encode(const digest::Sha256& digest);

// Whether `name` may be a media file's name: 1 to MAX_NAME_LENGTH characters, exactly 64 hexadecimal
// digits (either case) followed by ".png" or ".thumb.webp". Paths, other endings and empty names fail.
bool valid_name(std::string_view name);

// Checks a copied PNG and makes its thumbnail. Nothing when it is refused: empty or larger than
// MAX_PNG_BYTES; not a PNG (the format is not guessed); a header that cannot be read, a side of 0 or
// more than MAX_PIXELS (all checked before any pixel is decoded); damaged pixel data.
//
// The thumbnail keeps the picture's size when its longer side m is at most THUMBNAIL_SIDE; otherwise
// each side becomes side × THUMBNAIL_SIDE / m (integer division, at least 1), scaled with a triangle
// filter.
std::optional<PreparedImage> prepare_png(std::string png);

// Writes `bytes` as `name` in `folder` (which must exist), unless a file of that name is there already:
// a name is its content, so that file is the same. The bytes go to a temporary file (0600) that is
// then renamed into place without ever replacing anything, so a reader finds the whole file or none;
// when another writer got there first, that is success too. A failed write leaves no temporary file.
// Errors: "invalid media name", the system's text.
Status write_atomic_if_missing(const std::filesystem::path& folder, std::string_view name, std::string_view bytes);

// The whole file `name` of `folder`, when the name passes `valid_name` and the file is a regular file
// of at most MAX_PNG_BYTES that can be read; nothing otherwise.
std::optional<std::string> read_bytes(const std::filesystem::path& folder, std::string_view name);

// "data:<media type>;base64,<the bytes of read_bytes in standard Base64>"; nothing when read_bytes
// gives nothing.
std::optional<std::string> read_data_url(const std::filesystem::path& folder, std::string_view name,
                                         std::string_view media_type);

// Removes the files of deleted rows that no row of `db` names any more, in order, the PNG before the
// thumbnail; empty names are skipped. A name still found in a row stays; so does a file whose look-up
// fails (the next sweep sees it again) and one whose name fails `valid_name`. Removal errors are
// ignored. Nothing happens for an empty list or a missing folder.
void delete_unused(const std::filesystem::path& folder, SQLite::Database& db, std::span<const RemovedMedia> removed);

// Removes every entry of `folder` that no image row of `db` names and whose modification time is
// strictly more than ORPHAN_AGE_MS before `clock`'s now: left-over temporary files and stray files
// included (no name check here). Names that are not valid UTF-8 and entries whose times cannot be read
// stay; folders are never removed; removal errors are ignored. The round is skipped when the folder
// cannot be listed or the names in use cannot all be read.
void sweep_orphans(const std::filesystem::path& folder, SQLite::Database& db, const clock::Clock& clock);

}  // namespace quimbly::clipboard::media
