// The freedesktop trash as file managers read it: a trashed file or folder sits in "files/" beside a
// record in "info/" from which it can be put back byte for byte; names that clash are numbered; what
// cannot be recorded or moved leaves the file in place and no record behind; a file on another file
// system goes to that file system's own trash, chosen by the rules for shared and per-user trash folders.
#include "platform/linux/trash.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/percent.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quimbly::platform::linux_ {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::read_file;
using testing::write_file;

struct Record {
  std::string path;
  std::string deletion_date;
};

fs::path info_of(const fs::path& trash, const std::string& name) { return trash / "info" / (name + ".trashinfo"); }

// The record of the file trashed as `name`, read as a file manager reads it.
Record read_record(const fs::path& trash, const std::string& name) {
  std::istringstream lines(read_file(info_of(trash, name)));
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "[Trash Info]") << name;
  Record record;
  while (std::getline(lines, line)) {
    if (line.starts_with("Path=")) record.path = line.substr(5);
    if (line.starts_with("DeletionDate=")) record.deletion_date = line.substr(13);
  }
  return record;
}

// Puts the file trashed as `name` back the way a file manager does: to the decoded Path of its record
// (below `topdir` when relative), then drops the record. Where it went.
fs::path restore(const fs::path& trash, const std::string& name, const fs::path& topdir = {}) {
  fs::path to = percent::decoded(read_record(trash, name).path);
  if (to.is_relative()) to = topdir / to;
  fs::rename(trash / "files" / name, to);
  fs::remove(info_of(trash, name));
  return to;
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code missing;
  for (const auto& entry : fs::directory_iterator(folder, missing)) names.insert(entry.path().filename().string());
  return names;
}

class FreedesktopTrashTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  const fs::path home_trash = dir / "data/Trash";
  const fs::path docs = fs::canonical(dir.path()) / "docs";
  FreedesktopTrash trash{dir / "data"};
};

TEST_F(FreedesktopTrashTest, AFileGoesToTheHomeTrashWithARecordThatPutsItBack) {
  struct Case {
    std::string name;
    std::string encoded;  // the name as its record's Path ends
  };
  const Case cases[] = {
      {"plain.txt", "plain.txt"},
      {"my notes 100%.txt", "my%20notes%20100%25.txt"},
      {"Gr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5.md", "Gr%C3%BC%C3%9Fe%20%E6%97%A5.md"},
  };
  const std::regex date_shape(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path original = docs / c.name;
    write_file(original, "bytes of " + c.name);
    ASSERT_TRUE(trash.trash(original)) << c.name;

    EXPECT_FALSE(fs::exists(original));
    EXPECT_EQ(read_file(home_trash / "files" / c.name), "bytes of " + c.name);
    const Record record = read_record(home_trash, c.name);
    EXPECT_EQ(record.path, percent::encoded_path(docs.string()) + "/" + c.encoded);
    EXPECT_TRUE(std::regex_match(record.deletion_date, date_shape)) << record.deletion_date;

    EXPECT_EQ(restore(home_trash, c.name), original);
    EXPECT_EQ(read_file(original), "bytes of " + c.name);
  }
  // Made private to this user, as the trash may hold anything the user had.
  EXPECT_EQ(mode_of(home_trash), 0700u);
  EXPECT_EQ(mode_of(home_trash / "files"), 0700u);
  EXPECT_EQ(mode_of(home_trash / "info"), 0700u);
}

TEST_F(FreedesktopTrashTest, AFolderGoesWithEverythingInIt) {
  write_file(docs / "album/cover.png", "png");
  write_file(docs / "album/notes/a.txt", "a");
  ASSERT_TRUE(trash.trash(docs / "album"));

  EXPECT_FALSE(fs::exists(docs / "album"));
  EXPECT_EQ(read_file(home_trash / "files/album/notes/a.txt"), "a");
  EXPECT_EQ(restore(home_trash, "album"), docs / "album");
  EXPECT_EQ(read_file(docs / "album/cover.png"), "png");
}

