// The Quimbly window: building on demand and shown at once, the queue until the page is ready, the
// fallback for a page that never says so, the
// release check and the release, the remembered block, and the report of a failed settings change.
//
// The window's threads are held back when started: each test runs a thread's body on its own thread
// when it chooses, after moving the clock, so every interleaving is fixed. One test runs the
// program's own threads through the command table.
#include "quimbly_window/quimbly_window.h"

#include <cmath>
#include <future>
#include <regex>

#include <gtest/gtest.h>

#include "core/window_configuration.h"
#include "core/commands.h"
#include "locale/locale.h"
#include "base/resources.h"
#include "platform/sim/services.h"
#include "testing/held_threads.h"
#include "testing/page_events.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quimbly::quimbly_window {
namespace {

using platform::sim::Emitted;

std::optional<platform::WindowConfig> configured_entry() {
  for (const auto& window : window_configuration::make().windows) {
    if (window.label == kLabel) return window;
  }
  return std::nullopt;
}

class QuimblyWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quimbly = std::make_shared<Quimbly>(app.shell(), threads, configured_entry());
  }

  platform::sim::Shell& shell() { return desktop.shell; }

  // The events sent to the Quimbly window so far, as "event payload" lines.
  std::vector<std::string> sent_to_window() const {
    std::vector<std::string> lines;
    for (const auto& emitted : desktop.events.all()) {
      if (emitted.target == kLabel) lines.push_back(emitted.event + " " + json::compact(emitted.payload));
    }
    return lines;
  }

  bool shown() const {
    auto window = desktop.shell.window(kLabel);
    return window && !window->destroyed && window->visible;
  }

  // The close request: the window is hidden, not closed.
  void close_window() {
    ASSERT_TRUE(shell().hide(kLabel));
    hidden(*quimbly);
  }

  testing::TempDir dir;
  quimbly::testing::SimDesktop desktop{platform::Folders{dir / "data", dir / "cache", std::nullopt, std::nullopt}};
  clock::TestClock clock;
  app::App app{desktop.services(), clock, 1};
  // The threads the window starts, kept until the test runs them, oldest first.
  testing::HeldThreads threads{app};
  std::shared_ptr<Quimbly> quimbly;
};

