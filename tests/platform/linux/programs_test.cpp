#include "platform/linux/programs.h"

#include <gtest/gtest.h>

#include "platform/sim/programs.h"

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

}  // namespace
}  // namespace quimbly::platform::linux_
