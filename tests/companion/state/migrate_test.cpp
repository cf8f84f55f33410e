// The data-layout upgrade on a fresh installation: the companion directory is built once, under the
// lock that keeps two starting programs from both building it.
#include "companion/state/migrate.h"

#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quimbly {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// The names in `folder`, sorted.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Every path under `folder` with its content (folders as "/"), to tell that nothing changed.
std::map<std::string, std::string> tree(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // Folders get an entry too, so an empty folder that appears or vanishes also makes two trees
    // differ.
    files[fs::relative(entry.path(), folder).string()] = entry.is_directory() ? "/" : read_file(entry.path());
  }
  return files;
}

// The brain folder does not exist yet when the upgrade is first called, as on a machine where the
// program never ran.
TEST(MigrateShared, FreshStartBuildsTheCompanionDirectoryOnceAndASecondStartChangesNothing) {
  testing::TempDir data;
  const fs::path brain = data / "brain";

  auto shared = migrate::shared(brain);
  ASSERT_TRUE(shared) << shared.error();
  EXPECT_EQ(*shared, brain / "shared-v1");

  auto names = names_in(brain);
  // The exact count matters: a staging folder left behind would be a fourth name.
  ASSERT_EQ(names.size(), 3u);
  EXPECT_TRUE(names.count("migration.lock"));
  EXPECT_TRUE(names.count("shared-v1"));
  std::string backup;
  for (const auto& name : names) {
    if (name.starts_with("backup-v1-")) backup = name;
  }
  // The prefix has 10 characters, so the whole name must have 16. If no name matched, the string
  // is still empty and this stops the test before an empty name is used below.
  ASSERT_EQ(backup.size(), std::string("backup-v1-").size() + 6) << "names: " << backup;
  // A fresh start has nothing to save, yet the backup folder is made and the marker names it.
  EXPECT_TRUE(fs::is_empty(brain / backup));
  EXPECT_EQ(read_file(brain / "migration.lock"), "");

  // The marker is compared as text, so the order of its keys and its indentation count as well as
  // its values.
  EXPECT_EQ(read_file(*shared / "migration.json"),
            "{\n  \"backup\": \"" + backup + "\",\n  \"overflow\": 0,\n  \"version\": 1\n}");
  EXPECT_EQ(read_file(*shared / "memory" / "notebooks.json"),
            "{\n  \"user\": [],\n  \"notes\": [],\n  \"authored\": [],\n  \"profile\": \"\",\n"
            "  \"profile_migration\": null\n}");
  EXPECT_EQ(names_in(*shared), (std::set<std::string>{"memory", "migration.json"}));

  // The snapshot starts at the parent of the brain folder, so a second start that wrote something
  // beside it would be noticed too.
  const auto before = tree(data.path());
  auto again = migrate::shared(brain);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *shared);
  EXPECT_EQ(tree(data.path()), before);
}

