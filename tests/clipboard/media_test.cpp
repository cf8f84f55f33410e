/*
 * Runs the clipboard's media code against real temporary folders and SQLite databases. PNG bytes
 * are first prepared into a digest, two file names and a thumbnail; those names are then written
 * once, read back through a name check, and finally removed by two clean-ups that ask the `clips`
 * table what is still in use. The helpers build pictures and PNGs whose exact size or pixel count
 * is known, so a case can sit right on a limit. `Rows` ties a folder and a database together for
 * the clean-up tests, and `breakages` supplies the ways that database can stop answering. Files
 * must be aged by hand before a sweep, because their age is measured against a test clock.
 */
#include "clipboard/media.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <latch>

#include "base/digest.h"
#include "base/image.h"
#include "testing/jpeg.h"
#include "testing/png_chunks.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quimbly::clipboard::media {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::png_chunk;
using testing::put_u32;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Neighbouring pixels differ, so a shifted or swapped pixel shows up in a comparison. Colours wrap
// at 256 (x = 52 gives red 260, stored as 4), while alpha stays within 128 to 255: no pixel is
// fully transparent, where a WebP encoder may drop the colour underneath.
image::Picture pattern(std::uint32_t width, std::uint32_t height) {
  image::Picture picture = image::Picture::blank(width, height);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = picture.pixel(x, y);
      p[0] = static_cast<std::uint8_t>(x * 5);
      p[1] = static_cast<std::uint8_t>(y * 11);
      p[2] = static_cast<std::uint8_t>(x ^ y);
      p[3] = static_cast<std::uint8_t>(128 + (x + y) % 128);
    }
  }
  return picture;
}

// A failed encoding is recorded as a test failure but still yields an empty string, since a gtest
// ASSERT cannot return from a function that has a result.
std::string png_of(const image::Picture& picture) {
  auto png = image::encode_png(picture);
  EXPECT_TRUE(png) << png.error();
  return png.value_or("");
}

// A black one-bit grey PNG: a picture of many pixels in a few kilobytes, cheap to make and to check.
std::string black_png(std::uint32_t width, std::uint32_t height) {
  std::string header;
  put_u32(header, width);
  put_u32(header, height);
  // The length is given because the bytes contain NULs, at which a plain literal would end.
  header += std::string("\x01\x00\x00\x00\x00", 5);  // 1 bit, grey, deflate, adaptive filter, no interlace
  // Each row is one filter byte followed by its bits rounded up to whole bytes: a width of 5000
  // takes 1 + 625 bytes, so 5000 rows make 3,130,000. Zero serves both as the filter type "none"
  // and as black. A width of 0 still leaves the filter bytes, so there is something to compress.
  const std::string raw(std::size_t{height} * (1 + (width + 7) / 8), '\0');
  std::string deflated(compressBound(raw.size()), '\0');
  // Holds the room available on the way in and the bytes written on the way out; the buffer is cut
  // to it below, or unused bytes would end up inside the IDAT chunk.
  uLongf size = deflated.size();
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(deflated.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                      raw.size(), Z_BEST_SPEED),
            Z_OK);
  deflated.resize(size);
  return "\x89PNG\r\n\x1a\n"s + png_chunk("IHDR", header) + png_chunk("IDAT", deflated) + png_chunk("IEND", "");
}

// The size must not be below the PNG's own, or the picture itself is cut.
std::string padded_to(std::string png, std::size_t size) {
  png.resize(size, '\0');  // after IEND: no decoder reads it
  return png;
}

// Lists entries of every type, subfolders included, without going into them. Sorted because a
// directory is read in no fixed order.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::ranges::sort(names);
  return names;
}

