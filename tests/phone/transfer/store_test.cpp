/*
 * Checks how an incoming body becomes a file in a folder, and how a short text held in memory is
 * saved beside what is already there. Body plays the sender: it holds the bytes and moves one
 * position through them, whichever of its three closures is used, so a test can tell how much was
 * taken as well as what was stored. The tests list the folder as well as looking at the result,
 * because a part file left behind would show only there. Those that need a disk of limited size
 * are skipped where none can be set up.
 */
#include "phone/transfer/store.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "base/files.h"
#include "testing/small_disk.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quimbly::phone::transfer {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The tests can share one part name because each works in a folder of its own. Uploads running at
// once in one folder need different ones.
constexpr std::string_view kPart = ".0123456789abcdef01234567-0.part";

// The seed makes the bytes the same in each run, so a failure can be repeated. Mixed bytes also
// show pieces that were swapped or stored twice, which a run of one letter would hide.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 engine(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(engine() & 0xFF);
  return out;
}

// A body that hands out `bytes` in pieces of at most `piece` bytes, counting its reads.
struct Body {
  std::string bytes;
  std::size_t piece = 4096;
  // Moved by all three closures, so wrapping or mixing them still continues one body. It counts
  // the bytes handed out so far.
  std::size_t at = 0;
  int reads = 0;

  // The closure keeps a pointer to this Body, which must therefore stay in place and outlive it.
  // The same holds for the lender and the pourer.
  Source source() {
    return [this](std::span<char> buffer) -> Result<std::size_t> {
      ++reads;
      // Once everything is handed out the last term is 0, and a read of 0 bytes marks the end. Ten
      // bytes with the default piece give 10, then 0.
      const std::size_t n = std::min({buffer.size(), piece, bytes.size() - at});
      std::copy_n(bytes.data() + at, n, buffer.data());
      at += n;
      return n;
    };
  }
  // The same pieces lent in place, as the HTTP core lends a streamed body.
  Lender lender() {
    return [this](std::size_t most) -> Result<std::span<const char>> {
      ++reads;
      const std::size_t n = std::min({most, piece, bytes.size() - at});
      // Nothing is copied: the span points into bytes, so that string must not change while the
      // span is in use.
      const std::span<const char> lent(bytes.data() + at, n);
      at += n;
      return lent;
    };
  }
  // The same pieces written into the file by the body itself, as the HTTP core pours a streamed body.
  Pourer pourer() {
    return [this](int out, std::size_t most) -> Result<std::size_t> {
      ++reads;
      const std::size_t n = std::min({most, piece, bytes.size() - at});
      // A failed write returns its error from here, before the position moves, so the storing side
      // gets the disk's own reason.
      QUIMBLY_TRY(files::write_all(out, std::string_view(bytes).substr(at, n)));
      at += n;
      return n;
    };
  }
};

// The iterator leaves out only "." and "..", so hidden part files and links that lead nowhere are
// listed too.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.insert(entry.path().filename().string());
  return out;
}

TEST(PartName, IsHiddenAndNamesTheOfferAndIndex) {
  EXPECT_EQ(part_name("0123456789abcdef01234567", 12), ".0123456789abcdef01234567-12.part");
}

TEST(Store, StreamsABodyFromADescriptorIntoTheSafeName) {
  TempDir dir;
  const std::string bytes = random_bytes(300'001, 1);
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  files::Descriptor reader(ends[0]);
  // The body is larger than a Linux pipe holds by default, so writing it on the test's own thread
  // would block with nobody reading. The descriptor closes when this function ends, which is what
  // gives the reader its end of file.
  testing::Thread writer([&, fd = ends[1]] {
    files::Descriptor out(fd);
    EXPECT_TRUE(files::write_all(out.get(), bytes));
  });
  const auto stored = store(dir.path(), kPart, "../Pictures/holiday: day 1.jpg", bytes.size(),
                            from_descriptor(reader.get()), bytes.size());
  writer.join();
  ASSERT_TRUE(stored) << stored.error();
  // The folder in front is dropped and the colon becomes an underscore.
  EXPECT_EQ(*stored, dir / "holiday_ day 1.jpg");
  EXPECT_EQ(read_file(*stored), bytes);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"holiday_ day 1.jpg"});
  // The mask can be read only by setting it, so it is put back at once. With a mask of 022 the
  // stored file must be 0644: it ends with the mode of any new file.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(testing::mode_of(*stored), 0666u & ~mask);
}

