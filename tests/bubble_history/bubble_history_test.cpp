// The speech bubble's history pages through the command table, on the in-process desktop with the
// companion open and a real history database: newest pages first with a cursor to older ones, blank
// turns never shown nor counted, the current topic only while recent, other pets' topics empty.
#include "bubble_history/bubble_history.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "chat/chat.h"
#include "core/commands.h"
#include "history/database.h"
#include "locale/locale.h"
#include "testing/companion.h"

namespace quimbly::bubble_history {
namespace {

class BubbleHistory : public testing::CommandsFixture {
 protected:
  void SetUp() override {
    CommandsFixture::SetUp();
    write_pet("mochi", "Mochi", "");
    commands::Table table;
    ASSERT_TRUE(add_rows(table));
    serve(std::move(table), "mochi");
    ASSERT_TRUE(companion);
    ASSERT_TRUE(desktop.shell.create_window({.label = "quimbly", .url = "quimbly.html", .size = {800, 600}}));
  }

  void sql(const std::string& statements) {
    auto db = history::open(companion->dir());
    ASSERT_TRUE(db) << db.error();
    db->exec(statements);
  }

  std::string page(const json::Value& args) {
    auto answer = call("bubble_history_page", args);
    return answer ? json::compact(*answer) : "error: " + answer.error();
  }
};

TEST_F(BubbleHistory, PagesGoFromTheNewestAnsweredTurnsBackWithACursor) {
  const std::int64_t now = chat::now(clock);
  // Topic 1, mochi's current one: answered turns 1, 3 and 5; turn 2 asked nothing but white space,
  // turn 4 was answered with white space only, turn 6 is still running.
  // Topic 2, mochi's and closed: exactly two answered turns. Topic 3 is another pet's, topic 4 deleted.
  sql(fmt::format("INSERT INTO sessions VALUES(1,'mochi',{0},0),(2,'mochi',{0},1),(3,'moss',{0},1),(4,'mochi',{0},2);"
                  "INSERT INTO turns(id,session,question,answer,at) VALUES"
                  " (1,1,'q1','a1',0),(2,1,'\t\n','a2',0),(3,1,'q3','a3',0),(4,1,'q4',' \r\n',0),(5,1,'q5','a5',0),"
                  " (6,1,'q6','',0),(7,2,'q7','a7',0),(8,2,'q8','a8',0),(9,3,'q9','a9',0),(10,4,'q10','a10',0)",
                  now));
  struct Case {
    const char* name;
    json::Value args;
    std::string page;
  };
  const Case cases[] = {
      {"the first page of the current topic", json::Value::object(),
       R"({"before":3,"topic":1,"turns":[{"answer":"a3","question":"q3"},{"answer":"a5","question":"q5"}]})"},
      {"the next older page", {{"before", 3}, {"topic", 1}},
       R"({"before":null,"topic":1,"turns":[{"answer":"a1","question":"q1"}]})"},
      {"a null topic is the current one", {{"before", 3}, {"topic", nullptr}},
       R"({"before":null,"topic":1,"turns":[{"answer":"a1","question":"q1"}]})"},
      {"exactly two turns", {{"topic", 2}},
       R"({"before":null,"topic":2,"turns":[{"answer":"a7","question":"q7"},{"answer":"a8","question":"q8"}]})"},
      {"another pet's topic", {{"topic", 3}}, R"({"before":null,"topic":3,"turns":[]})"},
      {"a deleted topic", {{"topic", 4}}, R"({"before":null,"topic":4,"turns":[]})"},
      {"an unknown topic", {{"topic", 99}}, R"({"before":null,"topic":99,"turns":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(page(c.args), c.page);
  }

  // Half an hour and a millisecond later the topic is no longer current.
  clock.advance(std::chrono::milliseconds(1'800'001));
  EXPECT_EQ(page(json::Value::object()), R"({"before":null,"topic":null,"turns":[]})");
  EXPECT_EQ(page({{"topic", 1}}),
            R"({"before":3,"topic":1,"turns":[{"answer":"a3","question":"q3"},{"answer":"a5","question":"q5"}]})");
}

TEST_F(BubbleHistory, WithoutAnActivePetOrAReadableHistoryThePageIsRefused) {
  ASSERT_TRUE(state->update_settings([](Settings& settings) { settings.activeId = std::nullopt; }));
  EXPECT_EQ(page(json::Value::object()), "error: " + locale::t("host.pickPet"));

  ASSERT_TRUE(state->update_settings([](Settings& settings) { settings.activeId = "mochi"; }));
  // A history file that is no database. The running companion keeps the history open, so its log and
  // shared index, which would still answer for the old file, go too.
  for (const char* name : {"history.sqlite3", "history.sqlite3-wal", "history.sqlite3-shm"}) {
    std::filesystem::remove(companion->dir() / name);
  }
  testing::write_file(companion->dir() / "history.sqlite3", std::string(4096, 'x'));
  EXPECT_EQ(page(json::Value::object()), "error: " + locale::t("host.topicsRead"));
  EXPECT_EQ(page({{"topic", 1}}), "error: " + locale::t("host.historyRead"));
}

}  // namespace
}  // namespace quimbly::bubble_history
