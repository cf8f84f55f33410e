// Start-up, the setup hook, its threads and shutdown: in process with the sim desktop, and as a real
// child process for what only a process shows (signals, the command line, exit statuses).
#include "app/app_runtime.h"
#include "core/window_configuration.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app/app_setup.h"
#include "brain/methods.h"
#include "companion/runtime/companion.h"
#include "host/host.h"
#include "todo/runtime/todos.h"
#include "clipboard/recording/recording.h"
#include "base/digest.h"
#include "shortcuts/shortcuts.h"
#include "platform/linux/system_clock.h"
#include "platform/loopback/page_bridge.h"
#include "core/state.h"
#include "locale/locale.h"
#include "pet/pet_position.h"
#include "app/sim_program.h"
#include "platform/sim/services.h"
#include "testing/page_call.h"
#include "testing/processes.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quimbly::app_runtime {
namespace {

// ---- Command line and window configuration --------------------------------------------------------------

TEST(ArgumentsTest, BrainProbeCountsOnlyFirstAndAutostartAnywhere) {
  struct Case {
    std::vector<std::string> args;
    bool probe, autostart;
  };
  const Case cases[] = {
      {{"quimbly"}, false, false},
      {{"quimbly", "--brain-probe"}, true, false},
      {{"quimbly", "x", "--brain-probe"}, false, false},
      {{"quimbly", "--brain-probe", "--autostart"}, true, true},
      {{"quimbly", "-psn", "--autostart"}, false, true},
      {{"--autostart"}, false, false},  // the program path is never compared
      {{"quimbly", "--Autostart", "--brain-probe="}, false, false},
  };
  for (const auto& c : cases) {
    auto arguments = read_arguments(c.args);
    EXPECT_EQ(arguments.brain_probe, c.probe) << c.args.back();
    EXPECT_EQ(arguments.autostart, c.autostart) << c.args.back();
  }
}

TEST(WindowConfigurationTest, HasTheQuimblyWindowOnDemandAndThePetWindowHidden) {
  auto context = window_configuration::make();
  EXPECT_EQ(context.identifier, "app.quimbly.desktop");
  ASSERT_EQ(context.windows.size(), 2u);
  const auto& quimbly = context.windows[0];
  const auto& pet = context.windows[1];
  EXPECT_EQ(quimbly.label, "quimbly");
  EXPECT_EQ(quimbly.url, "quimbly.html");
  EXPECT_EQ(quimbly.size, (platform::LogicalSize{1080, 840}));
  EXPECT_EQ(quimbly.min_size, (platform::LogicalSize{860, 650}));
  EXPECT_FALSE(quimbly.create_at_start);
  EXPECT_TRUE(quimbly.decorations && quimbly.hidden_title && quimbly.resizable && quimbly.shadow && quimbly.transparent);
  EXPECT_FALSE(quimbly.always_on_top || quimbly.accept_first_mouse);
  EXPECT_EQ(pet.label, "pet");
  EXPECT_EQ(pet.url, "pet.html");
  EXPECT_EQ(pet.size, (platform::LogicalSize{192, 208}));
  EXPECT_TRUE(pet.create_at_start && pet.always_on_top && pet.accept_first_mouse && pet.transparent);
  EXPECT_FALSE(pet.visible || pet.focus || pet.decorations || pet.resizable || pet.shadow);

  // A login start clears the Quimbly entry's visible and focus flags and nothing else.
  auto login = context;
  login.windows[0].visible = login.windows[0].focus = true;
  apply_login_start(login);
  EXPECT_FALSE(login.windows[0].visible || login.windows[0].focus);
  EXPECT_EQ(login.windows[1].visible, pet.visible);
  platform::Context other{"x", "y", {pet}};
  apply_login_start(other);
  EXPECT_EQ(other.windows[0].visible, pet.visible);
}

// ---- Start-up in process --------------------------------------------------------------------------------

using testing::folders_in;

TEST(StartupTest, AFreshDataDirectoryIsMadeTheProgramStaysUpAndQuitEndsItWithZero) {
  testing::TempDir dir;
  testing::SimProgram program(folders_in(dir), {"quimbly", "--autostart"});
  std::promise<std::vector<std::string>> registered;
  std::promise<std::vector<std::string>> windows_at_setup;
  program.start([&](app::App& app) {
    registered.set_value(app.states().names());
    windows_at_setup.set_value(app.shell().window_labels());
  });

  // The pet window and the (hidden) speech bubble exist when setup ends; the Quimbly window does not,
  // login start or not.
  EXPECT_EQ(testing::get(windows_at_setup.get_future()), (std::vector<std::string>{"pet", "bubble"}));
  // The first run makes the sample pet active and shown, so the pet window is visible after setup.
  EXPECT_TRUE(program.desktop().shell.window("pet")->visible);
  EXPECT_FALSE(program.desktop().shell.window("bubble")->visible);

  // Managed state is registered in its fixed order; entries without a registration are absent. What no
  // command row takes is the program object's alone.
  const std::vector<std::string> order = {
      "chat::Chat", "chat_window::ChatWindow", "snip::Snips", "snip_card::Cards", "shortcuts::Bindings",
      "focus::Focus", "quimbly_window::Quimbly",
      "phone::Incoming", "phone::Phone", "phone::Outgoing", "permissions::Permissions", "todo::Todos", "memory::Live",
      "reminders::Switch", "tips::Tips", "companion::Folder", "host::BrainCalls", "companion::SettingsView",
      "credentials::Secrets", "companion::runtime::Companion", "State", "file_transfer::state::Lab",
      "native::Bridge", "clipboard::Clipboard", "translation::Translation"};
  auto names = testing::get(registered.get_future());
  EXPECT_NE(std::find(names.begin(), names.end(), "State"), names.end());
  for (const char* unregistered : {"focus_clock::Head", "focus_clock::Peek", "focus_clock::Full", "commands::Dispatcher",
                                   "usage::Allowance"}) {
    EXPECT_EQ(std::find(names.begin(), names.end(), unregistered), names.end()) << unregistered;
  }
  std::size_t at = 0;
  for (const auto& name : names) {
    if (name.starts_with("platform::")) continue;  // desktop services for the commands, not program state
    while (at < order.size() && order[at] != name) ++at;
    EXPECT_LT(at, order.size()) << name << " is out of order in " << ::testing::PrintToString(names);
  }

  auto data = dir / "data" / "app.quimbly.desktop";
  EXPECT_TRUE(std::filesystem::is_directory(data / "pets"));
  // The first run stores the sample pet and makes it active and shown.
  EXPECT_TRUE(std::filesystem::is_directory(data / "pets" / "pimsy"));
  EXPECT_TRUE(std::filesystem::exists(data / "settings.json"));

  // Running: commands are answered on the loop.
  auto settings = program.call("pet", "get_settings");
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ((*settings)["size"], 160);
  // This desktop has no source of idle time: the pages are told none, not a time made up in-process.
  EXPECT_EQ(program.call("pet", "system_idle_seconds"), json::Record(nullptr));
  EXPECT_EQ(program.call("quimbly", "quit_app"), json::Record(nullptr));
  EXPECT_EQ(program.status(), 0);
  EXPECT_EQ(program.err(), "");
}

// The session's languages, most preferred first, for a stored language that names none of ours.
std::string traditional_chinese_session() { return "zh-Hant-TW,en-US"; }

TEST(StartupTest, TheStoredLanguageSpeaksThroughThePageBridgeAndTheStoredShortcutsAreClaimed) {
  struct Case {
    std::string language;  // as stored in the companion settings
    std::string error;     // what a page is told for an empty translation target
  };
  const std::vector<Case> cases = {
      {"en", "Couldn't save the settings"},
      {"zh", "无法保存设置"},
      {"klingon", "無法儲存設定"},  // not a language of ours: it follows the session, as "system" does
  };
  locale::set_preferred_languages_source(&traditional_chinese_session);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    testing::TempDir dir;
    const auto companion_dir = dir / "data" / "app.quimbly.desktop" / "brain" / "shared-v1";
    testing::write_file(companion_dir / "migration.json", R"({"version": 1})");
    testing::write_file(companion_dir / "settings.json",
                        R"({"language": ")" + c.language + R"(", "clipboardShortcut": "Alt+Shift+C"})");
    testing::SimProgram program(folders_in(dir));
    std::unique_ptr<platform::loopback::PageBridge> bridge;
    std::promise<app::App*> ready;
    program.start([&](app::App& app) {
      auto started = platform::loopback::PageBridge::start(program.desktop().shell, folders_in(dir),
                                                 std::string(window_configuration::kIdentifier),
                                                 platform::loopback::program_windows(), platform::linux_::system_clock());
      ASSERT_TRUE(started) << started.error();
      bridge = std::move(*started);
      ready.set_value(&app);
    });
    app::App& app = *testing::get(ready.get_future());

    httplib::Client client("127.0.0.1", bridge->server().port());
    httplib::Headers headers{{"X-Quimbly-Secret", bridge->server().secret()}, {"X-Quimbly-Window", "quimbly"}};
    auto reply = client.Post("/ipc/invoke", headers, R"({"command": "set_translation_partner", "args": {"target": " "}})",
                             "application/json");
    ASSERT_TRUE(reply);
    EXPECT_EQ(*json::parse(reply->body), (json::Value{{"error", c.error}}));

    // The start-up thread claims the stored shortcuts (the companion is off: the clipboard's, and the
    // panel's, which then says what the panel needs).
    auto bindings = app.state<shortcuts::Bindings>();
    ASSERT_TRUE(bindings);
    testing::eventually([&] { return !(*bindings)->table().empty(); });
    EXPECT_EQ((*bindings)->table(), (shortcuts::Table{{*shortcuts::parse("Alt+Shift+C"), "clipboard"},
                                                      {*shortcuts::parse("Control+Shift+1"), "panel-off"}}));

    EXPECT_EQ(program.call("quimbly", "quit_app"), json::Record(nullptr));
    EXPECT_EQ(program.status(), 0);
    bridge.reset();
  }
  locale::set_preferred_languages_source(nullptr);
}

