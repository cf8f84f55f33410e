// The speech bubble's window and its commands on the stand-in desktop, called through the dispatcher
// as the bubble page calls them.
#include "chat/bubble.h"

#include <future>

#include <gtest/gtest.h>

#include "platform/sim/programs.h"
#include "platform/sim/services.h"
#include "platform/window_labels.h"
#include "selection/selection.h"
#include "testing/english.h"
#include "testing/page_call.h"
#include "testing/page_events.h"

namespace quimbly::chat {
namespace {

using json::Value;

// Registers the real command rows on a simulated shell, so ask takes the page's path through the
// dispatcher, while tests can also call show, ensure and the other functions directly on the same
// shell and chat. Both ways act on one state: what show stores, bubble_intent reads back.
class BubbleTest : public testing::EnglishTest {
 protected:
  void SetUp() override {
    EnglishTest::SetUp();
    app.manage(chat);
    // Registered under the interface type, while the fixture keeps the concrete simulated browser
    // to read the opened links and make it refuse.
    app.manage<platform::Browser>(browser);
    commands::Table table;
    ASSERT_TRUE(add_rows(table));
    commands::install(shell, std::make_shared<commands::Dispatcher>(app, std::move(table)));
    platform::WindowConfig pet;
    pet.label = std::string(window_labels::kPet);
    pet.url = "pet.html";
    pet.size = {192, 208};
    pet.decorations = false;
    ASSERT_TRUE(shell.create_window(pet));
    // With the 192 × 208 pet here, the bubble's default place is (800, 296) with 406 pixels of
    // room above; the expected anchor events rest on this.
    ASSERT_TRUE(shell.set_outer_position(window_labels::kPet, {864, 436}));
  }
  void TearDown() override {
    // Members are destroyed in reverse order, app before desktop, so the shell first lets go of
    // the dispatcher that was built on app.
    shell.set_command_handler({});
    EnglishTest::TearDown();
  }

  // The answer of `command` called from the bubble page.
  Result<Value> ask(std::string command, Value args = Value::object()) {
    // A failed call returns from here with its error, so tests can compare refusals as well as
    // answers.
    auto got = QUIMBLY_TRY(testing::page_call(shell, "bubble", std::move(command), std::move(args)));
    return Value::parse(got.dump());
  }

  // The events sent since the last call, as "<target> <event> <payload>".
  std::vector<std::string> events() {
    // Each call moves seen_ to the end of the log; a test calls it once and drops the result to
    // ignore what earlier steps sent.
    auto all = desktop.events.all();
    std::vector<std::string> found;
    for (std::size_t i = seen_; i < all.size(); ++i) {
      found.push_back(all[i].target + " " + all[i].event + " " + json::compact(all[i].payload));
    }
    seen_ = all.size();
    return found;
  }

  // A snapshot, not a live view: call it again after each change. The window must exist, so
  // ensure, show or a command that makes it has to come first.
  platform::sim::Window bubble() { return *shell.window(window_labels::kBubble); }

  // The order of these members matters: shell refers into desktop, and app is built from desktop's
  // services and the clock, so both must be initialized before it.
  quimbly::testing::SimDesktop desktop{platform::Folders{}};
  platform::sim::Shell& shell = desktop.shell;
  clock::TestClock clock;
  app::App app{desktop.services(), clock, 2};
  std::shared_ptr<Chat> chat = std::make_shared<Chat>();
  std::shared_ptr<platform::sim::Browser> browser = std::make_shared<platform::sim::Browser>();

