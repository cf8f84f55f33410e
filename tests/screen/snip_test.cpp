// Screen snips on the in-process desktop: the session's generations, the overlays one per display, the
// region cut out of the frozen picture, the live capture of a display whose freeze failed, the chat
// snip's hand-over and availability, and the commands through the dispatcher.
//
// Threads the snips start run at once on the test's thread; waits are recorded, not slept.
#include "screen/snip.h"

#include <array>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "platform/sim/screen_capture.h"
#include "platform/sim/services.h"
#include "testing/english.h"
#include "testing/page_call.h"
#include "testing/page_events.h"
#include "testing/threads.h"

namespace quimbly::snip {
namespace {

using platform::CaptureDisplay;
using platform::PixelRect;

// The screen capture of the stand-in desktop with a hook that runs before a chosen read: a test ends
// the session at that moment, as another thread could.
class HookedCapture final : public platform::ScreenCapture {
 public:
  // Keeps a reference, so the wrapped capture has to outlive this one; the fixture declares
  // `screen` before `capture` for that reason.
  explicit HookedCapture(platform::sim::ScreenCapture& inner) : inner_(inner) {}
  Result<std::vector<CaptureDisplay>> displays() const override { return inner_.displays(); }
  // The hook fires before the inner read, so whatever it does to the session or the displays has
  // already happened when this geometry comes back.
  Result<CaptureDisplay> display(std::uint32_t id) const override {
    run(before_display);
    return inner_.display(id);
  }
  // Wraps the inner frame in a second one with the same size, layout, stride and bytes but a new
  // owner. Copies of the returned frame share that owner, so its deleter runs when the last copy
  // goes.
  Result<platform::Frame> capture(std::uint32_t id) const override {
    run(before_capture);
    auto frame = inner_.capture(id);
    // A failed read is passed on unwrapped and isn't counted, so the tests with failing displays
    // don't disturb `frames_held`.
    if (!frame) return frame;
    // The same pixels, owned by a token that counts the frames still held anywhere.
    auto owner = std::shared_ptr<const void>(new platform::Frame(*frame), [this](const void* held) {
      // The owner is a heap copy of the inner frame, which keeps the bytes valid while the wrapper
      // is in use. Deleting it lets go of the pixels and lowers the count in one step.
      delete static_cast<const platform::Frame*>(held);
      --frames_held;
    });
    // Raised once per successful read, not once per copy: a frame shared by the session and a
    // window still counts as one.
    ++frames_held;
    return platform::Frame(frame->width(), frame->height(), frame->layout(), frame->stride(), frame->bytes(), owner);
  }
  // The cut of a rectangle runs no hook and isn't counted, as it returns a picture of its own
  // rather than a frame.
  Result<image::Picture> capture(std::uint32_t id, PixelRect rect) const override { return inner_.capture(id, rect); }

  // The frames read that are still held, by the session, a window or anyone else.
  mutable int frames_held = 0;
  // Each runs once, before the next read of its kind.
  mutable std::function<void()> before_display;
  // Mutable, like the other hook and the counter, because the reads that use them up are const.
  mutable std::function<void()> before_capture;

 private:
  // Empties the hook before calling it. A hook may therefore set a new one for the next read, or
  // cause another read itself, without being run again or wiped afterwards.
  static void run(std::function<void()>& hook) {
    if (auto once = std::exchange(hook, nullptr)) once();
  }
  platform::sim::ScreenCapture& inner_;
};

// Builds the expected pixels independently of the code under test by copying `rect` out of a full
// picture. The rectangle has to lie inside the picture, as nothing here clips it.
image::Picture crop_of(const image::Picture& picture, PixelRect rect) {
  image::Picture part{.width = rect.width, .height = rect.height, .rgba = {}};
  for (std::uint32_t y = rect.y; y < rect.y + rect.height; ++y) {
    const auto* row = picture.pixel(rect.x, y);
    // RGBA takes 4 bytes a pixel, so a row 640 wide adds 2560 bytes. The width is widened to
    // size_t first so that the product can't wrap at 32 bits.
    part.rgba.insert(part.rgba.end(), row, row + std::size_t{rect.width} * 4);
  }
  return part;
}

// One call to the card's `present`, kept whole so that a test can check the generation, the pixels
// and the placement together.
struct Presented {
  std::uint64_t generation;
  image::Picture picture;
  Placement placement;
};

// Puts a real `Snips` between a simulated desktop and recording parts. A test sets the fields that
// the parts answer from, drives `snips`, then reads the records: `heard` for the order of calls,
// `bubble`, `presented` and `attached` for what was handed over.
class SnipTest : public testing::EnglishTest {
 protected:
  void SetUp() override {
    EnglishTest::SetUp();
    // The pet hears of its glasses; the other windows are made on demand.
    ASSERT_TRUE(desktop.shell.create_window({.label = "pet", .url = "pet.html", .title = "", .size = {192, 208}}));
    // Needed here as well as in the loops: `snips` is null until the first reset.
    reset();
  }

