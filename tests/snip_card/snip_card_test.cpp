// The snip card on the in-process desktop: presenting a card and its window, the text recognized on a
// thread of its own (run by the test when it chooses), a card replaced by the next snip, the window's
// size and place, closing and dismissing, the card as a chat turn's input, asking, translating, copying
// the picture to the clipboard, and the commands through the dispatcher.
#include "snip_card/snip_card.h"

#include <deque>
#include <functional>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/data_url.h"
#include "base/image.h"
#include "core/app.h"
#include "platform/sim/services.h"
#include "testing/english.h"
#include "testing/page_call.h"
#include "testing/page_events.h"
#include "testing/sim_bridge.h"
#include "testing/threads.h"

namespace quimbly::snip_card {
namespace {

using Switches = snip::CompanionSwitches;

// A recognizer that notes the size of every picture it is given and answers from a queue (no text
// once the queue is empty).
class NotingEngine final : public platform::TextRecognition {
 public:
  // One call uses up one queued answer. A recognition without text is tried a second time, so a
  // test about failure has to queue its answer twice, or the second attempt finds the queue empty
  // and succeeds with no lines.
  Result<std::vector<platform::TextLine>> recognize(const image::Picture& picture) override {
    sizes.emplace_back(picture.width, picture.height);
    // A full copy, so that a test can compare the pixels after the recognition thread has let go
    // of its own.
    last = picture;
    if (answers.empty()) return std::vector<platform::TextLine>{};
    auto answer = answers.front();
    answers.pop_front();
    return answer;
  }
  std::deque<Result<std::vector<platform::TextLine>>> answers;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
  image::Picture last;
};

// A picture of `width` × `height` whose pixels differ from one another.
image::Picture picture(std::uint32_t width, std::uint32_t height) {
  // The width is widened to size_t before multiplying, so the byte count is not computed in 32
  // bits.
  image::Picture made{.width = width, .height = height, .rgba = std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = made.pixel(x, y);
      // Values wrap at 256: column 37 gives 259, stored as 3. Neighbouring pixels still differ, so
      // a shifted or rescaled picture does not compare equal.
      p[0] = static_cast<std::uint8_t>(x * 7);
      p[1] = static_cast<std::uint8_t>(y * 13);
      p[2] = static_cast<std::uint8_t>((x + y) * 3);
      p[3] = 255;
    }
  }
  return made;
}

// A selection of 200 × 100 at (300, 400) on the sim desktop's one display (1920 × 1080).
snip::Placement placement() {
  // The scale is 1, so points and pixels are the same number in the tests that use this placement.
  return {.x = 300, .y = 400, .width = 200, .height = 100, .display_x = 0, .display_y = 0, .display_width = 1920,
          .display_height = 1080, .scale = 1.0};
}

std::vector<platform::TextLine> line(std::string text) {
  // Only the text matters to these tests; the box is a placeholder within the picture.
  return {{.text = std::move(text), .x = 0.1, .y = 0.1, .width = 0.5, .height = 0.2}};
}

// Runs the real Cards on the simulated shell. The parts around it are doubles that read their
// answers from the fixture's fields at the moment they are asked, so a test can change a field
// between two calls and the card meets the new value.
class SnipCardTest : public testing::EnglishTest {
 protected:
  void SetUp() override {
    EnglishTest::SetUp();
    // The pet's window is the target of the companion-glasses events, and the sizing test gives it
    // the focus to see whether the card takes it.
    ASSERT_TRUE(desktop.shell.create_window({.label = "pet", .url = "pet.html", .title = "", .size = {192, 208}}));
    cards = make_cards();
  }

  // The rest of the program as the card sees it, answering from the fixture's fields and noting what
  // it is asked. A recognition "thread" waits until the test runs it.
  struct Threads final : testing::ThreadsAtOnce {
    explicit Threads(SnipCardTest& test) : ThreadsAtOnce(test.clock), test(test) {}
    // The body is only stored. This gives a test the moment between presenting and recognizing, in
    // which it can replace or close the card first.
    Status start_thread(std::function<void()> body) override {
      test.threads.push_back(std::move(body));
      return ok();
    }
    // Returns at once, so code that waits through this part does not slow the tests down.
    bool sleep_for(std::chrono::milliseconds) override { return true; }
    SnipCardTest& test;
  };
  // One object plays three roles, which is why make_cards passes it three times in a row.
  struct Parts final : snip::Companion, snip::Bubble, WindowRelease {
    explicit Parts(SnipCardTest& test) : test(test) {}
    Switches switches() const override { return test.switches; }
    Result<json::Value> vision_info(json::Record params) const override {
      // The method is const, but the fixture is held by reference, so the question can still be
      // noted there. Parameters are stored as compact text, which makes them easy to compare.
      test.asked_vision.push_back(json::compact(params));
      return test.vision_answer;
    }
    void tip_used(std::string_view) override {}
    // The payload is noted before the result is given, so a refused bubble still counts as shown
    // in the list.
    Status show(const json::Value& payload) override {
      test.bubble.push_back(payload);
      return test.bubble_result;
    }
    bool turn_running() const override { return test.busy; }
    bool hide_for_snip() override { return false; }
    void restore_after_snip() override {}
    // Destroys the window at once, so a test can check that it has gone right after closing. The
    // list tells a window released this way from one that was never built.
    void destroy_later(std::string label) override {
      test.released.push_back(label);
      (void)test.desktop.shell.destroy(label);
    }
    SnipCardTest& test;
  };

