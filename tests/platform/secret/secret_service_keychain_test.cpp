// The Secret Service keychain against a real gnome-keyring-daemon: each test starts a D-Bus session of
// its own (dbus-run-session) with a temporary home, unlocks a fresh keyring in it, and runs one
// keychain operation per program run of `secret_keychain_tool`, so what one run stores the next one
// reads from the daemon, not from memory of ours.
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/spawn.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quimbly::platform::secret {
namespace {

// Exit status of the session script when the keyring daemon or the session cannot be started.
constexpr int kCannotStart = 77;

struct SessionRun {
  bool started = false;
  std::string reason;                // why not, when not started
  std::vector<std::string> results;  // one line per step: "<exit code> <output>"
};

// Runs `steps` (shell lines using "$tool") inside a fresh D-Bus session with an unlocked login keyring,
// or with the keyring daemon of a fresh home and no login keyring yet; each step's exit code and
// standard output are recorded. No display is named, so no prompt can be shown.
SessionRun run_in_session(const testing::TempDir& dir, const std::vector<std::string>& steps,
                          bool login_keyring = true) {
  std::filesystem::create_directories(dir / "home");
  std::filesystem::create_directories(dir / "runtime");
  std::filesystem::permissions(dir / "runtime", std::filesystem::perms::owner_all);
  std::string script =
      "cd \"$HOME\" || exit 77\n"
      + std::string(login_keyring ? "printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 77\n"
                                  : "gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1 || exit 77\n") +
      "\"$tool\" answers || exit 77\n"
      "step() { out=$(\"$tool\" \"$@\" 2>/dev/null); echo \"$? $out\" >> \"$results\"; }\n";
  for (const std::string& step : steps) script += step + "\n";
  const std::string home = (dir / "home").string();
  linux_::SpawnRequest request{
      .program = "env",
      .args = {"-i", "PATH=/usr/bin:/bin", "HOME=" + home, "XDG_DATA_HOME=" + home + "/.local/share",
               "XDG_CONFIG_HOME=" + home + "/.config", "XDG_CACHE_HOME=" + home + "/.cache",
               "XDG_RUNTIME_DIR=" + (dir / "runtime").string(), "tool=" SECRET_KEYCHAIN_TOOL,
               "results=" + (dir / "results").string(), "dbus-run-session", "--", "sh", "-c", script},
      .search_path = true,
  };
  SessionRun run;
  auto pid = linux_::spawn(request);
  if (!pid) {
    run.reason = "cannot start env: " + pid.error();
    return run;
  }
  const int status = testing::wait_child(*pid, std::chrono::seconds(40));
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code == kCannotStart || code == 127) {
    run.reason = "no Secret Service could be started here (dbus-run-session and gnome-keyring-daemon --unlock)";
    return run;
  }
  run.started = true;
  EXPECT_EQ(code, 0);
  if (std::filesystem::exists(dir / "results")) {
    std::istringstream lines(testing::read_file(dir / "results"));
    for (std::string line; std::getline(lines, line);) run.results.push_back(line);
  }
  return run;
}

TEST(SecretServiceKeychainTest, AnItemStoredByOneRunIsReadByTheNextAndGoneAfterRemoval) {
  testing::TempDir dir;
  SessionRun run = run_in_session(dir, {
      "step get app.quimbly.test openai-1",                     // nothing yet
      "step put app.quimbly.test openai-1 'sk-first ключ'",
      "step get app.quimbly.test openai-1",                     // another run reads it back
      "step put app.quimbly.test openai-1 sk-second",           // replaces, does not add
      "step get app.quimbly.test openai-1",
      "step get app.quimbly.other openai-1",                    // the service keeps items apart
      "step remove app.quimbly.test openai-1",
      "step get app.quimbly.test openai-1",
      "step remove app.quimbly.test openai-1",                  // a second removal finds nothing
  });
  if (!run.started) GTEST_SKIP() << run.reason;
  EXPECT_EQ(run.results, (std::vector<std::string>{"3 ", "0 ", "0 sk-first ключ", "0 ", "0 sk-second", "3 ", "0 ",
                                                   "3 ", "3 "}));
}

TEST(SecretServiceKeychainTest, AStoreWithoutALoginKeyringSaysSoAndNothingIsStored) {
  testing::TempDir dir;
  SessionRun run = run_in_session(dir,
                                  {
                                      "step put app.quimbly.test openai-1 sk-first",  // no keyring to put it in
                                      "step get app.quimbly.test openai-1",
                                  },
                                  false);
  if (!run.started) GTEST_SKIP() << run.reason;
  EXPECT_EQ(run.results, (std::vector<std::string>{"5 ", "3 "}));
}

TEST(SecretServiceKeychainTest, WithoutAServiceOnTheBusEveryOperationSaysTheKeychainIsUnavailable) {
  testing::TempDir dir;
  // The session bus named here does not exist, so no Secret Service can answer.
  std::filesystem::create_directories(dir / "home");
  std::filesystem::create_directories(dir / "runtime");
  std::filesystem::permissions(dir / "runtime", std::filesystem::perms::owner_all);
  const std::string home = (dir / "home").string();
  linux_::SpawnRequest request{
      .program = "env",
      .args = {"-i", "PATH=/usr/bin:/bin", "HOME=" + home, "XDG_RUNTIME_DIR=" + (dir / "runtime").string(),
               "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "runtime" / "no-bus").string(), SECRET_KEYCHAIN_TOOL,
               "get", "app.quimbly.test", "openai-1"},
      .search_path = true,
  };
  auto pid = linux_::spawn(request);
  ASSERT_TRUE(pid) << pid.error();
  const int status = testing::wait_child(*pid, std::chrono::seconds(40));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 4);
}

}  // namespace
}  // namespace quimbly::platform::secret
