/*
 * Checks the zip writer from three sides: exact bytes for a tiny archive, real tools (Python's
 * zipfile and unzip) for a varied one, and behaviour when a file or the receiver fails midway.
 * Most tests pass `write` a callback that receives the archive piece by piece. That callback also
 * serves as the test's hook into the middle of the run, where it deletes or shortens a source file
 * or refuses bytes. Expected offsets and totals come from the sizes of the stored format's
 * records, so a change of layout shifts numbers in several tests.
 */
#include "phone/transfer/zip.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "testing/fifo.h"
#include "testing/program.h"
#include "testing/python.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quimbly::phone::zip {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The same seed gives the same bytes on every run, so a failure can be repeated and two archives
// of one file can be compared.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 engine(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(engine() & 0xFF);
  return out;
}

// Spaces only group the digits for the reader: "50 4b" gives the two bytes "PK". A last digit
// without a partner is dropped, and a character that is not a hex digit can make std::stoi throw.
std::string from_hex(std::string_view hex) {
  std::string out;
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits += c;
  }
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  }
  return out;
}

// The archive `write` makes of `entries`, collected whole.
Result<std::string> archive_of(const std::vector<Entry>& entries) {
  // The callback accepts everything, so it never causes an error itself.
  std::string out;
  QUIMBLY_TRY(write([&](std::string_view bytes) -> Status {
    out += bytes;
    return ok();
  }, entries));
  return out;
}

