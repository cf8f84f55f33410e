// `focus.json` on disk: what it holds, how strictly it is read, and what becomes of a damaged one.
#include "focus/store.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace quimbly::focus {
namespace {

// Checks the focus store in two ways: as a file on disk and as plain values. The disk tests use
// this fixture, which gives each of them a temporary folder of its own. They save a store or write
// raw text there, load it, and compare both the result and the files left behind. The remaining
// tests call the settings and long-break rules directly, with no file involved.
class FocusFile : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir.path() / kFileName; }
  std::filesystem::path damaged() const { return dir.path() / kDamagedName; }
  quimbly::testing::TempDir dir;
};

// A missing file is not treated as a damaged one: loading creates neither the store file nor the
// set-aside copy.
TEST_F(FocusFile, MissingGivesTheDefaultStoreAndWritesNothing) {
  EXPECT_EQ(load(dir.path()), Store{});
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_FALSE(std::filesystem::exists(damaged()));
}

TEST_F(FocusFile, WrittenInFieldOrderAndReadBack) {
  Store store;
  store.settings.focusMinutes = 50;
  store.settings.ambient = "rain";
  store.days = {{"2026-03-09", 2}, {"2026-03-10", 1}};
  store.log = {{.day = "2026-03-10", .at = 1000, .minutes = 25, .done = true}};
  // A paused break, so that the optional pausedLeft is written as a number and must survive the
  // round trip.
  store.timer = Timer{.phase = Phase::break_, .endsAt = 9000, .length = 300000, .pausedLeft = 1234, .round = 3, .longBreak = false};
  ASSERT_TRUE(save(dir.path(), store));
  // Comparing the whole text pins the key order, the two-space indent and the absence of a final
  // newline, which comparing loaded stores would not notice.
  EXPECT_EQ(quimbly::testing::read_file(file()), R"({
  "settings": {
    "focusMinutes": 50,
    "breakMinutes": 5,
    "longBreakMinutes": 15,
    "longEvery": 4,
    "chime": true,
    "ambient": "rain",
    "volume": 40,
    "autoBreak": false,
    "autoNext": false,
    "holdReminders": false,
    "petTint": true
  },
  "days": {
    "2026-03-09": 2,
    "2026-03-10": 1
  },
  "log": [
    {
      "day": "2026-03-10",
      "at": 1000,
      "minutes": 25,
      "done": true
    }
  ],
  "timer": {
    "phase": "break",
    "endsAt": 9000,
    "length": 300000,
    "pausedLeft": 1234,
    "round": 3,
    "longBreak": false
  }
})");
  EXPECT_EQ(load(dir.path()), store);
}

TEST_F(FocusFile, AnEmptyLogIsLeftOutAndAnIdleTimerIsNull) {
  Store store;
  // An idle timer is written as null, so it reads back equal to the default store.
  store.timer = Timer{};
  ASSERT_TRUE(save(dir.path(), store));
  const std::string text = quimbly::testing::read_file(file());
  EXPECT_EQ(text.find("\"log\""), std::string::npos);
  EXPECT_NE(text.find("\"timer\": null"), std::string::npos);
  EXPECT_EQ(load(dir.path()), Store{});
}

TEST_F(FocusFile, AbsentKeysTakeTheirDefaultsAndUnknownOnesAreSkipped) {
  // The missing pausedLeft reads as not paused. Not every timer key is optional, though: leaving
  // out length makes the file damaged, as the next test shows.
  quimbly::testing::write_file(file(), R"({"settings": {"longEvery": 0, "volume": 250, "extra": 1},
    "timer": {"phase": "focus", "endsAt": 5, "length": 6, "round": 0, "longBreak": true},
    "theme": "dark"})");
  Store expected;
  expected.settings.longEvery = 0;  // reading does not clamp
  expected.settings.volume = 250;
  expected.timer = Timer{.phase = Phase::focus, .endsAt = 5, .length = 6, .pausedLeft = std::nullopt, .round = 0, .longBreak = true};
  EXPECT_EQ(load(dir.path()), expected);
  EXPECT_FALSE(std::filesystem::exists(damaged()));
}