// Uses `lstat`, so a link reports its own mode and not its target's. The mask drops the file type
// and keeps the permission, set-id and sticky bits.
unsigned mode(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

const std::string HEX = digest::sha256_hex("a picture");

// The longer side becomes 160 and the other is scaled with the remainder dropped: 161 × 10 gives
// 10 · 160 / 161 = 9. A side never falls to 0: 3 · 160 / 2000 would, and 1 is expected. Pictures
// already within 160 × 160 keep their size.
TEST(ClipboardMedia, PreparesThumbnailsScaledToTheLongerSideByIntegerDivision) {
  struct Case {
    std::string png;
    std::uint32_t width, height;
    std::uint32_t thumb_width, thumb_height;
  };
  const Case cases[] = {
      {png_of(pattern(1000, 10)), 1000, 10, 160, 1},
      {png_of(pattern(3, 2000)), 3, 2000, 1, 160},
      {png_of(pattern(161, 10)), 161, 10, 160, 9},
      {png_of(pattern(120, 80)), 120, 80, 120, 80},
      {png_of(pattern(160, 160)), 160, 160, 160, 160},
      {png_of(pattern(1, 1)), 1, 1, 1, 1},
      // The largest picture taken: 25,000,000 pixels.
      {black_png(5000, 5000), 5000, 5000, 160, 160},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} × {}", c.width, c.height));
    auto prepared = prepare_png(c.png);
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->png, c.png);
    EXPECT_EQ(prepared->width, c.width);
    EXPECT_EQ(prepared->height, c.height);
    EXPECT_EQ(prepared->digest, digest::sha256(c.png));
    EXPECT_EQ(prepared->png_name, digest::sha256_hex(c.png) + ".png");
    // The thumbnail is named after the PNG's digest, not its own, so the two files of one picture
    // share a stem.
    EXPECT_EQ(prepared->thumbnail_name, digest::sha256_hex(c.png) + ".thumb.webp");
    EXPECT_EQ(image::detect(prepared->thumbnail), image::Format::webp);
    auto thumbnail = image::decode(prepared->thumbnail);
    ASSERT_TRUE(thumbnail) << thumbnail.error();
    EXPECT_EQ(thumbnail->width, c.thumb_width);
    EXPECT_EQ(thumbnail->height, c.thumb_height);
  }
}

// 120 × 80 is within the thumbnail's bounds, so nothing is scaled and the pixels can be compared
// one for one, alpha included.
TEST(ClipboardMedia, ASmallPicturesThumbnailHoldsItsPixelsUnchanged) {
  const image::Picture picture = pattern(120, 80);
  auto prepared = prepare_png(png_of(picture));
  ASSERT_TRUE(prepared);
  auto thumbnail = image::decode(prepared->thumbnail);
  ASSERT_TRUE(thumbnail) << thumbnail.error();
  EXPECT_EQ(thumbnail->rgba, picture.rgba);  // lossless
}

TEST(ClipboardMedia, RefusesPicturesPastTheLimitsAndAnythingButAPng) {
  const std::string small = png_of(pattern(4, 4));
  std::string damaged = png_of(pattern(40, 40));
  // The signature at the front survives the cut, so the bytes still look like a PNG and the
  // refusal has to come from further in.
  damaged.resize(damaged.size() / 2);
  struct Case {
    std::string what;
    std::string bytes;
    bool accepted;
  };
  // The byte limit is 15 · 1024 · 1024 = 15,728,640, itself still accepted. One more column or row
  // than 5000 × 5000 makes 25,005,000 pixels, just past the pixel limit; both directions are
  // tried.
  const Case cases[] = {
      {"empty", "", false},
      // The byte limit, with a picture that decodes either way: only the size can refuse the second.
      {"15,728,640 bytes", padded_to(small, 15'728'640), true},
      {"15,728,641 bytes", padded_to(small, 15'728'641), false},
      {"5001 × 5000 pixels", black_png(5001, 5000), false},
      {"5000 × 5001 pixels", black_png(5000, 5001), false},
      {"a header claiming 0 × 10", black_png(0, 10), false},
      {"a JPEG", testing::jpeg(pattern(8, 8), 90), false},
      {"a WebP", *image::encode_webp_lossless(pattern(8, 8)), false},
      {"a PNG cut in half", damaged, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(prepare_png(c.bytes).has_value(), c.accepted) << c.what;
  }
}

TEST(ClipboardMedia, ThePixelLimitRefusesBeforeAnythingIsDecoded) {
  // A header claiming 100,000 × 100,000 pixels (40 GB of RGBA) over no pixel data at all: decoding it
  // would fail too, but only after trying to take the memory; a refusal from the header costs nothing.
  std::string header;
  put_u32(header, 100'000);
  put_u32(header, 100'000);
  header += std::string("\x08\x06\x00\x00\x00", 5);
  const std::string claim = "\x89PNG\r\n\x1a\n"s + png_chunk("IHDR", header) + png_chunk("IEND", "");
  EXPECT_FALSE(prepare_png(claim));
}

TEST(ClipboardMedia, TheFolderIsBesideTheDatabaseAndOnlyTheUsers) {
  TempDir dir;
  EXPECT_EQ(folder_for(dir / "data" / "clipboard.sqlite3"), dir / "data" / "clipboard-media");

  // Neither `new` nor `deeper` exists yet, so the missing parents have to be created as well.
  const fs::path fresh = folder_for(dir / "new" / "deeper" / "clipboard.sqlite3");
  ASSERT_TRUE(make_folder(fresh));
  EXPECT_EQ(mode(fresh), 0700u);

  // A folder that already exists with wider permissions is narrowed, not just accepted.
  const fs::path open = dir / "open";
  fs::create_directory(open);
  fs::permissions(open, fs::perms(0755));
  ASSERT_TRUE(make_folder(open));
  EXPECT_EQ(mode(open), 0700u);

  write_file(dir / "file", "x");
  EXPECT_FALSE(make_folder(dir / "file"));
}

TEST(ClipboardMedia, WritesAFileOnceAndNeverReplacesIt) {
  TempDir dir;
  const std::string name = HEX + ".png";
  ASSERT_TRUE(write_atomic_if_missing(dir.path(), name, "first"));
  EXPECT_EQ(read_file(dir / name), "first");
  EXPECT_EQ(mode(dir / name), 0600u);
  // The same name means the same picture: a second write finds the file and leaves it.
  ASSERT_TRUE(write_atomic_if_missing(dir.path(), name, "second"));
  EXPECT_EQ(read_file(dir / name), "first");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{name});

  EXPECT_EQ(write_atomic_if_missing(dir.path(), "../escape.png", "x").error(), "invalid media name");
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "escape.png"));
  // A missing folder is an error here: writing does not create it, so `make_folder` has to come
  // first.
  EXPECT_FALSE(write_atomic_if_missing(dir / "missing", name, "x"));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{name});
}