  std::shared_ptr<Cards> make_cards() {
    // The engine is the fixture's: the recognizer only borrows it.
    return std::make_shared<Cards>(desktop.shell, threads_part, clock, parts, parts, parts,
                                   ocr::Recognizer(std::shared_ptr<platform::TextRecognition>(std::shared_ptr<void>(), &engine)));
  }

  // Runs the recognition threads started so far, the oldest first.
  void run_threads() {
    // The list is swapped out before anything runs. A body that starts another thread then adds to
    // a fresh list and cannot disturb this loop; the new one waits for the next call.
    auto started = std::exchange(threads, {});
    for (auto& body : started) body();
  }

  // The events sent to `target` named `event`, in order.
  std::vector<json::Record> sent(std::string_view target, std::string_view event) const {
    std::vector<json::Record> found;
    for (const auto& each : desktop.events.all()) {
      if (each.target == target && each.event == event) found.push_back(each.payload);
    }
    return found;
  }
  std::vector<bool> glasses() const {
    std::vector<bool> seen;
    // The payload is a bare boolean. A test that expects an empty list checks that nothing was
    // said about the glasses at all, which is not the same as a false.
    for (const auto& payload : sent("pet", "companion-glasses")) seen.push_back(payload.get<bool>());
    return seen;
  }
  bool visible(std::string_view label) const {
    // A failed lookup, as for a window that does not exist, counts as not visible.
    auto shown = desktop.shell.is_visible(label);
    return shown && *shown;
  }

  // The order of these members matters. The thread part takes the clock when it is built, and the
  // cards borrow the shell, clock, engine and parts, so they come last and are destroyed first.
  quimbly::testing::SimDesktop desktop{platform::Folders{}};
  // A fixed start time, so that the times in the bubble payloads can be compared exactly.
  clock::TestClock clock{1'700'000'000'000};
  NotingEngine engine;
  Switches switches{.enabled = true, .vision = true, .translation = true};
  Result<json::Value> vision_answer = json::Value{{"canSee", true}};
  std::vector<std::string> asked_vision;
  std::vector<std::function<void()>> threads;
  std::vector<std::string> released;
  std::vector<json::Value> bubble;
  Status bubble_result = ok();
  bool busy = false;
  Threads threads_part{*this};
  Parts parts{*this};
  std::shared_ptr<Cards> cards;
};

TEST_F(SnipCardTest, APresentedCardShowsInAHiddenWindowAndItsTextFollowsFromItsOwnThread) {
  engine.answers.push_back(line("Hello card"));
  // 2000 pixels is more than the longest side a card's picture may have, so this snip is scaled
  // down for the card while recognition gets it whole.
  ASSERT_TRUE(cards->present(7, picture(2000, 500), placement()));

  // The window: built hidden, as the page needs it, and shown only once the page gives its size.
  auto window = desktop.shell.window("snipcard");
  ASSERT_TRUE(window);
  EXPECT_FALSE(window->visible);
  EXPECT_EQ(window->config.url, "snipcard.html");
  EXPECT_EQ(window->config.title, "Quimbly · Screenshot");
  EXPECT_EQ(window->config.size, (platform::LogicalSize{420, 320}));
  EXPECT_TRUE(window->config.transparent);
  EXPECT_FALSE(window->config.decorations);
  EXPECT_FALSE(window->config.resizable);
  EXPECT_TRUE(window->config.always_on_top);
  EXPECT_FALSE(window->config.shadow);
  EXPECT_TRUE(window->config.accept_first_mouse);

  // The card: its picture at most 1568 pixels long, as its page gets it; no text yet.
  const auto card = cards->card();
  ASSERT_TRUE(card);
  auto decoded = image::decode(card->png);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 1568u);
  // 500 × 1568 / 2000 = 392, so the proportions are kept.
  EXPECT_EQ(decoded->height, 392u);
  EXPECT_EQ(card->preview, png_data_url(card->png));
  const auto presented = sent("snipcard", "snip-card");
  ASSERT_EQ(presented.size(), 1u);
  // The text field is present as null while recognition is still running, not left out; the page
  // can tell from it that an answer is yet to come.
  EXPECT_EQ(presented[0], (json::Record{{"generation", 7},
                                        {"preview", card->preview},
                                        {"canVision", true},
                                        {"brainEnabled", true},
                                        {"translation", true},
                                        {"ocr", nullptr}}));
  // The brain is asked once for the card, with empty parameters.
  EXPECT_EQ(asked_vision, std::vector<std::string>{"{}"});
  // Asking for the current card gives the same record as the event, so a page that loads too late
  // for the event loses nothing.
  EXPECT_EQ(*cards->current(), presented[0]);