TEST_F(FreedesktopTrashTest, ANameTakenInTheTrashIsNumberedBeforeItsExtension) {
  struct Case {
    std::string name;
    std::vector<std::string> taken_as;  // the names of the first, second, third file of that name
  };
  const Case cases[] = {
      {"report.txt", {"report.txt", "report (2).txt", "report (3).txt"}},
      {"archive.tar.gz", {"archive.tar.gz", "archive.tar (2).gz"}},
      {".hidden", {".hidden", ".hidden (2)"}},
      {"README", {"README", "README (2)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t i = 0; i < c.taken_as.size(); ++i) {
      write_file(docs / c.name, "copy " + std::to_string(i));
      ASSERT_TRUE(trash.trash(docs / c.name));
    }
    for (std::size_t i = 0; i < c.taken_as.size(); ++i) {
      EXPECT_EQ(read_file(home_trash / "files" / c.taken_as[i]), "copy " + std::to_string(i));
      EXPECT_EQ(percent::decoded(read_record(home_trash, c.taken_as[i]).path), (docs / c.name).string());
    }
  }
}

TEST_F(FreedesktopTrashTest, AFileOrARecordLeftAloneInTheTrashStillHoldsItsName) {
  // What another program left halfway is never replaced: not a file without its record, nor a record
  // without its file.
  write_file(home_trash / "files/orphan.txt", "someone else's");
  write_file(info_of(home_trash, "lonely.txt"), "[Trash Info]\n");
  write_file(docs / "orphan.txt", "mine");
  write_file(docs / "lonely.txt", "mine too");
  ASSERT_TRUE(trash.trash(docs / "orphan.txt"));
  ASSERT_TRUE(trash.trash(docs / "lonely.txt"));

  EXPECT_EQ(read_file(home_trash / "files/orphan.txt"), "someone else's");
  EXPECT_EQ(read_file(home_trash / "files/orphan (2).txt"), "mine");
  EXPECT_FALSE(fs::exists(info_of(home_trash, "orphan.txt")));
  EXPECT_EQ(read_file(home_trash / "files/lonely (2).txt"), "mine too");
  EXPECT_FALSE(fs::exists(home_trash / "files/lonely.txt"));
}

TEST_F(FreedesktopTrashTest, WhatCannotBeTrashedStaysAndLeavesNoRecord) {
  write_file(docs / "bad\xFF.txt", "not UTF-8");
  write_file(docs / "kept.txt", "kept");
  struct Case {
    fs::path path;
    std::string error;
  };
  const Case cases[] = {
      {docs / "missing.txt", files::os_error(ENOENT)},
      {docs / "missing/kept.txt", files::os_error(ENOENT)},
      {docs / "bad\xFF.txt", std::string(kNotTrashable)},
      {docs / "", std::string(kNotTrashable)},
      {docs / ".", std::string(kNotTrashable)},
      {docs / "..", std::string(kNotTrashable)},
      {"/", std::string(kNotTrashable)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Status moved = trash.trash(c.path);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), c.error);
  }
  EXPECT_EQ(read_file(docs / "bad\xFF.txt"), "not UTF-8");
  EXPECT_EQ(names_in(home_trash / "info"), std::set<std::string>{});

  // Without a data home no trash takes anything.
  FreedesktopTrash homeless(std::nullopt);
  const Status moved = homeless.trash(docs / "kept.txt");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), kNoTrash);
  EXPECT_EQ(read_file(docs / "kept.txt"), "kept");
}

TEST(FreedesktopTrashFailure, AFailedMoveTakesItsRecordBackAndTheFileStays) {
  // A folder cannot move into the trash that lies inside it: the rename fails after the record is made.
  testing::TempDir dir;
  write_file(dir / "docs/a.txt", "a");
  FreedesktopTrash trash(dir / "docs/data");
  const Status moved = trash.trash(dir / "docs");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), files::os_error(EINVAL));
  EXPECT_EQ(read_file(dir / "docs/a.txt"), "a");
  EXPECT_EQ(names_in(dir / "docs/data/Trash/info"), std::set<std::string>{});
  EXPECT_EQ(names_in(dir / "docs/data/Trash/files"), std::set<std::string>{});

  // A trash whose records cannot be written takes nothing.
  testing::TempDir other;
  write_file(other / "data/Trash/info", "a file where the records' folder belongs");
  write_file(other / "b.txt", "b");
  const Status refused = FreedesktopTrash(other / "data").trash(other / "b.txt");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), files::os_error(ENOTDIR));
  EXPECT_EQ(read_file(other / "b.txt"), "b");
}

TEST_F(FreedesktopTrashTest, ThreadsTrashingFilesOfOneNameNeverShareASlot) {
  constexpr int kThreads = 6;
  constexpr int kEach = 5;
  std::vector<testing::Thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      write_file(docs / fmt::format("{}-{}", t, i) / "same.txt", fmt::format("{}-{}", t, i));
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (!trash.trash(docs / fmt::format("{}-{}", t, i) / "same.txt")) ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  const std::set<std::string> taken = names_in(home_trash / "files");
  EXPECT_EQ(taken.size(), static_cast<std::size_t>(kThreads * kEach));
  for (const std::string& name : taken) {
    // Each record names the folder its own file came from.
    const fs::path from = percent::decoded(read_record(home_trash, name).path);
    EXPECT_EQ(from.parent_path().filename().string(), read_file(home_trash / "files" / name)) << name;
  }
}

// ---- The trash of another file system ------------------------------------------------------------