TEST(Store, RefusesBeforeMakingAnythingWhenTheSizeCannotBeRight) {
  struct Case {
    std::string what;
    std::uint64_t size;
    std::optional<std::uint64_t> declared;
    std::string_view error;
  };
  // A declared length of 0 is still a declaration and must not pass for an absent one, which is
  // nullopt. The last case declares nothing, so only the check of free space can refuse its 2^62
  // bytes.
  const std::vector<Case> cases = {
      {"a request length other than the announced size", 10, 11, kLengthDiffers},
      {"a shorter request length", 10, 0, kLengthDiffers},
      {"more than the disk holds", std::uint64_t{1} << 62, std::nullopt, kNoSpace},
  };
  for (const Case& c : cases) {
    TempDir dir;
    Body body{.bytes = std::string(10, 'x')};
    const auto stored = store(dir.path(), kPart, "a.txt", c.size, body.source(), c.declared);
    ASSERT_FALSE(stored) << c.what;
    EXPECT_EQ(stored.error(), c.error) << c.what;
    // No read at all shows that the refusal came before the body was touched.
    EXPECT_EQ(body.reads, 0) << c.what;
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{}) << c.what;
  }
}

TEST(Store, KeepsNothingOfABodyThatIsNotExactlyTheAnnouncedSize) {
  struct Case {
    std::string what;
    std::string bytes;
    std::uint64_t size;
    bool fail_midway = false;
  };
  // An announced size is exact in both directions: one byte missing and one byte extra are refused
  // alike. The last body would have the right size, so only its failure can make it fail.
  const std::vector<Case> cases = {
      {"the phone stopped early", random_bytes(100'000, 2), 100'001},
      {"one byte more than announced", random_bytes(100'001, 3), 100'000},
      {"far more than announced", random_bytes(300'000, 4), 10},
      {"an empty body for a file", "", 5},
      {"the connection failed", random_bytes(100'000, 5), 100'000, true},
  };
  // Whether the body copies its bytes out, lends them or writes them itself.
  for (const std::string_view way : {"copied", "lent", "poured"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(way);
      TempDir dir;
      Body body{.bytes = c.bytes};
      Source source = body.source();
      Lender lender = body.lender();
      Pourer pourer = body.pourer();
      if (c.fail_midway) {
        // The inner closure is a fresh one over the same body, so the position is still shared.
        // This one fails with kShort while the other two give a system message, yet all three must
        // come out of store() as kShort.
        pourer = [&body, inner = body.pourer()](int out, std::size_t most) -> Result<std::size_t> {
          if (body.at >= 50'000) return fail(std::string(kShort));
          return inner(out, most);
        };
        source = [&body, inner = body.source()](std::span<char> buffer) -> Result<std::size_t> {
          // In full pieces of 4096 bytes the failure comes after the 13th, at 53248 bytes, when a
          // part file already holds data that has to be removed.
          if (body.at >= 50'000) return fail("Connection reset by peer (os error 104)");
          return inner(buffer);
        };
        lender = [&body, inner = body.lender()](std::size_t most) -> Result<std::span<const char>> {
          if (body.at >= 50'000) return fail("Connection reset by peer (os error 104)");
          return inner(most);
        };
      }
      // The type of the body argument picks the overload, so each way runs its own copying code
      // under the same expectations.
      const auto stored = way == "lent"     ? store(dir.path(), kPart, "a.txt", c.size, lender, std::nullopt)
                          : way == "poured" ? store(dir.path(), kPart, "a.txt", c.size, pourer, std::nullopt)
                                            : store(dir.path(), kPart, "a.txt", c.size, source, std::nullopt);
      ASSERT_FALSE(stored) << c.what;
      EXPECT_EQ(stored.error(), kShort) << c.what;
      EXPECT_EQ(names_in(dir.path()), std::set<std::string>{}) << c.what;
      // Never more than one byte past the announced size is read.
      EXPECT_LE(body.at, c.size + 1 + 0u) << c.what;
    }
  }
}

// A body lent in pieces of any size, up to past the copy's own buffer, is stored whole and in order.
TEST(Store, StoresALentBodyWholeWhateverItsPieces) {
  // The pieces are 1 KiB and 3 MiB. The size is a multiple of neither, so both runs end with a
  // shorter piece.
  for (const std::size_t piece : {std::size_t{1} << 10, std::size_t{3} << 20}) {
    SCOPED_TRACE(piece);
    TempDir dir;
    Body body{.bytes = random_bytes(5'000'003, 7), .piece = piece};
    const auto stored = store(dir.path(), kPart, "a.bin", body.bytes.size(), body.lender(), body.bytes.size());
    ASSERT_TRUE(stored) << stored.error();
    // Compared inside EXPECT_TRUE so that a mismatch does not print five million bytes.
    EXPECT_TRUE(read_file(*stored) == body.bytes);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"a.bin"});
  }
}

TEST(Store, AnEmptyFileIsStoredWhenItWasAnnouncedSo) {
  TempDir dir;
  Body body;
  const auto stored = store(dir.path(), kPart, "empty", 0, body.source(), 0);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, dir / "empty");
  EXPECT_EQ(fs::file_size(*stored), 0u);
}

TEST(Store, NeverWritesIntoAPartFileThatExists) {
  // Another upload's part file, and a link there to a file elsewhere, which is never followed.
  for (const bool link : {false, true}) {
    TempDir dir;
    if (link) {
      // The target is never made, so a write that followed the link would create it and show up in
      // the folder's listing.
      fs::create_symlink(dir / "elsewhere.txt", dir / kPart);
    } else {
      write_file(dir / kPart, "another upload's bytes");
    }
    Body body{.bytes = "mine"};
    const auto stored = store(dir.path(), kPart, "a.txt", 4, body.source(), std::nullopt);
    ASSERT_FALSE(stored) << link;
    // A taken part name is an error and no other is tried, unlike a taken final name, which gets a
    // number.
    EXPECT_EQ(stored.error(), files::os_error(EEXIST)) << link;
    EXPECT_EQ(body.reads, 0) << link;
    // The part file stays: cleaning up after a failure must not remove a file that this call did
    // not make.
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{std::string(kPart)}) << link;
    if (!link) {
      EXPECT_EQ(read_file(dir / kPart), "another upload's bytes");
    }
  }
}

TEST(Store, NeverReplacesWhatIsThereAndNumbersTheNameInstead) {
  TempDir dir;
  write_file(dir / "photo.jpg", "the user's own photo");
  // A link that leads nowhere is not followed and not replaced either.
  fs::create_symlink(dir / "elsewhere", dir / "photo (3).jpg");
  std::vector<fs::path> stored;
  for (int i = 0; i < 3; ++i) {
    Body body{.bytes = "upload " + std::to_string(i)};
    auto path = store(dir.path(), kPart, "photo.jpg", body.bytes.size(), body.source(), std::nullopt);
    ASSERT_TRUE(path) << path.error();
    stored.push_back(*path);
  }
  // The first upload finds photo.jpg taken and gets 2. The second finds 2 taken and 3 held by the
  // link, so it gets 4, and the third gets 5.
  EXPECT_EQ(stored, (std::vector<fs::path>{dir / "photo (2).jpg", dir / "photo (4).jpg", dir / "photo (5).jpg"}));
  EXPECT_EQ(read_file(dir / "photo.jpg"), "the user's own photo");
  EXPECT_TRUE(fs::is_symlink(dir / "photo (3).jpg"));
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(read_file(stored[static_cast<std::size_t>(i)]), "upload " + std::to_string(i));
}

TEST(Store, TwoUploadsOfOneNameAtOnceAreBothKept) {
  TempDir dir;
  const std::string first = random_bytes(200'000, 6);
  const std::string second = random_bytes(200'000, 7);
  // Each body ends only once both have been read whole, so both renames come together.
  std::atomic<int> finished{0};
  // Wraps a body so that its end is held back until the other upload has reached its own end. The
  // counter is raised before waiting, or both would wait for each other.
  auto racing = [&](Body& body) -> Source {
    return [&body, &finished, inner = body.source()](std::span<char> buffer) -> Result<std::size_t> {
      auto n = inner(buffer);
      if (n && *n == 0) {
        ++finished;
        testing::eventually([&] { return finished.load() == 2; });
      }
      return n;
    };
  };
  Body a{.bytes = first};
  Body b{.bytes = second};
  // Starts as a failure, so an upload that never ran cannot be taken for a stored one.
  Result<fs::path> stored_a = fail("not run");
  Result<fs::path> stored_b = fail("not run");
  // Two part names in one folder, since a part file that exists is refused. Only the final name is
  // contested.
  testing::Thread one([&] { stored_a = store(dir.path(), ".id-0.part", "same.bin", first.size(), racing(a), std::nullopt); });
  testing::Thread two([&] { stored_b = store(dir.path(), ".id-1.part", "same.bin", second.size(), racing(b), std::nullopt); });
  one.join();
  two.join();
  ASSERT_TRUE(stored_a) << stored_a.error();
  ASSERT_TRUE(stored_b) << stored_b.error();
  // Either upload may win the plain name, so the contents are checked through the path each call
  // returned.
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"same.bin", "same (2).bin"}));
  EXPECT_EQ(read_file(*stored_a), first);
  EXPECT_EQ(read_file(*stored_b), second);
}

TEST(Store, HostileNamesLandInsideTheFolderUnderNamesTheDiskTakes) {
  const std::string emoji = "\U0001F600";
  std::string emoji_name;
  for (int i = 0; i < 75; ++i) emoji_name += emoji;  // 300 bytes
  struct Case {
    std::string offered;
    std::string first;
    std::string second;
  };
  // The last name is first cut to 63 emoji, 252 bytes. Adding " (2)" to that would make 256, one
  // more than a Linux file name may have, so the numbered name keeps 62 emoji and is 252 bytes
  // again.
  const std::vector<Case> cases = {
      {"../../../../tmp/escape.sh", "escape.sh", "escape (2).sh"},
      {"..", "file", "file (2)"},
      {"a/b\\c:d.txt", "c_d.txt", "c_d (2).txt"},
      {"invoice\u202Efdp.exe", "invoice_fdp.exe", "invoice_fdp (2).exe"},
      {"aux", "_aux", "_aux (2)"},
      {emoji_name, emoji_name.substr(0, 63 * 4), emoji_name.substr(0, 62 * 4) + " (2)"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // Both rounds share the folder, so the second finds the first name taken. It also reuses the
    // part name, which works only because the first upload left no part file.
    for (const std::string& expected : {c.first, c.second}) {
      Body body{.bytes = "content"};
      const auto stored = store(dir.path(), kPart, c.offered, 7, body.source(), 7);
      ASSERT_TRUE(stored) << c.offered << ": " << stored.error();
      EXPECT_EQ(stored->parent_path(), dir.path()) << c.offered;
      EXPECT_EQ(stored->filename().string(), expected) << c.offered;
      EXPECT_EQ(read_file(*stored), "content");
    }
    EXPECT_EQ(names_in(dir.path()).size(), 2u) << c.offered;
  }
}

using quimbly::testing::SmallDisk;

TEST(Store, AFullDiskRefusesBeforeWritingAndADiskThatFillsLeavesNothing) {
  TempDir dir;
  const fs::path folder = dir / "small";
  fs::create_directory(folder);
  SmallDisk disk(folder);
  if (!disk.why_not().empty()) GTEST_SKIP() << disk.why_not();

  // More than the disk has: refused before the part file is made or the body read.
  Body big{.bytes = random_bytes(2 << 20, 8)};
  auto stored = store(folder, kPart, "big.bin", big.bytes.size(), big.source(), std::nullopt);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), kNoSpace);
  EXPECT_EQ(big.reads, 0);
  EXPECT_EQ(names_in(folder), std::set<std::string>{});

  // Room when it starts, but something else fills the disk meanwhile: the write fails as the disk's
  // being full (so that the sender hears why) and the part file goes, freeing what it took.
  Body body{.bytes = random_bytes(600 << 10, 9)};
  Source filling = [&, inner = body.source()](std::span<char> buffer) -> Result<std::size_t> {
    // The position is 0 only before the first piece, so the other file is written once, after
    // store() has found room and begun reading. The 600 KiB fit alone, but not beside another 700
    // KiB.
    if (body.at == 0) write_file(folder / "other.bin", random_bytes(700 << 10, 10));
    return inner(buffer);
  };
  stored = store(folder, kPart, "late.bin", body.bytes.size(), filling, std::nullopt);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), kNoSpace);
  EXPECT_EQ(names_in(folder), std::set<std::string>{"other.bin"});
  // The same when the body writes itself into the part file: its write's failure is the disk's.
  fs::remove(folder / "other.bin");
  // The other file had to be removed first: with its 700 KiB still there, the check of free space
  // would refuse this upload before the pourer ran.
  Body poured{.bytes = random_bytes(600 << 10, 11)};
  // A pourer reports trouble with the connection and with the disk through the same result. Here
  // the error of its own write must come out as kNoSpace and not as kShort.
  Pourer filling_poured = [&, inner = poured.pourer()](int out, std::size_t most) -> Result<std::size_t> {
    if (poured.at == 0) write_file(folder / "other.bin", random_bytes(700 << 10, 12));
    return inner(out, most);
  };
  stored = store(folder, kPart, "late.bin", poured.bytes.size(), filling_poured, std::nullopt);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), kNoSpace);
  EXPECT_EQ(names_in(folder), std::set<std::string>{"other.bin"});
}

