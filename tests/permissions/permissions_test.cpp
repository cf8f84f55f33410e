// Permission switches: reading permissions.json (real files), the cache, the change command and its
// event, the desktop's answers, and the throttled opening of the desktop's settings (moved clock).
#include "permissions/permissions.h"

#include <gtest/gtest.h>

#include "core/state.h"
#include "locale/locale.h"
#include "platform/sim/access.h"
#include "platform/sim/programs.h"
#include "platform/sim/services.h"
#include "testing/english.h"
#include "testing/page_events.h"
#include "testing/temp_dir.h"

namespace quimbly::permissions {
namespace {

using platform::AccessKind;
using testing::read_file;
using testing::write_file;

// The arguments follow the field order of `PermissionPrefs`, which is also the key order of the
// written file. All four are plain bools, so a swapped pair still compiles: `prefs(true, false,
// true, true)` means that only the screen switch is off.
PermissionPrefs prefs(bool accessibility, bool screen, bool app_data, bool local_network) {
  return {accessibility, screen, app_data, local_network};
}

// Each test gets its own folder, desktop and clock. The objects handed to `app` are the same
// shared ones the tests pass to the functions directly, so a command sent through the shell and a
// direct call work on one cache and one simulated desktop.
class PermissionsTest : public testing::EnglishTest {
 protected:
  void SetUp() override {
    EnglishTest::SetUp();
    app.manage(state);
    app.manage(permissions);
    // Registered under the interface type, not the simulated one, so that code asking the app for
    // `platform::Access` finds it. The same holds for the programs below.
    app.manage<platform::Access>(access);
    app.manage<platform::Programs>(programs);
  }

  // Only names the path; nothing is created. Some tests depend on the file being absent until a
  // change is written.
  std::filesystem::path file() const { return prefs_path(dir.path()); }

