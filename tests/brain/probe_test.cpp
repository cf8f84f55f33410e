#include "brain/probe.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/stand_in.h"
#include "brain/supervisor.h"
#include "locale/locale.h"
#include "platform/gtk/x_server.h"
#include "platform/sim/keychain.h"
#include "testing/processes.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quimbly::brain {
namespace {

using json::Value;
using testing::Scenario;
using testing::TempDir;

// A keychain in memory whose reads or deletes can be made to go wrong.
class FaultyKeychain final : public platform::Keychain {
 public:
  Status set_password(std::string_view service, std::string_view account, std::string_view secret) override {
    return items.set_password(service, account, secret);
  }
  Result<std::string> get_password(std::string_view service, std::string_view account) override {
    auto value = items.get_password(service, account);
    if (read_error) return fail(*read_error);
    if (value && read_changes) return *value + "!";
    return value;
  }
  Status delete_password(std::string_view service, std::string_view account) override {
    auto removed = items.delete_password(service, account);
    if (delete_error) return fail(*delete_error);
    return removed;
  }

  platform::sim::Keychain items;
  std::optional<std::string> read_error;
  std::optional<std::string> delete_error;
  bool read_changes = false;
};

// Runs a command line; its exit status, standard output and standard error.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};
Outcome run(const std::filesystem::path& program, const std::string& argument, const TempDir& dir) {
  // In a Chinese session: the check speaks the session's language.
  const std::string command = fmt::format("LANGUAGE= LC_ALL= LC_MESSAGES= LANG=zh_CN.UTF-8 '{}' {} >'{}' 2>'{}'",
                                          program.string(), argument, (dir / "out").string(),
                                          (dir / "err").string());
  const int status = std::system(command.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, testing::read_file(dir / "out"), testing::read_file(dir / "err")};
}

// The check's own log is not what these cases look at.
const platform::UserTemp no_temp;

TEST(ProbeTest, PassesWithTheStandInAndLeavesNothingBehind) {
  TempDir dir;
  clock::TestClock clock;
  Scenario scenario(Value::object(), dir / "received.jsonl");
  platform::sim::Keychain keychain;
  std::ostringstream out;

  ASSERT_EQ(probe(testing::stand_in_brain(), keychain, out, clock, no_temp), ok());

  std::smatch pids;
  const std::string line = out.str();
  ASSERT_TRUE(std::regex_match(line, pids, std::regex("钥匙串读写通过；大脑 ([0-9]+) → ([0-9]+)，两次 pong，已停止\n"))) << line;
  EXPECT_NE(pids[1], pids[2]);
  for (int i : {1, 2}) EXPECT_NE(::kill(std::stoi(pids[i]), 0), 0) << "brain " << pids[i] << " is stopped and reaped";
  EXPECT_EQ(keychain.size(), 0u);
  // The brain got the password read back from the keychain as its key.
  auto received = testing::received_by_brain(dir / "received.jsonl");
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received[0]["params"], (Value{{"apiKey", kProbePassword}}));
}

TEST(ProbeTest, FailsWithTheFirstErrorAndNeverKeepsTheTestPassword) {
  TempDir dir;
  struct Case {
    std::string name;
    Value scenario;
    std::function<void(FaultyKeychain&)> fault;
    std::filesystem::path program;
    std::string error;
  };
  const auto brain = testing::stand_in_brain();
  const std::vector<Case> cases = {
      {"a brain that answers ping wrongly", {{"ping", {{{"result", "pang"}}}}}, nullptr, brain, "大脑重启检查失败"},
      {"no brain program", Value::object(), nullptr, dir / "companion-brain", "crash"},
      {"a brain that never becomes ready", {{"initialize", {{{"exit", 1}}}}}, nullptr, brain, "crash"},
      {"a changed read", Value::object(), [](FaultyKeychain& k) { k.read_changes = true; }, brain, "钥匙串回读不一致"},
      {"a failed read", Value::object(), [](FaultyKeychain& k) { k.read_error = "read refused"; }, brain, "read refused"},
      {"a failed delete after a failed read", Value::object(),
       [](FaultyKeychain& k) {
         k.read_error = "read refused";
         k.delete_error = "delete refused";
       },
       brain, "delete refused"},
  };
  clock::TestClock clock;
  for (const auto& c : cases) {
    Scenario scenario(c.scenario, dir / "received.jsonl");
    FaultyKeychain keychain;
    if (c.fault) c.fault(keychain);
    std::ostringstream out;
    EXPECT_EQ(probe(c.program, keychain, out, clock, no_temp), fail(c.error)) << c.name;
    EXPECT_EQ(out.str(), "") << c.name;
    EXPECT_EQ(keychain.items.size(), 0u) << c.name;
  }
}

