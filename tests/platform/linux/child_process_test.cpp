#include "platform/linux/child_process.h"
#include "base/line_reader.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace quimbly::platform::linux_ {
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
  auto process = ChildProcess::spawn("/bin/cat", {});  // also sets SIGPIPE to be ignored here
  ASSERT_TRUE(process) << process.error();
  const pid_t pid = static_cast<pid_t>(process->pid());
  // Once cat echoes a line it has finished starting up (and closed what it opened for that).
  ASSERT_TRUE(process->write("hello\n"));
  files::LineReader output(process->take_output(), 100);
  std::string line;
  ASSERT_EQ(output.next(line), files::LineReader::Outcome::kLine);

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
  auto process = ChildProcess::spawn("/bin/true", {});
  ASSERT_TRUE(process);
  siginfo_t info{};
  // Waits for the exit without reaping, so the process is still ours to drop.
  ASSERT_EQ(::waitid(P_PID, process->pid(), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(process->write("{}\n"), fail("Broken pipe (os error 32)"));
}

TEST(ProcessTest, AMissingProgramFailsToStart) {
  testing::TempDir dir;
  auto process = ChildProcess::spawn(dir / "companion-brain", {});
  EXPECT_EQ(process.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace quimbly::platform::linux_