// What Python's zipfile reads from the archive at `path`: its check, then each entry as the central
// directory gives it, with its bytes.
nlohmann::json read_with_python(const TempDir& dir, const fs::path& path) {
  const fs::path script = dir / "read_zip.py";
  write_file(script, R"(import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as archive:
    entries = [{"name": i.filename, "flags": i.flag_bits, "method": i.compress_type, "size": i.file_size,
                "date": list(i.date_time), "mode": i.external_attr >> 16, "bytes": archive.read(i).hex()} for i in archive.infolist()]
    print(json.dumps({"bad": archive.testzip(), "entries": entries}))
)");
  const testing::ScriptRun run = testing::run_python(script, {path.string()});
  EXPECT_EQ(run.status, 0) << run.output;
  // With exceptions off, output that is not JSON gives a discarded value instead of a throw. The
  // caller must check is_object() before it looks inside.
  return nlohmann::json::parse(run.output, nullptr, false);
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

TEST(EntryNames, NumbersNamesTakenBeforeThem) {
  const std::vector<std::string> offered = {"photo.jpg", "photo.jpg", ".profile", ".profile", "archive.tar.gz",
                                            "archive.tar.gz", "photo (2).jpg", "README", "README", "README",
                                            "bad\xff.txt"};
  const std::vector<std::string> expected = {"photo.jpg",      "photo (2).jpg",      ".profile",        ".profile (2)",
                                             "archive.tar.gz", "archive.tar (2).gz", "photo (2) (2).jpg", "README",
                                             "README (2)",     "README (3)",         "bad\uFFFD.txt"};
  std::vector<Entry> entries;
  for (const std::string& name : offered) entries.push_back({name, "/nowhere"});
  EXPECT_EQ(entry_names(entries), expected);
}

TEST(Write, OneSmallFileHasTheExactLayout) {
  TempDir dir;
  write_file(dir / "a.txt", "abc");
  const auto archive = archive_of({{"a.txt", dir / "a.txt"}});
  ASSERT_TRUE(archive) << archive.error();
  // CRC-32 of "abc" is 0x352441C2.
  const std::string expected = from_hex(
      // local header: version 20, flags 0x0808, stored, time 0, date 1980-01-01, checksum and sizes 0
      "504b0304 1400 0808 0000 0000 2100 00000000 00000000 00000000 0500 0000" "612e747874"
      "616263"
      // data descriptor
      "504b0708 c2412435 03000000 03000000"
      // central directory entry: made on Unix, mode rw-r--r--, its local header at 0
      "504b0102 1403 1400 0808 0000 0000 2100 c2412435 03000000 03000000 0500 0000 0000 0000 0000 0000a481 00000000"
      "612e747874"
      // end record: one entry, directory of 51 bytes at 54
      "504b0506 0000 0000 0100 0100 33000000 36000000 0000");
  EXPECT_EQ(hex(*archive), hex(expected));
  EXPECT_EQ(archive->size(), 30u + 5 + 3 + 16 + 46 + 5 + 22);
}

// An entry whose file cannot be opened is no error, even when nothing else is left. The result is
// then the 22-byte end record: its signature and 18 zero bytes, which is a valid empty archive.
TEST(Write, NoEntriesIsTheEndRecordAlone) {
  TempDir dir;
  const auto archive = archive_of({{"gone.txt", dir / "gone.txt"}});
  ASSERT_TRUE(archive) << archive.error();
  EXPECT_EQ(hex(*archive), "504b050600000000000000000000000000000000" "0000");
}

TEST(Write, RealToolsReadBackEveryFileThatCouldBeOpened) {
  TempDir dir;
  const std::string big = random_bytes(200'000, 1);  // several pieces of 64 KiB
  const std::string note = "\xe3\x81\x93\xe3\x82\x93\xe3\x81\xab\xe3\x81\xa1\xe3\x81\xaf\n";
  write_file(dir / "one" / "r\u00e9sum\u00e9 1.pdf", big);
  write_file(dir / "one" / "\u65e5\u672c\u8a9e \u30e1\u30e2.txt", note);
  write_file(dir / "one" / "empty", "");
  write_file(dir / "one" / "photo.jpg", "first photo");
  write_file(dir / "two" / "photo.jpg", "second photo");
  write_file(dir / "two" / "vanishing.txt", "removed before its turn");
  write_file(dir / "two" / "after.txt", "after");
  const std::vector<Entry> entries = {
      {"r\u00e9sum\u00e9 1.pdf", dir / "one" / "r\u00e9sum\u00e9 1.pdf"},
      {"\u65e5\u672c\u8a9e \u30e1\u30e2.txt", dir / "one" / "\u65e5\u672c\u8a9e \u30e1\u30e2.txt"},
      {"never.txt", dir / "never-there.txt"},  // gone before the archive began
      {"empty", dir / "one" / "empty"},
      {"photo.jpg", dir / "one" / "photo.jpg"},
      {"vanishing.txt", dir / "two" / "vanishing.txt"},
      {"photo.jpg", dir / "two" / "photo.jpg"},
      {"never.txt", dir / "two" / "after.txt"},  // its name is taken by the skipped one
  };
  // The archive goes to a real file; the first write removes one file that comes later.
  const fs::path path = dir / "all.zip";
  files::Descriptor out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(out.is_open());
  bool removed = false;
  const Status written = write([&](std::string_view bytes) {
    // The first piece belongs to the first entry, so the file vanishes while the archive is under
    // way but before its own turn. It must then be left out like one that was never there. The
    // flag keeps the later calls from trying again and overwriting the result that is asserted
    // below.
    if (!removed) removed = fs::remove(dir / "two" / "vanishing.txt");
    return files::write_all(out.get(), bytes);
  }, entries);
  ASSERT_TRUE(written) << written.error();
  ASSERT_TRUE(removed);
  // Closed before the tools read the archive, so that an error reported only at closing fails the
  // test here.
  ASSERT_TRUE(out.close());

  const nlohmann::json read = read_with_python(dir, path);
  ASSERT_TRUE(read.is_object());
  EXPECT_TRUE(read["bad"].is_null()) << read["bad"];
  struct Expected {
    std::string name;
    std::string bytes;
  };
  // Names are settled over all eight entries before any is skipped. That is why "after.txt",
  // offered as a second "never.txt", arrives as "never (2).txt" although no "never.txt" is in the
  // archive.
  const std::vector<Expected> expected = {
      {"r\u00e9sum\u00e9 1.pdf", big}, {"\u65e5\u672c\u8a9e \u30e1\u30e2.txt", note}, {"empty", ""},
      {"photo.jpg", "first photo"},    {"photo (2).jpg", "second photo"},            {"never (2).txt", "after"},
  };
  // Stops the test on a mismatch, since the loop below indexes both lists by the same number.
  ASSERT_EQ(read["entries"].size(), expected.size()) << read.dump();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const nlohmann::json& entry = read["entries"][i];
    EXPECT_EQ(entry["name"], expected[i].name);
    EXPECT_EQ(entry["bytes"], hex(expected[i].bytes)) << expected[i].name;
    EXPECT_EQ(entry["size"], expected[i].bytes.size());
    // Bit 3 says that checksum and sizes follow the data in a descriptor, and bit 11 that the name
    // is UTF-8.
    EXPECT_EQ(entry["flags"], 0x0808) << expected[i].name;
    EXPECT_EQ(entry["method"], 0) << expected[i].name;
    EXPECT_EQ(entry["date"], nlohmann::json::array({1980, 1, 1, 0, 0, 0}));
    EXPECT_EQ(entry["mode"], 0100644) << expected[i].name;
  }

  // Fixes the locale so that unzip handles the non-ASCII names as UTF-8 whatever the machine is
  // set to.
  const std::vector<std::pair<std::string, std::string>> utf8_locale = {{"LC_ALL", "C.UTF-8"}};
  const testing::ScriptRun tested = testing::run_bounded({"unzip", "-t", path.string()}, utf8_locale);
  EXPECT_EQ(tested.status, 0) << tested.output;
  EXPECT_NE(tested.output.find("No errors detected"), std::string::npos) << tested.output;
  const testing::ScriptRun piped = testing::run_bounded({"unzip", "-p", path.string(), "r\u00e9sum\u00e9 1.pdf"}, utf8_locale);
  EXPECT_EQ(piped.status, 0);
  // Compared inside EXPECT_TRUE so that a mismatch prints 200 bytes at most, not both 200,000-byte
  // strings.
  EXPECT_TRUE(piped.output == big) << "unzip -p gave " << piped.output.size() << " bytes: " << piped.output.substr(0, 200);
  // Extracted under their own names, readable.
  const testing::ScriptRun extracted =
      testing::run_bounded({"unzip", "-q", "-d", (dir / "out").string(), path.string()}, utf8_locale);
  EXPECT_EQ(extracted.status, 0) << extracted.output;
  for (const Expected& file : expected) {
    EXPECT_EQ(read_file(dir / "out" / file.name), file.bytes) << file.name;
    // Only the read bits are compared, because the umask may take write bits away.
    EXPECT_EQ(testing::mode_of(dir / "out" / file.name) & 0444u, 0444u) << file.name;
  }
}

TEST(Write, SkipsWhatIsNotARegularFileWithoutWaitingOnIt) {
  TempDir dir;
  testing::make_fifo(dir / "pipe");
  fs::create_directory(dir / "folder");
  write_file(dir / "a.txt", "abc");
  fs::create_symlink(dir / "a.txt", dir / "link");
  const std::vector<Entry> entries = {{"pipe", dir / "pipe"}, {"folder", dir / "folder"}, {"a.txt", dir / "link"}};
  // Opening a FIFO for reading normally blocks until a writer comes. The archive is therefore made
  // on another thread, so that a writer that waits on the pipe cannot simply hang the test.
  const auto archive = testing::without_waiting_on(dir / "pipe", std::async(std::launch::async, [&] {
    return archive_of(entries);
  }));
  ASSERT_TRUE(archive) << archive.error();
  // Only the file the link leads to, at offset 0.
  const auto alone = archive_of({{"a.txt", dir / "a.txt"}});
  ASSERT_TRUE(alone);
  // Equal bytes show that the pipe and the folder left no trace, neither a record nor a shifted
  // offset, and that a link is stored as the file it leads to.
  EXPECT_EQ(hex(*archive), hex(*alone));
}

TEST(Write, StopsAtTheFirstFailedWriteAndSaysSo) {
  TempDir dir;
  write_file(dir / "a.txt", "abc");
  write_file(dir / "b.txt", random_bytes(70'000, 2));
  const std::vector<Entry> entries = {{"a.txt", dir / "a.txt"}, {"b.txt", dir / "b.txt"}};
  const auto whole = archive_of(entries);
  ASSERT_TRUE(whole) << whole.error();
  // Bytes the writer takes before it fails: at the start, inside a local header, inside a file's
  // bytes, in a data descriptor, in the central directory, in the end record.
  const std::size_t first_entry = 30 + 5 + 3 + 16;
  // The first entry takes bytes 0 to 53, with its descriptor in the last 16, so room for 50 ends
  // inside that descriptor. Adding 35 for the second local header and its name, then 1000, ends at
  // 1089, within b.txt's data. The end record is 22 bytes long, so 40 from the end falls in the
  // last directory entry and 3 from the end in the end record.
  for (std::size_t room : {std::size_t{0}, std::size_t{12}, first_entry + 35 + 1000, first_entry - 4,
                           whole->size() - 40, whole->size() - 3}) {
    std::string taken;
    int calls_after = 0;
    bool failed = false;
    const Status written = write([&](std::string_view bytes) -> Status {
      if (failed) ++calls_after;
      if (taken.size() + bytes.size() > room) {
        failed = true;
        // Takes the part that still fits, as a filling disk does, so `taken` ends at exactly
        // `room` bytes. The subtraction cannot wrap, because `taken` never grows past `room`.
        taken += bytes.substr(0, room - taken.size());
        return fail("No space left on device (os error 28)");
      }
      taken += bytes;
      return ok();
    }, entries);
    ASSERT_FALSE(written) << room;
    EXPECT_EQ(written.error(), "No space left on device (os error 28)");
    EXPECT_EQ(calls_after, 0) << room;
    EXPECT_EQ(taken, whole->substr(0, room)) << room;
  }
}

// A file cut short after it was opened stops the archive after its bytes so far, never with a data
// descriptor that would make the shorter file look whole.
TEST(Write, AFileThatShrinksWhileItIsReadStopsTheArchive) {
  TempDir dir;
  write_file(dir / "big.bin", random_bytes(300'000, 3));
  std::string taken;
  bool cut = false;
  const Status written = write([&](std::string_view bytes) -> Status {
    taken += bytes;
    // By now more than 100,000 bytes have been handed over, so a cut to 50,000 puts the end of the
    // file behind the reading position and the next read finds nothing.
    if (!cut && taken.size() > 100'000) {
      cut = true;
      fs::resize_file(dir / "big.bin", 50'000);
    }
    return ok();
  }, {{"big.bin", dir / "big.bin"}});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), kShrank);
  // The fixed seed matters here too: changed random data could hold these four bytes by chance.
  EXPECT_EQ(taken.find("PK\x07\x08"), std::string::npos) << "a data descriptor was written";
}

TEST(WriteTo, AReaderThatGoesAwayEndsItWithAnErrorNotASignal) {
  TempDir dir;
  // One mebibyte is far more than the 64 KiB a Linux pipe holds by default, so the writer still
  // has bytes to send when the reader leaves after a single read of at most 1000.
  write_file(dir / "big.bin", random_bytes(1 << 20, 3));
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  files::Descriptor writer(ends[1]);
  // The default for SIGPIPE ends the process, as it would the program's.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  struct sigaction before {};
  ::sigaction(SIGPIPE, &default_action, &before);

  std::string received;
  // The thread takes over the read end. EPIPE comes only once no read end is open, so no other
  // copy of it may stay open in the test.
  testing::Thread reader([&, fd = ends[0]] {
    files::Descriptor in(fd);
    char buffer[1000];
    auto n = files::read_some(in.get(), buffer);
    if (n) received.assign(buffer, *n);
  });
  const Status written = write_to(writer.get(), {{"big.bin", dir / "big.bin"}});
  // Joined before `received` is looked at, since the thread fills it.
  reader.join();
  ::sigaction(SIGPIPE, &before, nullptr);

  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), files::os_error(EPIPE));
  EXPECT_TRUE(received.starts_with("PK\x03\x04"));
  // The thread's signals are as they were.
  sigset_t now;
  // With no new set given, this only reads the current mask. SIGPIPE must not be left blocked in
  // the calling thread.
  pthread_sigmask(SIG_BLOCK, nullptr, &now);
  EXPECT_EQ(sigismember(&now, SIGPIPE), 0);
}

TEST(Write, AnArchivePastFourGibibytesStopsBeforeTheFileIsRead) {
  struct Case {
    std::string what;
    std::uint64_t size;
  };
  // After the first entry (54 bytes), an entry named b.bin takes 51 bytes besides its data.
  const std::vector<Case> cases = {
      {"a file over 4 GiB - 1 byte", std::uint64_t{1} << 32},
      {"an entry that would end past 4 GiB - 1 byte", 0xFFFFFFFFull - 54 - 51 + 1},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_file(dir / "a.txt", "abc");
    {
      // Sparse: no disk space and nothing to read before the refusal.
      files::Descriptor big(::open((dir / "b.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
      ASSERT_TRUE(big.is_open());
      ASSERT_EQ(::ftruncate(big.get(), static_cast<off_t>(c.size)), 0) << c.what;
    }
    // Only the count is kept, so a writer that failed to refuse would not fill memory with
    // gigabytes.
    std::uint64_t taken = 0;
    const Status written = write([&](std::string_view bytes) -> Status {
      taken += bytes.size();
      return ok();
    }, {{"a.txt", dir / "a.txt"}, {"b.bin", dir / "b.bin"}});
    ASSERT_FALSE(written) << c.what;
    EXPECT_EQ(written.error(), kTooBig) << c.what;
    // Exactly the first entry: the refusal must come before even the local header of b.bin is
    // written.
    EXPECT_EQ(taken, 54u) << c.what;
  }
}

}  // namespace
}  // namespace quimbly::phone::zip
