// The chat panel on the stand-in desktop: its geometry file, where it is placed when shown, the two
// shortcuts (and the panel's with the companion off), hiding back to the bubble, pinning, the settling of moves and the release of a hidden panel.
//
// The panel's threads are held back when started: a test runs a thread's body when it chooses, after
// moving the clock, so every interleaving is fixed.
#include "chat_window/chat_window.h"

#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "base/digest.h"
#include "base/files.h"
#include "base/image.h"
#include "capture_image/capture_image.h"
#include "locale/locale.h"
#include "base/json_files.h"
#include "chat/bubble.h"
#include "chat/chat.h"
#include "platform/sim/services.h"
#include "testing/english.h"
#include "testing/fifo.h"
#include "testing/held_threads.h"
#include "testing/page_call.h"
#include "testing/page_events.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quimbly::chat_window {
namespace {

using platform::Display;
using platform::PhysicalPosition;
using platform::PhysicalSize;

// The top 30 pixels are outside the work area, so the panel's default place here is y = 30 + 8 =
// 38, with a height of 1050 - 16 = 1034 and, at a width of 400, x = 1920 - 8 - 400 = 1512.
const Display kPlainDisplay{.name = "plain", .size = {1920, 1080}, .work_position = {0, 30}, .work_size = {1920, 1050},
                            .is_primary = true};

// The members are public because the case tables hold lambdas that reach them through a
// ChatWindowTest reference, which protected access would not allow from a test's own derived
// class. Tests act either through ask, as the panel's page does, or by calling the panel's
// functions directly.
class ChatWindowTest : public testing::EnglishTest {
 public:
  void SetUp() override {
    EnglishTest::SetUp();
    // The chat and the panel are handed to the app before the commands are installed, and they are
    // the same objects the tests look at, so the effect of a command can be read from them.
    app.manage(chat);
    app.manage(panel);
    commands::Table table;
    ASSERT_TRUE(add_rows(table));
    commands::install(shell, std::make_shared<commands::Dispatcher>(app, std::move(table)));
    data_dir = *shell.app_data_dir();
    // Tests write the geometry file straight into this folder, so it has to exist before the panel
    // has saved anything.
    std::filesystem::create_directories(data_dir);
    shell.set_displays({kPlainDisplay});
    ASSERT_TRUE(chat::ensure(shell));
  }

  void TearDown() override {
    // Members are destroyed in reverse order, the app before the desktop. Clearing the handler
    // first drops the dispatcher while the app it was built on still exists.
    shell.set_command_handler({});
    EnglishTest::TearDown();
  }

  Result<json::Record> ask(std::string command, json::Value args = json::Value::object()) {
    return testing::page_call(shell, std::string(kLabel), std::move(command), std::move(args));
  }

  void make_pet(PhysicalPosition at) {
    platform::WindowConfig pet;
    pet.label = std::string(window_labels::kPet);
    pet.url = "pet.html";
    pet.size = {192, 208};
    ASSERT_TRUE(shell.create_window(pet));
    ASSERT_TRUE(shell.set_outer_position(window_labels::kPet, at));
  }

  std::filesystem::path geometry() const { return data_dir / kGeometryFile; }
  // Reads what is on disk, while place() gives what the panel holds in memory. The two differ
  // while a change waits to be written, and several tests compare them for that reason. A file
  // that cannot be read gives nullopt.
  std::optional<Place> saved() const {
    auto text = files::read(geometry());
    if (!text) return std::nullopt;
    return read_place(*text);
  }

  platform::sim::Window window() const { return *shell.window(kLabel); }
  // A window can still be found after it was destroyed, so being found is not enough to count as
  // shown.
  bool shown() const {
    auto found = shell.window(kLabel);
    return found && !found->destroyed && found->visible;
  }
  // The events sent to `target` so far.
  std::vector<std::string> events_to(std::string_view target) const {
    std::vector<std::string> found;
    for (const auto& emitted : desktop.events.all()) {
      if (emitted.target == target) found.push_back(emitted.event);
    }
    return found;
  }
  std::string last_to(std::string_view target) const {
    auto all = events_to(target);
    return all.empty() ? "" : all.back();
  }