// Over the program's page bridge, wired as `main` wires it, each command's row decides the body its call
// may carry: curl's document of 5 MiB reaches "import_document" and is imported, and the same size for
// "rename_pet" is refused (413) on its header, before curl sends any of it.
TEST(StartupTest, ThePageBridgeTakesTheBodyEachCommandsRowAllows) {
  testing::TempDir dir;
  testing::SimProgram program(folders_in(dir));
  std::unique_ptr<platform::loopback::PageBridge> bridge;
  std::promise<void> ready;
  program.start_with_program([&](app::App&, app::Program& wiring) {
    auto started = platform::loopback::PageBridge::start(
        program.desktop().shell, folders_in(dir), std::string(window_configuration::kIdentifier),
        platform::loopback::program_windows(), platform::linux_::system_clock(), nullptr, call_bounds(wiring));
    ASSERT_TRUE(started) << started.error();
    bridge = std::move(*started);
    ready.set_value();
  });
  testing::wait(ready.get_future());

  // Posts `body` as a call of `command` with curl; its status and answer.
  auto curl = [&](const std::string& command, const json::Value& body, bool expect_continue) {
    const auto request = dir / (command + ".json");
    const auto answer = dir / (command + ".answer");
    const auto status = dir / (command + ".status");
    testing::write_file(request, json::compact(body));
    const int out = ::open(status.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(out, 0);
    const pid_t pid = testing::spawn_child(
        {.argv = {"curl", "-sS", "-o", answer.string(), "-w", "%{http_code}", "-H", "Content-Type: application/json",
                  "-H", "X-Quimbly-Secret: " + bridge->server().secret(), "-H", "X-Quimbly-Window: quimbly", "-H",
                  "X-Quimbly-Command: " + command,
                  // With "Expect: 100-continue" curl waits for the server's word before it sends the body.
                  "-H", expect_continue ? "Expect: 100-continue" : "Expect:", "--expect100-timeout", "30",
                  "--data-binary", "@" + request.string(),
                  fmt::format("http://127.0.0.1:{}/ipc/invoke", bridge->server().port())},
         .environment = {"PATH=/usr/bin:/bin"},
         .out_fd = out});
    ::close(out);
    EXPECT_EQ(testing::wait_child(pid), 0);
    return std::pair(testing::read_file(status), std::filesystem::exists(answer) ? testing::read_file(answer) : "");
  };

  const std::string document(std::size_t{15} << 18, 'a');  // 3.75 MiB: 5 MiB of Base64
  const json::Value import = {
      {"command", "import_document"},
      {"args", {{"name", "notes.txt"}, {"note", ""}, {"data", digest::base64_encode(document)}, {"text", "notes"}}}};
  ASSERT_EQ(import["args"]["data"].get<std::string>().size(), std::size_t{5} << 20);
  auto [imported, id] = curl("import_document", import, false);
  EXPECT_EQ(imported, "200");
  EXPECT_TRUE(json::parse(id).value_or(json::Value())["ok"].is_number_integer()) << id;

  const json::Value rename = {{"command", "rename_pet"},
                              {"args", {{"id", "pimsy"}, {"name", std::string(std::size_t{5} << 20, 'a')}}}};
  auto [refused, text] = curl("rename_pet", rename, true);
  EXPECT_EQ(refused, "413");
  EXPECT_EQ(text, "body too large");

  EXPECT_EQ(program.call("quimbly", "quit_app"), json::Record(nullptr));
  EXPECT_EQ(program.status(), 0);
  bridge.reset();
}

TEST(StartupTest, TheTrayAndTitlesComeWithSetupAndClosingWindowsOnlyHidesThem) {
  testing::TempDir dir;
  testing::SimProgram program(folders_in(dir));
  std::promise<void> ready;
  program.start([&](app::App&) { ready.set_value(); });
  ready.get_future().get();
  auto& desktop = program.desktop();
  auto icon = desktop.tray.icon();
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->menu.size(), 5u);
  EXPECT_EQ(desktop.shell.window("pet")->title, locale::t("app.name"));
  ASSERT_TRUE(desktop.shell.window("pet")->visible);

  // The user closes the pet window: it is stored invisible and hidden by the refresh that follows. A
  // command answered afterwards shows the loop has handled the close.
  ASSERT_TRUE(desktop.shell.user_closes("pet"));
  auto settings = program.call("pet", "get_settings");
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ((*settings)["visible"], false);
  auto data = dir / "data" / "app.quimbly.desktop";
  EXPECT_EQ(Settings::from_text(testing::read_file(data / "settings.json"))->visible, false);
  EXPECT_TRUE(desktop.shell.has_window("pet"));
  EXPECT_FALSE(desktop.shell.window("pet")->visible);

  // The tray shows it again.
  ASSERT_TRUE(desktop.tray.choose("toggle"));
  EXPECT_TRUE(desktop.shell.window("pet")->visible);

  // Start-up put the pet at its default place, bottom-right of the primary's work area, and saved it.
  EXPECT_EQ(desktop.shell.window("pet")->position, (platform::PhysicalPosition{1728, 874}));
  EXPECT_EQ(Settings::from_text(testing::read_file(data / "settings.json"))->position,
            (std::array<std::int32_t, 2>{1728, 874}));
  // The tray's recall brings it to the bottom-right of the screen under the pointer.
  platform::Display primary = desktop.shell.displays().front();
  platform::Display second = primary;
  second.is_primary = false;
  second.position = second.work_position = {1920, 0};
  desktop.shell.set_displays({primary, second});
  desktop.shell.set_pointer({2500, 500});
  ASSERT_TRUE(desktop.tray.choose("recall"));
  EXPECT_EQ(desktop.shell.window("pet")->position, (platform::PhysicalPosition{3648, 844}));
  EXPECT_EQ(Settings::from_text(testing::read_file(data / "settings.json"))->position,
            (std::array<std::int32_t, 2>{3648, 844}));

  // A Quimbly window (made here as its build would make it) is hidden by a close, not closed.
  auto entry = window_configuration::make().windows[0];
  entry.visible = true;
  ASSERT_TRUE(desktop.shell.create_window(entry));
  ASSERT_TRUE(desktop.shell.user_closes("quimbly"));
  ASSERT_TRUE(program.call("pet", "get_settings"));
  EXPECT_TRUE(desktop.shell.has_window("quimbly"));
  EXPECT_FALSE(desktop.shell.window("quimbly")->visible);
  EXPECT_FALSE(desktop.shell.exit_status().has_value());

  // Only the tray's quit item (or quit_app) ends the program.
  ASSERT_TRUE(desktop.tray.choose("quit"));
  EXPECT_EQ(program.status(), 0);
  EXPECT_EQ(program.err(), "");
}

