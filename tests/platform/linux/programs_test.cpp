/*
 * Checks how folders and links are handed to xdg-open, and how real children are started and
 * reaped. Where a test uses sim::Programs, the request is only recorded, or refused on demand, and
 * no real program runs. SpawnedPrograms starts real children, and the last test joins it to
 * XdgBrowser to follow a link through to the arguments a child receives.
 */
#include "platform/linux/programs.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/sim/programs.h"
#include "testing/processes.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quimbly::platform::linux_ {
namespace {

TEST(SpawnedPrograms, StartsARealChildOrGivesTheSystemText) {
  SpawnedPrograms programs;
  EXPECT_TRUE(programs.start("true", {"an argument"}));
  // The failure has to come back from start itself, as nothing here waits for a child.
  EXPECT_EQ(programs.start("/nonexistent/opener", {}), Status(fail("No such file or directory (os error 2)")));
}

// A data folder whose "applications" hold `entries` (file name, content).
std::filesystem::path data_folder(const testing::TempDir& dir, std::string_view name,
                                  const std::vector<std::pair<std::string, std::string>>& entries) {
  const auto folder = dir / std::string(name);
  for (const auto& [file, text] : entries) {
    const auto path = folder / "applications" / file;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  // Needed for a case without entries, where the loop above makes nothing: the data folder then
  // exists but has no applications folder.
  std::filesystem::create_directories(folder);
  return folder;
}

TEST(XdgFileManager, StartsXdgOpenWithTheFolderAsOneArgument) {
  testing::TempDir dir;
  sim::Programs programs;
  const auto system = data_folder(dir, "system", {{"files.desktop", "[Desktop Entry]\nMimeType=inode/directory;\n"}});
  // The user folder is never made, so the lookup has to go past it to system.
  XdgFileManager files(programs, {dir / "user", system});
  ASSERT_TRUE(files.open_folder("/home/someone/-n; rm -rf x"));
  EXPECT_EQ(programs.started(), (std::vector<sim::Started>{{"xdg-open", {"/home/someone/-n; rm -rf x"}}}));
  programs.refuse("No such file or directory (os error 2)");
  EXPECT_EQ(files.open_folder("/tmp"), Status(fail("No such file or directory (os error 2)")));
}

// xdg-open would start and fail unseen where no application opens folders: nothing is started then.
TEST(XdgFileManager, WithNoApplicationForFoldersNothingIsStarted) {
  testing::TempDir dir;
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> entries;
    bool found;
  };
  // The near misses matter: inode/directoryx must not match by its beginning, and x.txt holds the
  // right type but is no .desktop file. A type at the end of the list counts without a closing
  // semicolon, as in fm.desktop.
  const Case cases[] = {
      {"no applications at all", {}, false},
      {"applications for other types only",
       {{"editor.desktop", "[Desktop Entry]\nMimeType=text/plain;inode/directoryx;\n"}, {"x.txt", "MimeType=inode/directory;"}},
       false},
      {"a file manager among the types", {{"fm.desktop", "[Desktop Entry]\nName=Files\nMimeType=x-a/b;inode/directory\n"}}, true},
      {"one in a folder of its own", {{"kde/fm.desktop", "MimeType=inode/directory;"}}, true},
      {"a user's association", {{"mimeapps.list", "[Default Applications]\ninode/directory=fm.desktop\n"}}, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::Programs programs;
    // The cases share one temp dir, so each gets a numbered folder, data0, data1 and so on, and
    // cannot find the entries of another.
    XdgFileManager files(programs, {data_folder(dir, "data" + std::to_string(n++), c.entries)});
    const Status opened = files.open_folder("/tmp");
    EXPECT_EQ(opened.has_value(), c.found);
    if (!c.found) {
      EXPECT_EQ(opened.error(), kNoFileManager);
    }
    EXPECT_EQ(programs.started().size(), c.found ? 1u : 0u);
  }
}

TEST(XdgBrowser, StartsXdgOpenWithTheAddressAsOneArgument) {
  sim::Programs programs;
  XdgBrowser browser(programs);
  ASSERT_TRUE(browser.open_link("https://example.com/a b?c=1&d=$(rm -rf x)"));
  EXPECT_EQ(programs.started(), (std::vector<sim::Started>{{"xdg-open", {"https://example.com/a b?c=1&d=$(rm -rf x)"}}}));
  programs.refuse("No such file or directory (os error 2)");
  EXPECT_EQ(browser.open_link("https://example.com"), Status(fail("No such file or directory (os error 2)")));
}

// The real opener as the program starts it: an `xdg-open` of the test's own, first in PATH, writes the
// arguments it got, one a line; once it has ended nothing of it is left, not even a zombie.
TEST(XdgBrowser, TheOpenerGetsOneArgumentAndIsReaped) {
  testing::TempDir dir;
  const auto said = dir / "arguments";
  {
    std::ofstream script(dir / "xdg-open");
    // The script writes to a .tmp file and renames it at the end, so once the awaited file exists
    // it is complete.
    script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << said.string() << ".tmp'\nmv '"
           << said.string() << ".tmp' '" << said.string() << "'\n";
  }
  std::filesystem::permissions(dir / "xdg-open", std::filesystem::perms::owner_all);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  // The earlier PATH stays behind the test's folder because the script still has to find mv.
  ASSERT_EQ(::setenv("PATH", (dir.path().string() + ":" + path).c_str(), 1), 0);
  SpawnedPrograms programs;
  XdgBrowser browser(programs);
  const std::string link = "https://example.com/?q=a b;c'd";
  // Children left by earlier tests in this process count too, so the last check compares with this
  // number and not with zero.
  const auto before = testing::descendants(::getpid());
  ASSERT_TRUE(browser.open_link(link));
  testing::eventually([&] { return std::filesystem::exists(said); });
  std::ifstream in(said);
  std::stringstream text;
  text << in.rdbuf();
  // A link split at its space would give two lines here, and a shell would have acted on the
  // semicolon and the quote.
  EXPECT_EQ(text.str(), link + "\n");
  // Reaped by the program: no child of this process is left, running or ended.
  testing::eventually([&] { return testing::descendants(::getpid()).size() <= before.size(); });
  ::setenv("PATH", path.c_str(), 1);
}

}  // namespace
}  // namespace quimbly::platform::linux_
