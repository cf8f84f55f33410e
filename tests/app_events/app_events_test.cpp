// The window-event handler: which neighbour each event reaches, and close requests turned into hides
// (the pet's through its settings), driven by the stand-in shell playing the user.
#include "app_events/app_events.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "quimbly_window/quimbly_window.h"
#include "shortcuts/shortcuts.h"
#include "core/state.h"
#include "core/window_configuration.h"
#include "locale/locale.h"
#include "platform/sim/services.h"
#include "testing/english.h"
#include "testing/held_threads.h"
#include "testing/page_events.h"
#include "testing/temp_dir.h"

namespace quimbly::app_events {
namespace {

namespace fs = std::filesystem;

// A window by its label and page: the program's own for the Quimbly and pet windows, the plain page for
// the windows made later.
platform::WindowConfig window(std::string label, bool visible = true) {
  platform::WindowConfig config;
  config.url = "plain.html";
  for (const auto& declared : window_configuration::make().windows) {
    if (declared.label == label) config.url = declared.url;
  }
  config.label = std::move(label);
  config.size = {200, 200};
  config.visible = visible;
  return config;
}

// The program's side of the handler: the root state it is given, and a line for each call.
class Noted final : public Neighbours {
 public:
  Noted(std::shared_ptr<State> root, std::vector<std::string>& heard) : root_(std::move(root)), heard_(heard) {}

  std::shared_ptr<State> root_state() override { return root_; }
  Status refresh_pet() override {
    heard_.push_back("refresh");
    return ok();
  }
  void file_transfer(const platform::WindowEvent& event) override { heard_.push_back("file_transfer " + event.label); }
  void place_focus_clock() override { heard_.push_back("place_focus_clock"); }
  void place_bubble() override { heard_.push_back("place_bubble"); }
  void chat_remember() override { heard_.push_back("chat_remember"); }
  void chat_moved() override { heard_.push_back("chat_moved"); }
  void chat_hidden() override { heard_.push_back("chat_hidden"); }
  void end_snip(std::string_view label) override { heard_.push_back("end_snip " + std::string(label)); }
  void dismiss_snip_card() override { heard_.push_back("dismiss_snip_card"); }

 private:
  std::shared_ptr<State> root_;
  std::vector<std::string>& heard_;
};

class AppEventsTest : public testing::EnglishTest {
 protected:
  void SetUp() override {
    EnglishTest::SetUp();
    Settings settings;
    settings.activeId = "pimsy";
    settings.visible = true;
    state = std::make_shared<State>(dir.path(), settings);
    app.manage(state);
    for (auto label : {"pet", "bubble", "chat", "quimbly", "snipcard", "snip-2-1", "clock"}) {
      ASSERT_TRUE(shell().create_window(window(label)));
    }

    install({.shell = desktop.shell,
             .bindings = bindings,
             .quimbly = quimbly,
             .neighbours = std::make_shared<Noted>(state, heard)});
  }
  void TearDown() override {
    shell().set_window_event_handler({});
    EnglishTest::TearDown();
  }

  platform::sim::Shell& shell() { return desktop.shell; }
  bool visible(std::string_view label) { return shell().window(label)->visible; }
  // What the hooks heard since the last call, the holding area's look at every event left out.
  std::vector<std::string> take_heard() {
    std::vector<std::string> out;
    for (auto& line : heard) {
      if (!line.starts_with("file_transfer ")) out.push_back(line);
    }
    heard.clear();
    return out;
  }