TEST(ClipboardMedia, WritersOfOneNameAllSucceedWithOneFile) {
  TempDir dir;
  const std::string name = HEX + ".thumb.webp";
  const std::string bytes(256 * 1024, 'p');
  constexpr int WRITERS = 8;
  std::latch start(WRITERS);
  // Sized before the threads start and never resized, so each writer can store into its own slot
  // without a lock; the slots are read after the joins.
  std::vector<Status> results(WRITERS);
  {
    std::vector<testing::Thread> writers;
    writers.reserve(WRITERS);
    for (int i = 0; i < WRITERS; ++i) {
      writers.emplace_back([&, i] {
        // Holds every writer until the last has arrived, so that the writes overlap instead of
        // running one after another.
        start.arrive_and_wait();
        results[i] = write_atomic_if_missing(dir.path(), name, bytes);
      });
    }
    for (auto& writer : writers) writer.join();
  }
  for (const Status& result : results) EXPECT_TRUE(result) << result.error();
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{name});  // no temporary file left either
  EXPECT_EQ(read_file(dir / name), bytes);
}

TEST(ClipboardMedia, ReadsOnlyNamesThatPassTheCheck) {
  TempDir dir;
  const fs::path folder = dir / "clipboard-media";
  fs::create_directory(folder);
  const std::string upper = digest::sha256_hex("upper");
  std::string upper_name;
  // Hexadecimal digits are accepted in either case, while the extension is not: the same stem with
  // `.PNG` is refused below.
  std::ranges::transform(upper, std::back_inserter(upper_name), [](char c) { return static_cast<char>(std::toupper(c)); });
  upper_name += ".thumb.webp";
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {HEX + ".png", true},
      {upper_name, true},
      {HEX + ".thumb.webp", true},
      {"../x.png", false},
      {HEX.substr(1) + ".png", false},  // 63 digits
      {HEX + "0.png", false},           // 65 digits
      {HEX + ".webp", false},
      {HEX + ".PNG", false},
      {HEX + ".jpg", false},
      {std::string(64, 'g') + ".png", false},
      {".png", false},
      {"", false},
  };
  write_file(dir / "x.png", "outside");
  for (const Case& c : cases) {
    // Refused names get a real file too, so the refusal must come from the name and not from a
    // missing file. The empty name and the one with a slash are left out, as they do not name a
    // file inside the folder; the latter's target was written above.
    if (!c.name.empty() && c.name.find('/') == std::string::npos) write_file(folder / c.name, "bytes of " + c.name);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(valid_name(c.name), c.valid);
    auto bytes = read_bytes(folder, c.name);
    EXPECT_EQ(bytes.has_value(), c.valid);
    if (c.valid) {
      EXPECT_EQ(*bytes, "bytes of " + c.name);
      // The type in the URL is the caller's, not taken from the extension: the `.png` name comes
      // back as `image/webp` too.
      EXPECT_EQ(read_data_url(folder, c.name, "image/webp"),
                "data:image/webp;base64," + digest::base64_encode("bytes of " + c.name));
    } else {
      EXPECT_FALSE(read_data_url(folder, c.name, "image/png"));
    }
  }
}

