// The staging folder with real files: which dropped files are copied, handed on or refused, the
// copies' names and contents, and removing copies again.
#include "file_transfer/staging.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "testing/temp_dir.h"

namespace quimbly::file_transfer::staging {
namespace {

namespace fs = std::filesystem;

// `pattern` with this process's id in lower-case hexadecimal for its "{}".
std::string fmt_pid(std::string_view pattern) {
  // The pattern arrives at run time, so it is wrapped in fmt::runtime instead of being checked at
  // compile time. It serves both for a folder name and for a regular expression, which must then
  // use no other braces: a repeat count such as {8} would be read as a format field.
  return fmt::format(fmt::runtime(pattern), fmt::format("{:x}", static_cast<unsigned>(::getpid())));
}

// Each test gets its own folder with a small home, one temporary folder and the staging folder in
// it, so real files can be copied and removed without touching the user's own.
class StagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Milliseconds. The clock is fixed because a copy's folder name begins with the time, which
    // one test compares digit by digit.
    clock.set(1'700'000'000'123);
    fs::create_directories(staged);
    fs::create_directories(places.home / "Documents");
    fs::create_directories(dir / "tmp");
  }
  fs::path file(const fs::path& path, std::string_view bytes = "0123456789") {
    quimbly::testing::write_file(path, bytes);
    return path;
  }
  // Looks only at the top level, where each copy has one folder of its own, so the number of
  // entries is the number of copies. The order is whatever the file system gives.
  std::vector<fs::path> staged_entries() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(staged)) out.push_back(entry.path());
    return out;
  }

  // Must stay the first member: staged and places are built from it in declaration order.
  quimbly::testing::TempDir dir;
  clock::TestClock clock;
  fs::path staged = dir / "staged";
  // Only tmp counts as temporary here, so Documents and the staging folder are ordinary places
  // wherever the test folder itself lies.
  Places places{.home = dir / "home", .cache_dir = dir / "home" / ".cache", .temporary = {dir / "tmp"}};
};