TEST_F(QuimblyWindowTest, QueueKeepsEventsInOrderAcrossABuildAndARelease) {
  setup(shell(), *quimbly);

  // Two opens in a row start one build; events sent meanwhile wait.
  ASSERT_TRUE(open(*quimbly));
  ASSERT_TRUE(open(*quimbly));
  EXPECT_EQ(threads.waiting(), 1u);
  emit(shell(), *quimbly, "pet-arrived", json::Record{{"name", "Mochi"}, {"updated", false}});
  emit_text(shell(), *quimbly, "draft-arrived", "waves");
  EXPECT_FALSE(quimbly_last_block(*quimbly).has_value());

  threads.run_next();  // the build: shown and focused at once, its page still loading
  auto built = shell().window(kLabel);
  ASSERT_TRUE(built.has_value());
  EXPECT_TRUE(built->visible);
  EXPECT_TRUE(built->focused);
  EXPECT_EQ(built->title, locale::t("host.quimblyTitle"));
  EXPECT_FALSE(quimbly->is_building());
  EXPECT_TRUE(sent_to_window().empty());

  // Closed while its page loads and opened again: shown again; events still wait for the page.
  ASSERT_TRUE(shell().hide(kLabel));
  ASSERT_TRUE(open(*quimbly));
  EXPECT_TRUE(shown());
  emit_text(shell(), *quimbly, "settings-section", "tools");
  EXPECT_TRUE(sent_to_window().empty());

  quimbly_ready(shell(), *quimbly);
  EXPECT_TRUE(shown());
  EXPECT_EQ(sent_to_window(), (std::vector<std::string>{R"(pet-arrived {"name":"Mochi","updated":false})",
                                                        R"(draft-arrived "waves")", R"(settings-section "tools")"}));
  // The fallback finds the page ready and does nothing.
  clock.advance(kShowFallback);
  threads.run_next();
  EXPECT_EQ(sent_to_window().size(), 3u);

  // Shown: events go straight to the window; a page's section event reaches the page itself.
  emit_text(shell(), *quimbly, "settings-section", "about");
  shell().page_emit("pet", "companion-open", json::Value("chat"));
  EXPECT_TRUE(quimbly->queued().empty());

  // Hidden for a minute: the page is asked, agrees, and the window goes where it was.
  ASSERT_TRUE(shell().set_outer_position(kLabel, {120, 80}));
  ASSERT_TRUE(shell().set_inner_size(kLabel, {900, 700}));
  close_window();
  clock.advance(idle_release::kReleaseDelay);
  threads.run_next();  // the release check
  EXPECT_EQ(sent_to_window().back(), "quimbly-release-check null");
  quimbly_release(*quimbly);
  threads.run_next();  // the destroy thread posts the destruction to the loop
  EXPECT_TRUE(shell().has_window(kLabel));
  shell().pump();
  EXPECT_FALSE(shell().has_window(kLabel));
  EXPECT_EQ(quimbly->saved_rect(), (SavedRect{{120, 80}, {900, 700}}));

  // Absent and nothing building: a core event is lost, a page's event waits for the next build.
  emit_text(shell(), *quimbly, "settings-section", "lost");
  shell().page_emit("chat", "guide-open", json::Value{{"step", 2}});
  shell().page_emit("chat", "companion-open", json::Value("memory"));
  ASSERT_TRUE(open(*quimbly));
  emit(shell(), *quimbly, "pet-arrived", json::Record{{"name", "Mochi"}, {"updated", true}});
  threads.run_next();  // the build, at the saved rectangle, shown there
  auto rebuilt = shell().window(kLabel);
  EXPECT_TRUE(rebuilt->visible);
  EXPECT_EQ(rebuilt->position, (platform::PhysicalPosition{120, 80}));
  EXPECT_EQ(rebuilt->size, (platform::PhysicalSize{900, 700}));

  auto before = sent_to_window().size();
  quimbly_ready(shell(), *quimbly);
  auto after = sent_to_window();
  EXPECT_EQ(std::vector<std::string>(after.begin() + before, after.end()),
            (std::vector<std::string>{R"(guide-open {"step":2})", R"(companion-open "memory")",
                                      R"(pet-arrived {"name":"Mochi","updated":true})"}));
  for (const auto& line : after) EXPECT_NE(line, R"(settings-section "lost")");
}

TEST_F(QuimblyWindowTest, StaleReleaseChecksAndAnswersChangeNothing) {
  ASSERT_TRUE(open(*quimbly));
  threads.run_next();
  quimbly_ready(shell(), *quimbly);
  clock.advance(kShowFallback);
  threads.run_next();  // the fallback: nothing to do

  // Hidden, then opened again within the minute: no check is sent.
  close_window();
  clock.advance(std::chrono::seconds(30));
  ASSERT_TRUE(open(*quimbly));
  EXPECT_TRUE(shown());
  clock.advance(std::chrono::seconds(30));
  threads.run_next();
  for (const auto& line : sent_to_window()) EXPECT_NE(line, "quimbly-release-check null");

  // A check is sent for a later hide; the page answers only after the window was shown again.
  close_window();
  clock.advance(idle_release::kReleaseDelay);
  threads.run_next();
  EXPECT_EQ(sent_to_window().back(), "quimbly-release-check null");
  ASSERT_TRUE(open(*quimbly));
  quimbly_release(*quimbly);
  EXPECT_EQ(threads.waiting(), 0u);
  // Hidden again, the old answer is still stale: the generation moved on.
  ASSERT_TRUE(shell().hide(kLabel));
  quimbly_release(*quimbly);
  EXPECT_EQ(threads.waiting(), 0u);
  shell().pump();
  EXPECT_TRUE(shell().has_window(kLabel));
  EXPECT_FALSE(quimbly->saved_rect().has_value());
}

// The waiting events go to a page that never says it is ready three seconds after the build; a window
// the user closed meanwhile stays closed.
TEST_F(QuimblyWindowTest, APageThatNeverReportsReadyGetsItsEventsThreeSecondsAfterTheBuild) {
  ASSERT_TRUE(open(*quimbly));
  emit_text(shell(), *quimbly, "settings-section", "tools");
  threads.run_next();
  EXPECT_TRUE(shown());
  ASSERT_TRUE(shell().hide(kLabel));
  clock.advance(kShowFallback - std::chrono::milliseconds(1));
  testing::Thread fallback([&] { threads.run_next(); });
  // Not yet due: the fallback waits on the clock until the last millisecond passes.
  ASSERT_TRUE(clock.await_waiters(1, testing::kWaitBound));
  EXPECT_TRUE(sent_to_window().empty());
  clock.advance(std::chrono::milliseconds(1));
  fallback.join();
  EXPECT_FALSE(quimbly->is_show_pending());
  EXPECT_FALSE(shown());
  EXPECT_EQ(sent_to_window(), std::vector<std::string>{R"(settings-section "tools")"});
}

