// Opening the outside tool servers' configuration `external.json`.
#include "external/external.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "locale/locale.h"
#include "testing/temp_dir.h"

namespace quimbly::external {
namespace {

namespace fs = std::filesystem;

// The servers and grants lists are required once a file exists, while enabled may be left out and
// unknown keys are ignored. Each kind of damage gives the same message.
TEST(External, OpensTheConfigurationOrSaysWhyNot) {
  locale::set("en");
  struct Case {
    std::string name;
    std::optional<std::string> file;  // none: no file
    std::string error;                // empty: opens
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, ""},
      {"servers, grants and ignored keys",
       R"({"servers": [{"name": "files", "url": "npx", "args": ["-y"]}, {"name": "w", "url": "https://w/mcp"}],
           "grants": [{"server": {"name": "w", "url": "https://w/mcp"}, "tool": "t"}],
           "enabled": [{"name": "w", "url": "https://w/mcp", "args": []}], "later": 1})",
       ""},
      {"no enabled list", R"({"servers": [], "grants": []})", ""},
      {"no grants", R"({"servers": []})", "The external tool settings are damaged"},
      {"a server without a url", R"({"servers": [{"name": "x"}], "grants": []})", "The external tool settings are damaged"},
      {"not JSON", "{", "The external tool settings are damaged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    // Nothing is written for the missing-file case, which must open as an empty configuration
    // rather than fail.
    if (c.file) testing::write_file(dir / "external.json", *c.file);
    auto opened = External::open(dir.path());
    if (!c.error.empty()) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), c.error);
      continue;
    }
    ASSERT_TRUE(opened) << opened.error();
    // The case is picked by its name, so renaming it in the table alone would send it to the other
    // branch, where its enabled w fails the check.
    if (c.name == "servers, grants and ignored keys") {
      const Server files{"files", "npx", {"-y"}}, w{"w", "https://w/mcp", {}};
      // The server w has no args in one list and an empty array in another, and both must read as
      // the same value.
      EXPECT_EQ((*opened)->config(), (Config{{files, w}, {Grant{w, "t"}}, {w}}));
      // Writing always spells out args, even when empty.
      EXPECT_EQ(json::pretty(to_json((*opened)->config().grants[0])),
                "{\n  \"server\": {\n    \"name\": \"w\",\n    \"url\": \"https://w/mcp\",\n    \"args\": []\n  },\n"
                "  \"tool\": \"t\"\n}");
    } else {
      EXPECT_TRUE((*opened)->config().enabled.empty());
    }
  }
}

TEST(External, AFileThatCannotBeReadGivesTheSystemsText) {
  testing::TempDir dir;
  // A folder in the file's place exists but cannot be read as a file.
  fs::create_directories(dir / "external.json");
  auto opened = External::open(dir.path());
  ASSERT_FALSE(opened);
  // The system's wording varies, so the test only requires that it is not the message for damaged
  // settings.
  EXPECT_NE(opened.error(), "The external tool settings are damaged");
}

}  // namespace
}  // namespace quimbly::external
