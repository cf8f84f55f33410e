// The desktop commands: revealing files in the file manager and the idle time.
#include "desktop/desktop_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "base/clock.h"
#include "desktop/reveal.h"
#include "locale/locale.h"
#include "platform/sim/programs.h"
#include "platform/sim/services.h"
#include "testing/english.h"
#include "testing/page_call.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quimbly::desktop {
namespace {

namespace fs = std::filesystem;
using Outcome = Result<json::Record>;
using testing::write_file;

class DesktopCommandsTest : public testing::EnglishTest {
 protected:
  void SetUp() override {
    // The override hides the base version, so it has to be called here; the tests of this fixture
    // compare English texts.
    EnglishTest::SetUp();
    write_file(dir / "docs/note.txt", "n");
  }

  testing::TempDir dir;
  platform::sim::FileManager files;
};

TEST_F(DesktopCommandsTest, OpenFolderStartsTheFileManagerOnExistingFoldersOnly) {
  const std::string moved = "The original file has moved. Please drag it in again";
  // Both paths are refused before the file manager is asked, which is why the list of opened
  // folders stays empty.
  EXPECT_EQ(open_folder(files, dir / "docs/note.txt"), Status(fail(moved)));
  EXPECT_EQ(open_folder(files, dir / "gone"), Status(fail(moved)));
  EXPECT_TRUE(files.opened().empty());

  ASSERT_TRUE(open_folder(files, dir / "docs/"));
  // Paths compare element by element, and "docs/" has an empty last element, so this matches only
  // if the trailing slash was removed.
  EXPECT_EQ(files.opened(), (std::vector<fs::path>{dir / "docs"}));

  files.refuse("No such file or directory (os error 2)");
  EXPECT_EQ(open_folder(files, dir / "docs"), Status(fail("No such file or directory (os error 2)")));
}

// A desktop with no file manager at all: the user is told, with the folder to look in.
TEST_F(DesktopCommandsTest, WithoutAFileManagerTheUserIsToldWhereTheFileIs) {
  // This refusal text is treated specially: the user gets a message of its own with the folder
  // added, whereas the refusal in the test above is passed on unchanged. For note.txt the folder
  // named is docs, not the path of the file.
  files.refuse(std::string(platform::kNoFileManager));
  const std::string none = "There is no file manager on this computer to show the folder. The file is in: ";
  EXPECT_EQ(reveal_file(files, (dir / "docs/note.txt").string()), Status(fail(none + (dir / "docs").string())));
  EXPECT_EQ(open_folder(files, dir / "docs"), Status(fail(none + (dir / "docs").string())));
}

TEST_F(DesktopCommandsTest, RevealFileOpensTheHoldingFolderWithOneAbsoluteArgument) {
  // A deleted file and an empty path are refused and open nothing, so the list at the end holds
  // just the three successful calls.
  EXPECT_EQ(reveal_file(files, (dir / "docs/deleted.txt").string()),
            Status(fail("The original file has moved. Please drag it in again")));
  EXPECT_EQ(reveal_file(files, ""), Status(fail("The original file has moved. Please drag it in again")));
  ASSERT_TRUE(reveal_file(files, (dir / "docs/note.txt").string()));
  // With its slash removed, docs is an entry of the outer folder, and that folder is opened.
  // Taking the parent of "docs/" directly would give docs again.
  ASSERT_TRUE(reveal_file(files, (dir / "docs").string() + "/"));
  // A name that looks like an option reaches the child as a path, never as a flag or through a shell.
  write_file(dir / "docs/-n; rm -rf x", "");
  const fs::path cwd = fs::current_path();
  fs::current_path(dir / "docs");
  auto odd = reveal_file(files, "-n; rm -rf x");
  // The process-wide working folder is restored before the assertion, because a failing ASSERT
  // returns at once and would skip it.
  fs::current_path(cwd);
  ASSERT_TRUE(odd);
  EXPECT_EQ(files.opened(), (std::vector<fs::path>{dir / "docs", dir.path(), dir / "docs"}));
}

TEST(DesktopCommands, IdleSecondsAndRevealFileThroughTheDispatcher) {
  testing::TempDir dir;
  platform::sim::Desktop desktop{platform::Folders{dir / "data", dir / "cache", std::nullopt, std::nullopt}};
  clock::TestClock clock;
  app::App app{desktop.services(), clock, 2};
  auto files = std::make_shared<platform::sim::FileManager>();
  app.manage<platform::FileManager>(files);
  commands::Table table;
  ASSERT_TRUE(add_rows(table));
  commands::install(desktop.shell, std::make_shared<commands::Dispatcher>(app, std::move(table)));
  auto call = [&](std::string command, json::Value args) {
    return testing::page_call(desktop.shell, "pet", std::move(command), std::move(args));
  };

  // The desktop's idle source answers; a desktop without one answers null, never a made-up time.
  EXPECT_EQ(call("system_idle_seconds", json::Value::object()), json::Record(nullptr));
  desktop.session.user_info.set_idle_seconds(0.5);
  EXPECT_EQ(call("system_idle_seconds", json::Value::object()), json::Record(0.5));
  desktop.session.user_info.set_idle_seconds(90.0);
  EXPECT_EQ(call("system_idle_seconds", json::Value::object()), json::Record(90.0));
  // Taking the idle time away must bring null back and not the last value of 90.
  desktop.session.user_info.set_idle_seconds(std::nullopt);
  EXPECT_EQ(call("system_idle_seconds", json::Value::object()), json::Record(nullptr));

  write_file(dir / "file.txt", "x");
  // Success carries no value, so the page gets null; the effect shows in the opened folder, which
  // is the one holding file.txt.
  EXPECT_EQ(call("reveal_file", {{"path", (dir / "file.txt").string()}}), json::Record(nullptr));
  EXPECT_EQ(files->opened(), (std::vector<fs::path>{dir.path()}));
}

}  // namespace
}  // namespace quimbly::desktop