  testing::TempDir dir;
  quimbly::testing::SimDesktop desktop{platform::Folders{}};
  clock::TestClock clock;
  app::App app{desktop.services(), clock, 1};
  // The threads the Quimbly window asks for, kept until the test runs them.
  testing::HeldThreads threads{app};
  quimbly_window::Quimbly quimbly{app.shell(), threads, std::nullopt};
  shortcuts::Bindings bindings{desktop.global_shortcuts};
  std::shared_ptr<State> state;
  std::vector<std::string> heard;
};

TEST_F(AppEventsTest, EachWindowsMovesAndSizesReachItsNeighbours) {
  using Act = std::function<Status(platform::sim::Shell&)>;
  struct Case {
    std::string_view name;
    Act act;
    std::vector<std::string> heard;
  };
  const Case cases[] = {
      {"pet moved", [](auto& s) { return s.user_moves("pet", {5, 5}); }, {"place_focus_clock", "place_bubble"}},
      {"pet resized", [](auto& s) { return s.user_resizes("pet", {90, 90}); }, {"place_focus_clock", "place_bubble"}},
      {"pet rescaled", [](auto& s) { return s.display_rescales("pet", 2.0); }, {"place_focus_clock", "place_bubble"}},
      {"pet focused", [](auto& s) { return s.user_focuses("pet", true); }, {}},
      {"bubble resized", [](auto& s) { return s.user_resizes("bubble", {10, 10}); }, {"place_bubble"}},
      {"bubble rescaled", [](auto& s) { return s.display_rescales("bubble", 2.0); }, {"place_bubble"}},
      {"bubble moved", [](auto& s) { return s.user_moves("bubble", {1, 1}); }, {}},
      {"chat resized", [](auto& s) { return s.user_resizes("chat", {10, 10}); }, {"chat_remember"}},
      {"chat moved", [](auto& s) { return s.user_moves("chat", {1, 1}); }, {"chat_moved"}},
      {"chat rescaled", [](auto& s) { return s.display_rescales("chat", 2.0); }, {}},
      {"quimbly moved", [](auto& s) { return s.user_moves("quimbly", {1, 1}); }, {}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.act(shell())) << c.name;
    EXPECT_EQ(take_heard(), c.heard) << c.name;
  }
  // The holding area saw every event, first.
  ASSERT_TRUE(shell().user_moves("clock", {0, 0}));
  EXPECT_EQ(heard, std::vector<std::string>{"file_transfer clock"});
}

TEST_F(AppEventsTest, EveryCloseIsRefusedAndBecomesAHide) {
  struct Case {
    std::string_view label;
    bool hidden;
    std::vector<std::string> heard;
  };
  const Case cases[] = {
      {"bubble", true, {}},
      {"clock", true, {}},
      {"chat", true, {"chat_hidden"}},
      {"snipcard", true, {"dismiss_snip_card"}},  // not a snip overlay although it begins with "snip"
      {"snip-2-1", false, {"end_snip snip-2-1"}},          // ending the snip closes its overlays
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(shell().user_closes(c.label));
    EXPECT_TRUE(shell().has_window(c.label)) << c.label;
    EXPECT_EQ(!visible(c.label), c.hidden) << c.label;
    EXPECT_EQ(take_heard(), c.heard) << c.label;
  }
  EXPECT_FALSE(shell().exit_status().has_value());
}

TEST_F(AppEventsTest, ClosingThePetWindowStoresItInvisibleAndLeavesTheHidingToTheRefresh) {
  ASSERT_TRUE(shell().user_closes("pet"));
  EXPECT_TRUE(shell().has_window("pet"));
  EXPECT_TRUE(visible("pet"));  // the refresh hides it, not the close
  EXPECT_EQ(take_heard(), std::vector<std::string>{"refresh"});
  EXPECT_FALSE(get_settings(*state)->visible);
  auto stored = Settings::from_text(testing::read_file(dir / "settings.json"));
  ASSERT_TRUE(stored.has_value());
  EXPECT_FALSE(stored->visible);
  EXPECT_EQ(stored->activeId, "pimsy");
}

TEST_F(AppEventsTest, AFailedSettingsWriteOnClosingThePetIsReportedAndChangesNothing) {
  // The data directory is gone, so the settings cannot be written.
  platform::sim::Desktop other{platform::Folders{}};
  app::App homeless{other.services(), clock, 1};
  Settings settings;
  settings.visible = true;
  auto lost = std::make_shared<State>(dir / "gone", settings);
  homeless.manage(lost);
  ASSERT_TRUE(other.shell.create_window(window("pet")));
  testing::HeldThreads builds{homeless};
  quimbly_window::Quimbly report_to{homeless.shell(), builds, std::nullopt};
  shortcuts::Bindings keys{other.global_shortcuts};
  std::vector<std::string> calls;
  install({.shell = other.shell, .bindings = keys, .quimbly = report_to, .neighbours = std::make_shared<Noted>(lost, calls)});
  ASSERT_TRUE(other.shell.user_closes("pet"));
  other.shell.set_window_event_handler({});

  const bool refreshed = std::ranges::find(calls, "refresh") != calls.end();
  EXPECT_FALSE(refreshed);
  EXPECT_TRUE(get_settings(*lost)->visible);
  EXPECT_TRUE(other.shell.window("pet")->visible);
  // The report waits for the Quimbly window, which is being built to show it.
  EXPECT_EQ(builds.waiting(), 1u);
  auto queued = report_to.queued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].event, "settings-error");
  EXPECT_TRUE(queued[0].payload.get<std::string>().starts_with(locale::t("host.settingsSave") + ": "));
}

TEST_F(AppEventsTest, ClosingTheQuimblyWindowHidesItEndsAShortcutPauseAndSchedulesItsRelease) {
  ASSERT_TRUE(shortcuts::apply(bindings, shortcuts::Settings{}));
  ASSERT_TRUE(shortcuts::pause_shortcuts(bindings, true));
  ASSERT_TRUE(desktop.global_shortcuts.registered().empty());

  ASSERT_TRUE(shell().user_closes("quimbly"));
  EXPECT_TRUE(shell().has_window("quimbly"));
  EXPECT_FALSE(visible("quimbly"));
  EXPECT_EQ(desktop.global_shortcuts.registered(), (std::vector<std::string>{"Control+Shift+1", "Control+Shift+2"}));

  // A minute later its page is asked whether it may be released.
  ASSERT_EQ(threads.waiting(), 1u);
  clock.advance(idle_release::kReleaseDelay);
  threads.run_next();
  auto emitted = desktop.events.all();
  ASSERT_FALSE(emitted.empty());
  EXPECT_EQ(emitted.back().target, "quimbly");
  EXPECT_EQ(emitted.back().event, "quimbly-release-check");
  EXPECT_FALSE(shell().exit_status().has_value());
}

TEST_F(AppEventsTest, TheQuimblyWindowLosingTheFocusEndsAShortcutPauseAndGainingItDoesNot) {
  ASSERT_TRUE(shortcuts::apply(bindings, shortcuts::Settings{}));
  ASSERT_TRUE(shortcuts::pause_shortcuts(bindings, true));
  ASSERT_TRUE(shell().user_focuses("quimbly", true));
  EXPECT_TRUE(desktop.global_shortcuts.registered().empty());
  ASSERT_TRUE(shell().user_focuses("pet", true));  // focus moves away from the Quimbly window
  EXPECT_EQ(desktop.global_shortcuts.registered(), (std::vector<std::string>{"Control+Shift+1", "Control+Shift+2"}));
  EXPECT_TRUE(visible("quimbly"));
}

}  // namespace
}  // namespace quimbly::app_events