TEST(ProbeTest, LogsOnlyIntoAPrivateFolderOfTheUser) {
  TempDir dir;
  clock::TestClock clock;
  const platform::UserTemp temp{.dir = dir.path(), .user_id = 4242};
  const auto probe_dir = dir / "quimbly-probe-4242";
  {
    auto supervisor = Supervisor::start(testing::stand_in_brain(), {}, Value::object(), clock, temp);
    ASSERT_TRUE(supervisor);
  }
  EXPECT_EQ(testing::mode_of(probe_dir), 0700u);
  EXPECT_THAT(testing::read_file(probe_dir / "brain.log"), ::testing::HasSubstr(" ready "));

  // A name planted by someone else (here a link to another folder) is not written through.
  std::filesystem::remove_all(probe_dir);
  std::filesystem::create_directory(dir / "elsewhere");
  std::filesystem::create_directory_symlink(dir / "elsewhere", probe_dir);
  {
    auto supervisor = Supervisor::start(testing::stand_in_brain(), {}, Value::object(), clock, temp);
    ASSERT_TRUE(supervisor);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere"));

  // Without a temporary folder nothing is logged, and the check still runs.
  auto unlogged = Supervisor::start(testing::stand_in_brain(), {}, Value::object(), clock, platform::UserTemp{});
  EXPECT_TRUE(unlogged);
}

TEST(ProbeTest, TheProgramRunsTheCheckWithTheBrainBesideIt) {
  const auto build = testing::stand_in_brain().parent_path();
  const auto program = build / "src" / "quimbly";
  ASSERT_TRUE(std::filesystem::exists(build / "src" / "companion-brain"));
  TempDir dir;

  Outcome passed = run(program, "--brain-probe", dir);
  EXPECT_EQ(passed.status, 0) << passed.err;
  EXPECT_THAT(passed.out, ::testing::MatchesRegex("钥匙串读写通过；大脑 [0-9]+ → [0-9]+，两次 pong，已停止\n"));

  // The same program in a folder without the brain.
  std::filesystem::copy_file(program, dir / "quimbly");
  std::filesystem::permissions(dir / "quimbly", std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
  Outcome failed = run(dir / "quimbly", "--brain-probe", dir);
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "大脑检查失败：crash\n");
  EXPECT_EQ(failed.out, "");
}

// ---- The program's check against a real keyring daemon ------------------------------------------------

// Exit status of the session script when dbus-run-session or the keyring daemon is missing here.
constexpr int kCannotStart = 77;

// The program's check in a D-Bus session of its own, in English, with a keyring daemon whose home is
// fresh and so has no login keyring yet. With `display`, the daemon's prompt to create one comes up on
// that X server, where nobody answers it. Standard output and error go to "out" and "err" in `dir`.
pid_t start_in_keyring_session(const TempDir& dir, const std::string& display) {
  std::filesystem::create_directories(dir / "home");
  std::filesystem::create_directories(dir / "runtime");
  std::filesystem::permissions(dir / "runtime", std::filesystem::perms::owner_all);
  const std::string home = (dir / "home").string();
  std::vector<std::string> environment = {
      "PATH=/usr/bin:/bin", "HOME=" + home, "XDG_RUNTIME_DIR=" + (dir / "runtime").string(), "LANG=en_GB.UTF-8",
      "program=" + (testing::stand_in_brain().parent_path() / "src" / "quimbly").string(),
      "out=" + (dir / "out").string(), "err=" + (dir / "err").string()};
  if (!display.empty()) environment.push_back("DISPLAY=" + display);
  const std::string script =
      "cd \"$HOME\" || exit 77\n"
      "gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1 || exit 77\n"
      "exec \"$program\" --brain-probe >\"$out\" 2>\"$err\"\n";
  return testing::spawn_child({.argv = {"dbus-run-session", "--", "sh", "-c", script}, .environment = environment});
}

// The processes that still run with `home` as their home (the session's bus, keyring daemon, prompt).
std::vector<pid_t> running_with_home(const std::filesystem::path& home) {
  const std::string wanted = "HOME=" + home.string();
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream environ(entry.path() / "environ", std::ios::binary);
    for (std::string variable; std::getline(environ, variable, '\0');) {
      if (variable == wanted && testing::running(std::stoi(name))) found.push_back(std::stoi(name));
    }
  }
  return found;
}