 private:
  std::size_t seen_ = 0;
};

TEST_F(BubbleTest, TheWindowIsMadeHiddenFramelessTransparentAboveAndUnfocused) {
  ASSERT_TRUE(ensure(shell));
  ASSERT_TRUE(ensure(shell));  // a second call keeps the window
  const auto made = bubble();
  EXPECT_EQ(made.config.url, "bubble.html");
  EXPECT_EQ(made.title, "Quimbly · Speech bubble");  // not the chat panel's "Quimbly · Chat"
  EXPECT_EQ(made.size, (platform::PhysicalSize{320, 140}));
  EXPECT_FALSE(made.visible);
  EXPECT_FALSE(made.focused);
  EXPECT_FALSE(made.config.focus);
  EXPECT_TRUE(made.config.transparent);
  EXPECT_FALSE(made.config.decorations);
  EXPECT_FALSE(made.config.resizable);
  EXPECT_FALSE(made.config.shadow);
  EXPECT_TRUE(made.config.always_on_top);
}

TEST_F(BubbleTest, ShowingPlacesShowsAndFocusesOnlyWhenAsked) {
  ASSERT_TRUE(shell.create_window({.label = "quimbly", .url = "quimbly.html", .size = {800, 600}}));
  // Another window holds the focus first, so a bubble that took it without being asked would be
  // noticed.
  ASSERT_TRUE(shell.set_focus("quimbly"));
  const Value error = {{"at", 5}, {"mode", "error"}, {"reason", "crash"}};
  ASSERT_TRUE(show(shell, *chat, error, false));
  EXPECT_TRUE(bubble().visible);
  EXPECT_FALSE(bubble().focusable);
  EXPECT_FALSE(bubble().focused);
  EXPECT_TRUE(shell.window("quimbly")->focused);
  EXPECT_EQ(bubble().position, (platform::PhysicalPosition{800, 296}));
  // The anchor comes before the payload, so the page knows its side and room when it is told what
  // to open.
  EXPECT_EQ(events(), (std::vector<std::string>{
                          R"(bubble bubble-anchor {"maxHeight":406,"side":"above","x":160.0})",
                          R"(bubble bubble-open {"at":5,"mode":"error","reason":"crash"})"}));
  EXPECT_EQ(ask("bubble_intent"), Result<Value>(error));

  const Value input = {{"at", 6}, {"mode", "input"}};
  ASSERT_TRUE(show(shell, *chat, input, true));
  EXPECT_TRUE(bubble().focusable);
  EXPECT_TRUE(bubble().focused);
  EXPECT_EQ(ask("bubble_intent"), Result<Value>(input));
}

TEST_F(BubbleTest, HidingForgetsThePayloadAndVoidsSelectionReads) {
  ASSERT_TRUE(show(shell, *chat, payload(clock, "greeting"), true));
  // Hiding must raise this counter, which lets a selection read begun under the old value be told
  // apart as outdated.
  const auto generation = selection::generation();
  EXPECT_EQ(ask("hide_bubble"), Result<Value>(nullptr));
  EXPECT_FALSE(bubble().visible);
  EXPECT_GT(selection::generation(), generation);
  EXPECT_EQ(ask("bubble_intent"), Result<Value>(nullptr));

  // For a screen snip: hidden only while it shows, and back with the focus.
  EXPECT_FALSE(hide_bubble_temporarily(shell));
  ASSERT_TRUE(show(shell, *chat, payload(clock, "input"), true));
  EXPECT_TRUE(hide_bubble_temporarily(shell));
  EXPECT_FALSE(bubble().visible);
  restore_bubble_temporarily(shell);
  EXPECT_TRUE(bubble().visible);
  EXPECT_TRUE(bubble().focused);
}

TEST_F(BubbleTest, SizeIsClampedAndTheBubblePlacedAgain) {
  ASSERT_TRUE(ensure(shell));
  struct Case {
    double width, height;
    platform::PhysicalSize size;
  };
  // The pet at (864, 436) of a work area from 30 down: 406 pixels above it, 436 below. 650 pixels fit
  // on neither side: the bubble goes where there is more room, below, cut to those 436 pixels.
  const Case cases[] = {{100, 1000, {240, 436}}, {500, 10, {460, 40}}, {300.4, 200, {300, 200}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    (void)events();
    // The bubble was only ensured, never shown, so resizing and placing have to work on a hidden
    // window too.
    EXPECT_EQ(ask("size_bubble", {{"width", c.width}, {"height", c.height}}), Result<Value>(nullptr));
    EXPECT_EQ(bubble().size, c.size);
    auto sent = events();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].starts_with("bubble bubble-anchor ")) << sent[0];
  }
  EXPECT_TRUE(ask("size_bubble", {{"width", "wide"}, {"height", 1}}).error().starts_with(
      "invalid args `width` for command `size_bubble`"));
}

TEST_F(BubbleTest, FocusingNeedsTheWindow) {
  // No bubble has been made at this point, and the command refuses instead of creating one.
  EXPECT_EQ(ask("focus_bubble"), fail("disabled"));
  ASSERT_TRUE(show(shell, *chat, payload(clock, "tip"), false));
  // Showing without focus left the window unfocusable, so the command has to make it focusable as
  // well as focus it.
  EXPECT_EQ(ask("focus_bubble"), Result<Value>(nullptr));
  EXPECT_TRUE(bubble().focusable);
  EXPECT_TRUE(bubble().focused);
}

TEST_F(BubbleTest, OpenChatFromThePetTheShortcutAndThePanel) {
  clock.set(1000);
  // Hidden bubble: the question box, focused.
  EXPECT_EQ(ask("open_chat", {{"fromPet", true}}), Result<Value>(nullptr));
  EXPECT_TRUE(bubble().focused);
  EXPECT_EQ(ask("bubble_intent"), Result<Value>(Value{{"at", 1000}, {"mode", "input"}}));
  (void)events();

  // Shown: a click on the pet is only told to the page.
  EXPECT_EQ(ask("open_chat", {{"fromPet", true}}), Result<Value>(nullptr));
  // Exactly one event: the bubble is neither placed nor opened again, and the page decides what
  // the click means.
  EXPECT_EQ(events(), (std::vector<std::string>{"bubble bubble-pet-click null"}));

  // The shortcut (no pet click) opens the question box again.
  clock.set(2000);
  EXPECT_EQ(ask("open_chat"), Result<Value>(nullptr));
  EXPECT_EQ(ask("bubble_intent"), Result<Value>(Value{{"at", 2000}, {"mode", "input"}}));

  // A visible chat panel takes the focus instead.
  ASSERT_TRUE(ask("hide_bubble"));
  ASSERT_TRUE(shell.create_window({.label = "chat", .url = "plain.html", .size = {400, 640}}));
  (void)events();
  EXPECT_EQ(ask("open_chat", {{"fromPet", true}}), Result<Value>(nullptr));
  EXPECT_TRUE(shell.window("chat")->focused);
  EXPECT_FALSE(bubble().visible);
  EXPECT_TRUE(events().empty());
}

TEST_F(BubbleTest, OnlyWebLinksReachTheBrowser) {
  struct Case {
    std::string url;
    std::optional<std::string> error;
  };
  // Two refusals are kept apart: a well-formed link with a scheme other than http or https gets
  // the web-links text, while text that doesn't parse as a link, or has a line break in it, is
  // invalid even behind https.
  const Case cases[] = {
      {"https://example.com/a?b=1#c", std::nullopt},
      {"http://example.com", std::nullopt},
      {"mailto:someone@example.com", "Only web links can be opened"},
      {"javascript:alert(1)", "Only web links can be opened"},
      {"file:///etc/passwd", "Only web links can be opened"},
      {"ftp://example.com/file", "Only web links can be opened"},
      {"https://example.com/\nrm -rf ~", "Invalid link"},
      {"https://example.com/\r\nx", "Invalid link"},
      {"-https://example.com", "Invalid link"},
      {"not a link", "Invalid link"},
      {"", "Invalid link"},
  };
  std::vector<std::string> opened;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto answer = ask("open_bubble_link", {{"url", c.url}});
    if (c.error) {
      EXPECT_EQ(answer, fail(*c.error));
    } else {
      EXPECT_EQ(answer, Result<Value>(nullptr));
      opened.push_back(c.url);
    }
  }
  // Comparing the whole list shows both that accepted links arrive unchanged and in order and that
  // no refused one got through.
  EXPECT_EQ(browser->opened(), opened);

  browser->refuse("No such file or directory (os error 2)");
  // The page gets a fixed text; the system's own message stays out of the answer.
  EXPECT_EQ(ask("open_bubble_link", {{"url", "https://example.com"}}), fail("Couldn't open the browser"));
}

}  // namespace
}  // namespace quimbly::chat