TEST_F(QuimblyWindowTest, AFailedBuildIsReportedAndTheNextOpenTriesAgain) {
  auto broken = std::make_shared<Quimbly>(app.shell(), threads, std::nullopt);

  ASSERT_TRUE(open(*broken));
  emit_text(shell(), *broken, "draft-arrived", "kept");
  ::testing::internal::CaptureStderr();
  threads.run_next();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "quimbly: no quimbly window in the config\n");
  EXPECT_FALSE(broken->is_show_pending());
  EXPECT_FALSE(broken->is_building());
  EXPECT_EQ(broken->queued(), (std::vector<Queued>{{"draft-arrived", json::Record("kept")}}));

  ASSERT_TRUE(open(*broken));
  EXPECT_EQ(threads.waiting(), 1u);  // a new build
  EXPECT_TRUE(broken->is_building());
}

TEST_F(QuimblyWindowTest, SettingsErrorsReachEveryPageOrWaitForTheBuild) {
  // Absent: settings_failed opens the window and the error waits for its page.
  settings_failed(*quimbly, "disk full");
  std::string text = locale::t("host.settingsSave") + ": disk full";
  EXPECT_EQ(quimbly->queued(), (std::vector<Queued>{{"settings-error", json::Record(text)}}));
  threads.run_next();
  quimbly_ready(shell(), *quimbly);
  EXPECT_EQ(sent_to_window(), std::vector<std::string>{"settings-error " + json::compact(json::Record(text))});

  // Shown: every page hears it at once.
  emit_all(shell(), *quimbly, "settings-error", "again");
  auto last = desktop.events.all().back();
  EXPECT_EQ(last.target, "*");
  EXPECT_EQ(last.payload, json::Record("again"));
}

TEST_F(QuimblyWindowTest, AFailedSettingsChangeWithTheWindowShownIsReportedToEveryPage) {
  ASSERT_TRUE(open(*quimbly));
  threads.run_next();
  quimbly_ready(shell(), *quimbly);
  ASSERT_TRUE(shown());
  settings_failed(*quimbly, "disk full");
  auto last = desktop.events.all().back();
  EXPECT_EQ(last.target, "*");
  EXPECT_EQ(last.event, "settings-error");
  EXPECT_EQ(last.payload, json::Record(locale::t("host.settingsSave") + ": disk full"));
}

TEST_F(QuimblyWindowTest, RemembersOnlyKnownBlocksAndDefersToQueuedNavigation) {
  EXPECT_FALSE(quimbly_last_block(*quimbly).has_value());
  quimbly_remember_block(*quimbly, "focus");
  quimbly_remember_block(*quimbly, "today");  // not a block: the previous one stays
  quimbly_remember_block(*quimbly, "Focus");
  EXPECT_EQ(quimbly_last_block(*quimbly), "focus");

  ASSERT_TRUE(open(*quimbly));
  emit_text(shell(), *quimbly, "skill-book-open", "x");  // queued, but it does not decide the block
  EXPECT_EQ(quimbly_last_block(*quimbly), "focus");
  emit(shell(), *quimbly, "pet-arrived", json::Record{{"name", "Mochi"}});
  EXPECT_FALSE(quimbly_last_block(*quimbly).has_value());
  threads.run_next();
  quimbly_ready(shell(), *quimbly);
  EXPECT_EQ(quimbly_last_block(*quimbly), "focus");
}