TEST(MigrateShared, AFinishedLayoutIsOnlyCheckedByItsMarker) {
  struct Case {
    std::string name;
    std::optional<std::string> marker;  // none: no marker file
    std::string error;                   // empty: accepted
  };
  // Only the integer 1 passes; the text "1" and the float 1.0 do not. Valid JSON of the wrong
  // shape gets the same answer as a wrong version, broken JSON gets its own, and a missing marker
  // passes on the system's error.
  const std::vector<Case> cases = {
      {"version 1", R"({"version": 1, "backup": "x"})", ""},
      {"version 2", R"({"version": 2})", "未知数据版本"},
      {"version as text", R"({"version": "1"})", "未知数据版本"},
      {"version as float", R"({"version": 1.0})", "未知数据版本"},
      {"no version", R"({})", "未知数据版本"},
      {"not an object", R"([1])", "未知数据版本"},
      {"not JSON", "{", "迁移标记损坏"},
      {"no marker", std::nullopt, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir data;
    const fs::path brain = data / "brain";
    // The folder holds at most the marker, with no notebooks, and the accepted marker names a
    // backup that does not exist. Passing with so little shows that neither is looked for.
    fs::create_directories(brain / "shared-v1");
    if (c.marker) write_file(brain / "shared-v1" / "migration.json", *c.marker);
    auto shared = migrate::shared(brain);
    if (c.error.empty()) {
      ASSERT_TRUE(shared) << shared.error();
      EXPECT_EQ(*shared, brain / "shared-v1");
    } else {
      ASSERT_FALSE(shared);
      EXPECT_EQ(shared.error(), c.error);
    }
    // Nothing is backed up or built.
    EXPECT_EQ(names_in(brain), (std::set<std::string>{"migration.lock", "shared-v1"}));
  }
}

TEST(MigrateShared, AnOlderLayoutIsLeftAloneAndNothingIsBuiltOverIt) {
  struct Case {
    std::string name;
    std::string file;  // in brain/
    bool as_folder;
    std::string error;
  };
  // Each case puts a single old entry into an otherwise empty brain folder, so one such name is
  // enough to stop the upgrade. A folder in the place of an old file gets a different error from
  // the older layout.
  const std::vector<Case> cases = {
      {"old settings", "settings.json", false, std::string(migrate::kOlderLayout)},
      {"old history", "history.sqlite3", false, std::string(migrate::kOlderLayout)},
      {"old notebooks", "memory", true, std::string(migrate::kOlderLayout)},
      {"a folder named like an old file", "external.json", true, "需要普通文件："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir data;
    const fs::path brain = data / "brain";
    if (c.as_folder) {
      fs::create_directories(brain / c.file);
    } else {
      write_file(brain / c.file, "old");
    }
    auto shared = migrate::shared(brain);
    ASSERT_FALSE(shared);
    // Only the start is compared, because the message about the folder goes on after its colon.
    EXPECT_TRUE(shared.error().starts_with(c.error)) << shared.error();
    // Neither a new layout nor a backup may appear, and the old entry keeps its name.
    EXPECT_EQ(names_in(brain), (std::set<std::string>{"migration.lock", c.file}));
    if (!c.as_folder) {
      EXPECT_EQ(read_file(brain / c.file), "old");
    }
  }
}

// Real processes are used rather than threads, since the lock has to hold between programs that
// share nothing but the folder.
TEST(MigrateShared, ProgramsStartingAtOnceUpgradeOneAfterTheOther) {
  testing::TempDir data;
  const fs::path brain = data / "brain";
  fs::create_directories(brain);
  // Hold the lock while the programs start, so that they all queue on it and then run together.
  auto held = files::lock_exclusive(brain / "migration.lock");
  ASSERT_TRUE(held) << held.error();

  std::vector<pid_t> programs;
  for (int i = 0; i < 4; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      held->reset();  // the lock belongs to the parent's copy of the file; the child queues like any program
      // The child reports through its exit code alone. It leaves with _exit, which runs no
      // destructors, so the test's own objects are cleaned up by the parent and not a second time
      // by each child.
      auto shared = migrate::shared(brain);
      ::_exit(shared && *shared == brain / "shared-v1" ? 0 : 1);
    }
    programs.push_back(pid);
  }
  // This releases the queue: one child builds the layout and the others find it finished when
  // their turn comes.
  held->reset();

  // All children have to end before the folder is looked at, or a staging folder still in use
  // could be taken for a leftover.
  for (pid_t pid : programs) {
    int status = testing::wait_child(pid);
    // A child killed by a signal has no exit code to read, so a normal exit is asked for first.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  int backups = 0;
  for (const auto& name : names_in(brain)) {
    EXPECT_FALSE(name.starts_with(".")) << "staging folder left: " << name;
    if (name.starts_with("backup-v1-")) ++backups;
  }
  // Four programs and one backup: a second one would mean that two of them had both built the
  // layout.
  EXPECT_EQ(backups, 1);
  EXPECT_TRUE(fs::exists(brain / "shared-v1" / "migration.json"));
}

}  // namespace
}  // namespace quimbly
