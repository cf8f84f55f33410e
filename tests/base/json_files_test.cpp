/*
 * Checks that JSON and raw bytes reach disk through a temporary file beside the target that is
 * then renamed over it, so a failure before the rename leaves the old content whole. The tests
 * judge from outside, by the target's text, its mode and stray temporary files. To provoke a
 * failure or watch threads meet, they install a write hook, called with a step and a path; an
 * errno from it fails that step and 0 lets it proceed. The hook stays set, so a test must clear it
 * before the locals it captured go away.
 */
#include "base/json_files.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quimbly::json_files {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Looks only at direct children, since the writers put the temporary file in the target's own
// folder. An empty result means nothing was left behind, so no target in these tests may have a
// name starting with ".tmp".
std::vector<std::string> temp_files_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    auto name = entry.path().filename().string();
    if (name.starts_with(".tmp")) out.push_back(name);
  }
  return out;
}

// A Record keeps the order in which its keys were set; sorted, "behaviors" would come before
// "visible". The expected text also pins the two-space indent, {} for an empty object and the
// absence of a final newline.
TEST(WriteJson, WritesThePrettyFormAndReadsBackEqual) {
  TempDir dir;
  json::Record record;
  record["activeId"] = "pimsy";
  record["visible"] = true;
  record["behaviors"] = json::Value::object();
  ASSERT_TRUE(write_json(dir / "settings.json", record));
  auto text = read_file(dir / "settings.json");
  EXPECT_EQ(text, "{\n  \"activeId\": \"pimsy\",\n  \"visible\": true,\n  \"behaviors\": {}\n}");
  EXPECT_EQ(*json::parse(text), json::Value(record));
  EXPECT_TRUE(temp_files_in(dir.path()).empty());
}

TEST(WriteJson, GenericObjectsAreWrittenInByteOrder) {
  TempDir dir;
  // Built as ticket, kind, status but written as kind, status, ticket: a generic Value sorts its
  // keys, unlike a Record.
  json::Value receipt = {{"ticket", "t1"}, {"kind", "tool"}, {"status", "received"}};
  ASSERT_TRUE(publish_json(dir / ".decision-t1.json", receipt));
  EXPECT_EQ(read_file(dir / ".decision-t1.json"),
            "{\n  \"kind\": \"tool\",\n  \"status\": \"received\",\n  \"ticket\": \"t1\"\n}");
}

TEST(WriteJson, TargetEndsUpOwnerOnlyWhateverItWasBefore) {
  TempDir dir;
  write_file(dir / "a.json", "{}");
  ::chmod((dir / "a.json").c_str(), 0644);
  // The 0644 of the replaced file must not carry over to its replacement. The raw writer below
  // covers the other case, a target that did not exist.
  ASSERT_TRUE(write_json(dir / "a.json", json::Value{{"x", 1}}));
  EXPECT_EQ(testing::mode_of(dir / "a.json"), 0600u);
  ASSERT_TRUE(write_file_atomic(dir / "raw.bin", "bytes"));
  EXPECT_EQ(testing::mode_of(dir / "raw.bin"), 0600u);
}

TEST(WriteJson, MissingFolderFailsWithTheTemporaryPathAndCreatesNothing) {
  TempDir dir;
  auto result = write_json(dir / "absent" / "x.json", json::Value::object());
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("No such file or directory (os error 2) at path \"")) << result.error();
  // The message names the temporary file rather than x.json, because creating that file is what
  // fails.
  EXPECT_NE(result.error().find((dir / "absent" / ".tmp").string()), std::string::npos) << result.error();
  EXPECT_FALSE(fs::exists(dir / "absent"));

  // The raw writer creates the folders instead.
  ASSERT_TRUE(write_file_atomic(dir / "absent" / "deeper" / "x.bin", "abc"));
  EXPECT_EQ(read_file(dir / "absent" / "deeper" / "x.bin"), "abc");
}

TEST(WriteJson, TargetsWithoutAParentAreRefused) {
  // Neither path leaves a file name to write under a folder, so both get this fixed text instead
  // of an operating system error.
  EXPECT_EQ(write_json("/", json::Value::object()).error(), "文件位置无效");
  EXPECT_EQ(write_json("", json::Value::object()).error(), "文件位置无效");
  EXPECT_EQ(write_file_atomic("", "x").error(), "文件位置无效");
}

TEST(WriteJson, FailedRenameLeavesTheFolderAsItWas) {
  TempDir dir;
  // A non-empty folder under the target's name cannot be replaced by a file.
  write_file(dir / "target.json" / "inside", "keep");
  auto result = write_json(dir / "target.json", json::Value{{"a", 1}});
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("failed to persist temporary file: ")) << result.error();
  EXPECT_EQ(read_file(dir / "target.json" / "inside"), "keep");
  EXPECT_TRUE(temp_files_in(dir.path()).empty());

  // The raw writer fails at the same rename but passes on the system error without the JSON
  // writer's prefix.
  auto raw = write_file_atomic(dir / "target.json", "x");
  ASSERT_FALSE(raw.has_value());
  EXPECT_FALSE(raw.error().starts_with("failed to persist")) << raw.error();
  EXPECT_TRUE(temp_files_in(dir.path()).empty());
}