// One bad value anywhere makes the whole file unreadable: it is moved aside whole, and the defaults are used.
TEST_F(FocusFile, ADamagedFileIsKeptAsideAndTheDefaultsUsed) {
  // These days are valid in themselves, so getting a default store back proves that nothing is
  // salvaged from a damaged file.
  const std::string days = R"("days": {"2026-03-09": 4})";
  // In order: an unknown phase, a timer without length, a log entry without done, a key repeated
  // at the top level and inside settings, a wrong type, a cut-off text, and a root that is not an
  // object.
  const std::string cases[] = {
      "{" + days + R"(, "timer": {"phase": "nap", "endsAt": 1, "length": 1, "round": 0, "longBreak": false}})",
      "{" + days + R"(, "timer": {"phase": "focus", "endsAt": 1, "round": 0, "longBreak": false}})",
      "{" + days + R"(, "log": [{"day": "2026-03-09", "at": 1, "minutes": 25}]})",
      "{" + days + R"(, "days": {}})",
      "{" + days + R"(, "settings": {"focusMinutes": 25, "focusMinutes": 30}})",
      "{" + days + R"(, "settings": {"chime": "yes"}})",
      "{" + days,
      "[]",
  };
  for (const std::string& text : cases) {
    quimbly::testing::write_file(file(), text);
    EXPECT_EQ(load(dir.path()), Store{}) << text;
    EXPECT_FALSE(std::filesystem::exists(file())) << text;
    // From the second case on, an earlier damaged copy is already there, so the move has to
    // replace it.
    EXPECT_EQ(quimbly::testing::read_file(damaged()), text);
  }
}

TEST(FocusSettings, SanitizedForStoring) {
  struct Case {
    std::uint32_t given;
    std::uint32_t focus, brk, long_break, every, volume;
  };
  // The limits are 1 to 180 for focus, 1 to 60 for a break, 1 to 90 for a long break, 2 to 12 for
  // longEvery and 0 to 100 for volume. So 101 gives 101, 60, 90, 12 and 100.
  const Case cases[] = {
      {0, 1, 1, 1, 2, 0},
      {1, 1, 1, 1, 2, 1},
      {2, 2, 2, 2, 2, 2},
      {12, 12, 12, 12, 12, 12},
      {13, 13, 13, 13, 12, 13},
      {60, 60, 60, 60, 12, 60},
      {61, 61, 60, 61, 12, 61},
      {90, 90, 60, 90, 12, 90},
      {100, 100, 60, 90, 12, 100},
      {101, 101, 60, 90, 12, 100},
      {180, 180, 60, 90, 12, 100},
      {181, 180, 60, 90, 12, 100},
  };
  for (const Case& c : cases) {
    Settings given;
    given.focusMinutes = given.breakMinutes = given.longBreakMinutes = given.longEvery = given.volume = c.given;
    const Settings got = sanitized(given);
    EXPECT_EQ(got.focusMinutes, c.focus) << c.given;
    EXPECT_EQ(got.breakMinutes, c.brk) << c.given;
    EXPECT_EQ(got.longBreakMinutes, c.long_break) << c.given;
    EXPECT_EQ(got.longEvery, c.every) << c.given;
    EXPECT_EQ(got.volume, c.volume) << c.given;
  }
  for (const char* ambient : {"off", "rain", "noise", "pages"}) {
    Settings given;
    given.ambient = ambient;
    EXPECT_EQ(sanitized(given).ambient, ambient);
  }
  // Names must match exactly: a capital letter or a trailing space is enough to fall back to
  // "off".
  for (const char* ambient : {"", "Rain", "waves", "rain "}) {
    Settings given;
    given.ambient = ambient;
    EXPECT_EQ(sanitized(given).ambient, "off") << ambient;
  }
}

// The first argument is the number of finished rounds: with longEvery 4, rounds 4 and 8 earn a
// long break, while 5 does not.
TEST(FocusSettings, LongBreaks) {
  EXPECT_FALSE(long_break_after(0, 4));
  EXPECT_FALSE(long_break_after(3, 4));
  EXPECT_TRUE(long_break_after(4, 4));
  EXPECT_FALSE(long_break_after(5, 4));
  EXPECT_TRUE(long_break_after(8, 4));
  // A longEvery of 0 or 1, only in an edited file: every break is long, and nothing divides by zero.
  EXPECT_TRUE(long_break_after(1, 0));
  EXPECT_TRUE(long_break_after(3, 1));
  // No finished round means no long break, even when longEvery is 0.
  EXPECT_FALSE(long_break_after(0, 0));
}

}  // namespace
}  // namespace quimbly::focus