TEST(StartupTest, TheEndIsBoundedBeforeAStuckWorkerIsJoined) {
  testing::TempDir dir;
  testing::SimProgram program(folders_in(dir));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<int> bounded;
  std::promise<void> stuck;
  program.start(
      [&](app::App& app) {
        app.spawn([released] { released.wait(); });
        stuck.set_value();
      },
      [&](int status) {
        // The watchdog is armed while the worker is still stuck; in the program it would end the process.
        bounded.set_value(status);
        release.set_value();
      });
  testing::wait(stuck.get_future());
  EXPECT_EQ(program.call("quimbly", "quit_app"), json::Record(nullptr));
  EXPECT_EQ(testing::get(bounded.get_future()), 0);
  EXPECT_EQ(program.status(), 0);
}

TEST(StartupTest, AnInvalidSettingsFileStartsWithTheDefaultsAndIsLeftAsItWas) {
  const std::string texts[] = {
      R"({"size": 200, "visible": null})",
      R"({"size": 200, "positionScale": 1e400})",
      // About 200 KB nested 100,000 levels deep: refused by the reader's nesting limit.
      R"({"size": 200, "behaviors": {"a": )" + std::string(100000, '[') + std::string(100000, ']') + "}}",
  };
  for (const auto& text : texts) {
    testing::TempDir dir;
    auto file = dir / "data" / "app.quimbly.desktop" / "settings.json";
    testing::write_file(file, text);
    testing::SimProgram program(folders_in(dir));
    std::promise<Settings> seen;
    program.start([&](app::App& app) { seen.set_value(*get_settings(**app.state<State>())); });
    EXPECT_EQ(testing::get(seen.get_future()), Settings{}) << text.substr(0, 40);
    EXPECT_EQ(program.call("pet", "quit_app"), json::Record(nullptr));
    EXPECT_EQ(program.status(), 0);
    EXPECT_EQ(testing::read_file(file), text);
  }
}