  // The order of these members matters: `app` is built from `desktop` and `clock`, and `state`
  // from `dir`, so the things they are built from come first and are destroyed last.
  testing::TempDir dir;
  quimbly::testing::SimDesktop desktop{platform::Folders{}};
  clock::TestClock clock;
  app::App app{desktop.services(), clock, 1};
  std::shared_ptr<State> state = std::make_shared<State>(dir.path(), Settings{});
  std::shared_ptr<Permissions> permissions = std::make_shared<Permissions>();
  std::shared_ptr<platform::sim::Access> access = std::make_shared<platform::sim::Access>();
  std::shared_ptr<platform::sim::Programs> programs = std::make_shared<platform::sim::Programs>();
};


// ---- Reading the file -------------------------------------------------------------------------------------

TEST_F(PermissionsTest, TheStatusShowsWhatTheFileSaysOrAllOnWhenItIsRejected) {
  // The brackets balance, so this is well-formed JSON and only its depth can be the reason for
  // rejecting it.
  const std::string deep_array = std::string(30000, '[') + std::string(30000, ']');
  struct Case {
    std::string_view name;
    std::optional<std::string> content;  // none: no file
    PermissionPrefs expected;
  };
  const PermissionPrefs all_on;
  // A missing key counts as on, so `{"screen": false}` turns off one switch and leaves three on. A
  // rejected file loses everything it said: with a duplicate key inside "x", the valid `"screen":
  // false` beside it is dropped too. The too large case is a good object followed by spaces, which
  // the white space case shows to be acceptable, so its size alone rejects it.
  const Case cases[] = {
      {"no file", std::nullopt, all_on},
      {"only screen, off", R"({"screen": false})", prefs(true, false, true, true)},
      {"all four", R"({"accessibility": false, "screen": true, "appData": false, "localNetwork": false})",
       prefs(false, true, false, false)},
      {"an unknown key is skipped", R"({"camera": false, "localNetwork": false})", prefs(true, true, true, false)},
      {"white space after the object", "{\"appData\": false}\n\t ", prefs(true, true, false, true)},
      {"a key given twice", R"({"screen": false, "screen": false})", all_on},
      {"a key given twice inside an unknown one", R"({"screen": false, "x": {"a": 1, "a": 2}})", all_on},
      {"a string", R"({"screen": "false"})", all_on},
      {"null", R"({"screen": null})", all_on},
      {"a number", R"({"accessibility": 0})", all_on},
      {"not JSON", "screen=false", all_on},
      {"empty", "", all_on},
      {"text after the object", R"({"screen": false} {"appData": false})", all_on},
      {"an array in key order", "[false, false, false, false]", all_on},
      {"too deep", "{\"screen\": " + deep_array + "}", all_on},
      {"too deep at the top", deep_array, all_on},
      {"too large", R"({"screen": false})" + std::string(kMaxFileBytes, ' '), all_on},
  };
  for (const auto& c : cases) {
    // Clears what the previous case wrote, which the cases without a file need. Removing a file
    // that isn't there is no error.
    std::filesystem::remove(file());
    if (c.content) write_file(file(), *c.content);
    EXPECT_EQ(read_disk(file()), c.expected) << c.name;
    // What the status command answers, read afresh by a new cache.
    Permissions fresh;
    // The fixture's own cache would not do here: it keeps the first file it reads and would repeat
    // that answer for all later cases.
    EXPECT_EQ(status(fresh, state.get(), *access).prefs, c.expected) << c.name;
  }
  // A folder where the file should be cannot be read.
  std::filesystem::remove(file());
  // Makes the missing parents and then a folder at the file's own path. The file left by the last
  // case had to go first, since a folder cannot be made over it.
  std::filesystem::create_directories(file());
  EXPECT_EQ(read_disk(file()), all_on);
}

TEST_F(PermissionsTest, TheFileIsReadOnceAndOnlyOnceTheDataDirectoryIsKnown) {
  write_file(file(), R"({"screen": false})");
  // This first question reads the file into the cache; the two after it are answered from there.
  EXPECT_FALSE(is_enabled(*permissions, state.get(), "screen"));
  EXPECT_TRUE(is_enabled(*permissions, state.get(), "accessibility"));
  // Asking about an unknown name gives "on", whereas trying to change one is refused with "Unknown
  // action".
  EXPECT_TRUE(is_enabled(*permissions, state.get(), "camera"));  // any other name
  // A change by hand is seen at the next start, not now.
  write_file(file(), R"({"screen": true, "appData": false})");
  // Still the first content, with screen off and app data on, although the disk now says the
  // reverse.
  EXPECT_EQ(load_prefs(*permissions, state.get()), prefs(true, false, true, true));

  // Before the root state is made nothing is known and nothing is kept.
  Permissions cache;
  // Without a state there is no folder to read from, so the defaults are given but not stored. Had
  // they been stored, the load after `nullptr` would answer all on instead of app data off.
  EXPECT_EQ(load_prefs(cache, nullptr), PermissionPrefs{});
  EXPECT_FALSE(cache.cached().has_value());
  EXPECT_EQ(load_prefs(cache, state.get()), prefs(true, true, false, true));
  EXPECT_EQ(cache.cached(), prefs(true, true, false, true));

  // The status command too: the defaults until the setup hook registers the root state.
  platform::sim::Desktop other{platform::Folders{}};
  // This app starts without a `State`, as the real one does before its setup hook has run.
  app::App early{other.services(), clock, 1};
  auto early_cache = std::make_shared<Permissions>();
  early.manage(early_cache);
  early.manage<platform::Access>(access);
  commands::Table table;
  ASSERT_TRUE(add_rows(table));
  commands::install(other.shell, std::make_shared<commands::Dispatcher>(early, std::move(table)));
  std::vector<Result<json::Record>> answers;
  // Answers arrive through this callback and are collected in the order they are given, so an
  // index below stands for the position of the call.
  auto record = [&](Result<json::Record> answer) { answers.push_back(std::move(answer)); };
  other.shell.invoke("quimbly", "permissions_status", json::Value::object(), record);
  early.manage(state);
  other.shell.invoke("quimbly", "permissions_status", json::Value::object(), record);
  // The shell was declared before `early` and outlives it, so the handler, whose dispatcher was
  // made from `early`, is taken away while that app still exists.
  other.shell.set_command_handler({});
  ASSERT_EQ(answers.size(), 2u);
  ASSERT_TRUE(answers[0].has_value()) << answers[0].error();
  EXPECT_EQ((*answers[0])["prefs"], to_json(PermissionPrefs{}));
  ASSERT_TRUE(answers[1].has_value()) << answers[1].error();
  // The same cache served both calls. App data is off here only because the defaults of the first
  // answer were not kept.
  EXPECT_EQ((*answers[1])["prefs"], to_json(prefs(true, true, false, true)));
}

// ---- Changing a switch ------------------------------------------------------------------------------------

TEST_F(PermissionsTest, AChangeIsWrittenCachedAndToldToEveryPage) {
  // Both are set so that the `os` part of the snapshot below is fixed by the test and not by the
  // simulation's defaults.
  access->set_accessibility(true);
  access->set_screen_capture(true);
  auto snapshot = set_permission_enabled(*permissions, state.get(), *access, desktop.shell, "screen", false);
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
  // Compared as text, so the order of the keys is checked as well as the values.
  EXPECT_EQ(json::compact(to_json(*snapshot)),
            R"({"platform":"linux","prefs":{"accessibility":true,"screen":false,"appData":true,"localNetwork":true},)"
            R"("os":{"accessibility":"granted","screen":"granted","appData":"on_demand","localNetwork":"on_demand"}})");
  // The companion directory was made; all four keys are written, in order.
  EXPECT_EQ(read_file(file()),
            "{\n  \"accessibility\": true,\n  \"screen\": false,\n  \"appData\": true,\n  \"localNetwork\": true\n}");
  EXPECT_EQ(permissions->cached(), prefs(true, false, true, true));
  auto emitted = desktop.events.all();
  // One change makes one event. It carries the same snapshot the caller got, so a page can redraw
  // from the event without asking for the status.
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].target, "*");
  EXPECT_EQ(emitted[0].event, "permissions-changed");
  EXPECT_EQ(emitted[0].payload, to_json(*snapshot));