// A text that does not fit, or a folder that is not there, fails with its reason and leaves nothing.
TEST(SaveNew, SaysWhyAFolderCannotTakeIt) {
  TempDir dir;
  const fs::path folder = dir / "small";
  fs::create_directory(folder);
  SmallDisk disk(folder);
  if (!disk.why_not().empty()) GTEST_SKIP() << disk.why_not();
  // Fills the disk so far that the 64 KiB text below no longer fits.
  write_file(folder / "other.bin", random_bytes(1 << 20, 11));

  auto saved = save_new(folder, "Text from phone.txt", random_bytes(64 << 10, 12));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), kNoSpace);
  EXPECT_EQ(names_in(folder), std::set<std::string>{"other.bin"});

  // The folder was never made, and save_new() does not make it but passes on the system's reason.
  saved = save_new(dir / "gone", "Text from phone.txt", "hello");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), files::os_error(ENOENT));
}

TEST(SaveNew, SavesANewFileBesideWhatIsThere) {
  TempDir dir;
  // A link that leads nowhere still holds its name, so the first text gets number 2 and the second
  // number 3.
  fs::create_symlink(dir / "target", dir / "Text from phone.txt");
  auto first = save_new(dir.path(), "Text from phone.txt", "hello");
  // The spaces around the text are content and must be saved unchanged.
  auto second = save_new(dir.path(), "Text from phone.txt", " spaced ");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*first, dir / "Text from phone (2).txt");
  EXPECT_EQ(*second, dir / "Text from phone (3).txt");
  EXPECT_EQ(read_file(*first), "hello");
  EXPECT_EQ(read_file(*second), " spaced ");
  EXPECT_FALSE(fs::exists(dir / "target"));
  // The link and the two texts make three, so nothing temporary is left.
  EXPECT_EQ(names_in(dir.path()).size(), 3u);
}

}  // namespace
}  // namespace quimbly::phone::transfer
