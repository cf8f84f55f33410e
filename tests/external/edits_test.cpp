// The edits of the outside tool servers' configuration: what they check, what they change, and that
// the file and memory change together or not at all.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "external/external.h"
#include "locale/locale.h"
#include "servers.h"
#include "testing/temp_dir.h"

namespace quimbly::external {
namespace {

namespace fs = std::filesystem;

// A grant carries the whole server, not just its name, so a grant and its server can be compared
// by address and arguments as well.
const Grant kFilesRead{kFiles, "read"};
const Grant kWebSearch{kWeb, "search"};

// Servers files, w and off (files and w switched on), with a grant for files, w and the web reader.
const Config kStart{{kFiles, kWeb, kOff}, {kFilesRead, kWebSearch, kWebRead}, {kFiles, kWeb}};

// Returns null when opening fails, because a fatal assertion cannot be used in a function that
// returns a value. Callers assert on the pointer before using it.
std::unique_ptr<External> opened(const fs::path& dir) {
  auto external = External::open(dir);
  EXPECT_TRUE(external) << external.error();
  return external ? std::move(*external) : nullptr;
}

// Each case starts from kStart in a folder of its own, so unlike the command table these rows do
// not depend on their order.
TEST(ExternalEdits, CheckChangeAndWriteTheConfiguration) {
  locale::set("en");
  struct Case {
    std::string name;
    std::function<Status(External&)> edit;
    std::string error;  // empty: the edit succeeds and leaves `after`
    // Left empty and never read when error is set, since a refused edit is compared with kStart
    // instead.
    Config after;
  };
  // The returned edit runs long after this call, so it captures server and remove by copy.
  auto set = [](Server server, bool remove = false) {
    return [=](External& external) { return external.set_server(server, remove); };
  };
  auto enable = [](Server server, bool on) {
    return [=](External& external) { return external.enable_server(server, on); };
  };
  const std::string needs = "Enter the service name and an address or program";
  const std::string endpoint = "For an HTTP service, enter only the endpoint address";
  // Same name as kWeb but another address, which makes it a replacement rather than a second
  // server.
  const Server moved{"w", "https://w.example/v2", {}};
  // The longest name accepted: 80 bytes pass, and the 81 in the first case are refused.
  const Server longest{std::string(80, 'n'), "tool", {}};
  // List order is checked throughout. Setting w to its v2 address takes it out of files, w, off
  // and appends it, giving files, off, w; its grant and its enabled entry go, leaving only files
  // on. Setting w unchanged moves it the same way but keeps the grant. Switching on files, already
  // on, turns the enabled list files, w into w, files. The web reader's grant survives edits of
  // other servers, though the web reader is not in the server list.
  const std::vector<Case> cases = {
      {"a name of 81 bytes", set({std::string(81, 'n'), "tool", {}}), needs, {}},
      {"no name", set({"", "tool", {}}), needs, {}},
      {"a catalogue name", set({"catalog:7", "tool", {}}), needs, {}},
      {"the web reader's name", set({std::string(kWebReader), "https://a.example/", {}}), needs, {}},
      {"an address of spaces", set({"x", " \t ", {}}), needs, {}},
      {"a scheme and nothing else", set({"x", "https://", {}}), "Invalid address", {}},
      {"an address with a query", set({"x", "https://a.example/mcp?k=1", {}}), endpoint, {}},
      {"an empty query", set({"x", "https://a.example/mcp?", {}}), endpoint, {}},
      {"an address with a user", set({"x", "https://me@a.example/mcp", {}}), endpoint, {}},
      {"an ftp address", set({"x", "ftp://a.example/mcp", {}}), endpoint, {}},
      {"an address with arguments", set({"x", "http://a.example/mcp", {"-v"}}), endpoint, {}},
      {"a server with a name of 80 bytes",
       set(longest),
       "",
       {{kFiles, kWeb, kOff, longest}, kStart.grants, kStart.enabled}},
      {"a program as typed, spaces kept",
       set({"p", " ./run me ", {"a b"}}),
       "",
       {{kFiles, kWeb, kOff, {"p", " ./run me ", {"a b"}}}, kStart.grants, kStart.enabled}},
      {"a switched-on server given a new address goes to the end, off, without its grants",
       set(moved),
       "",
       {{kFiles, kOff, moved}, {kFilesRead, kWebRead}, {kFiles}}},
      {"a server added again unchanged keeps its grants but is off",
       set(kWeb),
       "",
       {{kFiles, kOff, kWeb}, kStart.grants, {kFiles}}},
      {"removing a server takes its grants", set(kFiles, true), "", {{kWeb, kOff}, {kWebSearch, kWebRead}, {kWeb}}},
      {"removing a name nobody has", set({"nobody", "x", {}}, true), "", kStart},
      {"switching on moves to the end", enable(kFiles, true), "", {kStart.servers, kStart.grants, {kWeb, kFiles}}},
      {"switching off drops the server's grants",
       enable(kWeb, false),
       "",
       {kStart.servers, {kFilesRead, kWebRead}, {kFiles}}},
      {"switching on a server whose arguments differ",
       enable({"files", "npx", {"-y"}}, true),
       "Service not found",
       {}},
      {"switching off a server that is not configured", enable({"gone", "x", {}}, false), "Service not found", {}},
      {"revoking the web reader's grant",
       [](External& external) { return external.revoke(kWebRead); },
       "",
       {kStart.servers, {kFilesRead, kWebSearch}, kStart.enabled}},
      {"revoking a grant nobody has",
       [](External& external) { return external.revoke({kOff, "read"}); },
       "",
       kStart},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    // Written in the same layout the edits use, so an edit that succeeds without changing anything
    // can be compared byte for byte too.
    const std::string before = json::pretty(to_json(kStart));
    testing::write_file(dir / kFileName, before);
    auto external = opened(dir.path());
    ASSERT_TRUE(external);
    auto done = c.edit(*external);
    if (!c.error.empty()) {
      // A refusal must leave both sides alone: the configuration in memory and the bytes on disk.
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), c.error);
      EXPECT_EQ(external->config(), kStart);
      EXPECT_EQ(testing::read_file(dir / kFileName), before);
      continue;
    }
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(external->config(), c.after);
    // Comparing the full text checks key order and layout as well as the values, and that the disk
    // agrees with memory.
    EXPECT_EQ(testing::read_file(dir / kFileName), json::pretty(to_json(c.after)));
  }
}

