// The bridge publishes where the pages are, privately, and carries calls and events through the shell.
#include "platform/loopback/page_bridge.h"

#include <condition_variable>
#include <future>
#include <mutex>

#include <gtest/gtest.h>
#include <httplib.h>

#include "platform/sim/services.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quimbly::platform::loopback {
namespace {

TEST(PageBridge, PublishesAnOwnerOnlyBridgeFileAndRemovesItWhenStopping) {
  testing::TempDir dir;
  Folders folders{.data_home = dir / "data", .cache_home = dir / "cache", .runtime_dir = dir / "run"};
  sim::Shell shell(folders);
  clock::TestClock clock;
  std::filesystem::path file;
  {
    auto bridge = PageBridge::start(shell, folders, "app.quimbly.desktop", program_windows(), clock);
    ASSERT_TRUE(bridge.has_value()) << bridge.error();
    file = (*bridge)->bridge_file();
    EXPECT_EQ(file, dir / "run" / "app.quimbly.desktop" / "bridge.json");
    EXPECT_EQ(testing::mode_of(file.parent_path()), 0700u);
    EXPECT_EQ(testing::mode_of(file), 0600u);
    auto published = *json::parse(testing::read_file(file));
    EXPECT_EQ(published["port"], (*bridge)->server().port());
    EXPECT_EQ(published["secret"], (*bridge)->server().secret());
    EXPECT_EQ(published["windows"]["pet"], (*bridge)->url("pet"));
    EXPECT_TRUE(published["windows"]["pet"].get<std::string>().find("/pet.html#window=pet&secret=") !=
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
  clock::TestClock clock;
  shell.set_command_handler([](Invocation& call) {
    if (call.command != "where_am_i") return false;
    json::Record value;
    value["window"] = call.window;
    call.answer.succeed(value);
    return true;
  });
  auto bridge = PageBridge::start(shell, folders, "app.quimbly.desktop", program_windows(), clock);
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

TEST(PageBridge, OpensEventStreamsForItsWindowsOnly) {
  testing::TempDir dir;
  Folders folders{.cache_home = dir / "cache"};
  sim::Shell shell(folders);
  clock::TestClock clock;
  auto bridge = PageBridge::start(shell, folders, "app.quimbly.desktop", {{"pet", "pet.html"}}, clock);
  ASSERT_TRUE(bridge.has_value()) << bridge.error();
  httplib::Client client("127.0.0.1", (*bridge)->server().port());
  client.set_read_timeout(std::chrono::seconds(10));
  struct Case {
    const char* label;
    int status;
  };
  for (const Case& c : {Case{"pet", 200}, Case{"chat", 404}, Case{"snip-1-1", 404}}) {
    int status = 0;
    // The answer's head is all that is looked at; a stream is left at once.
    client.Get(fmt::format("/ipc/events?window={}&secret={}", c.label, (*bridge)->server().secret()),
               [&](const httplib::Response& response) {
                 status = response.status;
                 return false;
               },
               [](const char*, std::size_t) { return false; });
    EXPECT_EQ(status, c.status) << c.label;
  }
}

// The file dialogs are the shell's own service: the bridge answers them from the dialogs it was given,
// and such a call never reaches the command handler.
TEST(PageBridge, AnswersFileDialogsItselfFromTheDesktopsDialogs) {
  testing::TempDir dir;
  Folders folders{.cache_home = dir / "cache"};
  sim::Shell shell(folders);
  clock::TestClock clock;
  std::atomic<int> handled{0};
  shell.set_command_handler([&](Invocation&) {
    ++handled;
    return false;
  });
  sim::FileDialogs dialogs;
  dialogs.answer_next(std::filesystem::path("/home/me/Tangerine.zip"));
  dialogs.answer_next(std::nullopt);
  dialogs.answer_next(std::vector<std::filesystem::path>{"/home/me/cv.pdf", "/home/me/plan.docx"});
  dialogs.answer_next(std::vector<std::filesystem::path>{});
  auto bridge = PageBridge::start(shell, folders, "app.quimbly.desktop", program_windows(), clock, &dialogs);
  ASSERT_TRUE(bridge.has_value()) << bridge.error();
  httplib::Client client("127.0.0.1", (*bridge)->server().port());
  httplib::Headers headers{{"X-Quimbly-Secret", (*bridge)->server().secret()}, {"X-Quimbly-Window", "quimbly"}};
  auto call = [&](const json::Value& args) {
    json::Value body = {{"command", "shell:file_dialog"}, {"args", args}};
    auto reply = client.Post("/ipc/invoke", headers, json::compact(body), "application/json");
    EXPECT_TRUE(reply);
    return reply ? *json::parse(reply->body) : json::Value();
  };
  const json::Value open = {{"kind", "open_file"},
                            {"title", "Choose a pet package"},
                            {"filters", {{{"name", "Pet packages"}, {"extensions", {"zip", "json"}}}}}};
  EXPECT_EQ(call(open), (json::Value{{"ok", "/home/me/Tangerine.zip"}}));
  EXPECT_EQ(call({{"kind", "save_file"}, {"startAt", "/home/me/out.zip"}}), (json::Value{{"ok", nullptr}}));
  // Several files chosen at once come as an array; none chosen is a cancelled dialog.
  EXPECT_EQ(call({{"kind", "open_files"}}), (json::Value{{"ok", {"/home/me/cv.pdf", "/home/me/plan.docx"}}}));
  EXPECT_EQ(call({{"kind", "open_files"}}), (json::Value{{"ok", nullptr}}));
  EXPECT_EQ(call({{"kind", "save_file"}}), (json::Value{{"ok", nullptr}}));  // nothing queued: cancelled
  EXPECT_EQ(call({{"kind", "format_disk"}}), (json::Value{{"error", "invalid file dialog: kind"}}));
  EXPECT_EQ(call({{"kind", "open_file"}, {"filters", {{{"name", "x"}, {"extensions", {1}}}}}}),
            (json::Value{{"error", "invalid file dialog: filters"}}));

  const std::vector<DialogRequest> asked = dialogs.requests();
  ASSERT_EQ(asked.size(), 5u);
  EXPECT_EQ(asked[2].kind, DialogRequest::Kind::open_files);
  EXPECT_EQ(asked[0], (DialogRequest{DialogRequest::Kind::open_file, "Choose a pet package",
                                     {{"Pet packages", {"zip", "json"}}}, std::nullopt}));
  EXPECT_EQ(asked[1].kind, DialogRequest::Kind::save_file);
  EXPECT_EQ(asked[1].start_at, std::filesystem::path("/home/me/out.zip"));
  EXPECT_EQ(handled.load(), 0);
}

// A user who takes their time in a file dialog: it answers once the test lets them choose.
class SlowUser final : public FileDialogs {
 public:
  Result<std::vector<std::filesystem::path>> ask(const DialogRequest&) override {
    std::unique_lock lock(mutex_);
    asked_ = true;
    changed_.notify_all();
    // Bounded, so that a failed test cannot leave the dialog's thread waiting for good.
    if (!changed_.wait_for(lock, testing::kWaitBound, [this] { return chosen_; })) return std::vector<std::filesystem::path>{};
    return std::vector<std::filesystem::path>{"/home/me/Tangerine.zip"};
  }
  bool asked() {
    std::lock_guard guard(mutex_);
    return asked_;
  }
  void choose() {
    std::lock_guard guard(mutex_);
    chosen_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool asked_ = false;
  bool chosen_ = false;
};

// The bridge applies what the command table states of each command (here: "import_document" takes
// 8 MiB, "greet_user" answers late), and waits for a file dialog, which waits for the user, as long as
// it takes; an ordinary call still has its deadline, on the same clock.
TEST(PageBridge, AppliesEachCommandsBoundsAndWaitsForTheUserInAFileDialog) {
  testing::TempDir dir;
  Folders folders{.cache_home = dir / "cache"};
  sim::Shell shell(folders);
  clock::TestClock clock;
  std::mutex mutex;
  std::vector<Answer> held;  // of "greet_user" and "rename_pet", in arrival order
  std::vector<std::string> held_names;
  shell.set_command_handler([&](Invocation& call) {
    if (call.command == "import_document") {
      call.answer.succeed(json::Record(call.args.value("data", std::string()).size()));
      return true;
    }
    if (call.command != "greet_user" && call.command != "rename_pet") return false;
    std::lock_guard guard(mutex);
    held_names.push_back(call.command);
    held.push_back(std::move(call.answer));
    return true;
  });
  SlowUser user;
  auto bridge = PageBridge::start(shell, folders, "app.quimbly.desktop", program_windows(), clock, &user,
                                  [](std::string_view command) {
                                    return CallBounds{
                                        .max_body_bytes = command == "import_document" ? std::size_t{8} << 20 : 0,
                                        .answers_late = command == "greet_user"};
                                  });
  ASSERT_TRUE(bridge.has_value()) << bridge.error();
  const std::uint16_t port = (*bridge)->server().port();
  const std::string secret = (*bridge)->server().secret();
  auto post = [&](json::Value body) {
    return std::async(std::launch::async, [port, secret, body = std::move(body)] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(std::chrono::seconds(30));
      httplib::Headers headers{{"X-Quimbly-Secret", secret},
                               {"X-Quimbly-Window", "quimbly"},
                               {"X-Quimbly-Command", body["command"].get<std::string>()}};
      auto reply = client.Post("/ipc/invoke", headers, json::compact(body), "application/json");
      return reply ? std::pair(reply->status, reply->body) : std::pair(0, std::string());
    });
  };
  auto answer_of = [](std::future<std::pair<int, std::string>>& reply) {
    auto [status, body] = testing::get(reply);
    EXPECT_EQ(status, 200) << body;
    return status == 200 ? *json::parse(body) : json::Value();
  };
  // The loop does not run in this test: calls wait on the main thread until pumped.
  auto pumped = [&](std::future<std::pair<int, std::string>>& reply) {
    testing::eventually([&] {
      shell.pump();
      return reply.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready;
    });
    return answer_of(reply);
  };

  const std::string five_mib(std::size_t{5} << 20, 'a');
  auto imported = post({{"command", "import_document"}, {"args", {{"data", five_mib}}}});
  EXPECT_EQ(pumped(imported), (json::Value{{"ok", five_mib.size()}}));

  auto dialog = post({{"command", "shell:file_dialog"}, {"args", {{"kind", "open_file"}}}});
  auto late = post({{"command", "greet_user"}, {"args", json::Value::object()}});
  auto ordinary = post({{"command", "rename_pet"}, {"args", json::Value::object()}});
  testing::eventually([&] {
    shell.pump();
    std::lock_guard guard(mutex);
    return held.size() == 2 && user.asked();
  });
  clock.advance(std::chrono::minutes(20));
  // The ordinary call's 504 shows the server has seen the clock move.
  EXPECT_EQ(testing::get(ordinary).first, 504);

  user.choose();
  EXPECT_EQ(answer_of(dialog), (json::Value{{"ok", "/home/me/Tangerine.zip"}}));
  {
    std::lock_guard guard(mutex);
    const std::size_t at = held_names[0] == "greet_user" ? 0 : 1;
    held[at].succeed(json::Record("Hello!"));
  }
  EXPECT_EQ(answer_of(late), (json::Value{{"ok", "Hello!"}}));
}

}  // namespace
}  // namespace quimbly::platform::loopback
