// The data-layout upgrade: the companion directory is built once, under the lock that keeps two
// starting programs from both building it; a failed upgrade leaves the old files as they were and
// nothing at shared-v1. The whole older layout is upgraded in older_layout_test.cpp.
#include "companion/migrate/migrate.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "folder_tree.h"
#include "locale/locale.h"
#include "testing/english.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quimbly {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::tree;
using testing::write_file;

// The names in `folder`, sorted.
std::set<std::string> names_in(const fs::path& folder) {
  // Only the direct children are listed, and the set gives a fixed order for comparing whole
  // listings. The iterator throws when `folder` does not exist, so callers list it only after it
  // has been made.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// The first call is checked entry by entry, with exact file texts, as nothing older exists to
// bring in. The second is checked by comparing the whole tree before and after.
TEST(MigrateShared, FreshStartBuildsTheCompanionDirectoryOnceAndASecondStartChangesNothing) {
  testing::TempDir data;
  const fs::path brain = data / "brain";

  auto shared = companion::migrate::shared(brain);
  ASSERT_TRUE(shared) << shared.error();
  EXPECT_EQ(*shared, brain / "shared-v1");

  auto names = names_in(brain);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_TRUE(names.count("migration.lock"));
  EXPECT_TRUE(names.count("shared-v1"));
  std::string backup;
  for (const auto& name : names) {
    if (name.starts_with("backup-v1-")) backup = name;
  }
  // The prefix has 10 characters and 6 more follow, so the name must have 16. If no entry matched,
  // `backup` is still empty and the test stops here, before `brain / backup` could mean `brain`
  // itself.
  ASSERT_EQ(backup.size(), std::string("backup-v1-").size() + 6) << "names: " << backup;
  EXPECT_TRUE(fs::is_empty(brain / backup));
  EXPECT_EQ(read_file(brain / "migration.lock"), "");

  // The text is compared whole, so key order, indentation and the missing final newline are all
  // pinned. The marker holds only the backup folder's name, not its path.
  EXPECT_EQ(read_file(*shared / "migration.json"),
            "{\n  \"backup\": \"" + backup + "\",\n  \"overflow\": 0,\n  \"version\": 1\n}");
  EXPECT_EQ(read_file(*shared / "memory" / "notebooks.json"),
            "{\n  \"user\": [],\n  \"notes\": [],\n  \"authored\": [],\n  \"profile\": \"\",\n"
            "  \"profile_migration\": null\n}");
  EXPECT_EQ(names_in(*shared), (std::set<std::string>{"memory", "migration.json"}));

  // The snapshot covers the whole temporary folder rather than just `brain`, so a file written
  // beside it would show as well. It compares paths and contents, not modification times.
  const auto before = tree(data.path());
  auto again = companion::migrate::shared(brain);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *shared);
  EXPECT_EQ(tree(data.path()), before);
}

// Tests on this fixture compare error texts in English, while the plain `TEST` cases below expect
// the Chinese ones.
class MigrateSharedInEnglish : public testing::EnglishTest {};

// Declared ahead because tests above the definition already call it.
std::vector<fs::path> folders_named(const fs::path& brain, std::string_view prefix);

