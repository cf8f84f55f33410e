/*
 * Writes lines to the brain's log in temporary folders and reads the files back, with a test clock
 * supplying each timestamp. Rotation is checked on both sides of the byte limit, and unusable
 * folders must leave existing files untouched. A separate table checks how a line of error output
 * is reduced to a fixed category.
 */
#include "brain/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace quimbly::brain {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(BrainLogTest, WritesTimestampedLinesIntoAFolderItCreates) {
  TempDir dir;
  clock::TestClock clock(1'767'225'600'123);
  const auto logs = dir / "companion" / "logs";
  log(logs, "ready 12 ms", clock);
  log(logs, "a line with \"quotes\" and\ttabs, kept as is", clock);
  EXPECT_EQ(read_file(logs / "brain.log"),
            "1767225600123 ready 12 ms\n1767225600123 a line with \"quotes\" and\ttabs, kept as is\n");

  // A time before the epoch is written as 0, not as a negative number.
  clock.set(-5);
  log(logs, "before 1970", clock);
  EXPECT_THAT(read_file(logs / "brain.log"), ::testing::EndsWith("\n0 before 1970\n"));
}

TEST(BrainLogTest, RotatesAtTheByteLimit) {
  struct Case {
    std::uintmax_t size;
    bool rotates;
  };
  // The size before the write decides: at one byte under the limit, the 7 bytes of "7 next\n"
  // still go into the same file, which ends 6 bytes over.
  for (const Case& c : {Case{kLogRotateBytes - 1, false}, Case{kLogRotateBytes, true}, Case{kLogRotateBytes + 9, true}}) {
    TempDir dir;
    clock::TestClock clock(7);
    const std::string old(c.size, 'o');
    write_file(dir / "brain.log", old);
    // An earlier rotated file shows that rotating replaces it and that a plain append leaves it
    // alone.
    write_file(dir / "brain.1.log", "older\n");
    log(dir.path(), "next", clock);
    if (c.rotates) {
      EXPECT_EQ(read_file(dir / "brain.1.log"), old) << c.size;
      EXPECT_EQ(read_file(dir / "brain.log"), "7 next\n") << c.size;
    } else {
      EXPECT_EQ(read_file(dir / "brain.1.log"), "older\n") << c.size;
      EXPECT_EQ(read_file(dir / "brain.log"), old + "7 next\n") << c.size;
    }
  }
}

TEST(BrainLogTest, NeverFails) {
  TempDir dir;
  clock::TestClock clock;
  write_file(dir / "taken", "a file where the folder should be");
  // The calls give no result to check, so the test is that they return and the blocking file keeps
  // its text.
  log(dir / "taken", "lost", clock);
  log(dir / "taken" / "below", "lost", clock);
  log({}, "nowhere", clock);
  EXPECT_EQ(read_file(dir / "taken"), "a file where the folder should be");
}

TEST(BrainLogTest, ErrorOutputCategories) {
  // Matching is case-sensitive, so "ERROR" falls through to the diagnostic category, as does an
  // empty line.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"fatal: out of memory", "runtime: out of memory"},
      {"panic: out of memory", "runtime: out of memory"},  // the first test wins
      {"thread main panicked", "runtime: panic"},
      {"panic in error handler", "runtime: panic"},
      {"Error: bad key", "runtime: error"},
      {"an error occurred", "runtime: error"},
      {"ERROR", "runtime: diagnostic"},
      {"PANIC", "runtime: diagnostic"},
      {"Out Of Memory", "runtime: diagnostic"},
      {"", "runtime: diagnostic"},
  };
  for (const auto& [line, category] : cases) EXPECT_EQ(error_output_category(line), category) << line;
}

}  // namespace
}  // namespace quimbly::brain