  // A fresh session on two displays side by side, a plain one and a smaller one of scale 2, whose
  // listing, geometry and pixels can all be read.
  void reset() {
    // Positions and sizes are in points. Display 9 is 1280x720 at scale 2, so its pictures are
    // 2560x1440 pixels, which is where the larger numbers in the tests come from.
    screen.set_displays({{.id = 5, .x = 0, .y = 0, .width = 1920, .height = 1080, .scale = 1.0},
                         {.id = 9, .x = 1920, .y = 0, .width = 1280, .height = 720, .scale = 2.0}});
    // Undoes the faults an earlier case set. The switches and answers of the fixture aren't
    // touched here, so a loop that changes those has to put them back itself.
    screen.fail_listing(false);
    for (std::uint32_t id : {5u, 9u}) {
      screen.fail_capture(id, false);
      screen.fail_geometry(id, false);
    }
    // The records of the parts start afresh, but the events of the desktop don't: `glasses()`
    // still sees what earlier sessions sent.
    heard.clear();
    bubble.clear();
    presented.clear();
    attached.clear();
    // A new object starts its generations again, so the first snip after a reset has the labels
    // snip-1-5 and snip-1-9. The loops count on this when they write generation 1 into their
    // cases. `parts` is passed twice because it fills two roles, the companion and the screen
    // permission.
    snips = std::make_shared<Snips>(desktop.shell, capture, threads, clock, parts, parts, bubble_part, panel_part,
                                    card_part);
  }

  // The rest of the program as the snips see it: each part notes what it is asked in `heard` and
  // answers from the fixture's fields. The snips' threads run at once; their waits are noted.
  struct Threads final : testing::ThreadsAtOnce {
    explicit Threads(SnipTest& test) : ThreadsAtOnce(test.clock), test(test) {}
    // The body has finished by the time this returns, so a test can check the result straight
    // after `start()` without waiting.
    Status start_thread(std::function<void()> body) override {
      body();
      return ok();
    }
    // The wait goes into the same list as the calls to the parts, which lets a test check where it
    // falls among them. The test clock isn't moved.
    bool sleep_for(std::chrono::milliseconds duration) override {
      test.heard.push_back(fmt::format("pause {}", duration.count()));
      return true;
    }
    SnipTest& test;
  };
  struct Parts final : snip::Companion, ScreenPermission {
    explicit Parts(SnipTest& test) : test(test) {}
    CompanionSwitches switches() const override { return test.switches; }
    // Writes down the parameters as compact JSON, so an empty record reads "visionInfo {}", and
    // returns whatever the test put in `vision_answer`, a failure included.
    Result<json::Value> vision_info(json::Record params) const override {
      test.heard.push_back("visionInfo " + json::compact(params));
      return test.vision_answer;
    }
    void tip_used(std::string_view) override { test.heard.push_back("tip"); }
    bool screen_allowed() const override { return test.screen_switch; }
    SnipTest& test;
  };
  struct BubblePart final : Bubble {
    explicit BubblePart(SnipTest& test) : test(test) {}
    // Payloads go to `bubble` and not to `heard`, so an error shown last doesn't hide the wait
    // that a test looks for at the end of `heard`.
    Status show(const json::Value& payload) override {
      test.bubble.push_back(payload);
      return ok();
    }
    bool turn_running() const override { return test.busy; }
    // The answer tells the snip whether the bubble was on screen. It ends up as `bubble_hidden` in
    // the chat target and decides whether there is something to bring back.
    bool hide_for_snip() override {
      test.heard.push_back("hide bubble");
      return test.bubble_shown;
    }
    void restore_after_snip() override { test.heard.push_back("restore bubble"); }
    SnipTest& test;
  };
  struct PanelPart final : ChatPanel {
    explicit PanelPart(SnipTest& test) : test(test) {}
    // Answers like the bubble's: true means that a visible panel was hidden, which becomes
    // `chat_hidden` in the target.
    bool hide_for_snip() override {
      test.heard.push_back("hide chat");
      return test.chat_shown;
    }
    void restore_after_snip() override { test.heard.push_back("restore chat"); }
    // The picture is recorded even when `attach_result` is a failure, so an entry in `attached`
    // means that the panel was asked, not that it accepted.
    Status attach(image::Picture picture, const std::optional<std::string>& draft) override {
      test.attached.emplace_back(std::move(picture), draft);
      return test.attach_result;
    }
    SnipTest& test;
  };
  struct CardPart final : CardPresenter {
    explicit CardPart(SnipTest& test) : test(test) {}
    bool prepare() override {
      test.heard.push_back("prepare card");
      return test.card_shown;
    }
    Status present(std::uint64_t generation, image::Picture picture, const Placement& placement) override {
      test.presented.push_back({generation, std::move(picture), placement});
      return ok();
    }
    SnipTest& test;
  };

  // The labels of the overlays that exist now.
  std::vector<std::string> live() const {
    // Drops the pet alone, so a window of another kind opened by mistake would show up in the
    // comparisons. Destroyed overlays don't count, although the shell still has a record of them.
    std::vector<std::string> labels = desktop.shell.window_labels();
    std::erase(labels, "pet");
    return labels;
  }
  // What the pet was told about its glasses, in order.
  std::vector<bool> glasses() const {
    // Filters by target and by event, keeping repeats, so a needless second "off" would make a
    // comparison fail.
    std::vector<bool> seen;
    for (const auto& sent : desktop.events.all()) {
      if (sent.target == "pet" && sent.event == kGlassesEvent) seen.push_back(sent.payload.get<bool>());
    }
    return seen;
  }
  std::vector<std::string> bubble_reasons() const {
    std::vector<std::string> reasons;
    // A payload without a reason gives an empty string rather than being skipped, so the length
    // still equals the number of payloads shown.
    for (const auto& payload : bubble) reasons.push_back(payload.value("reason", ""));
    return reasons;
  }

