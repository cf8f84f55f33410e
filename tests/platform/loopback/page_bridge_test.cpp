// The bridge publishes where the pages are, privately, and carries calls and events through the shell.
#include "platform/loopback/page_bridge.h"

#include <future>

#include <gtest/gtest.h>
#include <httplib.h>

#include "platform/sim/shell.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quimbly::platform {
namespace {

TEST(PageBridge, PublishesAnOwnerOnlyBridgeFileAndRemovesItWhenStopping) {
  testing::TempDir dir;
  Folders folders{.data_home = dir / "data", .cache_home = dir / "cache", .runtime_dir = dir / "run"};
  sim::Shell shell(folders);
  std::filesystem::path file;
  {
    auto bridge = PageBridge::start(shell, folders, "app.quimbly.desktop", program_windows());
    ASSERT_TRUE(bridge.has_value()) << bridge.error();
    file = (*bridge)->bridge_file();
    EXPECT_EQ(file, dir / "run" / "app.quimbly.desktop" / "bridge.json");
    EXPECT_EQ(testing::mode_of(file.parent_path()), 0700u);
    EXPECT_EQ(testing::mode_of(file), 0600u);
    auto published = *json::parse(testing::read_file(file));
    EXPECT_EQ(published["port"], (*bridge)->server().port());
    EXPECT_EQ(published["secret"], (*bridge)->server().secret());
    EXPECT_EQ(published["windows"]["pet"], (*bridge)->url("pet"));
    EXPECT_TRUE(published["windows"]["pet"].get<std::string>().find("/index.html?pet#window=pet&secret=") !=
                std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(file));

  // Without a runtime folder the cache folder holds it.
  Folders no_runtime{.data_home = dir / "data", .cache_home = dir / "cache"};
  EXPECT_EQ(*bridge_folder(no_runtime, "app.quimbly.desktop"), dir / "cache" / "app.quimbly.desktop");
  EXPECT_FALSE(bridge_folder(Folders{}, "app.quimbly.desktop").has_value());
}

TEST(PageBridge, CarriesCallsToTheShellsHandler) {
  testing::TempDir dir;
  Folders folders{.cache_home = dir / "cache"};
  sim::Shell shell(folders);
  shell.set_command_handler([](Invocation& call) {
    if (call.command != "where_am_i") return false;
    json::Record value;
    value["window"] = call.window;
    call.answer.succeed(value);
    return true;
  });
  auto bridge = PageBridge::start(shell, folders, "app.quimbly.desktop", program_windows());
  ASSERT_TRUE(bridge.has_value()) << bridge.error();
  // The loop does not run in this test: calls wait on the main thread until pumped.
  auto call = [&](const char* body) {
    auto reply = std::async(std::launch::async, [&] {
      httplib::Client client("127.0.0.1", (*bridge)->server().port());
      httplib::Headers headers{{"X-Quimbly-Secret", (*bridge)->server().secret()}, {"X-Quimbly-Window", "chat"}};
      return client.Post("/ipc/invoke", headers, body, "application/json")->body;
    });
    testing::eventually([&] {
      shell.pump();
      return reply.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready;
    });
    return *json::parse(reply.get());
  };
  EXPECT_EQ(call(R"({"command": "where_am_i"})"), (json::Value{{"ok", {{"window", "chat"}}}}));
  EXPECT_EQ(call(R"({"command": "Where_Am_I"})"), (json::Value{{"error", "Command Where_Am_I not found"}}));
}

}  // namespace
}  // namespace quimbly::platform
