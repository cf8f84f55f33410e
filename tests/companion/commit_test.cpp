// Writing and applying a new settings record with the way back: the file and the applied state
// always end up together, either both new or both as they were.
#include "companion/commit.h"

#include <gtest/gtest.h>

#include "testing/english.h"
#include "testing/temp_dir.h"

namespace quimbly::companion {
namespace {

namespace fs = std::filesystem;

class CommitTest : public testing::EnglishTest {
 protected:
  fs::path file() const { return dir / "settings.json"; }

  // An apply step that records the record it stands for and fails with `error` when given.
  Apply step(std::string name, std::optional<std::string> error = std::nullopt) {
    return [this, name, error]() -> Status {
      applied.push_back(name);
      if (error) return fail(*error);
      return ok();
    };
  }

  testing::TempDir dir;
  std::vector<std::string> applied;
  Settings next = [] {
    Settings s;
    s.model = "new-model";
    return s;
  }();
};

TEST_F(CommitTest, ASuccessfulApplyKeepsTheNewFile) {
  testing::write_file(file(), R"({"model": "old"})");
  ASSERT_TRUE(commit_configuration(dir.path(), next, step("new"), step("old")));
  EXPECT_EQ(applied, std::vector<std::string>{"new"});
  EXPECT_EQ(read_text(testing::read_file(file())), next);
}

TEST_F(CommitTest, AFailedApplyPutsThePreviousContentBackAndAppliesTheOldRecord) {
  struct Case {
    std::string name;
    std::optional<std::string> previous;  // none: no file before
    std::optional<std::string> restore_error;
    std::string error;
    std::optional<std::string> file_after;  // none: no file
  };
  const std::vector<Case> cases = {
      // Written back as its parsed value: pretty, keys sorted (not necessarily the record's order).
      {"a previous file", R"({"zeta": 1, "alpha": {"b": 2, "a": 1}})", std::nullopt, "Shortcut taken",
       "{\n  \"alpha\": {\n    \"a\": 1,\n    \"b\": 2\n  },\n  \"zeta\": 1\n}"},
      {"no file before", std::nullopt, std::nullopt, "Shortcut taken", std::nullopt},
      {"the old record does not apply either", R"({"model": "old"})", "crash",
       "The new settings couldn't be applied, and the old ones couldn't be restored. Please restart Quimbly",
       "{\n  \"model\": \"old\"\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    applied.clear();
    fs::remove(file());
    if (c.previous) testing::write_file(file(), *c.previous);
    EXPECT_EQ(commit_configuration(dir.path(), next, step("new", "Shortcut taken"), step("old", c.restore_error)),
              fail(c.error));
    EXPECT_EQ(applied, (std::vector<std::string>{"new", "old"}));
    if (c.file_after) {
      EXPECT_EQ(testing::read_file(file()), *c.file_after);
    } else {
      EXPECT_FALSE(fs::exists(file()));
    }
  }
}

TEST_F(CommitTest, APreviousFileThatCannotBeReadOrIsNoJsonChangesNothing) {
  testing::write_file(file(), "{not json");
  EXPECT_EQ(commit_configuration(dir.path(), next, step("new"), step("old")),
            fail("The current settings file is damaged"));
  EXPECT_EQ(testing::read_file(file()), "{not json");
  fs::remove(file());
  fs::create_directory(file());  // something that is no readable file
  EXPECT_EQ(commit_configuration(dir.path(), next, step("new"), step("old")), fail("Couldn't read the current settings"));
  EXPECT_TRUE(applied.empty());
}

}  // namespace
}  // namespace quimbly::companion