// A layout in place is checked by its marker only; where it cannot be used, the error names the file
// and what the user can do.
TEST_F(MigrateSharedInEnglish, AFinishedLayoutIsOnlyCheckedByItsMarker) {
  struct Case {
    std::string name;
    std::string marker;
    std::string error;  // empty: accepted; else the English text, "{path}" the marker and "{folder}" shared-v1
  };
  const std::string version = "The companion's data in {folder} is marked for another version of Quimbly ({path}). "
                              "Start that version, or move the folder elsewhere to begin afresh";
  // Only the integer 1 is accepted: the text "1" and the float 1.0 are both refused as another
  // version. The accepted marker names a backup "x" that does not exist, so a start must not
  // depend on the backup still being there.
  const std::vector<Case> cases = {
      {"version 1", R"({"version": 1, "backup": "x"})", ""},
      {"version 2", R"({"version": 2})", version},
      {"version as text", R"({"version": "1"})", version},
      {"version as float", R"({"version": 1.0})", version},
      {"no version", R"({})", version},
      {"not an object", R"([1])", version},
      {"not JSON", "{",
       "The companion's data record {path} is damaged. Repair it, or delete it to use the folder as it is, then start "
       "Quimbly again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir data;
    const fs::path brain = data / "brain";
    const fs::path folder = brain / "shared-v1";
    const fs::path marker = folder / "migration.json";
    fs::create_directories(folder);
    write_file(marker, c.marker);
    // Written before the snapshot; otherwise the lock file made by the call would count as a
    // change in the comparison at the end.
    write_file(brain / "migration.lock", "");  // made by every start
    const auto before = tree(data.path());
    auto shared = companion::migrate::shared(brain);
    if (c.error.empty()) {
      ASSERT_TRUE(shared) << shared.error();
      EXPECT_EQ(*shared, folder);
    } else {
      ASSERT_FALSE(shared);
      std::string expected = c.error;
      // 6 is the length of "{path}". Each non-empty error in the table must contain it, since
      // `replace` throws when `find` gives `npos`.
      expected.replace(expected.find("{path}"), 6, marker.string());
      // Only the version message has "{folder}", hence the check that the damaged-record message
      // doesn't need above. 8 is the placeholder's length.
      if (auto at = expected.find("{folder}"); at != std::string::npos) expected.replace(at, 8, folder.string());
      EXPECT_EQ(shared.error(), expected);
    }
    // Nothing is backed up, built or changed.
    EXPECT_EQ(tree(data.path()), before);
  }
}

// A companion directory without its marker: a start that was cut short after the folder was made, or
// a marker removed by hand. The program starts all the same.
TEST_F(MigrateSharedInEnglish, AFolderWithoutItsMarkerIsUpgradedWhenEmptyAndTakenAsItIsOtherwise) {
  {
    SCOPED_TRACE("empty: the upgrade runs, the older layout comes in");
    testing::TempDir data;
    const fs::path brain = data / "brain";
    // The folder exists but holds nothing, as if a start had stopped right after making it. With
    // no content to protect, it must be treated like a missing one.
    fs::create_directories(brain / "shared-v1");
    write_file(brain / "settings.json", R"({"language": "en"})");
    auto shared = companion::migrate::shared(brain);
    ASSERT_TRUE(shared) << shared.error();
    EXPECT_EQ(*shared, brain / "shared-v1");
    // A backup shows that the upgrade really ran, rather than the empty folder just being given a
    // marker.
    const auto backups = folders_named(brain, "backup-v1-");
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(read_file(*shared / "migration.json"), "{\n  \"backup\": \"" + backups[0].filename().string() +
                                                          "\",\n  \"overflow\": 0,\n  \"version\": 1\n}");
    EXPECT_TRUE(fs::exists(*shared / "settings.json"));
    EXPECT_TRUE(fs::exists(*shared / "memory" / "notebooks.json"));
  }
  {
    SCOPED_TRACE("with files: taken as it is, given a marker that names no backup");
    testing::TempDir data;
    const fs::path brain = data / "brain";
    write_file(brain / "shared-v1" / "settings.json", R"({"language": "ja"})");
    // The text is not valid JSON on purpose: existing files are neither parsed nor rebuilt on this
    // path, so it must come through byte for byte.
    write_file(brain / "shared-v1" / "memory" / "notebooks.json", "kept as it is");
    write_file(brain / "settings.json", R"({"language": "en"})");  // an older layout is left alone
    auto shared = companion::migrate::shared(brain);
    ASSERT_TRUE(shared) << shared.error();
    // `null` instead of a folder name tells this marker from one written by an upgrade.
    EXPECT_EQ(read_file(*shared / "migration.json"), "{\n  \"backup\": null,\n  \"overflow\": 0,\n  \"version\": 1\n}");
    EXPECT_EQ(read_file(*shared / "settings.json"), R"({"language": "ja"})");
    EXPECT_EQ(read_file(*shared / "memory" / "notebooks.json"), "kept as it is");
    // The listing has no "backup-v1-" entry, and the older settings.json is still in its place
    // beside shared-v1.
    EXPECT_EQ(names_in(brain), (std::set<std::string>{"migration.lock", "settings.json", "shared-v1"}));
    // The next start finds the marker and changes nothing.
    const auto before = tree(data.path());
    ASSERT_TRUE(companion::migrate::shared(brain));
    EXPECT_EQ(tree(data.path()), before);
  }
}

TEST_F(MigrateSharedInEnglish, ALayoutThatCannotBeUsedNamesItsFileAndTheWayOut) {
  {
    SCOPED_TRACE("a file where the folder goes");
    testing::TempDir data;
    const fs::path brain = data / "brain";
    // A plain file takes the name of the data folder. The call must return an error that names it,
    // rather than replace it or throw.
    write_file(brain / "shared-v1", "not a folder");
    auto shared = companion::migrate::shared(brain);
    ASSERT_FALSE(shared);
    EXPECT_EQ(shared.error(), (brain / "shared-v1").string() +
                                  " should be the companion's data folder, but it is not a folder. Move it elsewhere, "
                                  "then start Quimbly again");
  }
  {
    SCOPED_TRACE("a folder where the marker goes");
    testing::TempDir data;
    const fs::path brain = data / "brain";
    const fs::path marker = brain / "shared-v1" / "migration.json";
    // Makes shared-v1 and, inside it, a folder called migration.json, so the marker exists but
    // cannot be read as a file.
    fs::create_directories(marker);
    auto shared = companion::migrate::shared(brain);
    ASSERT_FALSE(shared);
    // The message wraps the reason of the failed read in brackets, so the marker's path appears
    // twice. Its advice to delete the record matches the test above, where a folder with files but
    // no marker is taken as it is.
    EXPECT_EQ(shared.error(), "Can't read the companion's data record " + marker.string() +
                                  " (This should be an ordinary file: " + marker.string() +
                                  "). Make it readable, or delete it to use the folder as it is, then start Quimbly "
                                  "again");
  }
}

// The folders of `brain` whose names begin with `prefix`.
std::vector<fs::path> folders_named(const fs::path& brain, std::string_view prefix) {
  // Entries come in no particular order and their type is not looked at, so callers that use the
  // first one check first that there is exactly one. With the prefix "." the same function finds
  // hidden staging leftovers.
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(brain)) {
    if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
  }
  return found;
}