TEST_F(StagingTest, WhatNeedsACopy) {
  const fs::path home = places.home;
  struct Case {
    fs::path path;
    bool needs;
    bool container;
  };
  // The files are not created, so the answers come from the paths. The ".." row resolves to
  // elsewhere, outside tmp. "temp" and "drag" count in any case but must be neighbouring
  // components: /srv/temp/x/drag does not match. A sandbox path needs something below .var/app,
  // and other people's homes count too. In the cache folder .fr-Ab12Cd needs a copy and thumbnails
  // does not.
  const Case cases[] = {
      {dir / "tmp" / "a.txt", true, false},
      {dir / "tmp", true, false},
      {dir / "tmpfoo" / "a.txt", false, false},
      {dir / "tmp" / ".." / "elsewhere" / "a.txt", false, false},
      {home / "Documents" / "a.txt", false, false},
      {"/srv/Temp/Drag/f.png", true, false},
      {"/srv/x/TEMP/drag/y/f.png", true, false},
      {"/srv/tempdrag/f.png", false, false},
      {"/srv/temp/x/drag/f.png", false, false},
      {home / ".var" / "app" / "org.gimp.GIMP" / "data" / "f.png", true, true},
      {home / ".var" / "app", false, false},
      {home / ".var" / "apps" / "x" / "f.png", false, false},
      {home / "snap" / "firefox" / "common" / "f.png", true, true},
      {"/home/someone/.var/app/org.x/f.png", true, true},
      {"/home/someone/snap/chromium/f.png", true, true},
      {"/home/someone/Documents/f.png", false, false},
      {home / ".cache" / ".fr-Ab12Cd" / "report.pdf", true, false},
      {home / ".cache" / "thumbnails" / "f.png", false, false},
      {"relative/tmp/a.txt", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(needs_staging(c.path, places), c.needs);
    EXPECT_EQ(is_app_container(c.path, places), c.container);
  }
}

TEST_F(StagingTest, TemporaryFoldersMatchWholeComponents) {
  const Places system{.home = "/home/me", .cache_dir = "/home/me/.cache",
                      .temporary = {"/tmp", "/var/tmp", "/scratch/me", "/run/user/1000"}};
  // The last path leaves /tmp and comes back, so it still counts once resolved.
  for (const char* path : {"/tmp/a.txt", "/var/tmp/a.txt", "/scratch/me/a.txt", "/run/user/1000/a/b.txt", "/tmp/../tmp/x"}) {
    EXPECT_TRUE(needs_staging(path, system)) << path;
  }
  // Each is a near miss: a longer name with the same beginning, as 10000 for 1000, the parent of a
  // listed folder, or a tmp that is not listed.
  for (const char* path : {"/tmpfoo/a.txt", "/var/tmpx/a", "/scratch/a.txt", "/run/user/10000/a", "/home/me/tmp/a"}) {
    EXPECT_FALSE(needs_staging(path, system)) << path;
  }
}

TEST_F(StagingTest, DroppedFilesAreCopiedHandedOnOrLeftOut) {
  const fs::path in_tmp = file(dir / "tmp" / "a.txt");
  const fs::path at_home = file(places.home / "Documents" / "b.txt");
  const fs::path folder = dir / "tmp" / "folder";
  fs::create_directories(folder);
  // 300 MB, sparse: too large to copy, held where it lies.
  const fs::path big = dir / "tmp" / "big.iso";
  {
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // Sets the length without writing data, so the file reports 300,000,000 bytes but takes almost
    // no disk space.
    ASSERT_EQ(::ftruncate(fd, 300'000'000), 0);
    ::close(fd);
  }
  // One missing file where a copy would be made and one where the path would be handed on: both
  // are left out, and neither is counted as denied.
  const fs::path gone = dir / "tmp" / "gone.txt";
  const fs::path gone_home = places.home / "Documents" / "gone.txt";

  const DropPrepared prepared = prepare_drop_with_policy(
      staged, {in_tmp, at_home, folder, big, gone, gone_home}, true, places, clock);
  ASSERT_EQ(prepared.paths.size(), 4u);
  const fs::path copy = prepared.paths[0];
  EXPECT_EQ(copy.parent_path().parent_path(), staged);
  // The first part is the clock in nanoseconds: 1,700,000,000,123 ms is 1,700,000,000,123,000,000
  // ns, in hexadecimal 17979cfe3d7ed4c0. Then come the process id and a hexadecimal number without
  // leading zeros, whose value the test leaves open.
  EXPECT_TRUE(std::regex_match(copy.parent_path().filename().string(),
                               std::regex(fmt_pid("17979cfe3d7ed4c0-{}-(0|[1-9a-f][0-9a-f]*)"))))
      << copy;
  EXPECT_EQ(copy.filename(), "a.txt");
  EXPECT_EQ(prepared.paths[1], at_home.string());
  EXPECT_EQ(prepared.paths[2], folder.string());
  EXPECT_EQ(prepared.paths[3], big.string());
  EXPECT_EQ(prepared.denied + prepared.app_data_off, 0u);
  EXPECT_EQ(staged_entries().size(), 1u);  // only the small file was copied

  // The held copy outlives its source.
  fs::remove(in_tmp);
  EXPECT_EQ(quimbly::testing::read_file(copy), "0123456789");

  // Dropping the copy again keeps its path; nothing new is copied.
  EXPECT_EQ(prepare_drop_with_policy(staged, {copy}, true, places, clock).paths, std::vector<std::string>{copy});
  EXPECT_EQ(staged_entries().size(), 1u);
}

TEST_F(StagingTest, SandboxedApplicationsFilesFollowTheSwitch) {
  const fs::path inside = file(places.home / ".var" / "app" / "org.gimp.GIMP" / "data" / "f.png");
  const DropPrepared off = prepare_drop_with_policy(staged, {inside}, false, places, clock);
  // Compares the whole result, so the file held back by the switch must not also count as denied.
  EXPECT_EQ(off, (DropPrepared{.paths = {}, .denied = 0, .app_data_off = 1}));
  EXPECT_TRUE(staged_entries().empty());
  const DropPrepared on = prepare_drop_with_policy(staged, {inside}, true, places, clock);
  ASSERT_EQ(on.paths.size(), 1u);
  EXPECT_EQ(fs::path(on.paths[0]).parent_path().parent_path(), staged);
}

// A file the system refuses to open is counted as denied. Run as another user when the tests run as
// root, who may open anything.
TEST_F(StagingTest, UnreadableFilesAreCountedNotCopied) {
  const fs::path secret = file(dir / "tmp" / "secret.txt");
  const fs::path inside = file(places.home / ".var" / "app" / "org.x" / "f.png");
  fs::permissions(secret, fs::perms::none);
  // The child may run as another user. It must be able to reach the file and write to the staging
  // folder, so that only the file's own permissions can stop the copy.
  for (const fs::path& open_to_all : {dir.path(), dir / "tmp", staged}) {
    fs::permissions(open_to_all, fs::perms::all);
  }
  // The child works on its own copy of memory, so its counts have to come back through a pipe.
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_ends[0]);
    if (::geteuid() == 0) {
      const passwd* nobody = ::getpwnam("nobody");
      // The group goes first, since after setuid the process may no longer change it. Leaving with
      // _exit skips the test framework and the fixture's destructors, which belong to the parent.
      if (nobody == nullptr || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(2);
    }
    const DropPrepared prepared = prepare_drop_with_policy(staged, {inside, secret}, false, places, clock);
    const std::uint32_t counts[3] = {static_cast<std::uint32_t>(prepared.paths.size()), prepared.denied,
                                     prepared.app_data_off};
    (void)!::write(pipe_ends[1], counts, sizeof counts);
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  std::uint32_t counts[3] = {99, 99, 99};
  // The parent has closed its own writing end by now, so if the child ends without writing, this
  // read returns 0 and fails the test instead of waiting forever.
  ASSERT_EQ(::read(pipe_ends[0], counts, sizeof counts), static_cast<ssize_t>(sizeof counts));
  ::close(pipe_ends[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(counts[0], 0u);
  EXPECT_EQ(counts[1], 1u);  // the unreadable one
  EXPECT_EQ(counts[2], 1u);  // the switch
  EXPECT_TRUE(staged_entries().empty());  // no half-made copy left behind
}

TEST_F(StagingTest, DiscardingRemovesOnlyWholeCopiesInTheStagingFolder) {
  const fs::path copy = file(staged / "sub" / "a.txt");
  const fs::path loose = file(staged / "loose.txt");
  const fs::path outside = file(places.home / "Documents" / "c.txt");
  // None of these has the form staging folder, one folder, file: one lies too high, one outside,
  // one too deep. The last must not take "sub" with it.
  discard_staged(staged, {loose, outside, (staged / "sub" / "deeper" / "x").string()});
  EXPECT_TRUE(fs::exists(loose));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(copy));
  discard_staged(staged, {copy});
  // The copy's folder goes with the file, not just the file.
  EXPECT_FALSE(fs::exists(staged / "sub"));
  EXPECT_TRUE(fs::exists(loose));
}

TEST_F(StagingTest, OrphansAreRemovedAtStartUp) {
  // The middle part of the name is the process id. fffffff0 is far above the ids Linux gives out,
  // so these folders cannot pass for this process's own.
  const fs::path held = file(staged / "1-fffffff0-0" / "held.txt");
  const fs::path undo = file(staged / "2-fffffff0-1" / "removed.txt");
  const fs::path orphan = file(staged / "3-fffffff0-2" / "orphan.txt");
  const fs::path loose = file(staged / "loose.txt");
  // One this process is still copying into: not referenced yet, but not an orphan.
  const fs::path ours = file(staged / fmt_pid("4-{}-0") / "copying.txt");
  // The list holds files, but whole folders are kept or removed by it. A path outside the staging
  // folder has no effect.
  cleanup_orphans(staged, {held, undo, "/elsewhere/x.txt"});
  EXPECT_TRUE(fs::exists(held));
  EXPECT_TRUE(fs::exists(undo));
  EXPECT_FALSE(fs::exists(orphan.parent_path()));
  EXPECT_TRUE(fs::exists(loose));
  EXPECT_TRUE(fs::exists(ours));
}

}  // namespace
}  // namespace quimbly::file_transfer::staging
