#include "base/files.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "testing/fifo.h"
#include "testing/temp_dir.h"

namespace quimbly::files {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::string error_of(const Result<std::string>& result) { return result ? "read: " + *result : result.error(); }

std::vector<std::string> temporaries_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    auto name = entry.path().filename().string();
    if (name.starts_with(".tmp")) out.push_back(name);
  }
  return out;
}

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(Descriptor, ClosesOnceWhenItsLastOwnerGoes) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  Descriptor writer(ends[1]);
  {
    Descriptor reader(ends[0]);
    Descriptor moved(std::move(reader));
    EXPECT_FALSE(reader.is_open());
    Descriptor assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.get(), ends[0]);
    EXPECT_TRUE(is_open(ends[0]));
  }
  EXPECT_FALSE(is_open(ends[0]));
  // With the reading end closed, writing fails instead of blocking (SIGPIPE ignored for the moment).
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  EXPECT_EQ(write_all(writer.get(), "x").error(), "Broken pipe (os error 32)");
  ::sigaction(SIGPIPE, &previous, nullptr);

  int released = writer.release();
  EXPECT_FALSE(writer.is_open());
  EXPECT_TRUE(is_open(released));
  Descriptor again(released);
  EXPECT_TRUE(again.close());
  EXPECT_FALSE(is_open(released));
}

std::atomic<int> interruptions{0};
void count_interruption(int) { interruptions.fetch_add(1); }

// A signal handler installed without SA_RESTART makes a blocked read or write return EINTR; the
// transfer must carry on as if nothing had happened.
TEST(ReadWrite, SignalsDuringBlockedTransfersAreRetried) {
  struct sigaction handler {}, previous {};
  handler.sa_handler = count_interruption;
  sigemptyset(&handler.sa_mask);
  handler.sa_flags = 0;  // no SA_RESTART
  ASSERT_EQ(::sigaction(SIGUSR1, &handler, &previous), 0);

  for (bool blocked_reader : {true, false}) {
    // A blocked writer needs far more than a pipe holds; a blocked reader gets a little, which never
    // blocks this thread even when the reader has failed.
    const std::string sent_bytes = blocked_reader ? std::string("ping") : std::string(1 << 20, 'b');
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    Descriptor reader(ends[0]);
    Descriptor writer(ends[1]);
    interruptions = 0;
    Result<std::string> got;
    Status sent;
    // One side waits in the kernel on a thread of its own (the reader for data, the writer for room in
    // the pipe) while this thread interrupts it a few times, then does the other side's part. Whichever
    // side finishes, failed or not, closes its end, so neither waits for ever.
    auto read_side = [&] { got = read_all(reader.get()); };
    auto write_side = [&] {
      sent = write_all(writer.get(), sent_bytes);
      writer.reset();
    };
    std::thread blocked(blocked_reader ? std::function<void()>(read_side) : std::function<void()>(write_side));
    for (int i = 0; i < 1'000'000 && interruptions.load() < 5; ++i) {
      ::pthread_kill(blocked.native_handle(), SIGUSR1);
      std::this_thread::yield();
    }
    EXPECT_GE(interruptions.load(), 5) << blocked_reader;
    blocked_reader ? write_side() : read_side();
    blocked.join();
    ASSERT_TRUE(sent) << sent.error();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->size(), sent_bytes.size()) << blocked_reader;
    EXPECT_TRUE(*got == sent_bytes) << blocked_reader;
  }
  ::sigaction(SIGUSR1, &previous, nullptr);
}