// An old notebook in the older format.
std::string notebook(const std::vector<std::string>& user, const std::vector<std::string>& notes) {
  // Entries are separated by a line holding only "§": {"a", "b"} becomes "a\n§\nb". One entry gets
  // no separator, and an empty list gives an empty text.
  auto join = [](const std::vector<std::string>& entries) {
    std::string text;
    for (std::size_t i = 0; i < entries.size(); ++i) text += (i > 0 ? "\n§\n" : "") + entries[i];
    return text;
  };
  // The two heading lines are what marks the old format; a text without them is used below as a
  // notebook that can't be read. With user {"a"} and no notes, the result ends right after the
  // second heading's newline.
  return "关于你\n" + join(user) + "\n── Quimbly的笔记 ──\n" + join(notes);
}

// Puts pet `pet`'s old notebook into `brain`, changed at `seconds` after an arbitrary start.
void old_notebook(const fs::path& brain, const std::string& pet, const std::string& text, int seconds) {
  const fs::path path = brain / "memory" / pet / "notebooks.txt";
  write_file(path, text);
  // The time is set after writing, because writing would replace it. Fixed times keep the order of
  // notebooks independent of how fast the test runs. Where the file clock starts differs between
  // platforms, so only the differences between `seconds` values matter.
  fs::last_write_time(path, fs::file_time_type(std::chrono::seconds(1'700'000'000 + seconds)));
}

// A history database whose every page reads but whose index disagrees with its table.
void corrupt_history(const fs::path& path) {
  SQLite::Database db(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  // The index is built on column a, so its entries hold 1, 2 and 3.
  db.exec("CREATE TABLE t(a, b); CREATE INDEX by_a ON t(a);");
  db.exec("INSERT INTO t VALUES (1, 'x'), (2, 'y'), (3, 'z')");
  // Only the stored definition changes: it now says column b, while the index pages still hold the
  // values of a. `writable_schema` is needed because SQLite otherwise refuses to update
  // sqlite_master. A connection opened later reads the new definition, and its integrity check
  // finds the rows missing from the index.
  db.exec("PRAGMA writable_schema=ON; UPDATE sqlite_master SET sql='CREATE INDEX by_a ON t(b)' WHERE name='by_a';");
}

TEST(MigrateShared, AFailedUpgradeLeavesTheOldFilesAndNoNewLayout) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& brain)> make;
    std::string error;      // the start of the error; a backed-up failure adds the backup folder after it
    bool backed_up;         // the failure came while building: the backup folder stays
    std::string step_error; // for a backed-up failure: the step's text after "。"
  };
  // The cases fall into two groups. A wrong kind of file, an unknown entry or a database that
  // fails its check stops the upgrade before any backup is left. Files of the right kind with
  // unusable content fail later, while building, and there the backup stays.
  const std::vector<Case> cases = {
      {"settings.json is a link", [](const fs::path& b) { write_file(b / "real.json", "{}"); fs::create_symlink(b / "real.json", b / "settings.json"); },
       "需要普通文件：", false, ""},
      {"a folder named like an old file", [](const fs::path& b) { fs::create_directories(b / "external.json"); },
       "需要普通文件：", false, ""},
      {"memory is a file", [](const fs::path& b) { write_file(b / "memory", "x"); }, "旧记忆目录异常", false, ""},
      {"memory is a link to a folder", [](const fs::path& b) { fs::create_directories(b / "elsewhere"); fs::create_directory_symlink(b / "elsewhere", b / "memory"); },
       "旧记忆目录异常", false, ""},
      {"a file among the pets' notebooks", [](const fs::path& b) { write_file(b / "memory/loose.txt", "x"); },
       "旧记忆目录中出现未知项目", false, ""},
      {"a pet folder named in bytes that are not UTF-8", [](const fs::path& b) { old_notebook(b, "pet\xff", notebook({"a"}, {}), 0); },
       "旧宠物编号异常", false, ""},
      {"a notebook that is a folder", [](const fs::path& b) { fs::create_directories(b / "memory/pimsy/notebooks.txt"); },
       "需要普通文件：", false, ""},
      {"a notebook lock that is a folder", [](const fs::path& b) { old_notebook(b, "pimsy", notebook({"a"}, {}), 0); fs::create_directories(b / "memory/pimsy/notebooks.lock"); },
       "需要普通文件：", false, ""},
      {"a history that fails its integrity check", [](const fs::path& b) { corrupt_history(b / "history.sqlite3"); },
       "SQLite 完整性检查失败", false, ""},
      {"reminders that are not a database", [](const fs::path& b) { write_file(b / "reminders.sqlite3", std::string(4096, 'x')); },
       "file is not a database", false, ""},
      {"a notebook not in the old format", [](const fs::path& b) { old_notebook(b, "pimsy", "用户住在杭州", 0); },
       "共享资料迁移失败，原数据保留。备份位于 ", true, "记忆文件格式异常"},
      {"a notebook that is not UTF-8", [](const fs::path& b) { old_notebook(b, "pimsy", notebook({"caf\xe9"}, {}), 0); },
       "共享资料迁移失败，原数据保留。备份位于 ", true, "记忆文件格式异常"},
      {"settings that are not JSON", [](const fs::path& b) { write_file(b / "settings.json", "{\"enabled\": tru"); },
       "共享资料迁移失败，原数据保留。备份位于 ", true, "旧设置格式异常"},
      {"settings with a key the record does not have", [](const fs::path& b) { write_file(b / "settings.json", R"({"personality": "calm", "oldKey": 1})"); },
       "共享资料迁移失败，原数据保留。备份位于 ", true, "旧设置不能迁移"},
      {"settings with a wrong value", [](const fs::path& b) { write_file(b / "settings.json", R"({"enabled": "yes"})"); },
       "共享资料迁移失败，原数据保留。备份位于 ", true, "旧设置不能迁移"},
      {"damaged outside tools", [](const fs::path& b) { write_file(b / "external.json", R"({"servers": []})"); },
       "共享资料迁移失败，原数据保留。备份位于 ", true, locale::t("host.toolsBroken")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir data;
    const fs::path brain = data / "brain";
    fs::create_directories(brain);
    c.make(brain);
    // Taken after `make`, so it holds the broken old layout exactly as the upgrade finds it.
    const auto before = tree(brain);

    auto shared = companion::migrate::shared(brain);
    ASSERT_FALSE(shared);
    // Only the start is compared, because some messages go on with a path or, for a failure while
    // building, with the backup folder. That second kind is compared in full below.
    EXPECT_TRUE(shared.error().starts_with(c.error)) << shared.error();
    EXPECT_FALSE(fs::exists(brain / "shared-v1"));
    // Staging folders have names that begin with a dot, and none of the old files in the table do,
    // so any match is a leftover.
    EXPECT_TRUE(folders_named(brain, ".").empty()) << "a staging folder is left";
    auto after = tree(brain);
    // The lock file stays after a failure too. It is taken out so that the rest can be compared
    // with the state before.
    after.erase("migration.lock");
    const auto backups = folders_named(brain, "backup-v1-");
    if (c.backed_up) {
      ASSERT_EQ(backups.size(), 1u);
      EXPECT_EQ(shared.error(), c.error + backups[0].string() + "。" + c.step_error);
      // The backup keeps the copies of the old files.
      for (const auto& [path, content] : before) {
        // Folders stand in the tree as "/" and have no content to read. Each old file must be in
        // the backup under the same relative path.
        if (content != "/") {
          EXPECT_EQ(read_file(backups[0] / path), content) << path;
        }
      }
      // Removes the backup folder and all paths under it, since their keys share its name as
      // prefix. `erase` returns the next iterator; advancing one that was just erased would be
      // invalid.
      for (auto it = after.begin(); it != after.end();) {
        it = it->first.starts_with("backup-v1-") ? after.erase(it) : std::next(it);
      }
    } else {
      EXPECT_TRUE(backups.empty());
    }
    // With the lock file and the backup out of the way, nothing may differ: no old file changed,
    // removed or added.
    EXPECT_EQ(after, before);
  }
}

// A failed upgrade is told in the session's language from its first word to its last, the failed step's
// own text included.
TEST_F(MigrateSharedInEnglish, AFailedUpgradeIsToldInOneLanguage) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& brain)> make;
    std::string step;  // after the backup folder; empty: nothing was backed up
    std::string whole;  // the message when nothing was backed up
  };
  // Each case fills either `step` or `whole`, and that choice selects the check in the loop. The
  // first four fail while building, the last four before a backup exists.
  const std::vector<Case> cases = {
      {"damaged outside tools", [](const fs::path& b) { write_file(b / "external.json", R"({"servers": []})"); },
       "The external tool settings are damaged", ""},
      {"settings that are not JSON", [](const fs::path& b) { write_file(b / "settings.json", "{\"enabled\": tru"); },
       "The old settings are not in the expected form", ""},
      {"settings with a key the record does not have",
       [](const fs::path& b) { write_file(b / "settings.json", R"({"personality": "calm", "oldKey": 1})"); },
       "The old settings can't be carried over", ""},
      {"a notebook not in the old format", [](const fs::path& b) { old_notebook(b, "pimsy", "用户住在杭州", 0); },
       "A memory file is not in the expected form", ""},
      {"memory is a file", [](const fs::path& b) { write_file(b / "memory", "x"); }, "",
       "The old memory folder is not a folder"},
      {"a file among the pets' notebooks", [](const fs::path& b) { write_file(b / "memory/loose.txt", "x"); }, "",
       "The old memory folder holds something unknown"},
      {"a history that fails its integrity check", [](const fs::path& b) { corrupt_history(b / "history.sqlite3"); },
       "", "The SQLite integrity check failed"},
      {"a folder named like an old file", [](const fs::path& b) { fs::create_directories(b / "external.json"); }, "",
       "This should be an ordinary file: {brain}/external.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir data;
    const fs::path brain = data / "brain";
    fs::create_directories(brain);
    c.make(brain);
    auto shared = companion::migrate::shared(brain);
    ASSERT_FALSE(shared);
    if (c.step.empty()) {
      std::string whole = c.whole;
      // The temporary folder is known only inside the loop, so the table holds "{brain}", 7
      // characters long, in its place. Most messages name no path and skip this.
      if (auto at = whole.find("{brain}"); at != std::string::npos) whole.replace(at, 7, brain.string());
      EXPECT_EQ(shared.error(), whole);
      continue;
    }
    const auto backups = folders_named(brain, "backup-v1-");
    ASSERT_EQ(backups.size(), 1u);
    // Compared in full, so a step's text left in another language would fail here even if the
    // sentence around it were translated.
    EXPECT_EQ(shared.error(), "Upgrading the companion's data failed; the old data is kept as it was. The backup is in " +
                                  backups[0].string() + ". " + c.step);
  }
}