// With no file, opening gives an empty configuration whose three lists are still written out as
// empty arrays.
TEST(ExternalEdits, TheFirstEditOfNoFileWritesEveryKey) {
  testing::TempDir dir;
  auto external = opened(dir.path());
  ASSERT_TRUE(external);
  EXPECT_EQ(json::pretty(to_json(external->config())), "{\n  \"servers\": [],\n  \"grants\": [],\n  \"enabled\": []\n}");
  // Revoking a grant that is not there still counts as a successful edit and creates the file.
  ASSERT_TRUE(external->revoke(kWebRead));
  EXPECT_EQ(testing::read_file(dir / kFileName), "{\n  \"servers\": [],\n  \"grants\": [],\n  \"enabled\": []\n}");
}

TEST(ExternalEdits, AHandEditedFileIsTidiedInMemoryAndByTheNextEdit) {
  locale::set("en");
  testing::TempDir dir;
  // Two servers named "w", a program server, a switched-on entry that is configured nowhere, a grant
  // of an unconfigured server and one of the web reader.
  const std::string hand = R"({"servers": [{"name": "w", "url": "https://w.example/mcp"},
    {"name": "files", "url": "npx", "args": ["-y", "files-server"]},
    {"name": "w", "url": "http://w.example/old"}],
  "grants": [{"server": {"name": "stray", "url": "stray"}, "tool": "t"},
    {"server": {"name": "网页读取", "url": "https://news.example/a?page=2"}, "tool": "web_read"}],
  "enabled": [{"name": "stray", "url": "stray"}, {"name": "files", "url": "npx", "args": ["-y", "files-server"]}],
  "comment": "mine"})";
  testing::write_file(dir / kFileName, hand);
  auto external = opened(dir.path());
  ASSERT_TRUE(external);
  const Server old{"w", "http://w.example/old", {}};
  // Opening drops only the enabled entry for stray, which is not a configured server. Both servers
  // named w stay, as does the stray grant, and args missing from the text become empty lists.
  const Config in_memory{{kWeb, kFiles, old}, {{{"stray", "stray", {}}, "t"}, kWebRead}, {kFiles}};
  EXPECT_EQ(external->config(), in_memory);
  // Opening tidies memory only; the file keeps its odd layout and the unknown "comment" key until
  // an edit succeeds.
  EXPECT_EQ(testing::read_file(dir / kFileName), hand);

  // Refused edits leave the file as it was, byte for byte, and memory as it was.
  EXPECT_FALSE(external->set_server({"w", "https://", {}}, false));
  // The stray server has a grant but no entry among the servers, so it cannot be switched on.
  EXPECT_FALSE(external->enable_server({"stray", "stray", {}}, true));
  EXPECT_EQ(testing::read_file(dir / kFileName), hand);
  EXPECT_EQ(external->config(), in_memory);

  // A write that fails (the file's place is taken by a folder) changes nothing in memory.
  fs::rename(dir / kFileName, dir / "kept.json");
  // The folder has something in it, so neither renaming a file over it nor a plain remove can
  // clear the way for the write.
  fs::create_directories(dir / kFileName / "inside");
  EXPECT_FALSE(external->set_server({"w", "https://w.example/v3", {}}, false));
  EXPECT_EQ(external->config(), in_memory);
  fs::remove_all(dir / kFileName);
  // Puts the hand-written text back, so the next edit starts from the same file and memory as the
  // refused ones.
  fs::rename(dir / "kept.json", dir / kFileName);

  // The next edit writes the tidied whole: one "w", no stray entries; a reopen reads the same.
  ASSERT_TRUE(external->set_server({"w", "https://w.example/v3", {}}, false));
  // Setting w removes both old entries of that name and appends the new one, so files moves to the
  // front. The stray grant goes, while the web reader's stays although it has no configured
  // server.
  const Config tidied{{kFiles, {"w", "https://w.example/v3", {}}}, {kWebRead}, {kFiles}};
  EXPECT_EQ(external->config(), tidied);
  // Reading the file again gives the same configuration, so the tidied form is stable and loses
  // nothing in writing.
  EXPECT_EQ(opened(dir.path())->config(), tidied);
}

}  // namespace
}  // namespace quimbly::external