// Each step of the procedure failing in turn: the texts the writers have always given, the old file
// kept up to the rename, and no temporary file left. The folder's flush comes after the rename.
TEST(WriteJson, EveryFailingStepHasItsTextAndKeepsTheOldFileUntilTheRename) {
  TempDir dir;
  using enum files::WriteStep;
  struct Case {
    files::WriteStep step;
    std::string json_error, raw_error;  // "<tmp>" stands for the temporary file's path
    std::string left;                   // the target's content afterwards
  };
  const std::string eio = "Input/output error (os error 5)";
  const Case cases[] = {
      {create, eio + " at path \"<tmp>\"", eio + " at path \"<tmp>\"", "old"},
      {write, eio + " at path \"<tmp>\"", eio + " at path \"<tmp>\"", "old"},
      {flush, eio, eio, "old"},
      {rename, "failed to persist temporary file: " + eio, eio, "old"},
      {flush_folder, eio, eio, "new"},
  };
  for (const auto& c : cases) {
    // The hook overwrites this on each call, so after a failed write it holds the path given for
    // the step that failed. That is why expected() may run only after the write it checks.
    fs::path temporary;
    files::detail::set_write_hook([&](files::WriteStep step, const fs::path& path) {
      temporary = path;
      return step == c.step ? EIO : 0;
    });
    auto expected = [&](std::string text) {
      if (auto at = text.find("<tmp>"); at != std::string::npos) text.replace(at, 5, temporary.string());
      return text;
    };
    write_file(dir / "a.json", "old");
    auto json = write_json(dir / "a.json", json::Value("new"));
    EXPECT_EQ(json.error(), expected(c.json_error));
    // The JSON writer stores the string with its quotes, while the raw file below holds the bare
    // word.
    EXPECT_EQ(read_file(dir / "a.json"), c.left == "new" ? "\"new\"" : "old");
    write_file(dir / "a.bin", "old");
    auto raw = write_file_atomic(dir / "a.bin", "new");
    EXPECT_EQ(raw.error(), expected(c.raw_error));
    EXPECT_EQ(read_file(dir / "a.bin"), c.left);
    EXPECT_TRUE(temp_files_in(dir.path()).empty());
  }
  // The hook refers to locals of the loop. The loop uses EXPECT rather than ASSERT, so a mismatch
  // cannot return from the test before this line is reached.
  files::detail::set_write_hook(nullptr);
}

TEST(WriteJson, UnwritableFolderFailsAndLeavesTheOldFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  TempDir dir;
  write_file(dir / "locked" / "a.json", "old");
  ::chmod((dir / "locked").c_str(), 0500);
  // Mode 0500 still lets the old file be reached but allows no new entry in the folder. The mode
  // goes back to 0700 ahead of the ASSERT that may return from the test, because until then
  // nothing inside could be removed.
  auto result = write_json(dir / "locked" / "a.json", json::Value{{"a", 1}});
  ::chmod((dir / "locked").c_str(), 0700);
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find(" at path \""), std::string::npos);
  EXPECT_EQ(read_file(dir / "locked" / "a.json"), "old");
}

// A process killed after the temporary file is complete but before the rename: the target still
// holds the complete old file; the ".tmp" file stays behind.
TEST(WriteJson, KilledBeforeTheRenameLeavesTheOldFileIntact) {
  TempDir dir;
  ASSERT_TRUE(write_json(dir / "settings.json", json::Value{{"size", 160}}));
  const std::string before = read_file(dir / "settings.json");

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The hook is set in the child's copy of memory only, so the parent stays unhooked. The child
  // must leave through _exit: returning would run the destructors of the locals and the rest of
  // the test program a second time.
  if (child == 0) {
    files::detail::set_write_hook([](files::WriteStep step, const fs::path&) {
      if (step == files::WriteStep::rename) ::_exit(9);
      return 0;
    });
    (void)write_json(dir / "settings.json", json::Value{{"size", 200}});
    ::_exit(0);
  }
  const int status = testing::wait_child(child);
  ASSERT_TRUE(WIFEXITED(status));
  // 9 shows that the child got as far as the rename; 0 would mean the write ended without reaching
  // that step.
  ASSERT_EQ(WEXITSTATUS(status), 9);

  EXPECT_EQ(read_file(dir / "settings.json"), before);
  auto leftovers = temp_files_in(dir.path());
  ASSERT_EQ(leftovers.size(), 1u);
  EXPECT_EQ(leftovers[0].size(), 10u);  // ".tmp" + 6
  EXPECT_EQ(*json::parse(read_file(dir / leftovers[0])), (json::Value{{"size", 200}}));
}

TEST(WriteJson, ConcurrentWritersNeverOverlapAndBothFilesEndComplete) {
  TempDir dir;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  files::detail::set_write_hook([&](files::WriteStep step, const fs::path&) {
    if (step != files::WriteStep::rename) return 0;
    // fetch_add returns the count before adding: 0 for a writer that is alone, 1 if the other is
    // still ahead of its fetch_sub. The yield widens that window. The threads write different
    // files, so passing needs one order across targets, not one per file.
    if (inside.fetch_add(1) != 0) overlapped = true;
    std::this_thread::yield();
    inside.fetch_sub(1);
    return 0;
  });
  auto writer = [&](const char* name, int value) {
    // A failed ASSERT returns only from this lambda, so it ends its own writer while the other
    // carries on.
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(write_json(dir / name, json::Value{{"v", value}, {"i", i}}));
  };
  testing::Thread a([&] { writer("a.json", 1); });
  testing::Thread b([&] { writer("b.json", 2); });
  a.join();
  b.join();
  // Cleared only after both joins, since a running writer could still call the hook.
  files::detail::set_write_hook(nullptr);
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(*json::parse(read_file(dir / "a.json")), (json::Value{{"v", 1}, {"i", 49}}));
  EXPECT_EQ(*json::parse(read_file(dir / "b.json")), (json::Value{{"v", 2}, {"i", 49}}));
  EXPECT_TRUE(temp_files_in(dir.path()).empty());
}

}  // namespace
}  // namespace quimbly::json_files