TEST(MigrateShared, NotebooksMergeNewestFirstWithinTheBooksRoom) {
  testing::TempDir data;
  const fs::path brain = data / "brain";
  // "old" changed first; "b-same" and "a-same" at the same later moment (taken by pet id: a-same
  // first); "new" last.
  const std::string u1999(1999, 'u'), n2200(2200, 'n');
  old_notebook(brain, "old", notebook({"kept by old", "shared"}, {"old note"}), 10);
  // Written before "a-same" although it must be taken after it, so the order of creation cannot
  // pass for the rule on equal times.
  old_notebook(brain, "b-same", notebook({"from b"}, {}), 20);
  old_notebook(brain, "a-same", notebook({"from a", "shared"}, {}), 20);
  old_notebook(brain, "new", notebook({u1999}, {n2200, "after the full note"}), 30);
  // Without a pet library the personas are empty.
  write_file(brain / "settings.json", R"({"personality": "calm", "memory": true})");

  auto shared = companion::migrate::shared(brain);
  ASSERT_TRUE(shared) << shared.error();
  auto books = json::parse(read_file(*shared / "memory/notebooks.json"));
  ASSERT_TRUE(books);
  // The newest notebook's user entry fills the user book, so everything else overflows in the order it
  // is met, a repeated entry once. Its last note is examined first and kept; its long first note then
  // does not fit, while the oldest notebook's short note still does.
  EXPECT_EQ((*books)["user"], json::Value({u1999}));
  // Notes are taken from the newest back to the oldest, but the book lists them oldest first:
  // "after the full note" was accepted first and stands last. A note that does not fit is skipped
  // without ending the search, which is how "old note" still gets in.
  EXPECT_EQ((*books)["notes"], json::Value({"old note", "after the full note"}));
  auto marker = json::parse(read_file(*shared / "migration.json"));
  ASSERT_TRUE(marker);
  // The marker gives a bare folder name, so it has to be joined to `brain`.
  const fs::path backup = brain / (*marker)["backup"].get<std::string>();
  // One long note from "new", two entries from "a-same", one from "b-same" and one from "old" make
  // 5. The second "shared", from "old", is not counted again.
  EXPECT_EQ((*marker)["overflow"], 5);
  json::Value overflow = json::Value::array();
  overflow.push_back({{"book", 1}, {"content", n2200}, {"pet", "new"}});
  // Within a notebook the last entry is met first, so "shared" comes before "from a". It is
  // credited to "a-same", the newer of the two notebooks that hold it. Book 0 is the user book and
  // book 1 the notes.
  overflow.push_back({{"book", 0}, {"content", "shared"}, {"pet", "a-same"}});
  overflow.push_back({{"book", 0}, {"content", "from a"}, {"pet", "a-same"}});
  overflow.push_back({{"book", 0}, {"content", "from b"}, {"pet", "b-same"}});
  overflow.push_back({{"book", 0}, {"content", "kept by old"}, {"pet", "old"}});
  EXPECT_EQ(read_file(backup / "overflow.json"), json::pretty(overflow));
  EXPECT_EQ(read_file(*shared / "personas.json"), "{}");
  // The personality moves out of the settings, while the other key is carried over.
  EXPECT_EQ(read_file(*shared / "settings.json"), "{\n  \"memory\": true\n}");
}