  // Recognition reads the picture at its own size, once its thread runs.
  EXPECT_TRUE(sent("snipcard", "snip-card-ocr").empty());
  ASSERT_EQ(threads.size(), 1u);
  run_threads();
  // One entry only: text was found at the first attempt, so there was no second. The size is the
  // snip's, not the card's 1568 × 392.
  EXPECT_EQ(engine.sizes, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{2000, 500}}));
  EXPECT_EQ(engine.last.rgba, picture(2000, 500).rgba);  // the snip's own pixels
  ASSERT_TRUE(cards->card()->ocr);
  EXPECT_EQ(cards->card()->ocr->text, "Hello card");
  const auto recognized = sent("snipcard", "snip-card-ocr");
  ASSERT_EQ(recognized.size(), 1u);
  EXPECT_EQ(recognized[0]["generation"], 7);
  EXPECT_EQ(recognized[0]["ocr"]["text"], "Hello card");
  // The stored card carries the text too, so a page that asks now needs no separate event for it.
  EXPECT_EQ((*cards->current())["ocr"]["text"], "Hello card");
}

TEST_F(SnipCardTest, TheCardTakesTheCompanionsSwitchesAndTheBrainsAnswerWhenPresented) {
  // `asked` says whether the brain is questioned at all. With vision or the companion off the
  // answer is known already, so no question may be sent.
  struct Case {
    const char* name;
    Switches switches;
    Result<json::Value> answer;
    bool asked;
    bool can_vision;
    bool brain_enabled;
    bool translation;
  };
  // The switches are listed as enabled, vision, translation. Seeing needs the first two on and a
  // canSee that is the boolean true: the string "true", a false and a failed answer all count as
  // blind. A failed answer leaves brain_enabled on, because that follows the companion's own
  // switch. Translation needs its switch and the companion.
  const Case cases[] = {
      {"all on", {true, true, true}, json::Value{{"canSee", true}}, true, true, true, true},
      {"model blind", {true, true, false}, json::Value{{"canSee", false}}, true, false, true, false},
      {"not a boolean", {true, true, true}, json::Value{{"canSee", "true"}}, true, false, true, true},
      {"brain down", {true, true, true}, fail("disabled"), true, false, true, true},
      {"vision off", {true, false, true}, json::Value{{"canSee", true}}, false, false, true, true},
      {"companion off", {false, true, true}, json::Value{{"canSee", true}}, false, false, false, false},
  };
  std::uint64_t generation = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    switches = c.switches;
    vision_answer = c.answer;
    // Cleared per case, since a question noted for an earlier card would otherwise count for this
    // one.
    asked_vision.clear();
    ASSERT_TRUE(cards->present(generation, picture(40, 30), placement()));
    auto card = cards->card();
    ASSERT_TRUE(card);
    EXPECT_EQ(card->generation, generation);
    EXPECT_EQ(!asked_vision.empty(), c.asked);
    EXPECT_EQ(card->can_vision, c.can_vision);
    EXPECT_EQ(card->brain_enabled, c.brain_enabled);
    EXPECT_EQ(card->translation, c.translation);
    ++generation;
  }
}

TEST_F(SnipCardTest, ThePictureThatCannotBeEncodedIsNoCard) {
  image::Picture broken{.width = 10, .height = 10, .rgba = {}};  // no pixels for its size
  EXPECT_EQ(cards->present(3, broken, placement()).error(), "Couldn't encode the screenshot");
  // Encoding has to succeed before anything else happens: no card is kept, no event is sent and no
  // recognition is started for a picture the page could not show.
  EXPECT_FALSE(cards->card());
  EXPECT_TRUE(sent("snipcard", "snip-card").empty());
  EXPECT_TRUE(threads.empty());
}