TEST_F(QuimblyWindowTest, CommandsRunTheProgramsOwnThreads) {
  // A second program state with the App's own threads, reached through the command table.
  platform::sim::Desktop other_desktop{platform::Folders{dir / "data", dir / "cache", std::nullopt, std::nullopt}};
  app::App other{other_desktop.services(), clock, 2};
  auto own = std::make_shared<Quimbly>(other.shell(), other, configured_entry());
  other.manage(own);
  commands::Table table;
  ASSERT_TRUE(add_rows(table));
  commands::install(other_desktop.shell, std::make_shared<commands::Dispatcher>(other, std::move(table)));
  auto call = [&](std::string command, json::Value args = json::Value::object()) {
    std::promise<Result<json::Record>> answer;
    other_desktop.shell.invoke("quimbly", std::move(command), std::move(args),
                               [&](Result<json::Record> outcome) { answer.set_value(std::move(outcome)); });
    return testing::get(answer.get_future());
  };

  EXPECT_EQ(call("open_quimbly"), json::Record(nullptr));
  testing::eventually([&] { return !own->is_building(); });
  ASSERT_TRUE(other_desktop.shell.has_window(kLabel));
  EXPECT_EQ(call("quimbly_remember_block", {{"block", "memory"}}), json::Record(nullptr));
  EXPECT_EQ(call("quimbly_last_block"), json::Record("memory"));
  EXPECT_EQ(call("quimbly_ready"), json::Record(nullptr));
  EXPECT_TRUE(other_desktop.shell.window(kLabel)->visible);
  EXPECT_EQ(call("quimbly_release"), json::Record(nullptr));  // shown: never released
  EXPECT_TRUE(other_desktop.shell.has_window(kLabel));
  other_desktop.shell.set_command_handler({});
}

// The placeholder the window shows until its page has drawn is the page's own: its stylesheet's
// background, side bar and side bar width, the side bar's line as drawn over the side bar, light and
// dark. A colour changed in the stylesheet alone would show the user one window turning into another.
TEST(QuimblyWindowPlaceholderTest, IsDrawnInThePagesOwnColours) {
  const auto entry = configured_entry();
  ASSERT_TRUE(entry && entry->placeholder);
  const std::optional<std::string> style(resources::find("frontend/assets/quimbly.css"));
  ASSERT_TRUE(style.has_value());
  // The custom properties of the first `:root` block from `from` on.
  auto block = [&](std::size_t from) {
    std::smatch found;
    const std::string rest = from < style->size() ? style->substr(from) : std::string();
    if (!std::regex_search(rest, found, std::regex(R"(:root\s*\{([^}]*)\})"))) return std::string();
    return found[1].str();
  };
  auto property = [](const std::string& text, std::string_view name) {
    std::smatch found;
    const std::regex pattern("--" + std::string(name) + R"(:\s*([^;]+);)");
    return std::regex_search(text, found, pattern) ? found[1].str() : std::string();
  };
  auto hex = [](const std::string& value) { return static_cast<std::uint32_t>(std::stoul(value.substr(1), nullptr, 16)); };
  // An rgba() line blended over `under`, as the side bar's border is drawn over its background.
  auto over = [](const std::string& value, std::uint32_t under) {
    std::smatch found;
    if (!std::regex_match(value, found, std::regex(R"(rgba\((\d+),\s*(\d+),\s*(\d+),\s*([\d.]+)\))"))) return 0xffffffffu;
    const double alpha = std::stod(found[4].str());
    std::uint32_t blended = 0;
    for (int channel = 0; channel < 3; ++channel) {
      const double top = std::stod(found[channel + 1].str());
      const double bottom = (under >> (16 - 8 * channel)) & 0xff;
      blended |= static_cast<std::uint32_t>(std::lround(bottom + alpha * (top - bottom))) << (16 - 8 * channel);
    }
    return blended;
  };
  auto colours = [&](const std::string& text) {
    const std::uint32_t sheet = hex(property(text, "sheet"));
    return platform::Placeholder::Colours{.background = hex(property(text, "bg")), .side_bar = sheet,
                                          .line = over(property(text, "line"), sheet)};
  };
  const std::string light = block(0);
  const std::string dark = block(style->find("prefers-color-scheme: dark"));
  ASSERT_FALSE(light.empty());
  ASSERT_FALSE(dark.empty());
  EXPECT_EQ(entry->placeholder->light, colours(light));
  EXPECT_EQ(entry->placeholder->dark, colours(dark));
  EXPECT_EQ(std::to_string(entry->placeholder->side_bar_width) + "px", property(light, "sidebar"));
}

}  // namespace
}  // namespace quimbly::quimbly_window