  ASSERT_TRUE(set_permission_enabled(*permissions, state.get(), *access, desktop.shell, "localNetwork", false));
  // Screen stays off from the first change: a change replaces one switch in the current set and
  // writes all four back.
  EXPECT_EQ(read_disk(file()), prefs(true, false, true, false));
  EXPECT_FALSE(is_enabled(*permissions, state.get(), "localNetwork"));
}

TEST_F(PermissionsTest, AnUnknownKindOrAFailedWriteChangesNothingAndTellsNoOne) {
  EXPECT_EQ(set_permission_enabled(*permissions, state.get(), *access, desktop.shell, "camera", false).error(), "Unknown action");
  // Kinds are matched exactly, capital letters included.
  EXPECT_EQ(set_permission_enabled(*permissions, state.get(), *access, desktop.shell, "Screen", false).error(), "Unknown action");
  // The kind is checked before anything is written, so not even an all-on file appears.
  EXPECT_FALSE(std::filesystem::exists(file()));

  // A folder stands where the file goes: the write fails with its own text.
  std::filesystem::create_directories(file());
  auto failed = set_permission_enabled(*permissions, state.get(), *access, desktop.shell, "screen", false);
  ASSERT_FALSE(failed.has_value());
  // Only the start is compared, because what follows depends on the failure underneath.
  EXPECT_TRUE(failed.error().starts_with("failed to persist temporary file: ")) << failed.error();
  // The cache may change only after the write has succeeded. Otherwise the program would act on a
  // switch that is off in memory and still on after a restart.
  EXPECT_TRUE(is_enabled(*permissions, state.get(), "screen"));
  EXPECT_TRUE(desktop.events.all().empty());
}

TEST_F(PermissionsTest, TheDesktopsAnswersMakeTheOperatingSystemStatus) {
  access->set_accessibility(false);
  access->set_screen_capture(false);
  // Only the first two kinds follow the desktop's answers; app data and local network are
  // "on_demand" in both checks.
  EXPECT_EQ(os_status(*access), (OsStatus{"denied", "denied", "on_demand", "on_demand"}));
  access->set_accessibility(true);
  EXPECT_EQ(os_status(*access), (OsStatus{"granted", "denied", "on_demand", "on_demand"}));
  // Status changes nothing and tells no one.
  EXPECT_EQ(status(*permissions, state.get(), *access).platform, "linux");
  EXPECT_TRUE(desktop.events.all().empty());
}

// ---- Opening the desktop's settings -----------------------------------------------------------------------

