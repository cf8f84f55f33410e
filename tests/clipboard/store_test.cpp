/*
 * Exercises the clipboard store against a real SQLite file in a temporary folder. A fresh database
 * is opened for each test, filled through insert and insert_image or by SQL written straight into
 * the table, and then checked through the returned value, the rows left behind or both. The time
 * is passed in as an argument, so ages and ordering don't depend on the clock. Calls that drop
 * image rows return the file names those rows held, and the tests compare these too. Several tests
 * rely on ids counting up from 1 in insertion order.
 */
#include "clipboard/store.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/digest.h"
#include "testing/temp_dir.h"

namespace quimbly::clipboard::store {
namespace {

using testing::TempDir;

// A fixed moment in milliseconds. Without a preferences row the store keeps 7 days and the reading
// calls prune first, so a row that must survive a search needs a time close to this one.
constexpr std::int64_t kNow = 1'800'000'000'000;
constexpr std::int64_t kDay = kMsPerDay;

// Repeats one character to the 64 digits of a SHA-256 in hex. hex_name('0', ".png") is the media
// name seed_texts gives its image number 0, because %064d pads 0 to 64 zeros.
std::string hex_name(char c, std::string_view ending) { return std::string(64, c) + std::string(ending); }

class Store : public ::testing::Test {
 protected:
  Store() : path_(dir_ / "clipboard.sqlite3"), media_(dir_ / "clipboard-media"), db_(must_open()) {
    std::filesystem::create_directory(media_);
  }

  // Throws because a fatal gtest assertion can't be used in a constructor or in a function that
  // returns a value. The database is moved out, as SQLite::Database can't be copied.
  SQLite::Database must_open() {
    auto db = open(path_);
    if (!db) throw std::runtime_error(db.error());
    return std::move(*db);
  }

  // Rows written straight into the table: `count` unpinned texts of `bytes` bytes each, the oldest at
  // `first_at`, one millisecond apart.
  void seed_texts(std::int64_t count, std::int64_t bytes, std::int64_t first_at, std::string_view kind = "text") {
    // The recursive part yields i from 0 to count-1. Its first row doesn't depend on ?1, so a
    // count of 0 would still insert one row. The digest is built from kind and i: texts and images
    // can be seeded side by side, but seeding the same kind twice repeats digests unless the table
    // is emptied in between.
    SQLite::Statement seed(db_,
                           "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i+1<?1) "
                           "INSERT INTO clips(digest,body,bytes,source,at,kind,media,thumb) SELECT "
                           "CAST(printf('seed-%s-%d',?4,i) AS BLOB),'seed '||i,?2,'app',?3+i,?4,"
                           "CASE WHEN ?4='image' THEN printf('%064d.png',i) ELSE '' END,"
                           "CASE WHEN ?4='image' THEN printf('%064d.thumb.webp',i) ELSE '' END FROM n");
    seed.bind(1, count);
    seed.bind(2, bytes);
    seed.bind(3, first_at);
    seed.bind(4, std::string(kind));
    seed.exec();
  }

  // The condition is pasted into the SQL as it stands, so it must be valid SQL with its own
  // quotes. The default "1" is true for every row.
  std::int64_t count(std::string_view where = "1") {
    return db_.execAndGet("SELECT count(*) FROM clips WHERE " + std::string(where)).getInt64();
  }

  // Gives -1 when no row has this body. Ids count up from 1, so passing that on to pin changes
  // nothing.
  std::int64_t id_of(std::string_view body) {
    SQLite::Statement q(db_, "SELECT id FROM clips WHERE body=?1");
    q.bind(1, std::string(body));
    return q.executeStep() ? q.getColumn(0).getInt64() : -1;
  }

  // Sets the column directly, without going through the store, so pinning triggers no pruning. An
  // unknown id is silently a no-op.
  void pin(std::int64_t id) { db_.exec("UPDATE clips SET pinned=1 WHERE id=" + std::to_string(id)); }

  // The bytes needn't be a real PNG. Digest and both file names come from the content, so equal
  // bytes give the same image whatever the size passed in. The hashes must be taken before png is
  // moved from. Nothing is written to disk here; a test that needs the files writes them itself.
  PreparedImage image(std::string png, std::uint32_t width, std::uint32_t height) {
    PreparedImage out;
    const std::string hex = digest::sha256_hex(png);
    out.digest = digest::sha256(png);
    out.png_name = hex + ".png";
    out.thumbnail_name = hex + ".thumb.webp";
    out.png = std::move(png);
    out.width = width;
    out.height = height;
    return out;
  }