TEST(ClipboardMedia, ReadsNothingFromAMissingFileOrALink) {
  TempDir dir;
  const std::string missing = digest::sha256_hex("missing") + ".png";
  EXPECT_FALSE(read_bytes(dir.path(), missing));
  EXPECT_FALSE(read_data_url(dir.path(), missing, "image/png"));
  write_file(dir / "secret", "not a picture");
  const std::string link = HEX + ".png";
  // The link has a valid name and its target can be read, so only its being a link can explain the
  // refusal.
  fs::create_symlink(dir / "secret", dir / link);
  EXPECT_FALSE(read_bytes(dir.path(), link));
}

// A database with the columns the clean-ups read, and the rows given as (kind, media, thumb).
struct Rows {
  // Must stay the first member: `folder` and `db` are built from its path. Members are destroyed
  // in reverse, so both connections close before it goes.
  TempDir dir;
  fs::path folder = dir / "clipboard-media";
  SQLite::Database db{(dir / "clipboard.sqlite3").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE};
  std::optional<SQLite::Database> holder;  // another connection, when a test holds the database locked

  Rows() {
    fs::create_directory(folder);
    db.exec("CREATE TABLE clips(id INTEGER PRIMARY KEY, kind TEXT NOT NULL DEFAULT 'text', "
            "media TEXT NOT NULL DEFAULT '', thumb TEXT NOT NULL DEFAULT '')");
  }
  // An empty `media` or `thumb` means the row names no such file.
  void add(std::string_view kind, std::string_view media, std::string_view thumb) {
    SQLite::Statement insert(db, "INSERT INTO clips(kind, media, thumb) VALUES(?1, ?2, ?3)");
    insert.bind(1, std::string(kind));
    insert.bind(2, std::string(media));
    insert.bind(3, std::string(thumb));
    insert.exec();
  }
  // Files of the picture named after `seed`, written into the folder.
  RemovedMedia files(std::string_view seed) {
    // The same seed gives the same names, and different seeds never clash in a test. The contents
    // are not real pictures, as the clean-up tests look at names alone.
    const std::string hex = digest::sha256_hex(seed);
    RemovedMedia names{hex + ".png", hex + ".thumb.webp"};
    write_file(folder / names.png_name, "png");
    write_file(folder / names.thumbnail_name, "webp");
    return names;
  }
};

TEST(ClipboardMedia, DeletesOnlyTheFilesNoRowNamesAnyMore) {
  Rows rows;
  const RemovedMedia freed = rows.files("freed");
  const RemovedMedia shared = rows.files("shared");
  const RemovedMedia thumb_kept = rows.files("thumb kept");
  rows.add("image", shared.png_name, shared.thumbnail_name);  // another row still shows this picture
  // This row names the thumbnail but not the PNG, so the pair is split: each file is judged by
  // itself, and the PNG goes.
  rows.add("image", "", thumb_kept.thumbnail_name);
  write_file(rows.dir / "outside.png", "outside");
  // Besides real pairs, the list holds empty names and a path that leads out of the folder to an
  // existing file, which must survive.
  const RemovedMedia list[] = {freed, {"", ""}, shared, thumb_kept, {"../outside.png", "x.thumb.webp"}};

  delete_unused(rows.folder, rows.db, list);

  EXPECT_EQ(names_in(rows.folder), sorted({shared.png_name, shared.thumbnail_name, thumb_kept.thumbnail_name}));
  EXPECT_TRUE(fs::exists(rows.dir / "outside.png"));
}

// The ways the database can fail to say which names are in use: its table is gone (nothing can be
// prepared), or another connection holds it locked (the statements are prepared, the look-ups fail).
struct Breakage {
  std::string what;
  std::function<void(Rows&)> apply;
};