TEST_F(PermissionsTest, OpeningsWithinASecondStartTheSettingsProgramOnce) {
  // Local network gets no settings program, which the failure near the end of this test depends
  // on.
  access->set_settings_program(AccessKind::screen, platform::SettingsProgram{"gnome-control-center", "privacy"});
  access->set_settings_program(AccessKind::accessibility,
                               platform::SettingsProgram{"gnome-control-center", "universal-access"});
  using platform::sim::Started;

  ASSERT_TRUE(open_os_settings(*permissions, clock, *access, *programs, "screen"));
  clock.advance(std::chrono::milliseconds(500));
  // The wait is shared by all kinds: opening the screen settings also holds back the accessibility
  // ones.
  ASSERT_TRUE(open_os_settings(*permissions, clock, *access, *programs, "accessibility"));  // too soon: success, and nothing started
  EXPECT_EQ(programs->started(), (std::vector<Started>{{"gnome-control-center", {"privacy"}}}));

  clock.advance(std::chrono::milliseconds(500));
  // Now 1000 ms after the first opening, and exactly a second is enough. The swallowed attempt at
  // 500 ms did not restart the wait; if it had, only 500 ms would have passed.
  ASSERT_TRUE(open_os_settings(*permissions, clock, *access, *programs, "accessibility"));
  EXPECT_EQ(programs->started().back(), (Started{"gnome-control-center", {"universal-access"}}));

  // A refused kind counts as an opening too.
  clock.advance(std::chrono::milliseconds(1000));
  EXPECT_EQ(open_os_settings(*permissions, clock, *access, *programs, "camera"), Status(fail("Unknown action")));
  clock.advance(std::chrono::milliseconds(999));
  // Only 999 ms after the refused "camera", so this is swallowed: it reports success, and the
  // count of started programs stays at two.
  ASSERT_TRUE(open_os_settings(*permissions, clock, *access, *programs, "screen"));
  EXPECT_EQ(programs->started().size(), 2u);

  // No settings program for the kind, or one that cannot start.
  clock.advance(std::chrono::milliseconds(1000));
  EXPECT_EQ(open_os_settings(*permissions, clock, *access, *programs, "localNetwork"), Status(fail("Couldn't open System Settings")));
  programs->refuse("No such file or directory (os error 2)");
  // Another full second, so that the wait cannot answer with success in place of the failure being
  // tested.
  clock.advance(std::chrono::milliseconds(1000));
  EXPECT_EQ(open_os_settings(*permissions, clock, *access, *programs, "screen"), Status(fail("Couldn't open System Settings")));
  EXPECT_EQ(programs->started().size(), 2u);
}

TEST_F(PermissionsTest, TheCommandsReachTheSwitchesAndTheSettings) {
  access->set_settings_program(AccessKind::screen, platform::SettingsProgram{"systemsettings", "kcm_screen"});
  commands::Table table;
  ASSERT_TRUE(add_rows(table));
  commands::install(desktop.shell, std::make_shared<commands::Dispatcher>(app, std::move(table)));
  std::vector<Result<json::Record>> answers;
  auto record = [&](Result<json::Record> answer) { answers.push_back(std::move(answer)); };
  desktop.shell.invoke("quimbly", "set_permission_enabled", {{"kind", "appData"}, {"enabled", false}}, record);
  desktop.shell.invoke("quimbly", "permissions_status", json::Value::object(), record);
  desktop.shell.invoke("quimbly", "screen_access", json::Value::object(), record);
  desktop.shell.invoke("quimbly", "screen_preferences", json::Value::object(), record);
  // `screen_preferences` has just opened the settings. Without this second the next command would
  // be swallowed as a success and its missing program would not show.
  clock.advance(std::chrono::milliseconds(1000));
  desktop.shell.invoke("quimbly", "selection_preferences", json::Value::object(), record);
  // The argument has the wrong type and fails while it is being read, so the error comes back
  // although the clock has not moved since the last command.
  desktop.shell.invoke("quimbly", "open_permission_settings", {{"kind", 3}}, record);
  desktop.shell.set_command_handler({});

  ASSERT_EQ(answers.size(), 6u);
  ASSERT_TRUE(answers[0].has_value()) << answers[0].error();
  EXPECT_EQ((*answers[0])["prefs"]["appData"], false);
  // Asking for the status after a change gives the same record the change itself returned.
  EXPECT_EQ(*answers[1], *answers[0]);
  EXPECT_EQ(*answers[2], json::Record(true));
  EXPECT_EQ(*answers[3], json::Record(nullptr));
  EXPECT_EQ(answers[4].error(), "Couldn't open System Settings");
  EXPECT_EQ(answers[5].error(),
            "invalid args `kind` for command `open_permission_settings`: invalid type: integer `3`, expected a string");
  // Of the three commands about settings, only `screen_preferences` started a program.
  EXPECT_EQ(programs->started(), (std::vector<platform::sim::Started>{{"systemsettings", {"kcm_screen"}}}));
}

}  // namespace
}  // namespace quimbly::permissions
