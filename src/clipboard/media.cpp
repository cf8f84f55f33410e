#include "clipboard/media.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

#include "base/files.h"
#include "base/image.h"
#include "base/sqlite.h"
#include "base/utf8.h"

namespace quimbly::clipboard::media {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view PNG_ENDING = ".png";
constexpr std::string_view THUMBNAIL_ENDING = ".thumb.webp";
constexpr std::size_t HEX_DIGITS = 64;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

image::Size thumbnail_size(image::Size size) {
  const std::uint32_t longer = std::max(size.width, size.height);
  if (longer <= THUMBNAIL_SIDE) return size;
  // 64-bit products: a side times 160 may pass 2^32 for the widest pictures a PNG can claim.
  auto scaled = [&](std::uint32_t side) {
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(std::uint64_t{side} * THUMBNAIL_SIDE / longer, 1));
  };
  return {scaled(size.width), scaled(size.height)};
}

// Whether an entry is there under `path` (a link counts as itself, whatever it leads to).
bool present(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// Whether a row names `name` in `column`: true or false, or nothing when the database cannot tell.
std::optional<bool> named(SQLite::Statement& lookup, std::string_view name) {
  try {
    lookup.reset();
    lookup.clearBindings();
    sqlite::bind_text(lookup, 1, name);
    return lookup.executeStep();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

fs::path folder_for(const fs::path& database) { return database.parent_path() / "clipboard-media"; }

Status make_folder(const fs::path& folder) {
  if (folder.has_parent_path()) {
    std::error_code error;
    fs::create_directories(folder.parent_path(), error);
    if (error) return fail(files::os_error(error));
  }
  return files::private_folder(folder);
}

std::string hex_encode(const digest::Sha256& digest) { return digest::hex(digest); }

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > MAX_NAME_LENGTH) return false;
  std::string_view stem;
  if (name.ends_with(THUMBNAIL_ENDING)) {
    stem = name.substr(0, name.size() - THUMBNAIL_ENDING.size());
  } else if (name.ends_with(PNG_ENDING)) {
    stem = name.substr(0, name.size() - PNG_ENDING.size());
  } else {
    return false;
  }
  return stem.size() == HEX_DIGITS && std::ranges::all_of(stem, is_hex);
}

std::optional<PreparedImage> prepare_png(std::string png) {
  if (png.empty() || png.size() > MAX_PNG_BYTES) return std::nullopt;
  static constexpr image::Formats PNG_ONLY{image::Format::png};
  // The header alone first: a small file claiming a huge picture goes before anything is decoded.
  auto size = image::dimensions(png, PNG_ONLY);
  if (!size || size->width == 0 || size->height == 0) return std::nullopt;
  if (std::uint64_t{size->width} * size->height > MAX_PIXELS) return std::nullopt;
  auto picture = image::decode(png, MAX_PIXELS, PNG_ONLY);
  if (!picture) return std::nullopt;

  const image::Size thumb = thumbnail_size(*size);
  auto webp = thumb == *size ? image::encode_webp_lossless(*picture)
                             : image::encode_webp_lossless(image::resize(*picture, thumb.width, thumb.height));
  if (!webp) return std::nullopt;

  PreparedImage prepared;
  prepared.digest = digest::sha256(png);
  const std::string hex = hex_encode(prepared.digest);
  prepared.png_name = hex + std::string(PNG_ENDING);
  prepared.thumbnail_name = hex + std::string(THUMBNAIL_ENDING);
  prepared.png = std::move(png);
  prepared.thumbnail = std::move(*webp);
  prepared.width = size->width;
  prepared.height = size->height;
  return prepared;
}

Status write_atomic_if_missing(const fs::path& folder, std::string_view name, std::string_view bytes) {
  if (!valid_name(name)) return fail("invalid media name");
  const fs::path target = folder / name;
  if (present(target)) return ok();
  auto written = files::write_new(target, bytes, files::Permissions{.bits = 0600, .masked = false});
  if (written) return ok();
  // Another writer of the same picture renamed its file into place first: the same bytes are there.
  if (written.error().step == files::WriteStep::rename && present(target)) return ok();
  // The file is in place and complete; only the folder's flush failed, which a later write repeats.
  if (written.error().step == files::WriteStep::flush_folder) return ok();
  return fail(written.error().text());
}

std::optional<std::string> read_bytes(const fs::path& folder, std::string_view name) {
  if (!valid_name(name)) return std::nullopt;
  auto bytes = files::read_bounded(folder / name, MAX_PNG_BYTES);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::optional<std::string> read_data_url(const fs::path& folder, std::string_view name, std::string_view media_type) {
  auto bytes = read_bytes(folder, name);
  if (!bytes) return std::nullopt;
  return fmt::format("data:{};base64,{}", media_type, digest::base64_encode(*bytes));
}

void delete_unused(const fs::path& folder, SQLite::Database& db, std::span<const RemovedMedia> removed) {
  if (removed.empty()) return;
  std::error_code error;
  if (!fs::is_directory(folder, error)) return;

  // Prepared once, for every name of the list; a statement that cannot be prepared leaves every file.
  std::optional<SQLite::Statement> png_lookup;
  std::optional<SQLite::Statement> thumbnail_lookup;
  try {
    png_lookup.emplace(db, "SELECT 1 FROM clips WHERE media=?1 LIMIT 1");
    thumbnail_lookup.emplace(db, "SELECT 1 FROM clips WHERE thumb=?1 LIMIT 1");
  } catch (const std::exception&) {
    return;
  }
  auto release = [&](SQLite::Statement& lookup, const std::string& name) {
    if (name.empty()) return;
    // Removed only when the database says for certain that no row names it.
    if (named(lookup, name) != std::optional<bool>(false)) return;
    if (!valid_name(name)) return;
    ::unlink((folder / name).c_str());
  };
  for (const RemovedMedia& row : removed) {
    release(*png_lookup, row.png_name);
    release(*thumbnail_lookup, row.thumbnail_name);
  }
}

void sweep_orphans(const fs::path& folder, SQLite::Database& db, const clock::Clock& clock) {
  std::vector<std::string> entries;
  {
    std::error_code error;
    fs::directory_iterator listing(folder, error);
    if (error) return;
    for (auto end = fs::directory_iterator(); listing != end; listing.increment(error)) {
      if (error) return;
      entries.push_back(listing->path().filename().string());
    }
    if (error) return;
  }

  std::set<std::string, std::less<>> in_use;
  try {
    SQLite::Statement names(db, "SELECT media, thumb FROM clips WHERE kind='image'");
    while (names.executeStep()) {
      for (int column = 0; column < 2; ++column) {
        std::string name = names.getColumn(column).getString();
        if (!name.empty()) in_use.insert(std::move(name));
      }
    }
  } catch (const std::exception&) {
    // A name that could not be read may be one still in use: nothing goes this round.
    return;
  }

  const std::int64_t cutoff_ms = clock.now_ms() - ORPHAN_AGE_MS;
  // As (seconds, nanoseconds), the seconds rounded down also before 1970.
  const std::int64_t cutoff_s = cutoff_ms / 1000 - (cutoff_ms % 1000 < 0 ? 1 : 0);
  const std::pair<std::int64_t, std::int64_t> cutoff{cutoff_s, (cutoff_ms - cutoff_s * 1000) * 1'000'000};
  for (const std::string& name : entries) {
    if (!utf8::is_valid(name) || in_use.contains(name)) continue;
    const fs::path path = folder / name;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) continue;
    // Compared to the nanosecond: a file exactly ORPHAN_AGE_MS old stays.
    const std::pair<std::int64_t, std::int64_t> modified{info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
    if (modified >= cutoff) continue;
    ::unlink(path.c_str());  // a folder is refused; any failure waits for the next sweep
  }
}

}  // namespace quimbly::clipboard::media