TEST(StartupTest, AFailingSetupStepStopsWithItsTextAndStatus) {
  struct Case {
    std::string name;
    std::function<platform::Folders(const testing::TempDir&)> folders;
    std::function<std::string(const testing::TempDir&)> reason;
  };
  const Case cases[] = {
      {"no home folder", [](const testing::TempDir&) { return platform::Folders{}; },
       [](const testing::TempDir&) { return std::string("no home folder for the application data"); }},
      {"pets/ cannot be made",
       [](const testing::TempDir& dir) {
         testing::write_file(dir / "data" / "app.quimbly.desktop" / "pets", "a file, not a folder");
         return folders_in(dir);
       },
       [](const testing::TempDir&) { return std::string("Not a directory (os error 20)"); }},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    testing::SimProgram program(c.folders(dir));
    bool ready = false;
    program.start([&](app::App&) { ready = true; });
    EXPECT_EQ(program.status(), kSetupFailedStatus) << c.name;
    EXPECT_EQ(program.err(), "Failed to setup app: error encountered during setup hook: " + c.reason(dir) + "\n") << c.name;
    EXPECT_FALSE(ready);
    EXPECT_FALSE(program.desktop().shell.is_running());
  }
}

TEST(StartupTest, SetupStepsKeepTheirPlaces) {
  auto steps = app_setup::steps();
  std::vector<std::string_view> built;
  for (const auto& step : steps) {
    EXPECT_NE(step.run, nullptr) << step.name;
    built.push_back(step.name);
  }
  // Later subsystems put their steps in between; these keep their relative order.
  std::vector<std::string_view> expected = {"resolve the data directory", "create pets/", "read settings.json",
                                            "register State", "first-launch tip thread", "watch thread"};
  std::vector<std::string_view> ours;
  std::copy_if(built.begin(), built.end(), std::back_inserter(ours),
               [&](std::string_view name) { return std::find(expected.begin(), expected.end(), name) != expected.end(); });
  EXPECT_EQ(ours, expected);
  EXPECT_EQ(steps.back().name, "watch thread");
}

