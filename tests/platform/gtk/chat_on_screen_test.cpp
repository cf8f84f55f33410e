// A chat turn as a user has it, on a real X server: the companion is set up and on, the program runs
// with the stand-in brain; the user clicks the pet, types a question into the bubble that opens and
// presses Enter. The bubble shows the answer as the brain streams it and, once the brain has answered,
// the whole answer, which the chat history keeps. The brain holds its answer after the first words until
// the test lets it go on (SIGUSR1), so the streaming is seen without waiting on time. Run in the light
// and the dark appearance; the screenshots of the answered bubble beside the pet are kept in the build
// folder ("screenshots/", the path printed) for a person to look at.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/processes.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

// Last: Xlib's macros (None, Status, Bool, ...) would hide the names of the headers above.
#include "platform/gtk/screen_helpers.h"
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>

namespace quimbly::testing {
namespace {

namespace fs = std::filesystem;

// Long enough to wrap in the bubble, with the shifted keys a user types too.
constexpr std::string_view kQuestion =
    "Could a small pet like me visit the moon on a sunny afternoon, and what would I pack?";

// The first words of the answer, streamed before the brain holds.
constexpr std::string_view kFirstWords = "You said: ";

// The "chat" calls the stand-in brain received, from the file where it records every line.
std::vector<json::Value> chats_received(const fs::path& record) {
  std::vector<json::Value> chats;
  if (!fs::exists(record)) return chats;
  const std::string text = read_file(record);
  for (std::size_t start = 0, end = 0; start < text.size(); start = end + 1) {
    end = text.find('\n', start);
    if (end == std::string::npos) break;  // the last line may still be half written
    auto line = json::parse(text.substr(start, end - start));
    if (line && line->value("method", "") == "chat") chats.push_back((*line)["params"]);
  }
  return chats;
}

// Whether the chat history holds `question` answered with `answer`.
bool history_holds(PageCalls& calls, std::string_view question, std::string_view answer) {
  const json::Value reply = calls.invoke("chat_history");
  if (!reply.contains("ok") || !reply["ok"].is_array()) return false;
  for (const json::Value& turn : reply["ok"]) {
    if (turn.value("question", "") == question && turn.value("answer", "") == answer) return true;
  }
  return false;
}

// The pixels of `shot` within `rows` from the top, inside the card's padding, that differ clearly
// from the card's own colour `card` (text, the caret, borders).
std::size_t ink(const image::Picture& shot, unsigned rows, const std::uint8_t* card) {
  std::size_t found = 0;
  for (unsigned y = 20; y < std::min(rows, shot.height); ++y) {
    for (unsigned px = 20; px + 20 < shot.width; ++px) {
      const std::uint8_t* p = shot.pixel(px, y);
      found += std::abs(p[0] - card[0]) + std::abs(p[1] - card[1]) + std::abs(p[2] - card[2]) > 150;
    }
  }
  return found;
}

struct Appearance {
  const char* name;
  const char* gtk_theme;
  std::uint8_t card[3];    // the card's colour in it
  std::uint8_t accent[3];  // the colour of what has the focus
  const char* screenshot;
  const char* streaming_screenshot;
};

// Whether `shot` shows the card of an answer, 360 pixels wide: its colour near its right edge, beside
// the close button, where the narrower question box leaves the screen's black.
bool answer_card(const image::Picture& shot, const std::uint8_t* card) {
  return shot.width >= 380 && shot.height > 50 && same_colour(shot.pixel(365, 45), card) &&
         same_colour(shot.pixel(shot.width / 2, 14), card);
}

// The card's lowest row in `shot` (at x = 30: inside its rounded corners, clear of the tail); -1 when
// the card is not there.
int card_bottom(const image::Picture& shot, const std::uint8_t* card) {
  for (int y = static_cast<int>(shot.height) - 1; y >= 0; --y) {
    if (same_colour(shot.pixel(30, static_cast<unsigned>(y)), card)) return y;
  }
  return -1;
}

TEST(ChatOnScreenTest, AQuestionTypedIntoTheBubbleIsAnsweredThereAsItStreams) {
  const char* build_dir = std::getenv("QUIMBLY_BUILD_DIR");
  ASSERT_NE(build_dir, nullptr);
  const std::string answer = std::string(kFirstWords).append(kQuestion);
  for (const Appearance& appearance :
       {Appearance{"light", "Adwaita", {0xff, 0xff, 0xff}, {0x6b, 0x5c, 0xff}, "chat-turn.png", "chat-turn-streaming.png"},
        Appearance{"dark", "Adwaita:dark", {0x2a, 0x2b, 0x30}, {0x8b, 0x80, 0xff}, "chat-turn-dark.png", "chat-turn-streaming-dark.png"}}) {
    SCOPED_TRACE(appearance.name);
    OnScreen on_screen;
    auto& [server, home, child, reap, x, pet] = on_screen;
    // The companion set up and switched on; no tip after the turn takes the bubble's place of the answer.
    companion_switched_on(home);
    auto environment = program_environment(server, home);
    environment["GTK_THEME"] = appearance.gtk_theme;
    // The brain streams its first words, holds until the test lets it go on, then streams the rest and
    // answers as it does by default.
    const json::Value source{{"title", "Stand-in notes"}, {"url", "https://example.org/stand-in"}};
    const json::Value chat = json::Value::array({
        {{"notify", "chat.delta"}, {"params", {{"delta", std::string(kFirstWords)}}}},
        {{"wait_signal", true}},
        {{"notify", "chat.delta"}, {"params", {{"delta", std::string(kQuestion)}}}},
        {{"result", {{"answers", json::Value::array()}, {"sources", json::Value::array({source})}, {"text", answer}}}},
    });
    environment["COMPANION_BRAIN_SCENARIO"] = json::compact(json::Value{{"chat", chat}});
    const fs::path record = home.path() / "brain-record.jsonl";
    environment["COMPANION_BRAIN_RECORD"] = record.string();
    ASSERT_NO_FATAL_FAILURE(on_screen.start(environment));
    PageCalls calls(home.path() / "run", "bubble");

    // The user clicks the pet: the bubble opens with its question box, which takes the keyboard.
    const Box pet_box = wait_pet_drawn(x, pet, home.path() / "run");
    ::Display* user = XOpenDisplay(server.display().c_str());
    ASSERT_NE(user, nullptr);
    click(user, pet_box.x + pet_box.width / 2, pet_box.y + pet_box.height / 2);
    const ::Window bubble = wait_other_window(x, pet);
    ASSERT_NE(bubble, 0u);
    // As a user waits for it: the question box shows it has the keyboard (its border in the accent colour).
    eventually([&] {
      const Box box = box_of(x, bubble);
      const image::Picture shot = capture(x, bubble, box.width, box.height);
      return has_focus(x, bubble) && shot.height > 40 && same_colour(shot.pixel(24, 40), appearance.accent);
    }, kStartBound);

    // The question typed and sent with Enter reaches the brain as typed.
    type_text(user, kQuestion);
    press(user, {XK_Return});
    eventually([&] { return !chats_received(record).empty(); }, kStartBound);
    EXPECT_EQ(chats_received(record).front().value("text", ""), kQuestion);

    // While the brain holds, the bubble shows the turn under way in the wider card of an answer, drawn in
    // the appearance's colour, and nothing is answered yet. (The window takes its new size before its
    // page draws into it: what counts is what the screen shows.)
    const std::uint8_t* card = appearance.card;
    image::Picture streaming;
    eventually([&] {
      const Box box = box_of(x, bubble);
      streaming = capture(x, bubble, box.width, box.height);
      return answer_card(streaming, card);
    }, kStartBound);
    EXPECT_FALSE(history_holds(calls, kQuestion, answer)) << "answered while the brain still held";

    // Let go, the brain streams the rest and answers: the history keeps the answer, and the bubble
    // shows it where the first words stood, with a box for the next question below (a taller card).
    pid_t brain = 0;
    for (pid_t pid : descendants(child)) {
      if (command_of(pid) == "companion-brain") brain = pid;
    }
    ASSERT_GT(brain, 0) << "no brain running";
    ASSERT_EQ(::kill(brain, SIGUSR1), 0);
    eventually([&] { return history_holds(calls, kQuestion, answer); }, kStartBound);
    const int streaming_bottom = card_bottom(streaming, card);
    const auto rows = static_cast<unsigned>(streaming_bottom - 10);  // above the card's bottom padding
    // Taller by more than a line of text (the box for the next question: 36 pixels and its margin), and
    // the rest of the answer, dozens of letters, where the first words stood. The page may draw the box
    // a frame before the words on a busy machine: what counts is the picture both are in.
    image::Picture answered;
    Box box;
    const std::size_t streaming_ink = ink(streaming, rows, card);
    eventually([&] {
      box = box_of(x, bubble);
      answered = capture(x, bubble, box.width, box.height);
      return answer_card(answered, card) && card_bottom(answered, card) > streaming_bottom + 40 &&
             ink(answered, rows, card) > streaming_ink + 400;
    }, kStartBound, [&] {
      return fmt::format("card bottom {} (streaming {}), ink {} answered, {} streaming", card_bottom(answered, card),
                         streaming_bottom, ink(answered, rows, card), streaming_ink);
    });
    keep_screenshot(streaming, build_dir, appearance.streaming_screenshot);

    // The answered bubble beside the pet, as a person sees it.
    const int left = std::min(box.x, pet_box.x), top = box.y;
    const int right = std::max(box.x + box.width, pet_box.x + pet_box.width);
    const int bottom = std::max(box.y + box.height, pet_box.y + pet_box.height);
    keep_screenshot(image::crop(capture(x, DefaultRootWindow(x), 1280, 800), left, top, right - left, bottom - top),
                    build_dir, appearance.screenshot);

    XCloseDisplay(user);
    XCloseDisplay(x);
    expect_quits(calls, child);
  }
}

}  // namespace
}  // namespace quimbly::testing
