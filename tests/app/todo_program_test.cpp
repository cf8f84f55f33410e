// The to-dos in the whole program on a sim desktop: a to-do added through the pages' command falls due
// on the program's clock and opens the speech bubble on the due to-dos.
#include <gtest/gtest.h>

#include "app/sim_program.h"
#include "base/json.h"
#include "testing/page_events.h"
#include "todo/local.h"
#include "testing/wait.h"

namespace quimbly {
namespace {

class TodoProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(todo::use_zone("UTC"));  // the test clock's local time
    program.start_and_wait_ready();
  }
  void TearDown() override {
    EXPECT_EQ(program.call("quimbly", "quit_app"), json::Record(nullptr));
    EXPECT_EQ(program.status(), 0);
  }

  // What the bubble was told of due to-dos so far: opened on them ("bubble-open" in the mode "todo"), or,
  // when it already showed (the first-launch tip opens it too), "todo-due".
  std::vector<std::string> told_due() {
    std::vector<std::string> found;
    for (const auto& emitted : program.desktop().events.all()) {
      if (emitted.target != "bubble") continue;
      if ((emitted.event == "bubble-open" && emitted.payload.value("mode", "") == "todo") || emitted.event == "todo-due") {
        found.push_back(emitted.event + " " + json::compact(emitted.payload));
      }
    }
    return found;
  }

  testing::TempDir dir;
  testing::SimProgram program{testing::folders_in(dir)};
};

TEST_F(TodoProgramTest, AToDoAddedByAPageFallsDueAndOpensTheBubble) {
  const auto added = program.call(
      "quimbly", "todo_add", {{"fields", {{"title", "Tea"}, {"day", "2026-01-01"}, {"time", "00:01"}}}});
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ((*added)["title"], "Tea");
  // The clock sleeps until the alert; the program's time moves on until the bubble opens.
  testing::eventually([&] {
    program.clock().advance(std::chrono::seconds(20));
    return !told_due().empty();
  });
  const auto due = program.call("quimbly", "todo_pending");
  ASSERT_TRUE(due) << due.error();
  ASSERT_EQ(due->size(), 1u);
  EXPECT_EQ((*due)[0]["due"], true);
  EXPECT_TRUE(program.desktop().shell.window("bubble")->visible);

  const std::string told = told_due().front();
  EXPECT_TRUE(told == "todo-due null" ||
              (told.starts_with(R"(bubble-open {"at":)") && told.ends_with(R"(,"mode":"todo","todo":"due"})")))
      << told;
}

}  // namespace
}  // namespace quimbly