// ---- The pet first, then the rest of the set-up ---------------------------------------------------------

// With the pet's first frame waited for, the hook sets up the pet and its page's answers only; each way
// the wait ends runs the rest, once, and the command that ended it is answered as after a whole set-up.
TEST(FirstFrameTest, TheRestOfTheSetupRunsOnceWhenThePetIsDrawnOrSomethingNeedsItOrTheWaitRunsOut) {
  struct Case {
    std::string name;
    std::function<void(testing::SimProgram&)> end_wait;
  };
  const Case cases[] = {
      {"the pet's page says it is drawn",
       [](testing::SimProgram& program) { ASSERT_TRUE(testing::status_of(program.call("pet", "pet_drawn"))); }},
      // A click on the pet right after start: the bubble it opens is made by the rest of the set-up.
      {"a chat command",
       [](testing::SimProgram& program) {
         auto opened = program.call("pet", "open_chat", json::Value{{"fromPet", true}});
         ASSERT_TRUE(testing::status_of(opened)) << testing::status_of(opened).error();
         ASSERT_TRUE(program.desktop().shell.has_window("bubble"));
         EXPECT_TRUE(program.desktop().shell.window("bubble")->visible);
       }},
      // The chat bubble's clipboard command finds the clipboard's state, which the rest registers.
      {"a clipboard command",
       [](testing::SimProgram& program) {
         auto session = program.call("bubble", "clip_session");
         ASSERT_TRUE(testing::status_of(session)) << testing::status_of(session).error();
       }},
      {"the wait runs out",
       [](testing::SimProgram& program) {
         program.clock().advance(app_setup::kFirstFrameWait);
         testing::eventually([&] { return program.desktop().tray.icon().has_value(); });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    testing::SimProgram program(folders_in(dir));
    program.wait_for_first_frame = true;
    app::App* app = nullptr;
    std::promise<void> ready;
    program.start([&](app::App& started) {
      app = &started;
      ready.set_value();
    });
    testing::wait(ready.get_future());
    auto& desktop = program.desktop();
    ASSERT_TRUE(desktop.shell.has_window("pet"));
    EXPECT_TRUE(desktop.shell.window("pet")->visible);
    // What the pet's page asks on its way to the first frame is answered with nothing else set up.
    for (const char* command : {"app_language", "get_state", "lab_geometry", "lab_load"}) {
      auto answer = program.call("pet", command);
      EXPECT_TRUE(testing::status_of(answer)) << command << ": " << testing::status_of(answer).error();
    }
    EXPECT_FALSE(desktop.tray.icon().has_value());
    EXPECT_FALSE(desktop.shell.has_window("bubble"));
    EXPECT_FALSE(app->state<clipboard::Clipboard>().has_value());

    c.end_wait(program);
    ASSERT_TRUE(desktop.tray.icon().has_value());
    EXPECT_EQ(desktop.tray.icon()->menu.size(), 5u);
    EXPECT_TRUE(desktop.shell.has_window("bubble"));
    // The rest ran once: later reports, and commands, find the same states.
    auto clipboard = app->state<clipboard::Clipboard>();
    ASSERT_TRUE(clipboard.has_value());
    ASSERT_TRUE(testing::status_of(program.call("pet", "pet_drawn")));
    ASSERT_TRUE(testing::status_of(program.call("bubble", "clip_session")));
    EXPECT_EQ(app->state<clipboard::Clipboard>()->get(), clipboard->get());

    ASSERT_TRUE(desktop.tray.choose("quit"));
    EXPECT_EQ(program.status(), 0);
    EXPECT_EQ(program.err(), "");
  }
}

// The steps before the first frame run a turn of the loop each; a page's call that comes meanwhile is
// answered once they have all run (the pet's state with the sample pet a first start makes), and the
// program is ready once.
TEST(FirstFrameTest, APageCallBeforeThePetIsSetUpIsAnsweredAfterIt) {
  testing::TempDir dir;
  testing::SimProgram program(folders_in(dir));
  program.wait_for_first_frame = true;
  std::atomic<int> readied = 0;
  program.start([&](app::App&) { ++readied; });
  // Once the loop runs, a call from here is queued for it (before, this thread counts as the loop's).
  testing::eventually([&] { return program.desktop().shell.is_running(); });
  auto state = program.call("pet", "get_state");
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ((*state)["settings"]["activeId"], "pimsy");
  EXPECT_EQ(readied.load(), 1);
  EXPECT_FALSE(program.desktop().tray.icon().has_value());
  EXPECT_EQ(program.call("pet", "quit_app"), json::Record(nullptr));
  EXPECT_EQ(program.status(), 0);
  EXPECT_EQ(readied.load(), 1);
  EXPECT_EQ(program.err(), "");
}

// The to-dos are made with the companion, before the brain can start: the brain's to-do tool works on
// the program's to-dos while the rest of the set-up (the to-dos' own step among it) has still to run.
TEST(FirstFrameTest, TheBrainsToDoToolReachesTheToDosBeforeTheirStep) {
  testing::TempDir dir;
  testing::SimProgram program(folders_in(dir));
  program.wait_for_first_frame = true;
  std::promise<Result<json::Value>> listed;
  std::promise<bool> registered_same;
  program.start_with_program([&](app::App& app, app::Program& made) {
    EXPECT_FALSE(app.state<clipboard::Clipboard>().has_value());  // the rest has not run
    auto companion = made.companion.lock();
    ASSERT_TRUE(companion && made.todos);
    const brain::hooks::HostRow* tool = companion->host()->methods.find(brain::methods::kHostTodo);
    ASSERT_NE(tool, nullptr);
    const json::Value params{{"action", "list"}};
    listed.set_value(tool->handler({.params = params, .token = "chat-1", .pet = "pimsy", .turn = std::nullopt}));
    auto todos = app.state<todo::Todos>();
    registered_same.set_value(todos && todos->get() == made.todos.get());
  });
  auto answer = testing::get(listed.get_future());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["todos"], json::Value::array());
  EXPECT_TRUE(testing::get(registered_same.get_future()));  // the rows work on the same to-dos
  EXPECT_EQ(program.call("pet", "quit_app"), json::Record(nullptr));
  EXPECT_EQ(program.status(), 0);
}

// ---- The setup hook's threads ---------------------------------------------------------------------------

class SetupThreadsTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  platform::sim::Desktop desktop{folders_in(dir)};
  clock::TestClock clock;
  std::unique_ptr<app::App> app = std::make_unique<app::App>(desktop.services(), clock, 1);
};

