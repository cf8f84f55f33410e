// The small shell helpers: the file manager seam, the idle time and data URLs, and their two commands.
#include "core/shell_helpers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "base/clock.h"
#include "base/digest.h"
#include "core/reveal.h"
#include "locale/locale.h"
#include "platform/sim_programs.h"
#include "platform/sim_services.h"
#include "testing/temp_dir.h"

namespace quimbly {
namespace {

namespace fs = std::filesystem;
using Outcome = Result<json::Record>;
using platform::sim::Started;
using testing::write_file;

// Fixes the locale to English because the tests compare message texts, and restores the earlier
// one afterwards so that other tests aren't affected. The tests read back from programs which
// commands were started and with which arguments.
class ShellHelpersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_locale_ = std::string(locale::current());
    locale::set("en");
    write_file(dir / "docs/note.txt", "n");
  }
  void TearDown() override { locale::set(saved_locale_); }

  testing::TempDir dir;
  platform::sim::Programs programs;
  std::string saved_locale_;
};

TEST_F(ShellHelpersTest, OpenFolderStartsTheFileManagerOnExistingFoldersOnly) {
  const std::string moved = "The original file has moved. Please drag it in again";
  // A file and a missing path get the same message, and the check comes before any start, so the
  // list stays empty.
  EXPECT_EQ(reveal::open_folder(programs, dir / "docs/note.txt"), Status(fail(moved)));
  EXPECT_EQ(reveal::open_folder(programs, dir / "gone"), Status(fail(moved)));
  EXPECT_TRUE(programs.started().empty());

  ASSERT_TRUE(reveal::open_folder(programs, dir / "docs/"));
  // The trailing slash of "docs/" is dropped before the path is passed on.
  EXPECT_EQ(programs.started(), (std::vector<Started>{{"xdg-open", {(dir / "docs").string()}}}));

  programs.refuse("No such file or directory (os error 2)");
  EXPECT_EQ(reveal::open_folder(programs, dir / "docs"), Status(fail("No such file or directory (os error 2)")));
}

TEST_F(ShellHelpersTest, RevealFileOpensTheHoldingFolderWithOneAbsoluteArgument) {
  EXPECT_EQ(reveal::reveal_file(programs, (dir / "docs/deleted.txt").string()),
            Status(fail("The original file has moved. Please drag it in again")));
  EXPECT_EQ(reveal::reveal_file(programs, ""), Status(fail("The original file has moved. Please drag it in again")));
  ASSERT_TRUE(reveal::reveal_file(programs, (dir / "docs/note.txt").string()));
  // A folder is shown inside its parent. The trailing slash has to go first, since the parent path
  // of "docs/" is "docs" itself; the second entry below is the outer folder.
  ASSERT_TRUE(reveal::reveal_file(programs, (dir / "docs").string() + "/"));
  // A name that looks like an option reaches the child as a path, never as a flag or through a shell.
  write_file(dir / "docs/-n; rm -rf x", "");
  const fs::path cwd = fs::current_path();
  // The working folder belongs to the whole process. It is changed so that the relative name
  // resolves inside docs, and put back before the assertion, since a failure there returns at once
  // and would leave later tests in a temporary folder.
  fs::current_path(dir / "docs");
  auto odd = reveal::reveal_file(programs, "-n; rm -rf x");
  fs::current_path(cwd);
  ASSERT_TRUE(odd);
  EXPECT_EQ(programs.started(), (std::vector<Started>{{"xdg-open", {(dir / "docs").string()}},
                                                      {"xdg-open", {dir.path().string()}},
                                                      {"xdg-open", {(dir / "docs").string()}}}));
}

TEST(SpawnedPrograms, StartsARealChildOrGivesTheSystemText) {
  platform::SpawnedPrograms programs;
  EXPECT_TRUE(programs.start("true", {"an argument"}));
  // The failure to run the program must come back as the result of start itself, not as an exit
  // code of the child.
  EXPECT_EQ(programs.start("/nonexistent/opener", {}), Status(fail("No such file or directory (os error 2)")));
}

TEST(DataUrl, MediaTypeFollowsTheExactExtension) {
  testing::TempDir dir;
  struct Case {
    std::string name;
    std::string type;
  };
  // Just the lower-case .png gives image/png; "photo.PNG" and a name without an extension fall to
  // image/webp. The bytes are the same in each file, so the contents play no part.
  const Case cases[] = {
      {"thumb.png", "image/png"}, {"sheet.webp", "image/webp"}, {"photo.PNG", "image/webp"}, {"noext", "image/webp"}};
  for (const auto& c : cases) {
    write_file(dir / c.name, "\x89PNG bytes?");
    EXPECT_EQ(data_url(dir / c.name), "data:" + c.type + ";base64," + digest::base64_encode("\x89PNG bytes?")) << c.name;
  }
  EXPECT_EQ(data_url(dir / "missing.png"), Result<std::string>(fail("No such file or directory (os error 2)")));
}

TEST(ShellHelperCommands, IdleSecondsAndRevealFileThroughTheDispatcher) {
  testing::TempDir dir;
  platform::sim::Desktop desktop{platform::Folders{dir / "data", dir / "cache", std::nullopt, std::nullopt}};
  clock::TestClock clock;
  app::App app{desktop.services(), clock, 2};
  auto programs = std::make_shared<platform::sim::Programs>();
  auto idle = std::make_shared<platform::sim::InputIdle>(clock);
  app.manage<platform::Programs>(programs);
  app.manage<platform::InputIdle>(idle);
  commands::Table table;
  ASSERT_TRUE(shell_helpers::add_rows(table));
  commands::install(desktop.shell, std::make_shared<commands::Dispatcher>(app, std::move(table)));
  // The shell answers through a callback, and the promise turns that into a blocking call. Waiting
  // on the future also keeps the captured promise alive until the answer is set.
  auto call = [&](std::string command, json::Value args) {
    std::promise<Outcome> answer;
    desktop.shell.invoke("pet", std::move(command), std::move(args), [&](Outcome o) { answer.set_value(std::move(o)); });
    return answer.get_future().get();
  };

  clock.advance(std::chrono::milliseconds(500));
  EXPECT_EQ(call("system_idle_seconds", json::Value::object()), json::Record(0.5));
  // Input restarts the count: without it the next answer would be 90.5 and not 90.
  idle->input();
  clock.advance(std::chrono::seconds(90));
  EXPECT_EQ(call("system_idle_seconds", json::Value::object()), json::Record(90.0));
  // Once the source is unavailable the answer is null, not the last known 90.
  idle->set_available(false);
  EXPECT_EQ(call("system_idle_seconds", json::Value::object()), json::Record(nullptr));

  write_file(dir / "file.txt", "x");
  EXPECT_EQ(call("reveal_file", {{"path", (dir / "file.txt").string()}}), json::Record(nullptr));
  EXPECT_EQ(programs->started(), (std::vector<Started>{{"xdg-open", {dir.path().string()}}}));
}

}  // namespace
}  // namespace quimbly