  quimbly::testing::SimDesktop desktop{platform::Folders{}};
  // The fixed start time reappears as "at" in the error payloads.
  clock::TestClock clock{1'700'000'000'000};
  platform::sim::ScreenCapture screen;
  HookedCapture capture{screen};
  bool screen_switch = true;
  bool busy = false;
  bool chat_shown = false;
  bool bubble_shown = false;
  bool card_shown = false;
  // The spaces around the shortcut are deliberate: the status command has to report it trimmed, as
  // "Control+Shift+S".
  CompanionSwitches switches{.enabled = true, .vision = true, .chat_snip_shortcut = "  Control+Shift+S "};
  Result<json::Value> vision_answer = json::Value{{"canSee", true}};
  Status attach_result = ok();
  std::vector<std::string> heard;
  std::vector<json::Value> bubble;
  std::vector<Presented> presented;
  std::vector<std::pair<image::Picture, std::optional<std::string>>> attached;
  // The parts store a reference to the fixture, and `Threads` also reads `clock` while it is being
  // built, so the clock has to be declared above it.
  Threads threads{*this};
  Parts parts{*this};
  BubblePart bubble_part{*this};
  PanelPart panel_part{*this};
  CardPart card_part{*this};
  // Declared last, so it is destroyed first: the desktop, the capture and the parts it was given
  // are still there when the fixture lets go of it.
  std::shared_ptr<Snips> snips;
};

// Needs no desktop, as these functions work on plain values; the English base is there because the
// expected errors are English texts.
class SnipRegion : public testing::EnglishTest {};

// The left and top edges round up, the right and bottom ones down. For {0.101, 0.2, 0.509, 0.5} on
// 100x50 the edges 10.1 and 50.9 become 11 and 50, and 10 and 25 stay, giving 39x15 at (11, 10).
// The fractions are checked before this, so a bad region is "Invalid selection" and one that
// rounds away is "too small".
TEST_F(SnipRegion, PixelsAreRoundedInwardsAndCheckedFirst) {
  struct Case {
    Region region;
    double width;
    double height;
    Result<PixelRect> expected;
  };
  // Comparisons with NaN are false, so a check that looks for values outside the range would let
  // it through; the NaN case holds the code to refusing it.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // In the 480x600 case the edges are whole pixels divided by the size. Multiplying back may land
  // a hair above 31, and plain rounding up would then lose a column, so the expected rectangle is
  // exactly 31, 7 and 123 - 31 = 92 by 407 - 7 = 400.
  const Case cases[] = {
      {{0, 0, 1, 1}, 100, 50, PixelRect{0, 0, 100, 50}},                    // the whole picture
      {{-0.0, -0.0, 1, 1}, 100, 50, PixelRect{0, 0, 100, 50}},              // −0 is 0
      {{0.101, 0.2, 0.509, 0.5}, 100, 50, PixelRect{11, 10, 39, 15}},       // edges inwards
      {{0.5, 0.5, 0.51, 0.52}, 100, 50, PixelRect{50, 25, 1, 1}},           // one pixel is enough
      {{31.0 / 480, 7.0 / 600, 123.0 / 480, 407.0 / 600}, 480, 600, PixelRect{31, 7, 92, 400}},  // page borders stay
      {{0.25, 0, 0.2575, 1}, 100, 50, fail("The selection is too small")},  // 25 and 25 after rounding
      {{0, 0.41, 1, 0.419}, 100, 50, fail("The selection is too small")},   // 21 and 20
      {{0.3, 0, 0.3, 1}, 100, 50, fail("Invalid selection")},               // left = right
      {{0, 0.6, 1, 0.5}, 100, 50, fail("Invalid selection")},               // upside down
      {{0, 0, 1.0000001, 1}, 100, 50, fail("Invalid selection")},
      {{-0.1, 0, 1, 1}, 100, 50, fail("Invalid selection")},
      {{nan, 0, 1, 1}, 100, 50, fail("Invalid selection")},
      {{0, 0, inf, 1}, 100, 50, fail("Invalid selection")},
      {{0, 0, 1, 1}, 5e9, 10, PixelRect{0, 0, 4'294'967'295u, 10}},  // saturates
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {} {} on {}x{}", c.region.left, c.region.top, c.region.right, c.region.bottom,
                             c.width, c.height));
    EXPECT_EQ(pixels(c.region, c.width, c.height), c.expected);
  }
}

// An array is read in the order left, top, right, bottom. Whole numbers count as numbers, but a
// numeric string such as "0.1" doesn't, and an array of the wrong length gets the same error as
// one with a null in it.
TEST_F(SnipRegion, ReadsAnObjectOrFourNumbers) {
  struct Case {
    json::Value value;
    Result<std::array<double, 4>> expected;
  };
  const Case cases[] = {
      {{{"left", 0.1}, {"top", 0}, {"right", 1}, {"bottom", 0.5}}, std::array<double, 4>{0.1, 0, 1, 0.5}},
      {json::Value::array({0, 0.25, 0.5, 1}), std::array<double, 4>{0, 0.25, 0.5, 1}},
      {{{"left", 0.1}, {"top", 0}, {"right", 1}}, fail("missing key bottom")},
      {{{"left", "0.1"}, {"top", 0}, {"right", 1}, {"bottom", 1}}, fail("left is not a number")},
      {json::Value::array({0, 0.25, 0.5}), fail("expected four numbers")},
      {json::Value::array({0, 0.25, 0.5, nullptr}), fail("expected four numbers")},
      {"whole", fail("expected an object or four numbers")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::compact(c.value));
    auto read = read_region(c.value);
    // Failing cases stop here, since the fields below can be read only from a region that was
    // parsed.
    if (!c.expected) {
      EXPECT_EQ(read.error(), c.expected.error());
      continue;
    }
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ((std::array<double, 4>{read->left, read->top, read->right, read->bottom}), *c.expected);
  }
}

// The label is matched against generation 7. The generation must match in full, so snip-77-5 is
// refused, and the display must fit 32 bits: 4294967295 is taken, 4294967296 is not. A leading
// plus is allowed, a minus or trailing text isn't.
TEST_F(SnipRegion, AnOverlayLabelNamesItsDisplay) {
  struct Case {
    std::string label;
    std::optional<std::uint32_t> display;
  };
  const Case cases[] = {
      {"snip-7-5", 5},     {"snip-7-+5", 5},   {"snip-7-4294967295", 4'294'967'295u}, {"snip-7-4294967296", {}},
      {"snip-6-5", {}},    {"snip-77-5", {}},  {"snip-7-", {}},                       {"snip-7--5", {}},
      {"snip-7-5x", {}},   {"snip-7-+", {}},   {"snipcard", {}},                      {"chat", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(overlay_display(c.label, 7), c.display) << c.label;
}

TEST_F(SnipTest, ACardSnipFreezesEveryDisplayAndOpensAnOverlayOnEach) {
  snips->start();
  EXPECT_EQ(heard, (std::vector<std::string>{"tip", "prepare card"}));
  EXPECT_EQ(live(), (std::vector<std::string>{"snip-1-5", "snip-1-9"}));
  // The records taken here carry the overlay's backdrop and so keep its frame alive, which is why
  // they are reset before the count at the end.
  auto first = desktop.shell.window("snip-1-5");
  auto second = desktop.shell.window("snip-1-9");
  EXPECT_EQ(first->config.url, "snip.html?snip=1");
  EXPECT_EQ(first->config.title, "Quimbly · Select area");
  for (const auto& overlay : {*first, *second}) {
    EXPECT_TRUE(overlay.visible);
    EXPECT_TRUE(overlay.overlay);
    EXPECT_TRUE(overlay.config.transparent);
    EXPECT_FALSE(overlay.config.decorations);
    EXPECT_FALSE(overlay.config.resizable);
    EXPECT_TRUE(overlay.config.always_on_top);
    EXPECT_FALSE(overlay.config.shadow);
    EXPECT_TRUE(overlay.config.accept_first_mouse);
  }
  ASSERT_EQ(second->frames.size(), 1u);
  // The overlay is placed in points, at the display's own position and size, even though the
  // frozen picture beneath it has twice as many pixels each way.
  EXPECT_EQ(second->frames[0].first, (platform::LogicalPosition{1920, 0}));
  EXPECT_EQ(second->frames[0].second, (platform::LogicalSize{1280, 720}));
  EXPECT_EQ(glasses(), (std::vector<bool>{false, true}));  // the clear before, then on once frozen
  Session now = snips->session();
  EXPECT_TRUE(now.active);
  EXPECT_EQ(now.generation, 1u);
  // 1280 points at scale 2 are 2560 pixels.
  EXPECT_EQ(now.frozen.at(9).width(), 2560u);  // pixels, not points
  EXPECT_EQ(now.displays.at(9), (Display{.scale = 2.0, .x = 1920, .y = 0, .width = 1280, .height = 720}));
  // Each overlay shows the very picture its display was frozen as beneath the picker, and its page
  // lives in the pet's web process.
  for (const auto& [overlay, id] : {std::pair{*first, 5u}, std::pair{*second, 9u}}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(overlay.config.backdrop);
    EXPECT_EQ(overlay.config.backdrop->bytes(), now.frozen.at(id).bytes());
    EXPECT_EQ(overlay.config.backdrop->width(), now.frozen.at(id).width());
    EXPECT_EQ(overlay.config.web_process_of, "pet");
  }

  // The finish on the scale-2 display cuts its frozen pixels; the overlays go, the generation stays.
  ASSERT_TRUE(snips->finish("snip-1-9", 1, {0.5, 0.25, 0.75, 1}));
  ASSERT_EQ(presented.size(), 1u);
  EXPECT_EQ(presented[0].generation, 1u);
  // The region times 2560x1440 runs from 1280 to 1920 across and from 360 to 1440 down, so the cut
  // is 640x1080 pixels.
  EXPECT_EQ(presented[0].picture.width, 640u);
  EXPECT_EQ(presented[0].picture.rgba,
            crop_of(platform::sim::ScreenCapture::pattern(2560, 1440), {1280, 360, 640, 1080}).rgba);
  // The placement is back in points: 1920 + 1280 / 2 = 2560 across, 360 / 2 = 180 down, and half
  // of 640x1080 for the size. Its `scale` is 1 here on a display of scale 2, so it isn't the
  // display's scale.
  EXPECT_EQ(presented[0].placement, (Placement{.x = 2560, .y = 180, .width = 320, .height = 540, .display_x = 1920,
                                               .display_y = 0, .display_width = 1280, .display_height = 720, .scale = 1}));
  EXPECT_TRUE(live().empty());
  now = snips->session();
  EXPECT_FALSE(now.active);
  // A successful finish leaves the generation alone, unlike a cancel or a failure, so the card is
  // presented under the number its snip began with.
  EXPECT_EQ(now.generation, 1u);
  EXPECT_TRUE(now.frozen.empty());
  EXPECT_TRUE(bubble.empty());
  // The frozen pictures went with the session and the overlays: nothing holds them any more (the
  // shell keeps a record of each window it destroyed).
  now = {};
  // `now`, `first` and `second` each hold frames, so all three have to let go before the count can
  // reach zero.
  first.reset();
  second.reset();
  EXPECT_EQ(capture.frames_held, 0);
}

// A call can be out of date in two ways. If the label and the generation disagree with each other,
// `finish` returns an error; if they agree but belong to a session that is over, it succeeds and
// does nothing.
TEST_F(SnipTest, AFinishOrCancelOfAnotherGenerationChangesNothing) {
  snips->start();  // generation 1
  snips->cancel(0);
  // The label says generation 0 and the argument 1; the next line has them the other way round.
  // Neither may end the running session.
  EXPECT_EQ(snips->finish("snip-0-5", 1, {0, 0, 1, 1}).error(), "The selection window is closed");
  EXPECT_EQ(snips->finish("snip-1-5", 0, {0, 0, 1, 1}).error(), "The selection window is closed");
  EXPECT_EQ(live(), (std::vector<std::string>{"snip-1-5", "snip-1-9"}));
  EXPECT_TRUE(snips->session().active);

  ASSERT_TRUE(snips->finish("snip-1-5", 1, {0, 0, 1, 1}));
  ASSERT_EQ(presented.size(), 1u);
  EXPECT_EQ(presented[0].picture.width, 1920u);  // the whole display at pixel resolution
  EXPECT_EQ(presented[0].picture.height, 1080u);
  // A second finish, and a late cancel of the finished session, do nothing.
  EXPECT_TRUE(snips->finish("snip-1-9", 1, {0, 0, 1, 1}));
  // The number still matches, as the finish didn't move it, so this cancel raises the generation
  // to 2 even though no overlay is left.
  snips->cancel(1);
  EXPECT_EQ(presented.size(), 1u);

  snips->start();  // generation 3: the cancel above moved it to 2, this start's clear to 3
  EXPECT_EQ(live(), (std::vector<std::string>{"snip-3-5", "snip-3-9"}));
  EXPECT_TRUE(snips->finish("snip-1-5", 1, {0, 0, 1, 1}));  // the old session's label and generation
  snips->cancel(2);
  EXPECT_EQ(live(), (std::vector<std::string>{"snip-3-5", "snip-3-9"}));
  EXPECT_EQ(presented.size(), 1u);
  // A close request carries its generation in the label alone, so one from session 2 has to be
  // ignored while session 3 is open.
  snips->close_requested("snip-2-9");
  EXPECT_EQ(live(), (std::vector<std::string>{"snip-3-5", "snip-3-9"}));
  // Closing one overlay of the current session ends it on both displays and moves the generation
  // from 3 to 4.
  snips->close_requested("snip-3-9");
  EXPECT_TRUE(live().empty());
  EXPECT_EQ(snips->session().generation, 4u);
  // Checked first because `back()` on an empty vector is undefined.
  ASSERT_FALSE(glasses().empty());
  EXPECT_FALSE(glasses().back());
}

TEST_F(SnipTest, AFailedStartClearsTheSessionAndShowsItsErrorInTheBubble) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string reason;
  };
  // Both displays have to fail for "no capture", since a single failure still lets the snip open.
  // The unreadable geometry is that of the second display, so the overlay of the first may already
  // be there and must be removed.
  const Case cases[] = {
      {"switch off", [this] { screen_switch = false; }, "screenPermissionOff"},
      {"no listing", [this] { screen.fail_listing(true); }, "Can't get the displays"},
      {"no display", [this] { screen.set_displays({}); }, "No display available"},
      {"no capture",
       [this] {
         screen.fail_capture(5, true);
         screen.fail_capture(9, true);
       },
       "screenPermission"},
      {"geometry unreadable", [this] { screen.fail_geometry(9, true); }, "The display isn't available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comes before `arrange`, as it would otherwise wipe the fault that the case sets up.
    reset();
    // Not part of `reset()`; without this line the first case would leave the switch off for the
    // rest.
    screen_switch = true;
    c.arrange();
    snips->start();
    EXPECT_EQ(bubble_reasons(), std::vector<std::string>{c.reason});
    EXPECT_EQ(bubble[0], (json::Value{{"at", 1'700'000'000'000}, {"mode", "error"}, {"reason", c.reason}}));
    EXPECT_TRUE(live().empty());  // an overlay made before the failure is gone too
    EXPECT_FALSE(snips->session().active);
    // The clear at the start makes it 1, and the clear after the failure makes it 2.
    EXPECT_EQ(snips->session().generation, 2u);
  }
}

// With no frozen picture the finish has to read the screen again, after the user has chosen. The
// display is therefore compared with what was recorded at the start: another position or scale is
// refused, because the fractions were chosen on the old layout.
TEST_F(SnipTest, ADisplayWhoseFreezeFailedIsCapturedLiveIfItIsStillTheSame) {
  struct Case {
    std::string name;
    std::function<void()> meanwhile;
    Result<PixelRect> cut;  // of the display's pixels
  };
  const Case cases[] = {
      {"unchanged", [] {}, PixelRect{640, 360, 1280, 720}},
      {"gone",
       [this] { screen.set_displays({{.id = 5, .x = 0, .y = 0, .width = 1920, .height = 1080, .scale = 1.0}}); },
       fail("The display was disconnected")},
      {"moved",
       [this] {
         screen.set_displays({{.id = 5, .x = 0, .y = 0, .width = 1920, .height = 1080, .scale = 1.0},
                              {.id = 9, .x = 0, .y = 1080, .width = 1280, .height = 720, .scale = 2.0}});
       },
       fail("The screen layout changed. Please select again")},
      {"rescaled",
       [this] {
         screen.set_displays({{.id = 5, .x = 0, .y = 0, .width = 1920, .height = 1080, .scale = 1.0},
                              {.id = 9, .x = 1920, .y = 0, .width = 1280, .height = 720, .scale = 1.5}});
       },
       fail("The screen layout changed. Please select again")},
      {"unreadable", [this] { screen.fail_capture(9, true); }, fail("Couldn't read the selection")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    // Display 9 fails during the start only. It can be read again before `meanwhile` runs, so the
    // outcome of the finish depends on the case alone, and the "unreadable" case can make it fail
    // once more.
    screen.fail_capture(9, true);
    snips->start();
    EXPECT_EQ(live(), (std::vector<std::string>{"snip-1-5", "snip-1-9"}));  // its overlay opens all the same
    EXPECT_FALSE(snips->session().frozen.contains(9));
    // The live screen shows beneath the picker where there is no frozen picture.
    EXPECT_TRUE(desktop.shell.window("snip-1-5")->config.backdrop);
    EXPECT_FALSE(desktop.shell.window("snip-1-9")->config.backdrop);
    screen.fail_capture(9, false);
    c.meanwhile();
    auto finished = snips->finish("snip-1-9", 1, {0.25, 0.25, 0.75, 0.75});
    EXPECT_EQ(heard.back(), "pause 45");  // the overlays leave the screen first
    // A failed live capture is reported twice, to the caller and in the bubble, and clears the
    // session, which moves the generation from 1 to 2.
    if (!c.cut) {
      EXPECT_EQ(finished.error(), c.cut.error());
      EXPECT_EQ(bubble_reasons(), std::vector<std::string>{c.cut.error()});
      EXPECT_EQ(snips->session().generation, 2u);
      EXPECT_TRUE(presented.empty());
      continue;
    }
    ASSERT_TRUE(finished) << finished.error();
    ASSERT_EQ(presented.size(), 1u);
    // The region from 0.25 to 0.75 of 2560x1440 is 1280x720 pixels at (640, 360), so the live cut
    // has the same full resolution as a frozen one.
    EXPECT_EQ(presented[0].picture.rgba, crop_of(platform::sim::ScreenCapture::pattern(2560, 1440), *c.cut).rgba);
  }
}

// The hooks stand in for another thread that clears the session between two steps of `start()`. A
// start that has been overtaken must stop without an error in the bubble and without leaving
// windows or pictures behind.
TEST_F(SnipTest, AClearWhileTheScreenIsReadWins) {
  // Cleared while the displays are captured: nothing opens, the pictures are dropped.
  capture.before_capture = [this] { (void)snips->clear_and_take_target(); };
  // This start has generation 1 and the clear in the hook makes it 2, so the next start below runs
  // as generation 3.
  snips->start();
  EXPECT_TRUE(live().empty());
  EXPECT_TRUE(snips->session().frozen.empty());
  EXPECT_TRUE(bubble.empty());

  // Cleared while the second overlay is being made: the first is destroyed by the clear, the second
  // by the stale step itself.
  capture.before_display = [this] {
    // The first geometry read only arms this inner hook, and the second one fires it. Assigning to
    // `before_display` from within is fine because `run` has already moved the running function
    // into a local.
    capture.before_display = [this] { (void)snips->clear_and_take_target(); };
  };
  snips->start();
  EXPECT_TRUE(live().empty());
  // The window's record outlives it, so the test can tell an overlay that was made and then
  // destroyed from one that was never made.
  EXPECT_TRUE(desktop.shell.window("snip-3-9")->destroyed);
  EXPECT_TRUE(bubble.empty());
  ASSERT_FALSE(glasses().empty());
  EXPECT_FALSE(glasses().back());
}

// Follows a chat snip from the vision check to the hand-over. The draft travels in the session's
// target and comes out with the picture, and the card gets nothing.
TEST_F(SnipTest, AChatSnipHandsThePictureAndTheDraftToThePanel) {
  chat_shown = true;
  bubble_shown = true;
  ASSERT_TRUE(snips->run_chat_snip("what is this?"));
  // The brain is asked before anything is hidden, so a refusal leaves the user's windows as they
  // were. One wait follows after both have been hidden.
  EXPECT_EQ(heard, (std::vector<std::string>{"visionInfo {}", "tip", "hide chat", "hide bubble", "prepare card", "pause 150"}));
  EXPECT_EQ(desktop.shell.window("snip-1-5")->config.url, "snip.html?snip=1&mode=chat");
  EXPECT_EQ(snips->session().target, (ChatTarget{.draft = "what is this?", .chat_hidden = true, .bubble_hidden = true}));

  ASSERT_TRUE(snips->finish("snip-1-5", 1, {0, 0, 0.5, 0.5}));
  ASSERT_EQ(attached.size(), 1u);
  // Half of 1920x1080 each way is 960x540; at scale 1 points and pixels are the same.
  EXPECT_EQ(attached[0].first.rgba, crop_of(platform::sim::ScreenCapture::pattern(1920, 1080), {0, 0, 960, 540}).rgba);
  EXPECT_EQ(attached[0].second, "what is this?");
  EXPECT_TRUE(presented.empty());
  EXPECT_EQ(glasses(), (std::vector<bool>{false, true, false}));
  EXPECT_EQ(heard.back(), "pause 150");  // the panel shows itself with the picture; nothing restored here
  EXPECT_FALSE(snips->session().target.has_value());
}

TEST_F(SnipTest, AChatSnipIsRefusedUnlessTheCompanionCanSee) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  };
  // The three answers that don't clearly say "can see" end differently: a failure keeps its own
  // text, while false and the string "yes" both give "vision", as only a real true counts.
  const Case cases[] = {
      {"turn running", [this] { busy = true; }, "Stop the previous message first"},
      {"companion off", [this] { switches.enabled = false; }, "disabled"},
      {"vision off", [this] { switches.vision = false; }, "disabled"},
      {"no brain", [this] { vision_answer = fail("disabled"); }, "disabled"},
      {"brain fails", [this] { vision_answer = fail("timeout"); }, "timeout"},
      {"blind model", [this] { vision_answer = json::Value{{"canSee", false}}; }, "vision"},
      {"not a boolean", [this] { vision_answer = json::Value{{"canSee", "yes"}}; }, "vision"},
      {"screen switch off", [this] { screen_switch = false; }, "screenPermissionOff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    busy = false;
    // Sets the whole struct again, so a switch turned off by one case doesn't carry over into the
    // next.
    switches = {.enabled = true, .vision = true};
    vision_answer = json::Value{{"canSee", true}};
    screen_switch = true;
    c.arrange();
    EXPECT_EQ(snips->run_chat_snip("draft").error(), c.error);
    EXPECT_TRUE(live().empty());
    // A refusal has to come before the chat is hidden, since no session would be there to bring it
    // back.
    EXPECT_EQ(std::count(heard.begin(), heard.end(), "hide chat"), 0);
  }
  // From the shortcut the refusal shows in the bubble.
  bubble.clear();
  // The last case left the screen switch off, and that is the refusal expected here. A shortcut
  // has no caller to return the error to, so the bubble shows it.
  snips->start_for_chat_from_shortcut();
  EXPECT_EQ(bubble_reasons(), std::vector<std::string>{"screenPermissionOff"});
}

// Each case ends the same chat snip in another way. When both windows were hidden only the chat
// comes back, and the bubble is restored if it alone was hidden.
TEST_F(SnipTest, WhatAChatSnipHidComesBackAfterACancelACloseOrAFailedFinish) {
  struct Case {
    std::string name;
    bool chat;
    bool bubble;
    std::function<void(Snips&)> end;
    std::vector<std::string> restored;
    std::vector<std::string> reasons;
  };
  const Case cases[] = {
      {"cancel, both hidden", true, true, [](Snips& s) { s.cancel(1); }, {"restore chat"}, {}},
      {"cancel, bubble hidden", false, true, [](Snips& s) { s.cancel(1); }, {"restore bubble"}, {}},
      {"cancel, nothing hidden", false, false, [](Snips& s) { s.cancel(1); }, {}, {}},
      {"overlay closed", true, false, [](Snips& s) { s.close_requested("snip-1-9"); }, {"restore chat"}, {}},
      {"finish too small", true, true,
       [](Snips& s) {
         // On 1920 pixels the edges 960 and 960.384 both become 960, which leaves no width.
         EXPECT_EQ(s.finish("snip-1-5", 1, {0.5, 0.5, 0.5002, 0.6}).error(), "The selection is too small");
       },
       {"restore chat"},
       {"The selection is too small"}},
      {"panel refuses", false, true,
       [this](Snips& s) {
         // The panel was offered the picture and refused it, so the snip must undo its hiding just
         // as it does after a cancel.
         attach_result = fail("Couldn't encode the picture");
         EXPECT_FALSE(s.finish("snip-1-5", 1, {0, 0, 1, 1}));
       },
       {"restore bubble"},
       {"Couldn't encode the picture"}},
      // A new card snip drops the pending chat target as it is.
      {"card snip started", true, true, [](Snips& s) { s.start(); }, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    // Puts back what the "panel refuses" case changed; `reset()` doesn't cover it.
    attach_result = ok();
    chat_shown = c.chat;
    bubble_shown = c.bubble;
    ASSERT_TRUE(snips->run_chat_snip(std::nullopt));
    // Forgets the calls made while starting, so that what remains comes from the way the snip
    // ended.
    heard.clear();
    c.end(*snips);
    std::vector<std::string> restored;
    for (const auto& h : heard) {
      if (h.starts_with("restore")) restored.push_back(h);
    }
    EXPECT_EQ(restored, c.restored);
    EXPECT_EQ(bubble_reasons(), c.reasons);
    EXPECT_FALSE(snips->session().target.has_value());
  }
}

// The switches are checked in order, the companion before vision, and the brain is left alone if
// either is off. A failed or null answer isn't passed on as an error but reads as
// "no-vision-model".
TEST_F(SnipTest, ChatSnipAvailabilityAsksTheBrainOnlyWhenTheSwitchesAreOn) {
  struct Case {
    CompanionSwitches switches;
    Result<json::Value> answer;
    std::string state;
    bool asked;
  };
  const Case cases[] = {
      {{.enabled = false, .vision = true}, json::Value{{"canSee", true}}, "off", false},
      {{.enabled = true, .vision = false}, json::Value{{"canSee", true}}, "vision-off", false},
      {{.enabled = true, .vision = true}, json::Value{{"canSee", true}}, "ready", true},
      {{.enabled = true, .vision = true}, json::Value{{"canSee", false}}, "no-vision-model", true},
      {{.enabled = true, .vision = true}, json::Value(nullptr), "no-vision-model", true},
      {{.enabled = true, .vision = true}, fail("disabled"), "no-vision-model", true},
  };
  for (const auto& c : cases) {
    switches = c.switches;
    // Has to follow the assignment above, which replaces the shortcut too. The tab and the spaces
    // check that trimming covers both.
    switches.chat_snip_shortcut = "\tAlt+S  ";
    vision_answer = c.answer;
    heard.clear();
    EXPECT_EQ(snips->chat_snip_availability(), (Availability{.state = c.state, .shortcut = "Alt+S"}));
    // Works because `visionInfo` is what this call can leave in `heard`; an entry therefore means
    // that the brain was asked.
    EXPECT_EQ(!heard.empty(), c.asked) << c.state;
  }
}

// Goes through the dispatcher as a page would, so it also covers the argument names, the error
// texts and the use of the calling window's label as the overlay's.
TEST_F(SnipTest, TheCommandsCheckTheirArgumentsAndTheCallingWindow) {
  app::App app{desktop.services(), clock, 2};
  app.manage(snips);
  commands::Table table;
  ASSERT_TRUE(add_rows(table));
  commands::install(desktop.shell, std::make_shared<commands::Dispatcher>(app, std::move(table)));
  auto call = [&](std::string window, std::string command, json::Value args) {
    return testing::page_call(desktop.shell, std::move(window), std::move(command), std::move(args));
  };
  ASSERT_TRUE(call("quimbly", "start_snip", json::Value::object()));
  EXPECT_EQ(live(), (std::vector<std::string>{"snip-1-5", "snip-1-9"}));
  // The refused region doesn't end the session: the finish from the other overlay below still
  // succeeds under generation 1.
  EXPECT_EQ(call("snip-1-5", "finish_snip", {{"generation", 1}, {"region", {{"left", 0}, {"top", 0}, {"right", 1}}}}).error(),
            "invalid args `region` for command `finish_snip`: missing key bottom");
  // The arguments are good, but the calling window isn't an overlay, so its label yields no
  // display.
  EXPECT_EQ(call("quimbly", "finish_snip", {{"generation", 1}, {"region", json::Value::array({0, 0, 1, 1})}}).error(),
            "The selection window is closed");
  // The plus sign is read as part of the number, so this is display 9, and half of its 2560 pixels
  // gives the width 1280 below.
  EXPECT_TRUE(call("snip-1-+9", "finish_snip", {{"generation", 1}, {"region", json::Value::array({0, 0, 0.5, 0.5})}}));
  ASSERT_EQ(presented.size(), 1u);
  EXPECT_EQ(presented[0].picture.width, 1280u);
  EXPECT_EQ(*call("chat", "chat_snip_status", json::Value::object()),
            (json::Record{{"state", "ready"}, {"shortcut", "Control+Shift+S"}}));
  // The finish left the generation at 1, so the clear at this start makes it 2.
  ASSERT_TRUE(call("chat", "start_chat_snip", {{"draftText", "hi"}}));
  EXPECT_EQ(live(), (std::vector<std::string>{"snip-2-5", "snip-2-9"}));
  ASSERT_TRUE(call("snip-2-5", "cancel_snip", {{"generation", 2}}));
  EXPECT_TRUE(live().empty());
  // The handler reaches `app`, a local of this test that is gone before the fixture's desktop, so
  // it is taken off the shell first.
  desktop.shell.set_command_handler({});
}

}  // namespace
}  // namespace quimbly::snip