TEST(TopdirTrash, TheSharedTrashCountsOnlyAsARealStickyFolder) {
  const uid_t uid = ::getuid();
  const std::string user = std::to_string(uid);
  const std::string own = ".Trash-" + user;
  struct Case {
    std::string name;
    std::function<void(const fs::path& topdir)> arrange;
    std::string chosen;  // below the topdir; empty: none
  };
  const Case cases[] = {
      {"nothing there: our own is made", [](const fs::path&) {}, own},
      {"a sticky shared trash", [](const fs::path& top) {
         fs::create_directory(top / ".Trash");
         ::chmod((top / ".Trash").c_str(), 01777);
       }, ".Trash/" + user},
      {"a shared trash without the sticky bit", [](const fs::path& top) {
         fs::create_directory(top / ".Trash");
         ::chmod((top / ".Trash").c_str(), 0777);
       }, own},
      {"a link to a sticky folder", [](const fs::path& top) {
         fs::create_directory(top / "elsewhere");
         ::chmod((top / "elsewhere").c_str(), 01777);
         fs::create_directory_symlink(top / "elsewhere", top / ".Trash");
       }, own},
      {"a sticky shared trash whose folder for us is a link", [user](const fs::path& top) {
         fs::create_directory(top / ".Trash");
         ::chmod((top / ".Trash").c_str(), 01777);
         fs::create_directory(top / "elsewhere");
         fs::create_directory_symlink(top / "elsewhere", top / ".Trash" / user);
       }, own},
      {"our own is a link", [own](const fs::path& top) {
         fs::create_directory(top / "elsewhere");
         fs::create_directory_symlink(top / "elsewhere", top / own);
       }, ""},
      {"our own is a file", [own](const fs::path& top) { write_file(top / own, ""); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir topdir;
    c.arrange(topdir.path());
    const auto chosen = FreedesktopTrash::topdir_trash(topdir.path(), uid);
    if (c.chosen.empty()) {
      ASSERT_FALSE(chosen);
      EXPECT_EQ(chosen.error(), kNoTrash);
      EXPECT_EQ(names_in(topdir / "elsewhere"), std::set<std::string>{});
    } else {
      ASSERT_TRUE(chosen) << chosen.error();
      EXPECT_EQ(*chosen, topdir / c.chosen);
      EXPECT_EQ(mode_of(*chosen), 0700u);
    }
  }
}

TEST(TopdirTrash, OurOwnTrashBelongingToAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user takes root";
  testing::TempDir topdir;
  const fs::path own = topdir / (".Trash-" + std::to_string(::getuid()));
  fs::create_directory(own);
  ASSERT_EQ(::chown(own.c_str(), 4242, 4242), 0);
  const auto chosen = FreedesktopTrash::topdir_trash(topdir.path(), ::getuid());
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error(), kNoTrash);
}

// The mount point above `folder`, found apart from the trash: the topmost folder on its device.
fs::path mount_point_of(fs::path folder) {
  struct stat info {};
  ::stat(folder.c_str(), &info);
  for (struct stat above {}; folder != folder.parent_path(); folder = folder.parent_path()) {
    if (::stat(folder.parent_path().c_str(), &above) != 0 || above.st_dev != info.st_dev) break;
  }
  return folder;
}

TEST(FreedesktopTrashOtherFileSystem, AFileGoesToItsOwnFileSystemsTrashWithAPathBelowTheMountPoint) {
  testing::TempDir home;
  struct stat home_info {}, shm_info {};
  if (::stat(home.path().c_str(), &home_info) != 0 || ::stat("/dev/shm", &shm_info) != 0 ||
      home_info.st_dev == shm_info.st_dev || ::access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "no writable /dev/shm on another file system than " << home.path();
  }
  std::string pattern = "/dev/shm/quimbly-trash-test-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path folder = fs::canonical(pattern);
  const fs::path topdir = mount_point_of(folder);
  // Which trash that file system offers, and whether it was there before (the test removes only what it
  // made, and only while empty, as other programs may use that trash too).
  const std::string user = std::to_string(::getuid());
  const bool own_was_there = fs::exists(topdir / (".Trash-" + user));
  const bool shared_was_there = fs::exists(topdir / ".Trash" / user);
  const auto expected = FreedesktopTrash::topdir_trash(topdir, ::getuid());
  ASSERT_TRUE(expected) << expected.error();
  const fs::path other_trash = *expected;
  const bool trash_was_there = other_trash == topdir / (".Trash-" + user) ? own_was_there : shared_was_there;

  write_file(folder / "far away.txt", "far");
  FreedesktopTrash trash(home / "data");
  const Status moved = trash.trash(folder / "far away.txt");
  const bool taken = fs::exists(other_trash / "files/far away.txt");
  const Record record = taken ? read_record(other_trash, "far away.txt") : Record{};
  const fs::path restored = taken ? restore(other_trash, "far away.txt", topdir) : fs::path();
  // A mount point itself has nowhere to go.
  const Status mount_point_moved = trash.trash(topdir);

  const std::string relative = (folder / "far away.txt").lexically_relative(topdir).string();
  const std::string left = read_file(folder / "far away.txt");
  fs::remove_all(folder);
  if (!trash_was_there) {
    for (const char* below : {"files", "info", ""}) ::rmdir((other_trash / below).c_str());
  }

  ASSERT_TRUE(moved) << moved.error();
  EXPECT_TRUE(taken);
  EXPECT_EQ(record.path, percent::encoded_path(relative));
  EXPECT_FALSE(record.path.starts_with("/"));
  EXPECT_EQ(restored, folder / "far away.txt");
  EXPECT_EQ(left, "far");
  EXPECT_FALSE(fs::exists(home / "data/Trash"));
  ASSERT_FALSE(mount_point_moved);
  EXPECT_EQ(mount_point_moved.error(), kNoTrash);
}

}  // namespace
}  // namespace quimbly::platform::linux_