  // The order of these members matters: the desktop keeps its folders under dir, the app is built
  // on the desktop's services and the clock, the held threads on the app, and the panel on the
  // shell, the threads and the chat.
  testing::TempDir dir;
  quimbly::testing::SimDesktop desktop{platform::Folders{dir / "data", dir / "cache", std::nullopt, std::nullopt}};
  platform::sim::Shell& shell = desktop.shell;
  clock::TestClock clock;
  app::App app{desktop.services(), clock, 1};
  // The threads the panel starts, kept until the test runs them, oldest first.
  testing::HeldThreads threads{app};
  std::shared_ptr<chat::Chat> chat = std::make_shared<chat::Chat>();
  std::shared_ptr<ChatWindow> panel = std::make_shared<ChatWindow>(app.shell(), threads, chat);
  std::filesystem::path data_dir;
};

TEST_F(ChatWindowTest, GeometryFileIsReadWithItsDefaultsAndLimits) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    Place expected;
  };
  // The width is clamped to 340 to 640, so 900 becomes 640 and 100 becomes 340. A file without a
  // numeric width is dropped whole, its height included. Null counts as not given, but
  // 5'000'000'000, which does not fit in 32 bits, costs the file its good width of 420 as well.
  const Case cases[] = {
      {"missing", std::nullopt, Place{}},
      {"not JSON", "{width: 500", Place{}},
      {"not an object", "[500, 600]", Place{}},
      {"only a height", R"({"height": 500})", Place{}},
      {"a width as text", R"({"width": "500", "height": 500})", Place{}},
      {"too wide", R"({"width": 900, "height": 500, "pos": [10, -20]})", Place{640, 500.0, PhysicalPosition{10, -20}}},
      {"too narrow", R"({"width": 100})", Place{340, std::nullopt, std::nullopt}},
      {"nulls", R"({"width": 420.5, "height": null, "pos": null})", Place{420.5, std::nullopt, std::nullopt}},
      {"a position out of range", R"({"width": 420, "pos": [5000000000, 0]})", Place{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A panel keeps its place in memory once it has one, so each case needs a new one to read its
    // own file.
    auto fresh = std::make_shared<ChatWindow>(app.shell(), threads, chat);
    std::filesystem::remove(geometry());
    if (c.file) {
      ASSERT_TRUE(json_files::write_file_atomic(geometry(), *c.file));
    }
    EXPECT_EQ(place(shell, *fresh), c.expected);
  }
}

TEST_F(ChatWindowTest, GeometryFileIsWrittenInItsKeyOrderOnlyWhenChanged) {
  // The width of 900 is cut to 640 on this path too, not only when a file is read.
  update({shell, clock}, *panel, [](Place& next) {
    next.width = 900;
    next.height = 500;
    next.pos = PhysicalPosition{10, 20};
  }, true);
  auto text = files::read(geometry());
  ASSERT_TRUE(text);
  // The texts are compared, not the values, so the order of the keys and the written form 640.0
  // both count.
  EXPECT_EQ(*text, json::pretty(json::Record::parse(R"({"width": 640.0, "height": 500.0, "pos": [10, 20]})")));

  // Within half a pixel of what is kept: nothing stored, nothing written.
  std::filesystem::remove(geometry());
  // 500.4 is only 0.4 from the kept 500. With the file removed beforehand, any write would show as
  // a new file.
  update({shell, clock}, *panel, [](Place& next) { next.height = 500.4; }, true);
  EXPECT_FALSE(std::filesystem::exists(geometry()));
  EXPECT_EQ(place(shell, *panel).height, 500.0);
}

TEST_F(ChatWindowTest, ShowingPlacesThePanelAtTheSavedPlaceOrTheRightEdge) {
  // At scale 2 the default width of 400 becomes 800 physical pixels and the margin of 8 becomes
  // 16. That gives x = 2880 - 16 - 800 = 2064, y = 50 + 16 = 66 and a height of 1750 - 32 = 1718.
  const Display hidpi{.name = "hidpi", .size = {2880, 1800}, .work_position = {0, 50}, .work_size = {2880, 1750},
                      .scale_factor = 2, .is_primary = true};
  const Display side{.name = "side", .position = {1920, 0}, .size = {1280, 1024}, .work_position = {1920, 0},
                     .work_size = {1280, 1000}};
  struct Case {
    const char* name;
    std::vector<Display> displays;
    std::optional<std::string> file;
    std::optional<PhysicalPosition> pet;
    PhysicalSize size;
    PhysicalPosition position;
  };
  // A usable saved position is taken as it is, even 60 pixels off the left edge, with a height of
  // 640 if none was saved. A position on no display, or with just 80 pixels left to the right or
  // bottom edge, is given up together with the height. The saved width stays: 1920 - 8 - 500 =
  // 1412. On the pet's display x is 1920 + 1280 - 8 - 400 = 2792. A work area of 500 leaves room
  // for 500 - 16 = 484.
  const Case cases[] = {
      {"scale 2, nothing saved", {hidpi}, std::nullopt, std::nullopt, {800, 1718}, {2064, 66}},
      {"only a height saved", {kPlainDisplay}, R"({"height": 500, "pos": [100, 100]})", std::nullopt, {400, 1034},
       {1512, 38}},
      {"saved place", {kPlainDisplay}, R"({"width": 900, "height": 500, "pos": [100, 200]})", std::nullopt,
       {640, 500}, {100, 200}},
      {"saved place without a height", {kPlainDisplay}, R"({"width": 500, "pos": [-60, 0]})", std::nullopt,
       {500, 640}, {-60, 0}},
      {"saved on a display that is gone", {kPlainDisplay}, R"({"width": 500, "height": 500, "pos": [2000, 100]})",
       std::nullopt, {500, 1034}, {1412, 38}},
      {"saved near the right edge", {kPlainDisplay}, R"({"width": 500, "height": 500, "pos": [1840, 100]})",
       std::nullopt, {500, 1034}, {1412, 38}},
      {"saved near the bottom edge", {kPlainDisplay}, R"({"width": 500, "height": 500, "pos": [100, 1000]})",
       std::nullopt, {500, 1034}, {1412, 38}},
      {"the pet's display", {kPlainDisplay, side}, std::nullopt, PhysicalPosition{2300, 400}, {400, 984},
       {2792, 8}},
      {"wider than the work area", {Display{.size = {500, 700}, .work_size = {500, 700}, .is_primary = true}},
       R"({"width": 640})", std::nullopt, {484, 684}, {8, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both windows go before each case: a panel still visible would be left where it is, and a pet
    // from an earlier case would decide the display.
    if (shell.has_window(kLabel)) {
      ASSERT_TRUE(shell.destroy(kLabel));
    }
    if (shell.has_window(window_labels::kPet)) {
      ASSERT_TRUE(shell.destroy(window_labels::kPet));
    }
    shell.set_displays(c.displays);
    std::filesystem::remove(geometry());
    if (c.file) {
      ASSERT_TRUE(json_files::write_file_atomic(geometry(), *c.file));
    }
    if (c.pet) make_pet(*c.pet);
    auto fresh = std::make_shared<ChatWindow>(app.shell(), threads, chat);

    ASSERT_TRUE(show_panel_window(*fresh));
    EXPECT_EQ(window().size, c.size);
    EXPECT_EQ(window().position, c.position);
    EXPECT_TRUE(window().visible);
    EXPECT_TRUE(window().focused);
    // The bubble is told each time the panel opens, wherever the panel was placed.
    EXPECT_EQ(last_to(window_labels::kBubble), kBubblePanelOpenEvent);
  }
}

TEST_F(ChatWindowTest, PanelIsMadeAsConfigured) {
  ASSERT_TRUE(show_panel_window(*panel));
  const platform::WindowConfig made = window().config;
  EXPECT_EQ(made.url, "chat.html");
  EXPECT_EQ(window().title, "Quimbly · Chat");
  EXPECT_TRUE(made.transparent && made.resizable && made.shadow);
  EXPECT_FALSE(made.decorations);
  // The window's own limits on the width match those applied to the saved one, so a user cannot
  // drag the panel to a width that would be changed on the next reading.
  EXPECT_EQ(made.min_size, (platform::LogicalSize{340, 360}));
  EXPECT_EQ(made.max_size, (platform::LogicalSize{640, 10000}));
  EXPECT_TRUE(window().always_on_top);

  // Shown again while visible: left where the user put it.
  ASSERT_TRUE(shell.user_moves(kLabel, {300, 300}));
  // Showing places the panel only when it was not visible; otherwise a second request would pull
  // it back from where the user moved it.
  ASSERT_TRUE(show_panel_window(*panel));
  EXPECT_EQ(window().position, (PhysicalPosition{300, 300}));
}

TEST_F(ChatWindowTest, ShortcutsCloseOnlyTheViewTheyOpened) {
  // `open`: the translations view opened from a page (the translate bubble), which never closes it.
  enum class Press { panel, translations, open };
  struct Case {
    const char* name;
    bool translations_view;
    bool focused;
    Press press;
    std::string event;
    bool translations_after;
  };
  // A shortcut closes the panel only if it has the focus and is on that shortcut's view. In any
  // other state the same key brings its view forward. Closing from the translations view leaves
  // that view remembered, and opening from a page asks for it again even when it is already there.
  const Case cases[] = {
      {"panel key on the chat view", false, true, Press::panel, "chat-window-close", false},
      {"panel key on the translations view", true, true, Press::panel, "chat-window-open", false},
      {"panel key, not focused", false, false, Press::panel, "chat-window-open", false},
      {"translation key on the translations view", true, true, Press::translations, "chat-window-close", true},
      {"translation key on the chat view", false, true, Press::translations, "chat-translations", true},
      {"opened on the translations view", true, true, Press::open, "chat-translations", true},
      {"opened on the chat view", false, true, Press::open, "chat-translations", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Brings the panel to the case's starting view. This works as an opening because the panel is
    // hidden at the end of each pass.
    ASSERT_TRUE(c.translations_view ? toggle_translations(*panel) : toggle(*panel));
    ASSERT_TRUE(shown());
    ASSERT_TRUE(shell.user_focuses(kLabel, c.focused));

    ASSERT_TRUE(c.press == Press::panel          ? toggle(*panel)
                : c.press == Press::translations ? toggle_translations(*panel)
                                                 : open_translations(*panel));
    EXPECT_EQ(last_to(kLabel), c.event);
    EXPECT_EQ(panel->translations_view(), c.translations_after);
    EXPECT_TRUE(shown());  // the page closes itself
    // No page runs here to act on the close event, so the test hides the panel itself. Left
    // visible, it could take the next pass's first toggle as a request to close.
    ASSERT_TRUE(shell.hide(kLabel));
  }
}

// The panel's shortcut while the companion is off: the panel is left alone and the bubble beside the pet
// says what is needed, with the keyboard there to take its button.
TEST_F(ChatWindowTest, ThePanelShortcutWithTheCompanionOffSaysWhatIsNeededInTheBubble) {
  make_pet({400, 300});
  // Called directly with the chat, whose last bubble then holds the payload that the page would
  // show.
  ASSERT_TRUE(say_switched_off(shell, chat.get(), clock));
  EXPECT_FALSE(shell.has_window(kLabel));
  const auto bubble = shell.window(window_labels::kBubble);
  ASSERT_TRUE(bubble);
  EXPECT_TRUE(bubble->visible);
  EXPECT_TRUE(bubble->focused);
  const json::Value shown = chat->last_bubble().value_or(json::Value());
  EXPECT_EQ(shown["mode"], "error");
  EXPECT_EQ(shown["reason"], "disabled");
  EXPECT_EQ(last_to(window_labels::kBubble), "bubble-open");

  // Without the chat state there is no bubble to say it in.
  EXPECT_EQ(say_switched_off(shell, nullptr, clock), Status(fail("disabled")));
}

TEST_F(ChatWindowTest, HidingBackToTheBubbleNeedsTheBubble) {
  ASSERT_TRUE(show_panel_window(*panel));

  // The bubble cannot open (here the panel's state has no chat to keep its payload in): the panel stays.
  ChatWindow chatless(app.shell(), threads);
  // The panel stays on screen when the bubble fails to open; otherwise the user would be left with
  // neither of the two.
  EXPECT_FALSE(hide_chat_window(chatless, true));
  EXPECT_TRUE(shown());

  EXPECT_EQ(ask("hide_chat_window", {{"returnToBubble", true}}), json::Record(nullptr));
  EXPECT_FALSE(shown());
  EXPECT_TRUE(shell.window(window_labels::kBubble)->visible);
  // The payload goes through the shared chat, where the bubble's page can find the mode it should
  // open in.
  EXPECT_EQ(chat->last_bubble().value_or(json::Value())["mode"], "return-input");
}

TEST_F(ChatWindowTest, ResizesAreSavedAtMostOncePerSecondAndOnHiding) {
  ASSERT_TRUE(show_panel_window(*panel));
  // At scale 1 physical and logical sizes are equal, so 500 × 900 is stored as it is. The first
  // change is written at once, without a position, because the user has only resized the panel.
  ASSERT_TRUE(shell.user_resizes(kLabel, {500, 900}));
  remember(*panel);
  ASSERT_TRUE(saved().has_value());
  EXPECT_EQ(*saved(), (Place{500, 900.0, std::nullopt}));

  // One millisecond short of the gap, so the second change must not reach the file yet.
  clock.advance(kResizeSaveGap - std::chrono::milliseconds(1));
  ASSERT_TRUE(shell.user_resizes(kLabel, {700, 800}));
  remember(*panel);
  // The file still has the first width while the panel already holds the second, cut from 700 to
  // 640.
  EXPECT_EQ(saved()->width, 500);
  EXPECT_EQ(place(shell, *panel).width, 640);

  EXPECT_EQ(ask("hide_chat_window"), json::Record(nullptr));
  // Hiding writes what the gap held back, so a change made just before closing is not lost.
  EXPECT_EQ(*saved(), (Place{640, 800.0, std::nullopt}));
}

TEST_F(ChatWindowTest, PinningWithoutAPanelStillKeepsTheChoice) {
  // The command reports an error and still records the choice. A caller must not take the failure
  // to mean that nothing changed.
  EXPECT_EQ(ask("pin_chat_window", {{"on", false}}), fail("The chat sidebar isn't open"));
  EXPECT_FALSE(panel->pinned());
  ASSERT_TRUE(show_panel_window(*panel));
  // A new panel is on top unless told otherwise, so this shows that the recorded choice is applied
  // when the window is made.
  EXPECT_FALSE(window().always_on_top);

  EXPECT_EQ(ask("pin_chat_window", {{"on", true}}), json::Record(nullptr));
  EXPECT_TRUE(window().always_on_top);
}

TEST_F(ChatWindowTest, MovesSettleIntoOneSave) {
  ASSERT_TRUE(show_panel_window(*panel));
  // Removed so that the file's return can only come from the move.
  std::filesystem::remove(geometry());
  ASSERT_TRUE(shell.user_moves(kLabel, {100, 100}));
  moved(*panel);
  // The body waits on the test clock, so it needs a thread of its own; run on the test's thread it
  // would block before the test could advance the time.
  auto settle = std::async(std::launch::async, threads.take());
  // The clock may move only once the thread is waiting on it. Moved earlier, the time would pass
  // before the thread began to count, and the checks below would depend on scheduling.
  ASSERT_TRUE(clock.await_waiters(1, testing::kWaitBound));

  // Each later move starts the settling time anew, so it runs from the move to 200, 140 and not
  // from the first one.
  for (PhysicalPosition to : {PhysicalPosition{150, 120}, PhysicalPosition{200, 140}}) {
    clock.advance(std::chrono::milliseconds(100));
    ASSERT_TRUE(shell.user_moves(kLabel, to));
    moved(*panel);
  }
  EXPECT_FALSE(threads.any());  // the waiting thread covers the later moves

  // Split in two to pin the boundary: nothing is written one millisecond before the settling time
  // is over, and the save comes with the last one.
  clock.advance(kMoveSettle - std::chrono::milliseconds(1));
  EXPECT_FALSE(std::filesystem::exists(geometry()));
  clock.advance(std::chrono::milliseconds(1));
  testing::wait(settle);
  auto kept = saved();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->pos, (PhysicalPosition{200, 140}));
  // The save also takes in the height the panel has on screen, 1050 - 16 = 1034, although the user
  // only moved it.
  EXPECT_EQ(kept->height, 1034);
}

TEST_F(ChatWindowTest, HiddenPanelIsReleasedOnlyWhenNothingCouldBeLost) {
  struct Case {
    const char* name;
    std::function<void(ChatWindowTest&)> meanwhile;  // between the hide and the check
    std::function<void(ChatWindowTest&)> before_answer;  // between the check and the page's answer
    bool checked;
    bool released;
  };
  // Held outside the lambdas so that a turn begun in one keeps running through the checks that
  // follow, until the next pass resets it.
  auto turn = std::make_shared<std::optional<chat::RunningTurn>>();
  // The conditions are tested twice, when the delay is over and again when the page answers. What
  // happens before the first test stops the question from being sent; what happens after it makes
  // the answer count for nothing. In the case shown and hidden again, the answer belongs to the
  // earlier hide and must not release the panel for the later one.
  const Case cases[] = {
      {"nothing happens", {}, {}, true, true},
      {"a turn runs", [&](ChatWindowTest& t) { turn->emplace(*chat::RunningTurn::begin(*t.chat, "turn")); }, {},
       false, false},
      {"shown again", [](ChatWindowTest& t) { ASSERT_TRUE(show_panel_window(*t.panel)); }, {}, false, false},
      {"a turn starts before the answer", {},
       [&](ChatWindowTest& t) { turn->emplace(*chat::RunningTurn::begin(*t.chat, "turn")); }, true, false},
      {"shown and hidden before the answer", {},
       [](ChatWindowTest& t) {
         ASSERT_TRUE(show_panel_window(*t.panel));
         ASSERT_TRUE(hide_chat_window(*t.panel, false));
       },
       true, false},
      // Last: what waits is only handed over by the page.
      {"a file waits", [](ChatWindowTest& t) { t.panel->add_pending_files({"/tmp/notes.txt"}); }, {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    turn->reset();
    if (shell.has_window(kLabel)) {
      ASSERT_TRUE(shell.destroy(kLabel));
    }
    // Opened on the translations view so that the end of the pass can tell whether a release also
    // resets the view.
    ASSERT_TRUE(toggle_translations(*panel));
    ASSERT_TRUE(ask("hide_chat_window"));
    const std::size_t sent_before = events_to(kLabel).size();
    if (c.meanwhile) c.meanwhile(*this);

    // The time is moved first, so the held body finds its delay already over and can run on the
    // test's own thread without blocking.
    clock.advance(idle_release::kReleaseDelay);
    threads.run_next();
    auto sent = events_to(kLabel);
    // The last event must be the check and must be newer than the hide, or an event sent earlier
    // could be mistaken for it.
    EXPECT_EQ(sent.size() > sent_before && sent.back() == kReleaseCheckEvent, c.checked);

    if (c.before_answer) c.before_answer(*this);
    // The page gets null whether or not the panel is released, so the outcome has to be read from
    // the window.
    EXPECT_EQ(ask("chat_window_release"), json::Record(nullptr));
    // Whatever was started since (a destroy, a later hide's check) runs to its end.
    clock.advance(idle_release::kReleaseDelay);
    while (threads.any()) threads.run_next();
    shell.pump();
    EXPECT_EQ(!shell.has_window(kLabel), c.released);
    if (c.released) {
      // A released panel starts afresh on the chat view.
      EXPECT_FALSE(panel->translations_view());
    }
  }
}

// What other parts of the program hand to the panel waits until the page takes it, exactly once, and
// the panel is shown on the chat view with the event that tells the page to look.
TEST_F(ChatWindowTest, HandOversAreTakenOnceByThePage) {
  // The case names the command that takes the hand-over, its first answer and its answer once
  // nothing is left: null for a turn or a snip, an empty array for files, false for the
  // translations view.
  struct Case {
    const char* name;
    std::function<Status(ChatWindowTest&)> hand_over;
    const char* take;
    json::Value first;
    json::Value then;
    const char* event;  // the last event the panel got, once shown
  };
  // A blank picture of the same size is attached in the cases below, so the expected data comes
  // from encoding an equal picture.
  const std::string png = *capture_image::encode(image::Picture::blank(4, 2));
  const std::string data = digest::base64_encode(png);
  const json::Value snip{{"data", data}, {"preview", "data:image/png;base64," + data}};
  json::Value drafted = snip;
  drafted["draftText"] = " look here ";
  // A later turn replaces the waiting one, while files add up, with b.txt kept once although it is
  // handed over twice. A draft of nothing but white space is dropped; any other keeps its outer
  // spaces.
  const Case cases[] = {
      {"a turn to open",
       [](ChatWindowTest& t) { return testing::status_of(t.ask("open_chat_turn", {{"topic", 7}, {"turn", 41}})); },
       "take_chat_turn", json::Value::array({7, 41}), nullptr, "chat-window-open"},
      {"a later turn replaces the earlier",
       [](ChatWindowTest& t) -> Status {
         QUIMBLY_TRY(open_chat_turn(*t.panel, 1, 2));
         return open_chat_turn(*t.panel, 3, 4);
       },
       "take_chat_turn", json::Value::array({3, 4}), nullptr, "chat-window-open"},
      {"a snip with a blank draft",
       [](ChatWindowTest& t) { return attach_snip(*t.panel, image::Picture::blank(4, 2), " \t\n"); },
       "take_pending_snip_image", snip, nullptr, "chat-snip-attached"},
      {"a snip with a draft",
       [](ChatWindowTest& t) { return attach_snip(*t.panel, image::Picture::blank(4, 2), " look here "); },
       "take_pending_snip_image", drafted, nullptr, "chat-snip-attached"},
      {"files, each once",
       [](ChatWindowTest& t) -> Status {
         QUIMBLY_TRY(attach_files(*t.panel, {"/held/a.txt", "/held/b.txt"}));
         return attach_files(*t.panel, {"/held/b.txt", "/held/c.txt"});
       },
       "take_pending_chat_files", json::Value::array({"/held/a.txt", "/held/b.txt", "/held/c.txt"}),
       json::Value::array(), "chat-files-attached"},
      {"the translations view",
       [](ChatWindowTest& t) { return toggle_translations(*t.panel); },
       "take_translations_request", true, false, "chat-translations"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (shell.has_window(kLabel)) {
      ASSERT_TRUE(shell.destroy(kLabel));
    }
    // Read before the hand-over, which must raise it even though no panel is open at that point.
    const std::uint64_t generation = panel->release_generation();

    ASSERT_TRUE(c.hand_over(*this));

    EXPECT_GT(panel->release_generation(), generation);
    EXPECT_TRUE(shown());
    EXPECT_EQ(last_to(kLabel), c.event);
    // Compared as plain JSON values: the order of the keys is not part of the answer.
    auto taken = [&]() -> Result<json::Value> { return json::Value(QUIMBLY_TRY(ask(c.take))); };
    EXPECT_EQ(taken(), c.first);
    // The second request shows that taking empties the store; otherwise a page that asks again
    // would attach the same thing twice.
    EXPECT_EQ(taken(), c.then);
    EXPECT_FALSE(panel->has_pending());
  }
}

// The page's view flags: the pin and the remembered view, which handing files over turns back to the
// chat.
TEST_F(ChatWindowTest, TheStateAnswersThePinAndTheRememberedView) {
  // Without a panel the pin is refused but kept for the panel to come.
  EXPECT_EQ(ask("pin_chat_window", {{"on", false}}), fail(locale::t("host.panelClosed")));
  // The view is remembered on the panel's state and needs no window, as none has been made yet.
  EXPECT_EQ(ask("chat_window_remember_view", {{"translations", true}}), json::Record(nullptr));
  EXPECT_EQ(ask("chat_window_state"), json::Record(json::Value{{"pinned", false}, {"translations", true}}));
  // Files belong to a question in the chat, so attaching them leaves the translations view. The
  // pin is not touched.
  ASSERT_TRUE(attach_files(*panel, {"/held/a.txt"}));
  EXPECT_EQ(ask("chat_window_state"), json::Record(json::Value{{"pinned", false}, {"translations", false}}));
}

// An image file the user picked for a question: only a regular file with a picture's extension is
// read, and nothing else is opened, so a named pipe cannot hold the call.
TEST_F(ChatWindowTest, APickedImageFileIsReadOnlyWhenItIsARegularPicture) {
  // The files differ so that each refusal has one cause: "noextension" holds a real PNG and fails
  // by its name alone, while Scan.JPEG holds plain text and is accepted, since the content is not
  // examined.
  const std::string png = *capture_image::encode(image::Picture::blank(3, 3));
  testing::write_file(dir / "pictures" / "cat.png", png);
  testing::write_file(dir / "pictures" / "Scan.JPEG", "jpeg bytes");
  testing::write_file(dir / "pictures" / "scan.tiff", "tiff bytes");
  testing::write_file(dir / "pictures" / "noextension", png);
  std::filesystem::create_directories(dir / "pictures" / "album.png");
  std::filesystem::create_symlink(dir / "pictures" / "cat.png", dir / "pictures" / "link.png");
  {
    // One byte over the limit, without writing 15 MiB: the size is all that is asked.
    testing::write_file(dir / "pictures" / "huge.png", "");
    // Setting the size gives a file of the right length without providing its content.
    std::filesystem::resize_file(dir / "pictures" / "huge.png", kMaxImageFileBytes + 1);
  }
  struct Case {
    const char* name;
    std::string path;
    Result<std::string> answer;
  };
  const auto bad = fail(locale::t("host.imageBad"));
  // The explicit length of 9 keeps the NUL and what follows it; built from the literal alone, the
  // string would stop at "/cat". A system call would stop there too, though the full name ends in
  // .png. A link is followed to its picture. A file that is too big and a path without a name have
  // error texts of their own.
  const Case cases[] = {
      {"a PNG", (dir / "pictures" / "cat.png").string(), digest::base64_encode(png)},
      {"an upper-case extension", (dir / "pictures" / "Scan.JPEG").string(), digest::base64_encode("jpeg bytes")},
      {"a link to a PNG", (dir / "pictures" / "link.png").string(), digest::base64_encode(png)},
      {"another extension", (dir / "pictures" / "scan.tiff").string(), bad},
      {"no extension", (dir / "pictures" / "noextension").string(), bad},
      {"a folder named like a picture", (dir / "pictures" / "album.png").string(), bad},
      {"a NUL in the name", (dir / "pictures").string() + std::string("/cat\0.png", 9), bad},
      {"too big", (dir / "pictures" / "huge.png").string(), fail(locale::t("host.pkgFileSize"))},
      {"no file name", "/", fail(locale::t("host.noFileName"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = ask("chat_image_source", {{"path", c.path}});
    if (c.answer) {
      // The answer is the bare Base64 text, without the data URL prefix that a snip's preview
      // carries.
      EXPECT_EQ(answer, json::Record(*c.answer));
    } else {
      EXPECT_EQ(answer, fail(c.answer.error()));
    }
  }
  // The path is one that worked above, so the refusal comes from the page that asks: the bubble
  // may not use this command.
  EXPECT_EQ(testing::page_call(shell, std::string(window_labels::kBubble), "chat_image_source",
                               {{"path", (dir / "pictures" / "cat.png").string()}}),
            fail(locale::t("host.docWhere")));
}

TEST_F(ChatWindowTest, APickedNamedPipeIsRefusedWithoutWaitingOnIt) {
  // The name ends in .png, so the extension lets it through and only the kind of file can refuse
  // it.
  const auto fifo = dir / "pictures" / "pipe.png";
  testing::make_fifo(fifo);
  // Opening a named pipe for reading normally blocks until someone opens it for writing, which
  // does not happen here. The function is called directly, so the check does not depend on the
  // command table.
  const auto answer = testing::without_waiting_on<Result<std::string>>(
      fifo, [&] { return read_chat_image_source(fifo.string()); });
  EXPECT_EQ(answer, fail(locale::t("host.imageBad")));
}

}  // namespace
}  // namespace quimbly::chat_window