TEST_F(SnipCardTest, ANewSnipReplacesTheCardInTheSameWindowAndOldGenerationsFindNoCard) {
  ASSERT_TRUE(cards->present(1, picture(40, 30), placement()));
  run_threads();
  ASSERT_TRUE(cards->size(1, 400, 300));
  ASSERT_TRUE(visible("snipcard"));
  // The id, not the label, tells whether the window is the same one; a rebuilt window would carry
  // the same label.
  const auto first_window = desktop.shell.window("snipcard")->id;

  // The next snip hides the shown card before the screen is frozen, then presents its own.
  EXPECT_TRUE(cards->prepare());
  EXPECT_FALSE(visible("snipcard"));
  EXPECT_FALSE(cards->prepare());  // nothing shown any more
  ASSERT_TRUE(cards->present(2, picture(60, 20), placement()));
  EXPECT_EQ(desktop.shell.window("snipcard")->id, first_window);
  EXPECT_TRUE(released.empty());
  // Replacing is not closing. The pet would be told to take its glasses off only to need them
  // again, so no event may be sent.
  EXPECT_TRUE(glasses().empty());
  auto card = cards->card();
  ASSERT_TRUE(card);
  EXPECT_EQ(card->generation, 2u);
  EXPECT_FALSE(card->ocr);  // the first card's text is not the second's

  // The first card's generation: nothing to size or close, nothing to ask about, copy or attach.
  const auto frames = desktop.shell.window("snipcard")->frames.size();
  // Sizing and closing for a replaced card succeed quietly and change nothing, because the old
  // page may still send them late. Asking, attaching and copying fail with a message instead,
  // since they would otherwise act on the wrong picture. The frame count shows that the window was
  // not touched.
  EXPECT_TRUE(cards->size(1, 500, 500));
  EXPECT_EQ(desktop.shell.window("snipcard")->frames.size(), frames);
  EXPECT_FALSE(visible("snipcard"));
  cards->close(1);
  EXPECT_EQ(cards->card()->generation, 2u);
  EXPECT_TRUE(desktop.shell.has_window("snipcard"));
  EXPECT_TRUE(glasses().empty());  // the glasses stay on
  EXPECT_EQ(cards->ask(1, "what?", std::nullopt).error(), "Please take the screenshot again");
  EXPECT_EQ(cards->chat_input(1).error(), "Please take the screenshot again");
  native::Bridge bridge(testing::bridge_parts(desktop.session), clock);
  EXPECT_EQ(cards->copy_image(bridge, 1).error(), "Please take the screenshot again");
  EXPECT_TRUE(bubble.empty());
}

TEST_F(SnipCardTest, RecognitionThatEndsAfterItsCardWasReplacedOrClosedChangesNothing) {
  ASSERT_TRUE(cards->present(1, picture(40, 30), placement()));
  // Both recognitions are now waiting, the older at index 0 and the newer at index 1.
  ASSERT_TRUE(cards->present(2, picture(40, 30), placement()));
  engine.answers.push_back(line("first"));
  ASSERT_EQ(threads.size(), 2u);
  // Run by hand instead of through run_threads, so that the second one stays pending until its
  // card is closed.
  auto first = std::move(threads[0]);
  first();
  // The second card must not receive the text of the first one's picture, and its page must not
  // hear of it either.
  EXPECT_FALSE(cards->card()->ocr);
  EXPECT_TRUE(sent("snipcard", "snip-card-ocr").empty());

  // The second card closed before its text is read: the window goes, the pet takes its glasses off.
  cards->close(2);
  EXPECT_FALSE(cards->card());
  EXPECT_EQ(released, std::vector<std::string>{"snipcard"});
  EXPECT_FALSE(desktop.shell.has_window("snipcard"));
  // Exactly one event: closing the card takes the glasses off once.
  EXPECT_EQ(glasses(), std::vector<bool>{false});
  engine.answers.push_back(line("second"));
  auto second = std::move(threads[1]);
  // The thread still runs to its end after the close. It finds no card of its generation and must
  // neither bring one back nor send its text.
  second();
  EXPECT_FALSE(cards->card());
  EXPECT_TRUE(sent("snipcard", "snip-card-ocr").empty());
}

TEST_F(SnipCardTest, AFailedRecognitionIsStoredAndSentLikeASuccess) {
  engine.answers.push_back(fail("engine broke"));
  // The second failure is for the repeated attempt. Without it the empty queue would answer with
  // no lines, and the error would be lost.
  engine.answers.push_back(fail("engine broke"));
  ASSERT_TRUE(cards->present(4, picture(40, 30), placement()));
  run_threads();
  auto card = cards->card();
  ASSERT_TRUE(card && card->ocr);
  // The error is part of the stored result, so the page stops waiting for text just as it does
  // after a success.
  EXPECT_EQ(card->ocr->error, "engine broke");
  const auto recognized = sent("snipcard", "snip-card-ocr");
  ASSERT_EQ(recognized.size(), 1u);
  EXPECT_EQ(recognized[0]["ocr"]["error"], "engine broke");
}