TEST(MigrateShared, PersonasComeOnlyFromANonEmptyPersonality) {
  struct Case {
    std::string name;
    std::string settings;
    std::optional<std::string> personas;  // none: no personas.json
  };
  // One old personality is copied to each pet folder, giving both pimsy and tangerine "calm". An
  // empty text counts the same as a missing key: no file is written, not even an empty object.
  const std::vector<Case> cases = {
      {"a personality", R"({"personality": "calm"})", R"({"pimsy":"calm","tangerine":"calm"})"},
      {"an empty personality", R"({"personality": ""})", std::nullopt},
      {"no personality", R"({"enabled": false})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir data;
    write_file(data / "brain/settings.json", c.settings);
    fs::create_directories(data / "pets/pimsy");
    fs::create_directories(data / "pets/tangerine");
    write_file(data / "pets/loose.txt", "not a pet");
    // A link to a folder passes an ordinary folder check, because that follows links. Were it
    // taken for a pet, the personas would have a third entry, "linked".
    fs::create_directory_symlink(data / "pets/pimsy", data / "pets/linked");
    auto shared = companion::migrate::shared(data / "brain");
    ASSERT_TRUE(shared) << shared.error();
    if (c.personas) {
      EXPECT_EQ(read_file(*shared / "personas.json"), *c.personas);
    } else {
      EXPECT_FALSE(fs::exists(*shared / "personas.json"));
    }
    // The key must be gone in all three cases, also when it was empty and gave no personas.
    EXPECT_EQ(read_file(*shared / "settings.json").find("personality"), std::string::npos);
  }
}

TEST(MigrateShared, ANotebookIsCopiedOnlyWhileNoOldWriterHoldsItsLock) {
  testing::TempDir data;
  const fs::path brain = data / "brain";
  old_notebook(brain, "pimsy", notebook({"before"}, {}), 0);
  write_file(brain / "memory/pimsy/notebooks.lock", "");
  // An old writer in the middle of changing the notebook.
  auto writer = files::lock_exclusive(brain / "memory/pimsy/notebooks.lock");
  ASSERT_TRUE(writer) << writer.error();

  std::promise<void> copying;
  // The hook runs inside the upgrade and is told the name of each point reached. Other points are
  // ignored. `set_value` may be called only once on a promise, so this relies on the point coming
  // up once.
  companion::migrate::detail::set_point_hook([&](std::string_view point) {
    if (point == "backup-copied") copying.set_value();
  });
  // Starts as a failure, so the check after the join can only pass with a result the upgrade
  // itself has stored.
  Result<fs::path> shared = fail("not run");
  // The upgrade needs its own thread: it blocks on the lock that this one holds, and called here
  // it would never return.
  testing::Thread upgrade([&] { shared = companion::migrate::shared(brain); });
  testing::wait(copying.get_future());
  // The upgrade now waits for the notebook's lock: the writer finishes its change and lets go.
  write_file(brain / "memory/pimsy/notebooks.txt", notebook({"before", "after"}, {}));
  // Released only after the new text is written. The other way round, the upgrade could copy the
  // notebook before the change and the test would pass or fail by chance.
  writer->reset();
  upgrade.join();
  // The hook refers to the local `copying`, so it is removed before that goes out of scope and a
  // later test's upgrade calls it. The join comes first, so the upgrade is no longer running when
  // the hook changes.
  companion::migrate::detail::set_point_hook(nullptr);

  ASSERT_TRUE(shared) << shared.error();
  auto books = json::parse(read_file(*shared / "memory/notebooks.json"));
  ASSERT_TRUE(books);
  // "after" is there only if the notebook was read once the lock was free. The entries also keep
  // their order from the notebook.
  EXPECT_EQ((*books)["user"], json::Value({"before", "after"}));
}

TEST(MigrateDatabaseCopy, CopiesWhatAnOpenWriterCommittedAndFailsAtOnceOnALockedSource) {
  testing::TempDir data;
  const fs::path source = data / "source.sqlite3";
  {
    // A writer that keeps its connection open: its commits are still in the write-ahead log.
    SQLite::Database writer(source.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    writer.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(a); INSERT INTO t VALUES (1), (2);");
    // Makes sure the case is the intended one. The rows are committed but still in the -wal file,
    // so copying the main file's bytes alone would miss them. Closing the last connection would
    // normally fold the log in, which is why `writer` stays open.
    ASSERT_TRUE(fs::exists(data / "source.sqlite3-wal"));
    auto copied = companion::migrate::database_copy(source, data / "copy.sqlite3");
    ASSERT_TRUE(copied) << copied.error();
    SQLite::Database copy((data / "copy.sqlite3").string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(copy.execAndGet("SELECT group_concat(a) FROM t").getString(), "1,2");
  }
  const fs::path locked = data / "locked.sqlite3";
  SQLite::Database holder(locked.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  // This database stays in the default rollback-journal mode, where an exclusive transaction keeps
  // other connections from reading too. In write-ahead mode readers would still get through and
  // nothing would fail.
  holder.exec("CREATE TABLE t(a); INSERT INTO t VALUES (1); BEGIN EXCLUSIVE; INSERT INTO t VALUES (2);");
  // The holder lets go only after this call returns, on the same thread, so the copy has to give
  // up by itself.
  auto copied = companion::migrate::database_copy(locked, data / "locked-copy.sqlite3");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error(), "database is locked");
  holder.exec("ROLLBACK");
}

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
      // The child reports through its exit status, as a failed check there would not reach the
      // parent's test run. Leaving with `_exit` runs no destructors or exit handlers, so the child
      // does not clean up objects it shares by inheritance, such as `data`.
      auto shared = companion::migrate::shared(brain);
      ::_exit(shared && *shared == brain / "shared-v1" ? 0 : 1);
    }
    programs.push_back(pid);
  }
  // Let go only after all four have been forked. Whichever program gets the lock first builds the
  // layout; the others then find its marker and return the same path.
  held->reset();

  for (pid_t pid : programs) {
    int status = testing::wait_child(pid);
    // The exit status has a meaning only after a normal exit, so that is tested first; a child
    // killed by a signal fails here as well.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  int backups = 0;
  for (const auto& name : names_in(brain)) {
    EXPECT_FALSE(name.starts_with(".")) << "staging folder left: " << name;
    if (name.starts_with("backup-v1-")) ++backups;
  }
  // Each upgrade that runs leaves a backup folder, so exactly one shows that three of the four
  // programs built nothing.
  EXPECT_EQ(backups, 1);
  EXPECT_TRUE(fs::exists(brain / "shared-v1" / "migration.json"));
}

}  // namespace
}  // namespace quimbly
