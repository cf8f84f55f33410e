// A companion folder with a history database for the history tests, and raw access to its rows.
#pragma once

#include <cstdint>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "history/database.h"
#include "history/turn_records.h"
#include "testing/temp_dir.h"

namespace quimbly::history {

class HistoryTest : public ::testing::Test {
 protected:
  // 2026-01-01T00:00:00Z, a Thursday; local time is UTC.
  static constexpr std::int64_t kStart = 1'767'225'600'000;
  static constexpr std::int64_t kMinute = 60'000;
  static constexpr std::int64_t kHour = 60 * kMinute;

  testing::TempDir dir;
  clock::TestClock clock{kStart};

  // A connection of the test's own, around the code under test.
  SQLite::Database raw() {
    auto db = open(dir.path());
    EXPECT_TRUE(db.has_value()) << db.error();
    return std::move(*db);
  }

  // Text of one value of a query of the test's own ("" for NULL or no row).
  std::string value(const std::string& sql) {
    auto db = raw();
    SQLite::Statement query(db, sql);
    if (!query.executeStep() || query.getColumn(0).isNull()) return "";
    return query.getColumn(0).getString();
  }

  std::int64_t begin(const std::string& pet, const std::string& question, std::int64_t at,
                     TopicChoice choice = TopicChoice::automatic(), const chat_images::Picture* picture = nullptr) {
    auto begun = begin_topic_turn(dir.path(), clock, pet, question, at, choice, picture);
    EXPECT_TRUE(begun.has_value()) << begun.error();
    return begun ? begun->id : -1;
  }

  std::int64_t topic_of(std::int64_t turn) { return std::stoll(value("SELECT session FROM turns WHERE id=" + std::to_string(turn))); }

  // "id:closed" of every topic in id order, as "1:1 2:0".
  std::string topic_states() { return value("SELECT group_concat(id||':'||closed,' ') FROM (SELECT * FROM sessions ORDER BY id)"); }
};

}  // namespace quimbly::history