TEST_F(SetupThreadsTest, TheFirstLaunchTipComesOnce400MillisecondsAfterSetup) {
  std::promise<std::int64_t> shown_at;
  std::int64_t start = clock.now_ms();
  ASSERT_TRUE(app_setup::start_first_launch_tip(*app, [&] { shown_at.set_value(clock.now_ms()); }));
  clock.advance(std::chrono::milliseconds(399));
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(testing::get(shown_at.get_future()), start + 400);
}

TEST_F(SetupThreadsTest, TheWatchThreadPassesEveryFiveSecondsWithTheLayoutCheckOnTheMainThread) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::int64_t> inbox_passes;
  int layout_checks_on_main = 0;
  std::int64_t start = clock.now_ms();
  ASSERT_TRUE(app_setup::start_watch(
      *app, {[&] { layout_checks_on_main += desktop.shell.is_main_thread(); },
             [&] {
               std::lock_guard lock(mutex);
               inbox_passes.push_back(clock.now_ms());
               changed.notify_all();
             }}));
  auto wait_for_passes = [&](std::size_t n) {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, testing::kWaitBound, [&] { return inbox_passes.size() >= n; })) << n;
  };

  clock.advance(std::chrono::milliseconds(4999));
  EXPECT_EQ(desktop.shell.pump(), 0u);  // nothing at setup, nothing before five seconds
  clock.advance(std::chrono::milliseconds(1));
  wait_for_passes(1);
  EXPECT_EQ(desktop.shell.pump(), 1u);  // the layout check was posted to the main thread
  clock.advance(std::chrono::seconds(5));
  wait_for_passes(2);
  EXPECT_EQ(desktop.shell.pump(), 1u);
  EXPECT_EQ(inbox_passes, (std::vector<std::int64_t>{start + 5000, start + 10000}));
  EXPECT_EQ(layout_checks_on_main, 2);

  app.reset();  // the thread ends with the App, in the middle of its wait
}

TEST_F(SetupThreadsTest, TheWatchThreadPutsThePetBackWithinFiveSecondsWhenTheDisplaysChange) {
  platform::Display primary = desktop.shell.displays().front();  // 1920 × 1080 at scale 1
  platform::Display second = primary;
  second.is_primary = false;
  second.position = second.work_position = {1920, 0};
  desktop.shell.set_displays({primary, second});
  platform::WindowConfig pet;
  pet.label = "pet";
  pet.size = {160, 160 * 208.0 / 192.0};
  ASSERT_TRUE(desktop.shell.create_window(pet));
  Settings settings;
  settings.activeId = "mochi";
  settings.position = std::array<std::int32_t, 2>{2500, 300};  // on the second display
  settings.positionScale = 1.0;
  std::filesystem::create_directories(dir / "data");
  app->manage(std::make_shared<State>(dir / "data", settings));
  ASSERT_TRUE(app_setup::start_watch(*app, {pet_position::watch_layout(app->shell(), app->state<State>().value()), {}}));
  auto next_pass = [&] {
    clock.advance(app_setup::kWatchInterval);
    testing::eventually([&] { return desktop.shell.pump() == 1; });
  };

  next_pass();  // the same displays: nothing is written
  EXPECT_FALSE(std::filesystem::exists(settings_path(dir / "data")));

  // The second display is now above the primary: the saved place is on no screen.
  second.position = second.work_position = {0, -1080};
  desktop.shell.set_displays({primary, second});
  next_pass();
  EXPECT_EQ(desktop.shell.window("pet")->position, (platform::PhysicalPosition{1728, 874}));
  EXPECT_EQ(load_settings(dir / "data").position, (std::array<std::int32_t, 2>{1728, 874}));

  app.reset();
}