std::vector<Breakage> breakages() {
  return {
      {"no table", [](Rows& rows) { rows.db.exec("DROP TABLE clips"); }},
      {"locked",
       [](Rows& rows) {
         // SQLite keeps the schema on the connection once read. Without this, preparing a
         // statement would already fail on the locked file, and the failing look-up would not be
         // reached.
         rows.db.exec("SELECT count(*) FROM clips");  // the schema is read while it still can be
         // Kept in `rows` because the lock lasts only as long as this connection and its open
         // transaction.
         rows.holder.emplace((rows.dir / "clipboard.sqlite3").string(), SQLite::OPEN_READWRITE);
         // With the default rollback journal, an exclusive transaction shuts out readers too; a
         // plain write lock would still let the look-ups through.
         rows.holder->exec("BEGIN EXCLUSIVE");
       }},
  };
}

TEST(ClipboardMedia, AFailedLookUpDeletesNothing) {
  for (const Breakage& breakage : breakages()) {
    SCOPED_TRACE(breakage.what);
    // New for each breakage, since a dropped table or a held lock would carry over into the next
    // case.
    Rows rows;
    const RemovedMedia freed = rows.files("freed");
    breakage.apply(rows);
    const RemovedMedia list[] = {freed};
    delete_unused(rows.folder, rows.db, list);
    EXPECT_EQ(names_in(rows.folder), sorted({freed.png_name, freed.thumbnail_name}));

    // Nor does a missing folder trouble it.
    delete_unused(rows.dir / "missing", rows.db, list);
  }
}

// Splits milliseconds into seconds and nanoseconds: 1,500 becomes 1 s and 500,000,000 ns. `at_ms`
// must not be negative, or the remainder would be too. A failed ASSERT leaves this function but
// not the test that called it.
void set_modified(const fs::path& path, std::int64_t at_ms) {
  const timespec at{.tv_sec = at_ms / 1000, .tv_nsec = (at_ms % 1000) * 1'000'000};
  const timespec times[2] = {at, at};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(ClipboardMedia, SweepsFilesNoRowNamesOnceTheyAreOlderThanFiveMinutes) {
  Rows rows;
  clock::TestClock clock;
  const std::int64_t written = clock.now_ms();
  const RemovedMedia named = rows.files("named");
  const RemovedMedia orphan = rows.files("orphan");
  rows.add("image", named.png_name, named.thumbnail_name);
  // A text row's names do not keep files: only image rows show pictures.
  const RemovedMedia text_named = rows.files("named by text");
  rows.add("text", text_named.png_name, text_named.thumbnail_name);
  // Names that fail `valid_name`, such as a left-over temporary file or a stray text file, are
  // swept by age like any other.
  write_file(rows.folder / (".tmp-123-" + orphan.png_name), "left over");
  write_file(rows.folder / "stray.txt", "stray");
  write_file(rows.folder / "not-utf8-\xff", "kept");
  fs::create_directory(rows.folder / "folder");
  // Done after everything is created, so that each entry has the same known age on the test clock.
  // The subfolder is aged as well: it outlasts the sweep for being a folder, not for being new.
  for (const std::string& name : names_in(rows.folder)) set_modified(rows.folder / name, written);
  const std::vector<std::string> everything = names_in(rows.folder);

  struct Step {
    std::chrono::milliseconds age;
    std::vector<std::string> left;
  };
  // The steps share one folder and must run from youngest to oldest, because what a sweep deletes
  // does not come back.
  const Step steps[] = {
      {60s, everything},
      {300s, everything},  // exactly five minutes: not strictly older
      {300s + 1ms,
       {"folder", named.png_name, named.thumbnail_name, "not-utf8-\xff"}},
  };
  for (const Step& step : steps) {
    clock.set(written + step.age.count());
    sweep_orphans(rows.folder, rows.db, clock);
    EXPECT_EQ(names_in(rows.folder), sorted(step.left)) << step.age.count() << " ms";
  }
}

TEST(ClipboardMedia, ASweepWhoseNamesCannotBeReadIsSkipped) {
  for (const Breakage& breakage : breakages()) {
    SCOPED_TRACE(breakage.what);
    Rows rows;
    clock::TestClock clock;
    const RemovedMedia old = rows.files("old");
    for (const std::string& name : names_in(rows.folder)) set_modified(rows.folder / name, clock.now_ms());
    // An hour is far past the five minutes, so with a working database both files would go; what
    // keeps them is the failed look-up.
    clock.advance(3600s);

    breakage.apply(rows);
    sweep_orphans(rows.folder, rows.db, clock);
    EXPECT_EQ(names_in(rows.folder), sorted({old.png_name, old.thumbnail_name}));

    sweep_orphans(rows.dir / "missing", rows.db, clock);
  }
}

}  // namespace
}  // namespace quimbly::clipboard::media
