#include "base/line_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/wait.h"

namespace quimbly::files {
namespace {

TEST(LineReaderTest, SplitsLinesAndNeverHoldsMoreThanTheBound) {
  struct Case {
    std::string input;
    std::vector<std::string> read;  // each line, "!" + prefix for a line past the bound, "." for the end
  };
  const std::string long_line(20000, 'x');
  std::vector<Case> cases;
  cases.push_back({"a\nbb\r\n\nlast", {"a", "bb", "", "last", "."}});
  cases.push_back({"12345\n", {"12345", "."}});                  // exactly at the bound
  cases.push_back({"123456\nok\n", {"!12345", "ok", "."}});      // one past it, then the next line
  cases.push_back({long_line + "\nok", {"!xxxxx", "ok", "."}});  // far past it, over several reads
  cases.push_back({long_line, {"!xxxxx", "."}});
  cases.push_back({"", {"."}});
  for (const auto& c : cases) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // Written from a thread: more than a pipe holds would block a single-threaded writer.
    testing::Thread writer([&] {
      (void)write_all(ends[1], c.input);
      ::close(ends[1]);
    });
    LineReader reader(Descriptor(ends[0]), 5);
    std::vector<std::string> read;
    std::string line;
    for (;;) {
      auto outcome = reader.next(line);
      if (outcome == LineReader::Outcome::kEnd) break;
      read.push_back(outcome == LineReader::Outcome::kTooLong ? "!" + line : line);
    }
    read.push_back(".");
    writer.join();
    EXPECT_EQ(read, c.read) << c.input.substr(0, 20);
  }
}

}  // namespace
}  // namespace quimbly::files