TEST_F(SnipCardTest, DismissForgetsTheCardWhateverItsGeneration) {
  ASSERT_TRUE(cards->present(9, picture(40, 30), placement()));
  ASSERT_TRUE(cards->size(9, 400, 300));
  // Takes no generation, unlike close, so it works for a caller that does not know which card is
  // up.
  cards->dismiss();
  EXPECT_FALSE(cards->card());
  EXPECT_FALSE(desktop.shell.has_window("snipcard"));
  EXPECT_EQ(glasses(), std::vector<bool>{false});
  EXPECT_EQ(cards->current(), std::nullopt);
  // The next card builds a new window.
  ASSERT_TRUE(cards->present(10, picture(40, 30), placement()));
  EXPECT_TRUE(desktop.shell.has_window("snipcard"));
}

TEST(SnipCardFrame, TheCardIsClampedInSizeAndKeptInsideTheFreePartOfItsDisplay) {
  // The frame is computed from its arguments alone, without a shell or a card, so the cases can
  // use any display they like.
  struct Case {
    const char* name;
    snip::Placement placement;
    Area area;
    double width;
    double height;
    Area expected;
  };
  const snip::Placement middle = placement();  // 200 × 100 at (300, 400)
  const Area display{0, 0, 1920, 1080};
  const Area below_panel{0, 30, 1920, 1050};
  snip::Placement top = middle;
  top.y = 0;
  // The centre is at 1800 + 100 = 1900. A card 400 wide would run from 1700 to 2100, so it is
  // moved left to end at 1920 and starts at 1520.
  snip::Placement right = middle;
  right.x = 1800;
  // From 1000 a card 300 high would end at 1300, so its top moves up to 1080 - 300 = 780.
  snip::Placement bottom = middle;
  bottom.y = 1000;
  // The centre is at 2050, which would put the left edge at 1850, on the first display. The edge
  // of the second display, 1920, holds it back.
  snip::Placement second{.x = 2000, .y = 10, .width = 100, .height = 50, .display_x = 1920, .display_y = 0,
                         .display_width = 1280, .display_height = 720, .scale = 1.0};
  // The selection's centre is at 300 + 100 = 400, so a card 400 wide starts at 200. Asked for 100
  // × 2000, the size is first brought to 320 × 900: the left edge is 400 - 160 = 240, and the top
  // moves from 400 up to 1080 - 900 = 180. The area comes last and overrides even these limits
  // when it is smaller.
  const Case cases[] = {
      {"centred on the selection, top at its top", middle, display, 400, 300, {200, 400, 400, 300}},
      {"sizes clamped, rounded up", middle, display, 100, 2000, {240, 180, 320, 900}},
      {"fractions rounded up", middle, display, 400.2, 300.5, {199.5, 400, 401, 301}},
      {"not a number is the least", middle, display, std::nan(""), std::nan(""), {240, 400, 320, 160}},
      {"below a top panel", top, below_panel, 400, 300, {200, 30, 400, 300}},
      {"ends at the right edge", right, display, 400, 300, {1520, 400, 400, 300}},
      {"kept above the bottom", bottom, display, 400, 300, {200, 780, 400, 300}},
      {"wider than the area: cut to it", middle, {100, 0, 600, 1080}, 900, 300, {100, 400, 600, 300}},
      // The largest card on a display 800 points high stays on it, all of it.
      {"taller than the display: cut to it", middle, {0, 0, 1280, 800}, 100, 2000, {240, 0, 320, 800}},
      {"taller than the area below a panel", middle, {0, 30, 1280, 770}, 900, 900, {0, 30, 900, 770}},
      {"an area of fractions: whole points inside it", bottom, {0, 30.5, 1280, 769.5}, 400, 2000, {200, 31, 400, 769}},
      {"on a second display", second, {1920, 0, 1280, 720}, 400, 300, {1920, 10, 400, 300}},
  };
  for (const auto& c : cases) {
    // Compared exactly: positions such as 199.5 are halves, which a double holds without rounding.
    // The NaN case needs its own handling in the program, because comparisons with NaN are false
    // and an ordinary clamp lets it through.
    EXPECT_EQ(frame(c.placement, c.area, c.width, c.height), c.expected) << c.name;
  }
}