// ---- The brain self-check's bounds ----------------------------------------------------------------------

// A keychain whose store waits until it is let go, as one waiting on a desktop prompt that nobody
// answers does; let go, the store fails as a dismissed prompt does.
class WaitingKeychain final : public platform::Keychain {
 public:
  Status set_password(std::string_view, std::string_view, std::string_view) override {
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    // The test lets it go; past the bound it gives up, so a check that never does cannot hang it.
    changed_.wait_for(lock, testing::kWaitBound, [this] { return let_go_; });
    return fail("the prompt was dismissed");
  }
  Result<std::string> get_password(std::string_view, std::string_view) override {
    return fail(std::string(platform::kNoKeychainEntry));
  }
  Status delete_password(std::string_view, std::string_view) override {
    return fail(std::string(platform::kNoKeychainEntry));
  }

  void let_go() {
    std::lock_guard lock(mutex_);
    let_go_ = true;
    changed_.notify_all();
  }
  bool await_entered() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, testing::kWaitBound, [this] { return entered_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool let_go_ = false;
};

// A check stuck in a step that never ends is given up when its time limit has passed on the program's
// clock, or at once when an exit signal comes: it fails with what kept it, and the process is ended
// through `bound_exit` (here, which lets the stuck step go so that the check's thread can be joined).
TEST(BrainProbeTest, AStuckCheckIsGivenUpAtItsTimeLimitOrAnExitSignal) {
  struct Case {
    const char* name;
    bool by_signal;
  };
  for (const Case& c : {Case{"time limit", false}, Case{"exit signal", true}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    platform::sim::Desktop desktop{folders_in(dir)};
    clock::TestClock clock;
    WaitingKeychain keychain;
    std::ostringstream err;
    std::ostringstream out;
    std::function<void()> signal;
    std::optional<int> ended_with;
    const Options options{.args = {"quimbly", "--brain-probe"},
                          .desktop = desktop.services(),
                          .clock = clock,
                          .err = err,
                          .watch_exit_signals =
                              [&signal](std::function<void()> on_signal) {
                                signal = std::move(on_signal);
                                return ok();
                              },
                          .bound_exit =
                              [&](int status) {
                                ended_with = status;
                                keychain.let_go();
                              },
                          .keychain = &keychain,
                          .out = out};
    auto status = std::async(std::launch::async, [&options] { return run(options); });
    ASSERT_TRUE(keychain.await_entered());
    if (c.by_signal) {
      signal();
    } else {
      ASSERT_TRUE(clock.await_waiters(1, testing::kWaitBound));
      clock.advance(kProbeTimeLimit - std::chrono::milliseconds(1));
      EXPECT_EQ(status.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "not yet";
      clock.advance(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(testing::get(status), 1);
    EXPECT_EQ(ended_with, 1);
    const std::string why = c.by_signal ? locale::t("host.probeStopped")
                                        : locale::tf("host.probeKeychainSilent", {{"seconds", 180}});
    EXPECT_EQ(err.str(), locale::tf("host.probeFailed", {{"error", why}}) + "\n");
    EXPECT_EQ(out.str(), "");
  }
}

// ---- The real program -----------------------------------------------------------------------------------

std::filesystem::path built_program() {
  const char* build = std::getenv("QUIMBLY_BUILD_DIR");
  return std::filesystem::path(build ? build : ".") / "src" / "quimbly";
}

struct Exit {
  int status = -1;
  std::string err;
};

// Runs `program` with `args` and the environment `env` to its end.
Exit run_child(const std::filesystem::path& program, std::vector<std::string> args, std::vector<std::string> env) {
  testing::TempDir scratch;
  auto err_path = scratch / "stderr";
  const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(err, 0);
  args.insert(args.begin(), program.string());
  const pid_t pid = testing::spawn_child({.argv = std::move(args), .environment = std::move(env), .err_fd = err});
  ::close(err);
  if (pid <= 0) return {};
  const int wait_status = testing::wait_child(pid);
  Exit exit;
  exit.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 1000 + WTERMSIG(wait_status);
  exit.err = testing::read_file(err_path);
  return exit;
}

// SIGTERM ends the program with status 0 after its orderly end whenever it comes: at once (blocked from
// the spawn, so that it waits for the program to take it instead of killing it before `main`), or once
// the program is up and has started its threads. Nothing the program starts blocks a signal, and
// nothing it started is left running after it.
TEST(ProgramTest, SigtermEndsWithZeroWheneverItComes) {
  struct Case {
    const char* when;
    bool once_up;
  };
  for (const Case& c : {Case{"at once", false}, Case{"once up", true}}) {
    SCOPED_TRACE(c.when);
    testing::TempDir home;
    testing::TempDir scratch;
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const int err = ::open((scratch / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(err, 0);
    const pid_t pid = testing::spawn_child({.argv = {built_program().string()},
                                            .environment = {"HOME=" + home.path().string(), "PATH=/usr/bin:/bin", "LANG=en_US.UTF-8"},
                                            .out_fd = out[1],
                                            .err_fd = err,
                                            .sigterm_blocked = !c.once_up});
    ::close(out[1]);
    ::close(err);
    ASSERT_GT(pid, 0);
    std::vector<pid_t> started;
    if (c.once_up) {
      // The hint and the Quimbly window's address: the pages are served, the threads started. A whole
      // program's start, under the sanitizers on a busy machine, takes many times its usual moment.
      EXPECT_EQ(testing::read_line(out[0], std::chrono::seconds(25)), locale::t_in("en", "host.runHint"));
      EXPECT_TRUE(testing::read_line(out[0]).starts_with("http://127.0.0.1:"));
      started = testing::descendants(pid);
      for (pid_t child : started) EXPECT_EQ(testing::blocked_signals(child).value_or(0), 0u) << "process " << child;
    }
    ::kill(pid, SIGTERM);
    const int status = testing::wait_child(pid, std::chrono::seconds(20));
    ::close(out[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status)) : "status " + std::to_string(WEXITSTATUS(status)));
    EXPECT_EQ(testing::read_file(scratch / "stderr"), "");
    EXPECT_TRUE(std::filesystem::is_directory(home / ".local/share/app.quimbly.desktop/pets"));
    testing::wait_gone(started);
  }
}

// The names of the threads of `pid`, its main thread's first.
std::vector<std::string> thread_names(pid_t pid) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::string name = testing::read_file(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    if (task.path().filename() == std::to_string(pid)) {
      names.insert(names.begin(), name);
    } else {
      names.push_back(name);
    }
  }
  return names;
}

// At rest the headless program keeps few threads, and each says what it is: none but the main thread
// carries the program's own name.
TEST(ProgramTest, AtRestTheProgramRunsFewThreadsEachNamed) {
  testing::TempDir home;
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t pid = testing::spawn_child({.argv = {built_program().string(), "--headless"},
                                          .environment = {"HOME=" + home.path().string(), "PATH=/usr/bin:/bin", "LANG=en_US.UTF-8"},
                                          .out_fd = out[1]});
  ::close(out[1]);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(testing::read_line(out[0], std::chrono::seconds(25)), locale::t_in("en", "host.runHint"));
  EXPECT_TRUE(testing::read_line(out[0]).starts_with("http://127.0.0.1:"));

  constexpr std::size_t kMostThreads = 16;
  std::vector<std::string> names;
  auto at_rest = [&] {
    names = thread_names(pid);
    if (names.empty() || names.size() > kMostThreads) return false;
    return std::count(names.begin() + 1, names.end(), names.front()) == 0;
  };
  std::vector<std::string> shown;
  testing::eventually([&] {
    if (at_rest()) return true;
    if (names != shown) {  // for when the wait runs out: the threads it saw
      shown = names;
      std::cerr << "threads: " << ::testing::PrintToString(names) << "\n";
    }
    return false;
  });

  ::kill(pid, SIGTERM);
  const int status = testing::wait_child(pid, std::chrono::seconds(20));
  ::close(out[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ProgramTest, BrainProbeRunsTheSelfCheckAloneAndFailsWithStatusOne) {
  // A copy of the program in a folder without "companion-brain" beside it.
  testing::TempDir bin;
  testing::TempDir home;
  std::filesystem::copy_file(built_program(), bin / "quimbly");
  std::filesystem::permissions(bin / "quimbly", std::filesystem::perms::owner_all);
  auto exit = run_child(bin / "quimbly", {"--brain-probe", "--autostart"},
                        {"HOME=" + home.path().string(), "PATH=/usr/bin:/bin", "LANG=zh_CN.UTF-8"});
  EXPECT_EQ(exit.status, 1);
  EXPECT_TRUE(exit.err.starts_with("大脑检查失败：")) << exit.err;
  EXPECT_TRUE(exit.err.ends_with("\n"));
  // It follows the session's language like every other text.
  auto english = run_child(bin / "quimbly", {"--brain-probe"},
                           {"HOME=" + home.path().string(), "PATH=/usr/bin:/bin", "LANG=en_GB.UTF-8"});
  EXPECT_EQ(english.status, 1);
  EXPECT_TRUE(english.err.starts_with("Brain check failed: ")) << english.err;
  EXPECT_FALSE(std::filesystem::exists(home / ".local/share/app.quimbly.desktop"));  // no data directory access
}

}  // namespace
}  // namespace quimbly::app_runtime