TEST(ReadWrite, ReadAllStopsOneBytePastItsLimit) {
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  struct Case {
    std::string sent;
    std::uint64_t limit;
    std::string expected;
  };
  const Case cases[] = {
      {"", 0, "read: "},
      {"12345", 5, "read: 12345"},
      {"123456", 5, "too big"},
      {std::string(200'000, 'x'), 199'999, "too big"},
      {std::string(200'000, 'x'), 200'000, "read: " + std::string(200'000, 'x')},
  };
  for (const auto& c : cases) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    Descriptor reader(ends[0]);
    std::thread writer([&, fd = ends[1]] {
      (void)write_all(fd, c.sent);
      ::close(fd);
    });
    auto got = read_all(reader.get(), c.limit, "too big");
    reader.reset();  // a writer still blocked on the rest now gets EPIPE
    writer.join();
    EXPECT_EQ(error_of(got), c.expected) << c.sent.size() << " within " << c.limit;
  }
  ::sigaction(SIGPIPE, &previous, nullptr);
}

class ReadBounded : public ::testing::Test {
 protected:
  const Refusals refusals{.not_file = "not a file", .too_big = "too big"};
  TempDir dir;
};

TEST_F(ReadBounded, ReadsRegularFilesWithinTheLimitAndRefusesEverythingElse) {
  write_file(dir / "f", "12345");
  write_file(dir / "empty", "");
  write_file(dir / "real" / "g", "through a folder link");
  fs::create_directory_symlink(dir / "real", dir / "linked");
  fs::create_symlink(dir / "f", dir / "link-to-f");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  fs::create_directory(dir / "folder");

  struct Case {
    fs::path path;
    std::uint64_t limit;
    std::string expected;
  };
  const Case cases[] = {
      {dir / "f", 5, "read: 12345"},
      {dir / "f", 4, "too big"},
      {dir / "f", 1 << 20, "read: 12345"},
      {dir / "empty", 0, "read: "},
      {dir / "linked" / "g", 100, "read: through a folder link"},  // links on the way are followed
      {dir / "link-to-f", 100, "not a file"},                     // a final link is not
      {dir / "dangling", 100, "not a file"},
      {dir / "folder", 100, "not a file"},
      {"/dev/null", 100, "not a file"},
      {dir / "nothing", 5, "No such file or directory (os error 2)"},
      {dir / "f" / "below", 5, "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(read_bounded(c.path, c.limit, refusals)), c.expected) << c.path;
  }
  EXPECT_EQ(error_of(read_bounded(dir / "folder", 100)), "Not a regular file");
  EXPECT_EQ(error_of(read(dir / "f")), "read: 12345");
}

TEST_F(ReadBounded, NamedPipesAndSocketsAreRefusedWithoutWaiting) {
  // Opening a named pipe for reading waits for a writer, and reading one waits for data: neither may
  // happen.
  const fs::path fifo = dir / "fifo";
  testing::make_fifo(fifo);
  auto got = testing::without_waiting_on<Result<std::string>>(fifo, [&] { return read_bounded(fifo, 100, refusals); });
  EXPECT_EQ(error_of(got), "not a file");

  // A writer already there changes nothing.
  Descriptor reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
  Descriptor writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
  ASSERT_TRUE(writer.is_open());
  ASSERT_TRUE(write_all(writer.get(), "data"));
  got = testing::without_waiting_on<Result<std::string>>(fifo, [&] { return read_bounded(fifo, 100, refusals); });
  EXPECT_EQ(error_of(got), "not a file");

  const fs::path socket_path = dir / "socket";
  Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.string().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(error_of(read_bounded(socket_path, 100, refusals)), "No such device or address (os error 6)");
}

TEST_F(ReadBounded, ALinkSwappedInForTheFileIsRefused) {
  write_file(dir / "settings.json", "{}");
  write_file(dir / "secret", "not yours");
  ASSERT_EQ(error_of(read_bounded(dir / "settings.json", 100, refusals)), "read: {}");
  // Another program replaces the file by a link to something else between two reads.
  fs::create_symlink(dir / "secret", dir / "swap");
  fs::rename(dir / "swap", dir / "settings.json");
  EXPECT_EQ(error_of(read_bounded(dir / "settings.json", 100, refusals)), "not a file");
}

// ---- write_atomic ----------------------------------------------------------------------------------

// Kept reads give a file's content again without reading it only while nothing about it changed: in
// place (a new size, new times), replaced, removed, behind a retargeted link. A file written a moment
// ago is read every time (its times may not move with a next write), and failed reads are not kept.
TEST(KeptReads, GiveTheKeptContentOnlyWhileTheFileIsUnchanged) {
  TempDir dir;
  const fs::path file = dir.path() / "settings.json";
  int reads = 0;
  auto reader = [&](const fs::path& path) {
    return [&reads, path]() -> Result<std::string> {
      ++reads;
      return files::read(path);
    };
  };
  // Sets the file's modification time `seconds` after a fixed past moment.
  auto set_time = [&](int seconds) {
    const timespec times[2] = {{1'700'000'000 + seconds, 0}, {1'700'000'000 + seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  };
  KeptReads kept(std::chrono::nanoseconds(0));
  write_file(file, "first");
  set_time(1);
  struct Case {
    const char* name;
    std::function<void()> change;  // done before the read
    std::string content;
    int reads;  // reads of the file so far
  };
  const Case cases[] = {
      {"first read", [] {}, "first", 1},
      {"unchanged", [] {}, "first", 1},
      {"rewritten in place, same size, new time", [&] { write_file(file, "frost"); set_time(2); }, "frost", 2},
      {"unchanged again", [] {}, "frost", 2},
      {"rewritten in place, new size", [&] { write_file(file, "longer text"); set_time(2); }, "longer text", 3},
      {"replaced by another file", [&] {
         write_file(dir.path() / "next", "other text!");
         fs::rename(dir.path() / "next", file);
         set_time(2);
       }, "other text!", 4},
      {"removed", [&] { fs::remove(file); }, "No such file or directory (os error 2)", 5},
      {"a failed read is not kept", [] {}, "No such file or directory (os error 2)", 6},
      {"back again", [&] { write_file(file, "back"); set_time(3); }, "back", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    EXPECT_EQ(error_of(kept.read(file, reader(file))), (c.content.starts_with("No such") ? "" : "read: ") + c.content);
    EXPECT_EQ(reads, c.reads);
  }

  // Behind a link, the file it leads to counts.
  const fs::path link = dir.path() / "link.json";
  write_file(dir.path() / "a.json", "a");
  write_file(dir.path() / "b.json", "b");
  fs::create_symlink("a.json", link);
  EXPECT_EQ(error_of(kept.read(link, reader(dir.path() / "a.json"))), "read: a");
  fs::remove(link);
  fs::create_symlink("b.json", link);
  EXPECT_EQ(error_of(kept.read(link, reader(dir.path() / "b.json"))), "read: b");

  // With the program's settling time, a file written just now is read every time.
  KeptReads settling;
  write_file(file, "fresh");
  reads = 0;
  EXPECT_EQ(error_of(settling.read(file, reader(file))), "read: fresh");
  write_file(file, "fresk");
  EXPECT_EQ(error_of(settling.read(file, reader(file))), "read: fresk");
  EXPECT_EQ(reads, 2);
}

class WriteAtomic : public ::testing::Test {
 protected:
  void TearDown() override { detail::set_write_hook(nullptr); }

  // Records the steps `write_atomic` takes and the temporary names it uses; fails `failing` with EIO.
  void fail_step(std::optional<WriteStep> failing) {
    detail::set_write_hook([this, failing](WriteStep step, const fs::path& temporary) {
      steps.push_back(step);
      temporaries.push_back(temporary);
      return step == failing ? EIO : 0;
    });
  }

  TempDir dir;
  std::vector<WriteStep> steps;
  std::vector<fs::path> temporaries;
};

TEST_F(WriteAtomic, EachStepThatFailsKeepsTheOldContentUntilTheRename) {
  using enum WriteStep;
  const std::vector<WriteStep> all = {create, write, flush, rename, flush_folder};
  for (std::size_t n = 0; n < all.size(); ++n) {
    const WriteStep failing = all[n];
    write_file(dir / "target", "old");
    steps.clear();
    temporaries.clear();
    fail_step(failing);
    auto written = write_atomic(dir / "target", "new", Permissions{});
    ASSERT_FALSE(written) << n;
    EXPECT_EQ(written.error().step, failing) << n;
    EXPECT_EQ(written.error().text(), "Input/output error (os error 5)") << n;
    // Every step up to the failing one ran, in order, and none after it.
    EXPECT_EQ(steps, std::vector<WriteStep>(all.begin(), all.begin() + n + 1)) << n;
    // The failure names the temporary file, a sibling ".tmp" + 6 letters and digits.
    const std::string name = written.error().temporary.filename().string();
    EXPECT_EQ(written.error().temporary.parent_path(), dir.path()) << n;
    EXPECT_EQ(name.size(), 10u) << name;
    EXPECT_TRUE(name.starts_with(".tmp")) << name;
    EXPECT_TRUE(std::all_of(name.begin() + 4, name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
        << name;
    // Up to the rename the old content stays; the folder's flush comes after it, when the new content
    // is already in place. Either way no temporary file is left.
    EXPECT_EQ(read_file(dir / "target"), failing == flush_folder ? "new" : "old") << n;
    EXPECT_TRUE(temporaries_in(dir.path()).empty()) << n;
  }

  steps.clear();
  fail_step(std::nullopt);
  ASSERT_TRUE(write_atomic(dir / "target", "newer", Permissions{}));
  EXPECT_EQ(steps, all);
  EXPECT_EQ(read_file(dir / "target"), "newer");
  EXPECT_TRUE(temporaries_in(dir.path()).empty());
}

TEST_F(WriteAtomic, FilesWrittenTogetherFlushTheirFolderOnceAndLeaveExistingOnesAlone) {
  using enum WriteStep;
  write_file(dir / "b.png", "kept");
  fail_step(std::nullopt);
  const std::vector<NewFile> files = {{"a.png", "A"}, {"b.png", "B"}, {"c.png", "C"}};
  ASSERT_TRUE(write_new_together(dir.path(), files, Permissions{.bits = 0644, .masked = true}));
  // Each file's data is flushed before its rename; the folder once, at the end.
  EXPECT_EQ(steps, (std::vector<WriteStep>{create, write, flush, rename, create, write, flush, rename, create, write,
                                           flush, rename, flush_folder}));
  EXPECT_EQ(read_file(dir / "a.png"), "A");
  EXPECT_EQ(read_file(dir / "b.png"), "kept");
  EXPECT_EQ(read_file(dir / "c.png"), "C");
  EXPECT_TRUE(temporaries_in(dir.path()).empty());

  // A failure stops the files there; those placed before it have their folder flushed all the same.
  steps.clear();
  int writes = 0;
  detail::set_write_hook([&](WriteStep step, const fs::path&) {
    steps.push_back(step);
    return step == write && ++writes == 2 ? EIO : 0;
  });
  const std::vector<NewFile> more = {{"d.png", "D"}, {"e.png", "E"}, {"f.png", "F"}};
  auto written = write_new_together(dir.path(), more, Permissions{.bits = 0644, .masked = true});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().step, write);
  EXPECT_EQ(read_file(dir / "d.png"), "D");
  EXPECT_FALSE(fs::exists(dir / "e.png"));
  EXPECT_FALSE(fs::exists(dir / "f.png"));
  EXPECT_EQ(steps.back(), flush_folder);
  EXPECT_TRUE(temporaries_in(dir.path()).empty());
}

TEST_F(WriteAtomic, ATakenTemporaryNameIsRetriedAFewTimesWithFreshOnes) {
  int clashes = 3;
  detail::set_write_hook([&](WriteStep step, const fs::path& temporary) {
    if (step != WriteStep::create) return 0;
    temporaries.push_back(temporary);
    return clashes-- > 0 ? EEXIST : 0;
  });
  ASSERT_TRUE(write_atomic(dir / "target", "x", Permissions{}));
  ASSERT_EQ(temporaries.size(), 4u);
  EXPECT_EQ(std::set<fs::path>(temporaries.begin(), temporaries.end()).size(), 4u);
  EXPECT_EQ(read_file(dir / "target"), "x");

  // Clashes without end are given up on.
  temporaries.clear();
  clashes = 1000;
  auto written = write_atomic(dir / "target", "y", Permissions{});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().step, WriteStep::create);
  EXPECT_EQ(written.error().text(), "File exists (os error 17)");
  EXPECT_EQ(temporaries.size(), 17u);
  EXPECT_EQ(read_file(dir / "target"), "x");
}

TEST_F(WriteAtomic, RealFailuresCleanUpToo) {
  // A non-empty folder under the target's name cannot be replaced by a file.
  write_file(dir / "target" / "inside", "keep");
  auto written = write_atomic(dir / "target", "x", Permissions{});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().step, WriteStep::rename);
  EXPECT_EQ(written.error().text(), "Is a directory (os error 21)");
  EXPECT_EQ(read_file(dir / "target" / "inside"), "keep");
  EXPECT_TRUE(temporaries_in(dir.path()).empty());

  written = write_atomic(dir / "absent" / "target", "x", Permissions{});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().step, WriteStep::create);
  EXPECT_EQ(written.error().text(), "No such file or directory (os error 2)");
  EXPECT_EQ(written.error().temporary.parent_path(), dir / "absent");
  EXPECT_FALSE(fs::exists(dir / "absent"));
}

TEST_F(WriteAtomic, PermissionsAreExactOrUnderTheCreationMask) {
  const mode_t previous = ::umask(027);
  struct Case {
    Permissions permissions;
    unsigned expected;
  };
  const Case cases[] = {
      {{.bits = 0600, .masked = false}, 0600},
      {{.bits = 0644, .masked = false}, 0644},  // the mask does not apply
      {{.bits = 0666, .masked = true}, 0640},
      {{.bits = 0644, .masked = true}, 0640},
  };
  for (const auto& c : cases) {
    write_file(dir / "target", "old");
    ::chmod((dir / "target").c_str(), 0666);
    ASSERT_TRUE(write_atomic(dir / "target", "new", c.permissions));
    EXPECT_EQ(mode_of(dir / "target"), c.expected) << std::oct << c.permissions.bits << " " << c.permissions.masked;
  }
  ::umask(previous);

  // A bare file name lies in the working folder.
  const fs::path here = fs::current_path();
  fs::current_path(dir.path());
  auto bare = write_atomic("bare", "b", Permissions{});
  fs::current_path(here);
  ASSERT_TRUE(bare);
  EXPECT_EQ(read_file(dir / "bare"), "b");
}

// ---- identity ------------------------------------------------------------------------------------

// What a path names after each change, measured against the file that was opened there first (and is
// still held open, as a kept connection holds its database).
TEST(Identity, APathNamesTheOpenFileUntilItIsReplacedOrRemoved) {
  TempDir dir;
  const fs::path file = dir / "data";
  write_file(file, "first");
  const Descriptor held(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held.is_open());
  const std::optional<Identity> opened = identity(file);
  ASSERT_TRUE(opened);

  struct Case {
    const char* change;
    std::function<void()> make;
    const fs::path& asked;
    std::optional<bool> same;  // none: nothing there
  };
  const fs::path link = dir / "link";
  const fs::path hard = dir / "hard";
  const Case cases[] = {
      {"written in place", [&] { write_file(file, "second"); }, file, true},
      {"reached through a link", [&] { fs::create_symlink(file, link); }, link, true},
      {"reached through a second name", [&] { fs::create_hard_link(file, hard); }, hard, true},
      {"replaced by a rename", [&] { ASSERT_TRUE(write_atomic(file, "third", {})); }, file, false},
      {"removed", [&] { fs::remove(file); }, file, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    c.make();
    const std::optional<Identity> now = identity(c.asked);
    EXPECT_EQ(now ? std::optional(*now == *opened) : std::nullopt, c.same);
  }
}

// ---- private_folder --------------------------------------------------------------------------------

TEST(PrivateFolder, MakesOrTightensOnlyARealFolderOfThisUser) {
  TempDir dir;
  ASSERT_TRUE(private_folder(dir / "fresh"));
  EXPECT_EQ(mode_of(dir / "fresh"), 0700u);

  fs::create_directory(dir / "open");
  ::chmod((dir / "open").c_str(), 0755);
  ASSERT_TRUE(private_folder(dir / "open"));
  EXPECT_EQ(mode_of(dir / "open"), 0700u);

  // A link is refused and its target left alone, even when the target is this user's own folder.
  fs::create_directory(dir / "elsewhere");
  ::chmod((dir / "elsewhere").c_str(), 0755);
  fs::create_directory_symlink(dir / "elsewhere", dir / "link");
  EXPECT_EQ(private_folder(dir / "link").error(), "Not a directory (os error 20)");
  EXPECT_EQ(mode_of(dir / "elsewhere"), 0755u);

  write_file(dir / "file", "");
  EXPECT_EQ(private_folder(dir / "file").error(), "Not a directory (os error 20)");
  EXPECT_EQ(private_folder(dir / "missing" / "child").error(), "No such file or directory (os error 2)");

  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  fs::create_directory(dir / "theirs");
  ::chmod((dir / "theirs").c_str(), 0755);
  ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
  EXPECT_EQ(private_folder(dir / "theirs").error(), (dir / "theirs").string() + " belongs to another user");
  EXPECT_EQ(mode_of(dir / "theirs"), 0755u);
}

TEST(FilesWithoutLinks, RefusesALinkOrAFileOnTheWayAndPassesWhatIsNotThereYet) {
  testing::TempDir dir;
  const std::filesystem::path root = dir / "root";
  testing::write_file(root / "a" / "file", "x");
  testing::write_file(dir / "outside" / "secret", "x");
  std::filesystem::create_directory_symlink(dir / "outside", root / "a" / "link");
  struct Case {
    const char* below;
    const char* result;  // the path below `root`, or "refused"
  };
  const Case cases[] = {
      {"a/file", "a/file"},
      {"a/./missing//deeper", "a/missing/deeper"},
      {"a/link", "refused"},
      {"a/link/secret", "refused"},
      {"a/file/under", "refused"},
  };
  for (const Case& c : cases) {
    auto got = without_links(root, c.below, "refused");
    EXPECT_EQ(got ? got->lexically_relative(root).string() : got.error(), c.result) << c.below;
  }
}

}  // namespace
}  // namespace quimbly::files
