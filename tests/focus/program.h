// What the focus timer tests share: a program in memory (a sim desktop with the speech bubble, a test
// clock, the chat state) with the focus timer watching a companion folder of the test's own and its
// commands reached through the real dispatcher, as a page reaches them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "chat/bubble.h"
#include "chat/chat.h"
#include "core/app.h"
#include "core/commands.h"
#include "focus/commands.h"
#include "focus/focus.h"
#include "platform/sim/services.h"
#include "testing/english.h"
#include "testing/page_call.h"
#include "testing/page_events.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quimbly::focus::testing {

using Outcome = Result<json::Record>;

inline constexpr std::int64_t kStart = 1'767'225'600'000;  // 2026-01-01T00:00:00Z, the test clock's start
inline constexpr std::int64_t kMin = 60'000;

class FocusProgram : public quimbly::testing::EnglishTest {
 protected:
  // The focus clock's side of the timer: whether it should show, noted at each change.
  class ClockNoted final : public Listener {
   public:
    explicit ClockNoted(FocusProgram& program) : program_(program) {}
    void sync_clock(bool on) override {
      std::lock_guard lock(program_.mutex);
      program_.clock_on.push_back(on);
    }

   private:
    FocusProgram& program_;
  };

  void SetUp() override {
    EnglishTest::SetUp();
    std::filesystem::create_directories(companion());
    open_program();
  }
  void TearDown() override {
    close_program();
    EnglishTest::TearDown();
  }

  // A program started on the companion folder as it is now (a restart, when one ran before).
  void open_program() {
    app.emplace(desktop.services(), clock, 2);
    auto chat = std::make_shared<chat::Chat>();
    app->manage(chat);
    timer = std::make_shared<Focus>();
    app->manage(timer);
    ASSERT_TRUE(chat::ensure(desktop.shell));
    ASSERT_TRUE(watch(app->shell(), *app, timer, companion(), {.chat = chat}, std::make_shared<ClockNoted>(*this)));
    quimbly::commands::Table table;
    ASSERT_TRUE(commands::add_rows(table));
    quimbly::commands::install(desktop.shell, std::make_shared<quimbly::commands::Dispatcher>(*app, std::move(table)));
  }
  // Ends the program: its tick stops with it.
  void close_program() {
    desktop.shell.set_command_handler({});
    app.reset();
    timer.reset();
  }

  Outcome call(std::string command, json::Value args = json::Value::object()) {
    return quimbly::testing::page_call(desktop.shell, "quimbly", std::move(command), std::move(args));
  }
  // The snapshot a command answered; fails the test on an error.
  json::Record answer(std::string command, json::Value args = json::Value::object()) {
    Outcome got = call(std::move(command), std::move(args));
    EXPECT_TRUE(got) << got.error();
    return got ? *got : json::Record();
  }

  std::vector<platform::Emitted> emitted(std::string_view event) const {
    std::vector<platform::Emitted> out;
    for (const auto& one : desktop.events.all()) {
      if (one.event == event) out.push_back(one);
    }
    return out;
  }
  // The payloads of "focus-changed" so far.
  std::vector<json::Record> changes() const {
    std::vector<json::Record> out;
    for (const auto& one : emitted(kFocusChangedEvent)) out.push_back(one.payload);
    return out;
  }
  // The clock set to `at`, then the tick's announcement of what it ended there.
  json::Record tick_to(std::int64_t at) {
    const std::size_t before = changes().size();
    clock.set(at);
    quimbly::testing::eventually([&] { return changes().size() > before; });
    return changes().back();
  }

  std::filesystem::path companion() const { return dir / "shared-v1"; }

  quimbly::testing::TempDir dir;
  quimbly::testing::SimDesktop desktop{platform::Folders{dir / "data", dir / "cache", std::nullopt, std::nullopt}};
  clock::TestClock clock{kStart};
  std::optional<app::App> app;
  std::shared_ptr<Focus> timer;  // the program's focus timer
  std::mutex mutex;
  std::vector<bool> clock_on;  // what the focus clock was told, in order
};

}  // namespace quimbly::focus::testing