  // Reports a failed search without stopping the test and goes on with an empty list, since a
  // fatal assertion can't be used in a function that returns a value.
  std::vector<Entry> search_ok(std::string_view query, std::optional<std::string_view> kind = std::nullopt,
                               std::int64_t offset = 0, std::int64_t now = kNow) {
    auto found = search(db_, media_, query, kind, offset, now, nullptr);
    EXPECT_TRUE(found) << found.error();
    return found ? *found : std::vector<Entry>{};
  }

  // The order of these members matters: they are initialised from top to bottom, and must_open()
  // reads path_, which in turn needs dir_. Destruction runs the other way, so the database closes
  // before its folder object goes.
  TempDir dir_;
  std::filesystem::path path_;
  std::filesystem::path media_;
  SQLite::Database db_;
};

TEST_F(Store, OpenCreatesTheFileAndItsJournalOwnerOnlyWithEveryColumnAndIndex) {
  EXPECT_EQ(testing::mode_of(path_), 0600u);
  // A write in progress has its journal beside the file.
  db_.exec("BEGIN; INSERT INTO preferences VALUES(1,'{}');");
  const auto journal = dir_ / "clipboard.sqlite3-journal";
  ASSERT_TRUE(std::filesystem::exists(journal));
  EXPECT_EQ(testing::mode_of(journal), 0600u);
  // Discards the inserted row and ends the transaction, so the checks below see an idle database.
  db_.exec("ROLLBACK");

  EXPECT_EQ(db_.execAndGet("PRAGMA secure_delete").getInt(), 1);
  EXPECT_EQ(db_.execAndGet("PRAGMA journal_mode").getString(), "delete");
  EXPECT_EQ(db_.execAndGet("SELECT group_concat(name,',') FROM pragma_table_info('clips')").getString(),
            "id,digest,body,bytes,source,at,pinned,kind,width,height,media,thumb,ocr");
  // The inner query sorts the names because group_concat joins them in the order they arrive. The
  // name filter leaves out the index SQLite itself makes for a UNIQUE column, which starts with
  // sqlite_autoindex_.
  EXPECT_EQ(db_.execAndGet("SELECT group_concat(name,',') FROM (SELECT name FROM sqlite_master WHERE "
                           "type='index' AND name LIKE 'clips_%' ORDER BY name)")
                .getString(),
            "clips_kind_recent,clips_recent");
}

TEST_F(Store, OpeningAnExistingWorldReadableFileMakesItOwnerOnly) {
  std::filesystem::permissions(path_, std::filesystem::perms(0644));
  // The database returned here is a temporary that closes at the end of the statement, while db_
  // keeps its own connection to the same file.
  ASSERT_TRUE(open(path_));
  EXPECT_EQ(testing::mode_of(path_), 0600u);
}

TEST_F(Store, AnOlderFileGainsTheAddedColumnsAndItsRowsReadAsTexts) {
  TempDir other;
  const auto old_path = other / "clipboard.sqlite3";
  {
    // This table already has kind but lacks width, height, media, thumb and ocr. Opening must
    // therefore add just the missing columns, as adding an existing one is an error in SQLite. The
    // block closes this connection before open() runs.
    SQLite::Database old(old_path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    old.exec("CREATE TABLE clips(id INTEGER PRIMARY KEY AUTOINCREMENT, digest BLOB NOT NULL UNIQUE, body TEXT NOT "
             "NULL, bytes INTEGER NOT NULL, source TEXT NOT NULL, at INTEGER NOT NULL, pinned INTEGER NOT NULL "
             "DEFAULT 0);"
             "ALTER TABLE clips ADD COLUMN kind TEXT NOT NULL DEFAULT 'text';"
             "INSERT INTO clips(digest,body,bytes,source,at) VALUES(x'01','old words',9,'editor'," +
             std::to_string(kNow) + ")");
  }
  auto db = open(old_path);
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(db->execAndGet("SELECT group_concat(name,',') FROM pragma_table_info('clips')").getString(),
            "id,digest,body,bytes,source,at,pinned,kind,width,height,media,thumb,ocr");
  // The media folder named here was never created, which must not matter for a text row. The
  // upper-case query also shows that the old row is searchable with ASCII case folded.
  auto found = search(*db, other / "clipboard-media", "OLD", std::nullopt, 0, kNow, nullptr);
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(json::compact(to_json(found->front())),
            R"({"id":1,"kind":"text","preview":"old words","source":"editor","at":1800000000000,"pinned":false,"link":false})");
}

TEST_F(Store, CopyingAStoredTextAgainKeepsItsRowIdAndPinAndMovesItToTheTop) {
  ASSERT_TRUE(insert(db_, "same words", "editor", kNow));
  ASSERT_TRUE(insert(db_, "other words", "editor", kNow + 1));
  const std::int64_t id = id_of("same words");
  pin(id);
  ASSERT_TRUE(insert(db_, "same words", "browser", kNow + 2));

  EXPECT_EQ(count(), 2);
  auto entries = search_ok("");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].id, id);
  EXPECT_TRUE(entries[0].pinned);
  EXPECT_EQ(entries[0].source, "browser");
  EXPECT_EQ(entries[0].at, kNow + 2);
  // "same words" is 10 bytes long, and the digest is stored as 32 raw bytes, not as 64 hex digits.
  EXPECT_EQ(db_.execAndGet("SELECT bytes||' '||length(digest) FROM clips WHERE id=" + std::to_string(id)).getString(),
            "10 32");
}

TEST_F(Store, TheTextRowAndByteLimitsRemoveTheOldestUnpinnedTextsAtTheirEdges) {
  struct Case {
    const char* name;
    std::int64_t rows;
    std::int64_t bytes_each;
    std::int64_t new_bytes;
    std::int64_t removed;  // of the seeded rows, oldest first
  };
  // In the byte cases the two seeded texts hold 2 * 4,194,300 = 8,388,600 bytes, so a new text of
  // 8 bytes lands exactly on 8 MiB and one of 9 bytes goes one over. Dropping one old text then
  // leaves 4,194,309 bytes, so a single removal is enough.
  const Case cases[] = {
      {"2000 rows with the new one: nothing goes", 1999, 1, 1, 0},
      {"2001 rows: the oldest goes", 2000, 1, 1, 1},
      {"exactly 8 MiB in all stays", 2, 4'194'300, 8'388'608 - 2 * 4'194'300, 0},
      {"one byte past 8 MiB: the oldest goes", 2, 4'194'300, 8'388'608 - 2 * 4'194'300 + 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Seeded digests repeat from case to case, so the rows of the previous case have to go first.
    db_.exec("DELETE FROM clips");
    seed_texts(c.rows, c.bytes_each, kNow - 10'000);
    // A pinned text and an image are never counted against the text limits.
    db_.exec("INSERT INTO clips(digest,body,bytes,source,at,pinned) VALUES(x'05','pinned',5000000,'a'," +
             std::to_string(kNow) + ",1)");
    // This image is older than the texts and by itself larger than 8 MiB, so it would be the first
    // to go if images counted here.
    seed_texts(1, 9'000'000, kNow - 30'000, "image");

    auto removed = insert(db_, std::string(static_cast<std::size_t>(c.new_bytes), 'n'), "app", kNow);
    ASSERT_TRUE(removed) << removed.error();
    // The result lists media files, not rows. It stays empty even when a text was removed, because
    // texts have no files.
    EXPECT_TRUE(removed->empty());
    EXPECT_EQ(count("kind='text' AND pinned=0"), c.rows + 1 - c.removed);
    EXPECT_EQ(count("kind='text' AND body='seed 0'"), c.removed == 0 ? 1 : 0);
    EXPECT_EQ(count("pinned=1"), 1);
    EXPECT_EQ(count("kind='image'"), 1);
  }
}

TEST_F(Store, OfTextsCopiedAtTheSameTimeTheSmallerIdGoesFirst) {
  seed_texts(2000, 1, kNow);
  // Seeding spread the times from kNow to kNow + 1999. With all of them equal, only the id is left
  // to decide, and "seed 0" has the smallest.
  db_.exec("UPDATE clips SET at=" + std::to_string(kNow));
  ASSERT_TRUE(insert(db_, "newest", "app", kNow));
  EXPECT_EQ(count("body='seed 0'"), 0);
  EXPECT_EQ(count("body='seed 1'"), 1);
  EXPECT_EQ(count("body='newest'"), 1);
}

TEST_F(Store, TheImageLimitsRemoveTheOldestUnpinnedImagesAndReturnTheirFiles) {
  struct Case {
    const char* name;
    std::int64_t rows;
    std::int64_t bytes_each;
    std::int64_t removed;
  };
  // The new image "xy" has 2 bytes. Two images of 52,428,799 bytes plus these make exactly
  // 104,857,600, which is 100 MiB; with 52,428,800 each the sum is 2 bytes over and the oldest has
  // to go.
  const Case cases[] = {
      {"100 images with the new one: nothing goes", 99, 10, 0},
      {"the 101st image removes the oldest", 100, 10, 1},
      {"exactly 100 MiB in all stays", 2, 52'428'800 - 1, 0},
      {"past 100 MiB the oldest goes", 2, 52'428'800, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.exec("DELETE FROM clips");
    seed_texts(c.rows, c.bytes_each, kNow - 10'000, "image");
    // An older, larger pinned image is neither counted nor removed.
    db_.exec("INSERT INTO clips(digest,body,bytes,source,at,pinned,kind) VALUES(x'05','pinned',200000000,'a'," +
             std::to_string(kNow - 20'000) + ",1,'image')");
    auto inserted = insert_image(db_, image("xy", 800, 600), "viewer", kNow);
    ASSERT_TRUE(inserted) << inserted.error();
    EXPECT_TRUE(inserted->needs_ocr);
    // The 2 stands for the pinned image and the newly inserted one.
    EXPECT_EQ(count("kind='image'"), c.rows + 2 - c.removed);
    EXPECT_EQ(count("pinned=1"), 1);
    if (c.removed == 1) {
      EXPECT_EQ(inserted->removed, (RemovedMedia{{hex_name('0', ".png"), hex_name('0', ".thumb.webp")}}));
      EXPECT_EQ(count("body='seed 0'"), 0);
    } else {
      EXPECT_TRUE(inserted->removed.empty());
    }
  }
}

TEST_F(Store, ARepeatedImageKeepsItsIdAndRecognisedText) {
  auto first = insert_image(db_, image("png bytes", 800, 600), "viewer", kNow);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->needs_ocr);
  // Stands in for finished text recognition. Since the row now has text, the second insert must
  // report that none is needed, and it must leave both this text and the pin alone.
  db_.exec("UPDATE clips SET ocr='hello there', pinned=1");
  auto again = insert_image(db_, image("png bytes", 800, 600), "editor", kNow + 5);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->id, first->id);
  EXPECT_FALSE(again->needs_ocr);
  // The body of an image row is its size in pixels, and bytes is the length of the data: "png
  // bytes" has 9. Source and time come from the second copy.
  EXPECT_EQ(db_.execAndGet("SELECT body||'|'||bytes||'|'||source||'|'||at||'|'||pinned||'|'||ocr FROM clips")
                .getString(),
            "800\u00d7600|9|editor|" + std::to_string(kNow + 5) + "|1|hello there");
}

TEST_F(Store, RetentionRemovesUnpinnedClipsOlderThanTheStoredDays) {
  struct Case {
    std::optional<std::int64_t> days;  // none: no preferences row
    bool keeps_all;
  };
  // Without a row the default of 7 days applies, while a stored 0 turns removal by age off
  // altogether.
  const Case cases[] = {{std::nullopt, false}, {0, true}, {1, false}, {7, false}, {30, false}, {90, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.days ? std::to_string(*c.days) : "no row");
    // The preferences row goes too, otherwise the days of the previous case would still be in
    // force.
    db_.exec("DELETE FROM clips; DELETE FROM preferences;");
    if (c.days) {
      Preferences preferences;
      preferences.retentionDays = *c.days;
      ASSERT_TRUE(configure(db_, preferences));
    }
    const std::int64_t bound = kNow - c.days.value_or(7) * kDay;
    seed_texts(1, 1, bound);      // "seed 0" at the bound stays
    seed_texts(1, 1, bound - 1, "image");  // just older goes
    // Dated 0, far older than any bound used here, so only the pin can keep it.
    db_.exec("INSERT INTO clips(digest,body,bytes,source,at,pinned) VALUES(x'02','pinned',1,'a',0,1)");

    auto removed = prune(db_, kNow);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(count(), c.keeps_all ? 3 : 2);
    EXPECT_EQ(count("body='pinned'"), 1);
    EXPECT_EQ(count("kind='text' AND body='seed 0'"), 1);
    // Counts the file entries handed back: the one expired row is an image, so it yields one
    // entry.
    EXPECT_EQ(removed->size(), c.keeps_all ? 0u : 1u);
  }
}

TEST_F(Store, SearchMatchesEveryTermInBodySourceOrRecognisedTextAndFoldsOnlyAsciiCase) {
  // The times rise from row to row because results come newest first: "report only" must precede
  // "Quarterly Report draft" in the first case.
  ASSERT_TRUE(insert(db_, "Quarterly Report draft", "editor", kNow - 5));
  ASSERT_TRUE(insert(db_, "report only", "Mail", kNow - 4));
  ASSERT_TRUE(insert(db_, "100% sure_thing", "term", kNow - 3));
  ASSERT_TRUE(insert(db_, "100 percent surething", "term", kNow - 2));
  ASSERT_TRUE(insert(db_, "École", "term", kNow - 1));
  ASSERT_TRUE(insert_image(db_, image("png", 3, 4), "viewer", kNow));
  db_.exec("UPDATE clips SET ocr='invoice total' WHERE kind='image'");

  struct Case {
    const char* query;
    std::optional<std::string_view> kind;
    std::vector<std::string> previews;
  };
  // Terms may match in different columns of the same row, as "mail" in the source and "report" in
  // the body do. "%" and "_" must be taken literally: as wildcards they would match "100 percent
  // surething" as well. "école" finds nothing because É lies outside ASCII and isn't folded. A
  // query of blanks has no terms, so just the kind filters.
  const Case cases[] = {
      {"report", std::nullopt, {"report only", "Quarterly Report draft"}},
      {"REPORT draft", std::nullopt, {"Quarterly Report draft"}},
      {"mail report", std::nullopt, {"report only"}},  // one term in the source
      {"% _", std::nullopt, {"100% sure_thing"}},
      {"école", std::nullopt, {}},
      {"École", std::nullopt, {"École"}},
      {"INVOICE", std::nullopt, {"invoice total"}},
      {"invoice", "text", {}},
      {"o", "image", {"invoice total"}},
      {"   ", "image", {"invoice total"}},
      {"a b c d e f g h i j k l m n o", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    std::vector<std::string> previews;
    for (const Entry& entry : search_ok(c.query, c.kind)) previews.push_back(entry.preview);
    EXPECT_EQ(previews, c.previews);
  }
  // Only the first 12 words count: a 13th word that matches nothing is ignored.
  EXPECT_EQ(terms_of(" 1 2 3 4 5 6 7 8 9 10 11 12 13 ").size(), 12u);
  // Words typed with an ideographic space are two terms.
  EXPECT_EQ(terms_of("Report\u3000draft\t"), (std::vector<std::string>{"Report", "draft"}));
  // Repeated words use up the limit too. Eleven times "r" and "draft" make 12, so the last word is
  // dropped and the one row containing both is found.
  EXPECT_EQ(search_ok("r r r r r r r r r r r draft nothing-like-this").size(), 1u);
}

TEST_F(Store, SearchPagesThirtyNewestFirstPinnedOnTopAndCapsTheOffset) {
  // Far more rows than the 2000 that insert allows: searching prunes by age, not by number, so
  // they all stay. The newest is dated kNow - 1,000,000, and even the oldest is only about 33
  // minutes old.
  seed_texts(1'000'001, 1, kNow - 2'000'000);
  pin(id_of("seed 5"));
  auto first = search_ok("");
  ASSERT_EQ(first.size(), 30u);
  EXPECT_EQ(first[0].preview, "seed 5");
  EXPECT_EQ(first[1].preview, "seed 1000000");
  // The pinned row takes one of the 30 places, leaving 29 for the newest: 1000000 down to 1000000
  // - 28 = 999972.
  EXPECT_EQ(first[29].preview, "seed 999972");
  // The last row lies at offset 1,000,000; any larger offset reads as that.
  for (std::int64_t offset : {1'000'000LL, 5'000'000LL}) {
    auto page = search_ok("", std::nullopt, offset);
    ASSERT_EQ(page.size(), 1u) << offset;
    EXPECT_EQ(page[0].preview, "seed 0");
  }
}

TEST_F(Store, PreviewShowsTheWindowAroundTheFirstHit) {
  const std::string thirty = "abcdefghijklmnopqrstuvwxyz0123";
  const std::string long_tail(200, 'z');
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> terms;
    std::string expected;
  };
  // Up to 21 characters are kept before the earliest hit. A hit at 30 starts the window at 30 - 21
  // = 9 and one at 22 starts it at 1, both with an ellipsis in front; a hit at 21 still starts at
  // 0 without one. The ellipsis isn't counted in the 150 characters, and text cut off at the end
  // gets no mark. Direction controls are taken out before positions are counted, so the hit behind
  // 21 letters and three controls is at 21, not 24.
  const Case cases[] = {
      {"no terms: the start", thirty + long_tail, {}, (thirty + long_tail).substr(0, 150)},
      {"hit after 30 characters", thirty + "HIT" + long_tail, {"hit"},
       "\u2026" + (thirty + "HIT" + long_tail).substr(9, 150)},
      {"hit after exactly 21 characters", thirty.substr(0, 21) + "hit", {"HIT"}, thirty.substr(0, 21) + "hit"},
      {"hit after 22 characters", thirty.substr(0, 22) + "hit", {"hit"}, "\u2026" + thirty.substr(1, 21) + "hit"},
      {"the earliest of several terms", thirty + "two" + thirty + "one", {"one", "two"},
       "\u2026" + (thirty + "two" + thirty + "one").substr(9)},
      {"characters, not bytes, before the hit", std::string("é").append(25, 'x') + "hit", {"hit"},
       "\u2026" + std::string(21, 'x') + "hit"},
      {"a term that does not occur", "line one\nline two", {"absent"}, "line one\nline two"},
      {"an override that would turn the rest around", "Invoice\u202Efdp.exe", {}, "Invoicefdp.exe"},
      {"every direction control goes, right-to-left letters stay",
       "\u200E\u200F\u061C\u202A\u202B\u202C\u202D\u2066\u2067\u2068\u2069\u05E9\u05DC\u05D5\u05DD", {},
       "\u05E9\u05DC\u05D5\u05DD"},
      {"controls before the hit count for nothing", std::string(21, 'x') + "\u202E\u202E\u2066hit", {"hit"},
       std::string(21, 'x') + "hit"},
      {"the window holds 150 shown characters", "\u202E" + long_tail, {}, long_tail.substr(0, 150)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(preview(c.text, c.terms), c.expected);
  }
}

TEST_F(Store, EntriesOfImagesCarryTheirThumbnailOcrAndSizeAndTextsTheirLinkFlag) {
  ASSERT_TRUE(insert(db_, "HTTP://upper.example", "a", kNow - 3));
  ASSERT_TRUE(insert(db_, "https://x", "a", kNow - 2));
  auto with_thumb = image("with thumb", 800, 600);
  ASSERT_TRUE(insert_image(db_, with_thumb, "viewer", kNow - 1));
  // Only this image gets its thumbnail on disk. The other row names one too, but as the file is
  // absent its entry has no "thumb".
  testing::write_file(media_ / with_thumb.thumbnail_name, "webp");
  auto without_thumb = image("no thumb", 10, 20);
  ASSERT_TRUE(insert_image(db_, without_thumb, "viewer", kNow));
  // Recognised text of nothing but white space counts as none: the preview falls back to the size
  // and "ocrPreview" is left out. The rows are picked by their body, so the two images need
  // different sizes.
  db_.exec("UPDATE clips SET ocr='  \n' WHERE body='10\u00d720'");
  db_.exec("UPDATE clips SET ocr='seen text' WHERE body='800\u00d7600'");

  std::vector<std::string> json;
  for (const Entry& entry : search_ok("")) json.push_back(json::compact(to_json(entry)));
  ASSERT_EQ(json.size(), 4u);
  EXPECT_EQ(json[0], R"({"id":4,"kind":"image","preview":"10×20","source":"viewer","at":1800000000000,)"
                     R"("pinned":false,"link":false,"width":10,"height":20,"bytes":8})");
  EXPECT_EQ(json[1], R"({"id":3,"kind":"image","preview":"seen text","source":"viewer","at":1799999999999,)"
                     R"("pinned":false,"link":false,"width":800,"height":600,"bytes":10,)"
                     R"("thumb":"data:image/webp;base64,d2VicA==","ocrPreview":"seen text"})");
  EXPECT_NE(json[2].find(R"("link":true)"), std::string::npos);
  EXPECT_NE(json[3].find(R"("link":false)"), std::string::npos);
}

TEST_F(Store, ARowThatCannotBeReadFailsTheSearch) {
  ASSERT_TRUE(insert(db_, "fine", "a", kNow));
  // SQLite accepts text in an INTEGER column when it can't convert it, and sorts text above any
  // number, so this row doesn't look expired to the pruning. The search must then fail as a whole
  // rather than skip the row and return "fine" alone.
  db_.exec("INSERT INTO clips(digest,body,bytes,source,at) VALUES(x'03','broken',1,'a','not a time')");
  auto found = search(db_, media_, "", std::nullopt, 0, kNow, nullptr);
  EXPECT_FALSE(found);
}

TEST_F(Store, ReadingOperationsPruneFirstAndHandTheFreedFilesToTheCaller) {
  seed_texts(1, 10, kNow - 8 * kDay, "image");
  RemovedMedia released;
  // Receives the names of the files whose rows were pruned; the copy in released outlives the call
  // so that it can be checked.
  auto release = [&](SQLite::Database&, const RemovedMedia& removed) { released = removed; };
  auto found = search(db_, media_, "", std::nullopt, 0, kNow, release);
  ASSERT_TRUE(found) << found.error();
  EXPECT_TRUE(found->empty());
  EXPECT_EQ(released, (RemovedMedia{{hex_name('0', ".png"), hex_name('0', ".thumb.webp")}}));
}

TEST_F(Store, DetailAndPayloadOfTextsImagesMissingFilesAndUnknownIds) {
  ASSERT_TRUE(insert(db_, "some text", "a", kNow));
  // The hex escape takes in as many hex digits as follow; it ends after 89 because P isn't one.
  // The whole string is 12 bytes, the "bytes" value expected below.
  auto picture = image("\x89PNG picture", 3, 2);
  ASSERT_TRUE(insert_image(db_, picture, "viewer", kNow));
  testing::write_file(media_ / picture.png_name, picture.png);
  auto gone = image("gone", 5, 0);
  ASSERT_TRUE(insert_image(db_, gone, "viewer", kNow));
  db_.exec("UPDATE clips SET ocr='found words' WHERE body='3\u00d72'");
  // A row naming a file outside the media folder is never read.
  testing::write_file(dir_ / "secret.png", "secret");
  // Seen from media_, this name leads to the file just written, so the empty payload for id 4
  // comes from refusing the name, not from a file that doesn't exist.
  db_.exec("INSERT INTO clips(digest,body,bytes,source,at,kind,media) VALUES(x'04','x',1,'a'," + std::to_string(kNow) +
           ",'image','../secret.png')");

  // Two layers are unpacked: the outer one tells whether the call failed, the inner one whether
  // there is such a row. An unknown id is a success without a value, shown here as "none".
  auto detail = [&](std::int64_t id) {
    auto got = get_detail(db_, media_, id, kNow, nullptr);
    EXPECT_TRUE(got) << got.error();
    return got && *got ? json::compact(to_json(**got)) : std::string("none");
  };
  EXPECT_EQ(detail(1), R"({"id":1,"kind":"text","text":"some text"})");
  EXPECT_EQ(detail(2), R"({"id":2,"kind":"image","imageDataUrl":"data:image/png;base64,iVBORyBwaWN0dXJl",)"
                       R"("width":3,"height":2,"bytes":12,"ocr":"found words"})");
  // With its file gone the image still has a detail, just without the picture. A payload would
  // have nothing to hand over, so for the same id it is empty.
  EXPECT_EQ(detail(3), R"({"id":3,"kind":"image","width":5,"height":0,"bytes":4})");
  EXPECT_EQ(detail(99), "none");

  auto payload = [&](std::int64_t id) -> std::optional<Payload> {
    auto got = get_payload(db_, media_, id, kNow, nullptr);
    EXPECT_TRUE(got) << got.error();
    return got ? *got : std::nullopt;
  };
  ASSERT_TRUE(payload(1));
  EXPECT_EQ(std::get<Text>(*payload(1)).text, "some text");
  ASSERT_TRUE(payload(2));
  EXPECT_EQ(std::get<Image>(*payload(2)).png, picture.png);
  EXPECT_FALSE(payload(3));
  EXPECT_FALSE(payload(4));
  EXPECT_FALSE(payload(99));
}

TEST_F(Store, DeleteManyAndClearAllReturnTheFilesOfTheRowsTheyRemove) {
  ASSERT_TRUE(insert(db_, "text", "a", kNow));
  auto one = image("one", 1, 1);
  auto two = image("two", 1, 1);
  ASSERT_TRUE(insert_image(db_, one, "a", kNow));
  ASSERT_TRUE(insert_image(db_, two, "a", kNow));
  // Id 3 is the image "two". Deleting by id ignores the pin.
  pin(3);

  auto nothing = delete_many(db_, {});
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
  // The unknown id 42 is passed over without an error, and the text with id 1 adds no entry to the
  // returned files.
  auto removed = delete_many(db_, {3, 42, 1});
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, (RemovedMedia{{two.png_name, two.thumbnail_name}}));
  EXPECT_EQ(count(), 1);

  // Pins the last remaining row to show that clearing, unlike the limits and the retention, spares
  // no pinned clips.
  pin(2);
  auto cleared = clear_all(db_);
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_EQ(*cleared, (RemovedMedia{{one.png_name, one.thumbnail_name}}));
  EXPECT_EQ(count(), 0);
}

TEST_F(Store, AFailingStepRollsTheWholeInsertBack) {
  seed_texts(2000, 1, kNow - 10);
  // The insert would make 2001 rows, so it has to delete one and runs into this trigger. ABORT
  // undoes just the failing statement; the new row disappears only if insert and removal share a
  // transaction that is rolled back.
  db_.exec("CREATE TRIGGER refuse BEFORE DELETE ON clips BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto inserted = insert(db_, "one too many", "a", kNow);
  ASSERT_FALSE(inserted);
  EXPECT_NE(inserted.error().find("refused"), std::string::npos);
  EXPECT_EQ(count(), 2000);
  EXPECT_EQ(count("body='one too many'"), 0);

  auto deleted = delete_many(db_, {5, 6});
  EXPECT_FALSE(deleted);
  EXPECT_EQ(count(), 2000);
}

TEST_F(Store, PreferencesAreDefaultsWithoutAFileAndReadBackWhatIsStored) {
  TempDir other;
  const auto missing = other / "clipboard.sqlite3";
  // Reading must not create the database as a side effect, which the check for the missing file
  // confirms.
  auto defaults = preferences(missing);
  ASSERT_TRUE(defaults) << defaults.error();
  EXPECT_EQ(*defaults, Preferences{});
  EXPECT_FALSE(std::filesystem::exists(missing));

  EXPECT_EQ(*preferences(path_), Preferences{});
  Preferences stored{true, "term\nkeys", 30, false, false};
  ASSERT_TRUE(configure(db_, stored));
  EXPECT_EQ(db_.execAndGet("SELECT value FROM preferences").getString(),
            R"({"enabled":true,"excluded":"term\nkeys","retentionDays":30,"saveImages":false,"ocrImages":false})");
  EXPECT_EQ(*preferences(path_), stored);

  // Fields missing from the stored JSON take their default values.
  db_.exec(R"(UPDATE preferences SET value='{"enabled":true}')");
  Preferences partly;
  partly.enabled = true;
  EXPECT_EQ(*preferences(path_), partly);

  // JSON that breaks off must come back as an error and not be mistaken for the defaults.
  db_.exec("UPDATE preferences SET value='{\"enabled\":'");
  auto broken = preferences(path_);
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().find("EOF"), std::string::npos);
}

TEST_F(Store, ImageUsageCountsEveryImagePinnedIncluded) {
  ASSERT_TRUE(insert(db_, "text", "a", kNow));
  ASSERT_TRUE(insert_image(db_, image("12345", 1, 1), "a", kNow));
  ASSERT_TRUE(insert_image(db_, image("123", 1, 1), "a", kNow));
  pin(2);
  auto usage = image_usage(db_);
  ASSERT_TRUE(usage) << usage.error();
  // The two images hold 5 + 3 = 8 bytes; the text's 4 bytes don't count.
  EXPECT_EQ(usage->count, 2);
  EXPECT_EQ(usage->bytes, 8);
}

}  // namespace
}  // namespace quimbly::clipboard::store