TEST(SnipCardFrame, TheFreePartIsTheWorkAreaOfTheSnipsDisplay) {
  const snip::Placement on_second{.x = 2000, .y = 100, .width = 100, .height = 50, .display_x = 1920, .display_y = 0,
                                  .display_width = 1280, .display_height = 720, .scale = 1.0};
  const std::vector<platform::Display> displays = {
      {.name = "one", .position = {0, 0}, .size = {1920, 1080}, .work_position = {0, 30}, .work_size = {1920, 1050},
       .scale_factor = 1.0, .is_primary = true},
      // Scale 2: its physical pixels are twice its points; a dock of 40 points on its left.
      {.name = "two", .position = {3840, 0}, .size = {2560, 1440}, .work_position = {3920, 0}, .work_size = {2480, 1440},
       .scale_factor = 2.0, .is_primary = false},
  };
  EXPECT_EQ(work_area(placement(), displays), (Area{0, 30, 1920, 1050}));
  // Divided by the scale of 2, the work area's left edge is 3920 / 2 = 1960, its width 2480 / 2 =
  // 1240 and its height 1440 / 2 = 720. Without the division the card would be placed far off the
  // display.
  EXPECT_EQ(work_area(on_second, displays), (Area{1960, 0, 1240, 720}));
  // A desktop that names no displays, or none there: the display as the snip saw it.
  EXPECT_EQ(work_area(on_second, {}), (Area{1920, 0, 1280, 720}));
  // The one display named is not the snip's. Its work area must not be used, even though it is the
  // primary one.
  EXPECT_EQ(work_area(on_second, {displays[0]}), (Area{1920, 0, 1280, 720}));
}

TEST_F(SnipCardTest, SizingShowsTheCardOnceAndLaterOnlyMovesIt) {
  // The sim desktop's display has a 30-pixel panel at its top.
  snip::Placement top = placement();
  // The selection starts inside the 30-pixel panel, so the card's top has to be moved down to 30.
  top.y = 5;
  ASSERT_TRUE(cards->present(5, picture(40, 30), top));
  // The focus is put on the pet first, so that finding it on the card afterwards shows that sizing
  // moved it.
  ASSERT_TRUE(desktop.shell.set_focus("pet"));
  ASSERT_TRUE(cards->size(5, 100, 2000));
  auto window = desktop.shell.window("snipcard");
  ASSERT_TRUE(window);
  EXPECT_TRUE(window->visible);
  EXPECT_TRUE(window->focused);
  ASSERT_EQ(window->frames.size(), 1u);
  // The requested 100 × 2000 becomes 320 × 900. Centred on 400 it starts at 240, and from 30 it
  // ends at 930, within the display.
  EXPECT_EQ(window->frames[0].first, (platform::LogicalPosition{240, 30}));
  EXPECT_EQ(window->frames[0].second, (platform::LogicalSize{320, 900}));

  // Again while it shows: moved and resized, not focused again.
  ASSERT_TRUE(desktop.shell.set_focus("pet"));
  // Showing and focusing belong to the first size only. A page that grows as text arrives must not
  // take the keyboard from the window the user has moved to.
  ASSERT_TRUE(cards->size(5, 500, 200));
  window = desktop.shell.window("snipcard");
  ASSERT_EQ(window->frames.size(), 2u);
  // Placed anew from the selection's centre, 400 - 250 = 150, and not from where the window stood
  // before.
  EXPECT_EQ(window->frames[1].first, (platform::LogicalPosition{150, 30}));
  EXPECT_EQ(window->frames[1].second, (platform::LogicalSize{500, 200}));
  EXPECT_FALSE(window->focused);
}

