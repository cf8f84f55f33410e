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
  EXPECT_EQ(programs.start("/nonexistent/opener", {}), Status(fail("No such file or directory (os error 2)")));
}

TEST(XdgFileManager, StartsXdgOpenWithTheFolderAsOneArgument) {
  sim::Programs programs;
  XdgFileManager files(programs);
  ASSERT_TRUE(files.open_folder("/home/someone/-n; rm -rf x"));
  EXPECT_EQ(programs.started(), (std::vector<sim::Started>{{"xdg-open", {"/home/someone/-n; rm -rf x"}}}));
  programs.refuse("No such file or directory (os error 2)");
  EXPECT_EQ(files.open_folder("/tmp"), Status(fail("No such file or directory (os error 2)")));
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
    script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << said.string() << ".tmp'\nmv '"
           << said.string() << ".tmp' '" << said.string() << "'\n";
  }
  std::filesystem::permissions(dir / "xdg-open", std::filesystem::perms::owner_all);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ASSERT_EQ(::setenv("PATH", (dir.path().string() + ":" + path).c_str(), 1), 0);
  SpawnedPrograms programs;
  XdgBrowser browser(programs);
  const std::string link = "https://example.com/?q=a b;c'd";
  const auto before = testing::descendants(::getpid());
  ASSERT_TRUE(browser.open_link(link));
  testing::eventually([&] { return std::filesystem::exists(said); });
  std::ifstream in(said);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), link + "\n");
  // Reaped by the program: no child of this process is left, running or ended.
  testing::eventually([&] { return testing::descendants(::getpid()).size() <= before.size(); });
  ::setenv("PATH", path.c_str(), 1);
}

}  // namespace
}  // namespace quimbly::platform::linux_
