#include "brain/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace quimbly::brain {
namespace {

using ::testing::ElementsAre;

// One line of /proc/<pid>/status, such as "SigIgn:\t0000000000000000".
std::string status_line(pid_t pid, const std::string& key) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key + ":", 0) == 0) return line;
  }
  return "";
}

TEST(ProcessTest, TheChildStartsCleanInAGroupOfItsOwn) {
  // A handle of ours without close-on-exec, and signals set the way the program sets them.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  auto process = Process::spawn("/bin/cat", {});  // also sets SIGPIPE to be ignored here
  ASSERT_TRUE(process) << process.error();
  const pid_t pid = static_cast<pid_t>(process->pid());
  // Once cat echoes a line it has finished starting up (and closed what it opened for that).
  ASSERT_TRUE(process->write("hello\n"));
  LineReader output(process->take_output(), 100);
  std::string line;
  ASSERT_EQ(output.next(line), LineReader::Outcome::kLine);

  std::set<std::string> handles;
  for (const auto& entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid))) {
    handles.insert(entry.path().filename().string());
  }
  EXPECT_EQ(handles, (std::set<std::string>{"0", "1", "2"}));
  EXPECT_EQ(::getpgid(pid), pid);
  const auto ignored = std::stoull(status_line(pid, "SigIgn").substr(8), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << "SIGPIPE is back to its default";
  EXPECT_EQ(status_line(pid, "SigBlk"), "SigBlk:\t0000000000000000");
  ::close(stray);
}

TEST(ProcessTest, WritingToAChildThatHasGoneIsAnErrorNotASignal) {
  auto process = Process::spawn("/bin/true", {});
  ASSERT_TRUE(process);
  siginfo_t info{};
  // Waits for the exit without reaping, so the process is still ours to drop.
  ASSERT_EQ(::waitid(P_PID, process->pid(), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(process->write("{}\n"), fail("Broken pipe (os error 32)"));
}

TEST(ProcessTest, AMissingProgramFailsToStart) {
  testing::TempDir dir;
  auto process = Process::spawn(dir / "companion-brain", {});
  EXPECT_EQ(process.error(), "No such file or directory (os error 2)");
}

TEST(LineReaderTest, SplitsLinesAndNeverHoldsMoreThanTheBound) {
  struct Case {
    std::string input;
    std::vector<std::string> read;  // each line, "!" + prefix for a line past the bound, "." for the end
  };
  const std::vector<Case> cases = {
      {"a\nbb\r\n\nlast", {"a", "bb", "", "last", "."}},
      {"12345\n", {"12345", "."}},                            // exactly at the bound
      {"123456\nok\n", {"!12345", "ok", "."}},                // one past it, then the next line
      {std::string(20000, 'x') + "\nok", {"!xxxxx", "ok", "."}},  // far past it, over several reads
      {std::string(20000, 'x'), {"!xxxxx", "."}},
      {"", {"."}},
  };
  for (const auto& c : cases) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // Written from a thread: more than a pipe holds would block a single-threaded writer.
    std::thread writer([&] {
      std::string_view rest = c.input;
      while (!rest.empty()) {
        auto n = ::write(ends[1], rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::close(ends[1]);
    });
    LineReader reader(ends[0], 5);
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
}  // namespace quimbly::brain