TEST_F(SnipCardTest, TheCardAsAChatTurnsInput) {
  struct Case {
    const char* name;
    Switches switches;
    bool can_see;
    std::optional<Result<std::vector<platform::TextLine>>> recognized;  // none: still recognizing
    // Either the files that go along with the picture or the error that the turn gets instead.
    Result<std::vector<attachments::AttachedFile>> files;
  };
  const Switches on{true, true, true};
  const std::vector<attachments::AttachedFile> text{{.name = "Screenshot text", .text = "Total: 42"}};
  // A model that sees can go ahead without text. A blind one needs some, and the two errors tell
  // text that is still coming from text that was not found; a line of spaces counts as none. In
  // the last two cases text is there and the model sees, and still the switches decide.
  const Case cases[] = {
      {"seeing model, still recognizing", on, true, std::nullopt, std::vector<attachments::AttachedFile>{}},
      {"seeing model with text", on, true, line("Total: 42"), text},
      {"blind model with text", on, false, line("Total: 42"), text},
      {"blind model, still recognizing", on, false, std::nullopt, fail("Still recognizing text. Try again in a moment")},
      {"blind model, no text", on, false, line("   "),
       fail("The current model can't see images, and no text was found in the screenshot")},
      {"blind model, recognition failed", on, false, Result<std::vector<platform::TextLine>>(fail("broken")),
       fail("The current model can't see images, and no text was found in the screenshot")},
      {"vision switched off since", {true, false, true}, true, line("Total: 42"), fail("disabled")},
      {"companion switched off since", {false, true, true}, true, line("Total: 42"), fail("disabled")},
  };
  std::uint64_t generation = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The card is presented with everything on. The case's own switches are set only just before
    // the question, which shows that they are read again then and not taken from the card.
    switches = on;
    vision_answer = json::Value{{"canSee", c.can_see}};
    // A recognition that finds text uses one of the two queued answers, and the other must not
    // reach the next case.
    engine.answers.clear();
    if (c.recognized) {
      engine.answers.push_back(*c.recognized);
      engine.answers.push_back(*c.recognized);  // a first attempt without text is made once more
    }
    ASSERT_TRUE(cards->present(++generation, picture(40, 30), placement()));
    if (c.recognized) run_threads();
    // Drops the recognition that was deliberately not run, so that it cannot run during the next
    // case.
    threads.clear();
    switches = c.switches;
    auto input = cards->chat_input(generation);
    if (!c.files) {
      EXPECT_EQ(input.error(), c.files.error());
      continue;
    }
    ASSERT_TRUE(input) << input.error();
    EXPECT_EQ(input->files, *c.files);
    EXPECT_EQ(input->can_see, c.can_see);
    // The turn gets the card's picture, scaled and encoded as the page shows it, not the original
    // snip.
    EXPECT_EQ(input->picture.png, cards->card()->png);
  }
}

TEST_F(SnipCardTest, AskingChecksTheQuestionFirstThenTheTurnThenTheCard) {
  ASSERT_TRUE(cards->present(6, picture(40, 30), placement()));
  busy = true;
  // This call is wrong in two ways, blank and during a running turn. The blank question is
  // reported, since the user can correct it at once.
  EXPECT_EQ(cards->ask(6, " \n\t", std::nullopt).error(), "Please type a question");
  EXPECT_EQ(cards->ask(6, "What?", std::nullopt).error(),
            "Wait for the current reply to finish, then ask about this screenshot");
  busy = false;
  EXPECT_EQ(cards->ask(5, "What?", std::nullopt).error(), "Please take the screenshot again");
  EXPECT_TRUE(bubble.empty());

  // The question is sent without the spaces around it, and the topic is passed on as given.
  ASSERT_TRUE(cards->ask(6, "  What is it?  ", 12));
  ASSERT_TRUE(cards->ask(6, "And this?", std::nullopt));
  ASSERT_EQ(bubble.size(), 2u);
  EXPECT_EQ(bubble[0], (json::Value{{"mode", "snip-ask"},
                                    {"generation", 6},
                                    {"topic", 12},
                                    {"question", "What is it?"},
                                    {"at", 1'700'000'000'000}}));
  // No topic is sent as an explicit null, so the key is there in both cases.
  EXPECT_EQ(bubble[1]["topic"], nullptr);
  // Asking leaves the card up; the bubble's failure is the answer.
  EXPECT_TRUE(cards->card());
  bubble_result = fail("no bubble");
  // The bubble's own error text reaches the caller unchanged.
  EXPECT_EQ(cards->ask(6, "Again?", std::nullopt).error(), "no bubble");
}

TEST_F(SnipCardTest, TranslatingNeedsTextButNoCard) {
  EXPECT_EQ(cards->translate("  \n ").error(), "There's no text to translate");
  ASSERT_TRUE(cards->translate("  Bonjour le monde\n"));
  ASSERT_EQ(bubble.size(), 1u);
  // No card was presented, so the current time also stands in as the generation. The line break
  // and the spaces at the ends of the text are cut.
  EXPECT_EQ(bubble[0], (json::Value{{"mode", "translate"},
                                    {"source", "Bonjour le monde"},
                                    {"at", 1'700'000'000'000},
                                    {"generation", 1'700'000'000'000}}));
}

