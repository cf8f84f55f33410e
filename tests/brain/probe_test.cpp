#include "brain/probe.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/stand_in.h"
#include "brain/supervisor.h"
#include "platform/sim/keychain.h"
#include "testing/temp_dir.h"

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

}  // namespace
}  // namespace quimbly::brain
