// The chat turn through the command table, as the pages ask it: the companion open on a data folder
// of its own, pet "mochi" active, the chat state receiving the brain's notifications, the stand-in brain
// playing a scenario, "send_chat" and the commands around a turn answering the windows.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "chat/bubble.h"
#include "chat/chat.h"
#include "chat/tips.h"
#include "chat/turn/side_commands.h"
#include "chat/turn/turn.h"
#include "history/database.h"
#include "testing/companion.h"
#include "testing/page_events.h"
#include "testing/wait.h"

namespace quimbly::chat::turn {

class TurnFixture : public testing::CommandsFixture {
 protected:
  void SetUp() override {
    CommandsFixture::SetUp();
    write_pet("mochi", "Mochi", "a small cat");
    commands::Table table;
    ASSERT_TRUE(add_rows(table, features(), app));
    ASSERT_TRUE(add_side_rows(table));
    serve(std::move(table), "mochi");
    ASSERT_TRUE(companion);
    app.manage(std::make_shared<tips::Tips>(companion->dir()));
    brain::hooks::Notifications notifications;
    add_notifications(notifications, {.chat = chat,
                                      .clock = clock,
                                      .pages = desktop.shell,
                                      .screen = std::make_shared<BubbleScreen>(desktop.shell, chat)});
    testing::plug(*companion, app, std::move(notifications));
    ASSERT_TRUE(desktop.shell.create_window({.label = "pet", .url = "pet.html", .size = {200, 200}}));
    ASSERT_TRUE(desktop.shell.create_window({.label = "quimbly", .url = "quimbly.html", .size = {800, 600}}));
  }

  // The screen as the program's is, without snips: the bubble on the desktop in memory.
  class BubbleScreen final : public Screen {
   public:
    BubbleScreen(platform::Shell& shell, std::shared_ptr<Chat> chat) : shell_(shell), chat_(std::move(chat)) {}
    Status show_bubble(const json::Value& payload, bool focus) override { return show(shell_, *chat_, payload, focus); }
    void end_snip() override {}

   private:
    platform::Shell& shell_;
    std::shared_ptr<Chat> chat_;
  };

  // The features the turn draws on, by default none; a test that needs some overrides this.
  virtual std::shared_ptr<const Features> features() { return std::make_shared<Features>(); }

  // Starts the stand-in playing `steps` (by method), waiting until it is ready.
  void start_brain(const json::Value& steps) {
    scenario.emplace(steps, record);
    const std::size_t from = desktop.events.size();
    companion::Settings settings = companion->settings();
    settings.enabled = true;
    {
      std::lock_guard configuration(companion->configuration());
      ASSERT_TRUE(companion->sync(settings, ""));
    }
    wait_notified(from, "ready");
    ASSERT_TRUE(companion->client());
  }

  // "send_chat" from the Quimbly window, answered later.
  std::future<Result<json::Record>> send(json::Value args) {
    auto answer = std::make_shared<std::promise<Result<json::Record>>>();
    auto answered = answer->get_future();
    desktop.shell.invoke("quimbly", "send_chat", std::move(args),
                         [answer](Result<json::Record> outcome) { answer->set_value(std::move(outcome)); });
    return answered;
  }
  static json::Value question(const std::string& token, const std::string& text) {
    return {{"at", 1234}, {"text", text}, {"token", token}};
  }

  // A turn's outcome as one text: "answer <its text>" (marked when it lacks the turn's and topic's
  // ids) or "error <text>".
  static std::string outcome_of(const Result<json::Record>& answer) {
    if (!answer) return "error " + answer.error();
    const json::Value result(*answer);
    const bool ids = result.contains("turnId") && result.contains("topicId");
    return "answer " + result.value("text", "") + (ids ? "" : " (no ids)");
  }

  // One value of a query on the history ("" for NULL or no row).
  std::string value(const std::string& sql) {
    auto db = history::open(companion->dir());
    EXPECT_TRUE(db) << db.error();
    if (!db) return "";
    SQLite::Statement query(*db, sql);
    if (!query.executeStep() || query.getColumn(0).isNull()) return "";
    return query.getColumn(0).getString();
  }
  std::int64_t newest_turn() {
    const std::string id = value("SELECT max(id) FROM turns");
    return id.empty() ? 0 : std::stoll(id);
  }
  // "question|answer|steps|sources" of turn `id`.
  std::string stored(std::int64_t id) {
    const std::string at = std::to_string(id);
    return value("SELECT question FROM turns WHERE id=" + at) + "|" + value("SELECT answer FROM turns WHERE id=" + at) +
           "|" + value("SELECT data FROM turn_steps WHERE turn=" + at) + "|" +
           value("SELECT data FROM turn_sources WHERE turn=" + at);
  }

  // The turn's events sent since `from`: the pet's motions and "chat-updated" as "<target> <event>
  // <payload>", the brain's chat notifications passed on to the pages as "* brain-event <method>".
  std::vector<std::string> sent_since(std::size_t from) {
    std::vector<std::string> sent;
    const auto all = desktop.events.all();
    for (std::size_t i = from; i < all.size(); ++i) {
      const auto& e = all[i];
      if (e.event == "brain-event") {
        const std::string method = e.payload.value("method", "");
        if (method.starts_with("chat.")) sent.push_back(e.target + " brain-event " + method);
      } else if (e.target == "pet" || e.event == kChatUpdatedEvent) {
        sent.push_back(e.target + " " + e.event + " " + json::compact(e.payload));
      }
    }
    return sent;
  }
  // Whether "tips-changed" was sent since `from`.
  bool tips_since(std::size_t from) {
    const auto all = desktop.events.all();
    for (std::size_t i = from; i < all.size(); ++i) {
      if (all[i].event == "tips-changed") return true;
    }
    return false;
  }
  // Waits for the brain's notification `method` passed on to the pages after `from`.
  void wait_notified(std::size_t from, const std::string& method) {
    testing::eventually([&] {
      const auto all = desktop.events.all();
      for (std::size_t i = from; i < all.size(); ++i) {
        if (all[i].event == "brain-event" && all[i].payload.value("method", "") == method) return true;
      }
      return false;
    });
  }

  std::optional<testing::Scenario> scenario;
};

}  // namespace quimbly::chat::turn