// The wait status of the child `pid` once it has ended within `bound` (reaped); none while it still runs
// after it. Unlike testing::wait_child it lets the test go on, to end what the session left behind.
std::optional<int> ended_within(pid_t pid, std::chrono::milliseconds bound) {
  const int handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (handle < 0) return std::nullopt;
  pollfd ended{handle, POLLIN, 0};
  const int ready = ::poll(&ended, 1, static_cast<int>(bound.count()));
  ::close(handle);
  int status = 0;
  if (ready != 1 || ::waitpid(pid, &status, 0) != pid) return std::nullopt;
  return status;
}

std::string english_failure(std::string_view error_key) {
  return locale::tf_in("en", "host.probeFailed", {{"error", locale::t_in("en", error_key)}}) + "\n";
}

TEST(ProbeTest, AKeychainWithoutALoginKeyringIsToldHowOneComesAbout) {
  TempDir dir;
  const pid_t session = start_in_keyring_session(dir, "");
  ASSERT_GT(session, 0);
  const int status = testing::wait_child(session, std::chrono::seconds(40));
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kCannotStart || WEXITSTATUS(status) == 127) {
    GTEST_SKIP() << "no keyring daemon could be started here (dbus-run-session and gnome-keyring-daemon)";
  }
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // Not the service's text about an object path: what to do, in the session's language.
  EXPECT_EQ(testing::read_file(dir / "err"), english_failure("host.probeNoLoginKeyring"));
  EXPECT_EQ(testing::read_file(dir / "out"), "");
  testing::eventually([&] { return running_with_home(dir / "home").empty(); }, std::chrono::seconds(20));
}

TEST(ProbeTest, ACheckWaitingOnAKeyringPromptEndsOnSigterm) {
  if (!std::filesystem::exists("/usr/libexec/gcr-prompter")) GTEST_SKIP() << "no keyring prompt (gcr-prompter) here";
  TempDir dir;
  {
    testing::XServer server;
    ASSERT_TRUE(server.started());
    const pid_t session = start_in_keyring_session(dir, server.display());
    ASSERT_GT(session, 0);
    // The keyring asks, on the screen, for a password for the login keyring it would create: its
    // prompter runs (one that cannot open the display ends at once). The screen itself is not looked
    // at.
    std::optional<int> ended_early;
    testing::eventually(
        [&] {
          int status = 0;
          if (::waitpid(session, &status, WNOHANG) == session) {
            ended_early = status;
            return true;
          }
          for (pid_t pid : running_with_home(dir / "home")) {
            if (testing::command_of(pid) == "gcr-prompter") return true;
          }
          return false;
        },
        std::chrono::seconds(40));
    if (ended_early) {
      if (WIFEXITED(*ended_early) && (WEXITSTATUS(*ended_early) == kCannotStart || WEXITSTATUS(*ended_early) == 127)) {
        GTEST_SKIP() << "no keyring daemon could be started here (dbus-run-session and gnome-keyring-daemon)";
      }
      FAIL() << "the check ended before the keyring's prompt came up: " << testing::read_file(dir / "err");
    }
    pid_t program = -1;
    for (pid_t pid : testing::descendants(session)) {
      if (testing::command_of(pid) == "quimbly") program = pid;
    }
    ASSERT_GT(program, 0);
    ::kill(program, SIGTERM);
    const std::optional<int> status = ended_within(session, std::chrono::seconds(20));
    if (!status) {
      // What the session started would stay: the program, its bus, the keyring daemon and its prompt.
      for (pid_t pid : running_with_home(dir / "home")) ::kill(pid, SIGKILL);
      ::kill(session, SIGKILL);
      ::waitpid(session, nullptr, 0);
      FAIL() << "the check did not end on SIGTERM";
    }
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    EXPECT_EQ(testing::read_file(dir / "err"), english_failure("host.probeStopped"));
  }
  // The session's bus, the keyring daemon and its prompt end with the session.
  testing::eventually([&] { return running_with_home(dir / "home").empty(); }, std::chrono::seconds(20));
}

}  // namespace
}  // namespace quimbly::brain