TEST_F(SnipCardTest, TheCopiedPictureIsTheCardsPngMarkedAsTheProgramsOwnWrite) {
  native::Bridge bridge(testing::bridge_parts(desktop.session), clock);
  ASSERT_TRUE(cards->present(8, picture(40, 30), placement()));
  // The board's count goes up with a write, so comparing it before and after shows whether
  // something was put on the clipboard.
  const std::int64_t before = desktop.session.clipboard.board_count();
  const std::int64_t own_before = bridge.pasteboard().own_write();
  ASSERT_TRUE(cards->copy_image(bridge, 8));
  const std::int64_t after = desktop.session.clipboard.board_count();
  EXPECT_GT(after, before);
  // Read back through the bridge: the bytes are the card's own PNG, not a newly encoded picture.
  EXPECT_EQ(bridge.clip_image(), cards->card()->png);
  // Copy-twice ignores it; the history records it as the user's copy (not the bridge's own sequence).
  EXPECT_EQ(bridge.pasteboard().program_copy(), after);
  EXPECT_EQ(bridge.pasteboard().own_write(), own_before);
  // The clipboard is free again.
  EXPECT_TRUE(bridge.pasteboard().read_change(after, [] { return true; }));

  // A clipboard that refuses the write: nothing is marked (the user's copy since stays theirs).
  desktop.session.clipboard.other_program_writes({platform::BoardItem{{{std::string(platform::board_type::text), "theirs"}}}});
  // Taken after the other program's write, so the last check below can tell that the refused copy
  // did not change the clipboard again.
  const std::int64_t theirs = desktop.session.clipboard.board_count();
  desktop.session.clipboard.set_board_refuses_writes(true);
  EXPECT_EQ(cards->copy_image(bridge, 8).error(), "Can't write to the clipboard right now");
  // Still the count of the earlier successful copy. Marking the present count here would make the
  // program treat the other program's text as its own.
  EXPECT_EQ(bridge.pasteboard().program_copy(), after);
  EXPECT_EQ(desktop.session.clipboard.board_count(), theirs);
}

TEST_F(SnipCardTest, TheCommandsReachTheCardThroughTheDispatcher) {
  app::App app{desktop.services(), clock, 2};
  // The commands find the cards and the bridge through the app, so both are handed to it before a
  // page calls anything.
  app.manage(cards);
  app.manage(std::make_shared<native::Bridge>(testing::bridge_parts(desktop.session), clock));
  commands::Table table;
  ASSERT_TRUE(add_rows(table));
  commands::install(desktop.shell, std::make_shared<commands::Dispatcher>(app, std::move(table)));
  // Calls as the card's page does, from the "snipcard" window, with the arguments as JSON.
  auto call = [&](std::string command, json::Value args) {
    return testing::page_call(desktop.shell, "snipcard", std::move(command), std::move(args));
  };
  // Having no card is a normal answer, null, and not an error.
  EXPECT_EQ(call("snip_card", json::Value::object()), json::Record(nullptr));
  ASSERT_TRUE(cards->present(3, picture(40, 30), placement()));
  auto shown = call("snip_card", json::Value::object());
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)["generation"], 3);
  // A missing argument is refused before the card is reached, and the page gets the command and
  // the key by name.
  EXPECT_EQ(call("size_snip_card", {{"generation", 3}, {"width", 400}}).error(),
            "invalid args `height` for command `size_snip_card`: command size_snip_card missing required key height");
  ASSERT_TRUE(call("size_snip_card", {{"generation", 3}, {"width", 400}, {"height", 300}}));
  EXPECT_TRUE(visible("snipcard"));
  // A null topic is accepted here as no topic.
  ASSERT_TRUE(call("snip_card_ask", {{"generation", 3}, {"question", "Why?"}, {"topic", nullptr}}));
  EXPECT_EQ(bubble.back()["mode"], "snip-ask");
  // The bubble's page tells the card's which topic the answer went to.
  desktop.shell.page_emit("bubble", "snip-topic", {{"generation", 3}, {"topic", 17}});
  // The relayed event is delivered only when the shell is pumped, so nothing can be checked before
  // this.
  desktop.shell.pump();
  const auto relayed = sent("snipcard", "snip-topic");
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_EQ(relayed[0], (json::Record{{"generation", 3}, {"topic", 17}}));
  ASSERT_TRUE(call("snip_card_translate", {{"text", "Hola"}}));
  EXPECT_EQ(bubble.back()["source"], "Hola");
  ASSERT_TRUE(call("snip_copy_image", {{"generation", 3}}));
  EXPECT_EQ(call("snip_copy_image", {{"generation", 2}}).error(), "Please take the screenshot again");
  // Closing an older generation reports success to the page and leaves the present card up.
  ASSERT_TRUE(call("snip_card_close", {{"generation", 2}}));
  EXPECT_TRUE(cards->card());
  ASSERT_TRUE(call("snip_card_close", {{"generation", 3}}));
  EXPECT_FALSE(cards->card());
  EXPECT_EQ(call("snip_card", json::Value::object()), json::Record(nullptr));

  // The shell belongs to the fixture and outlives the local app that the handler was built on, so
  // the handler is removed before the app goes.
  desktop.shell.set_command_handler({});
}

}  // namespace
}  // namespace quimbly::snip_card
