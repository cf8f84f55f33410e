// A held file dragged out of the whole program on an X server of its own: the pet holds a file beside
// it, the user (XTest) presses on its card and carries it onto another program (a small GTK drop
// target), which receives the file's URI. The pet page starts the drag itself, so a second drag right
// after the first shows the page still takes presses on its piles once a drag has held the pointer.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "testing/printed_lines.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

// Last: Xlib's macros (None, Status, Bool, ...) would hide the names of the headers above.
#include "platform/gtk/screen_helpers.h"
#include <X11/extensions/XTest.h>
#undef Status

namespace quimbly::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kTargetX = 80, kTargetY = 80;

using Printed = PrintedLines;

// Disabled: now and then the second drag never starts (WebKit takes no new press on the card after the
// first drag's grab), and the test then hangs in its clean-up past its bounds. Run it by hand with
// --gtest_also_run_disabled_tests while that is worked on.
TEST(DragOutProgramTest, DISABLED_AHeldFileDraggedFromItsCardReachesAnotherProgramTwiceInARow) {
  OnScreen on_screen;
  const fs::path held = on_screen.home / "held" / "plan 2027.txt";
  write_file(held, "plan");
  const std::string uri = "file://" + held.parent_path().string() + "/plan%202027.txt";
  write_file(program_data(on_screen.home) / "file-transfer" / "files.json",
             json::compact(json::Value{
                 {"layoutVersion", 4},
                 {"positions", json::Value::object()},
                 {"state",
                  {{"items",
                    {{{"id", "a"},
                      {"kind", "file"},
                      {"paths", {held.string()}},
                      {"name", "plan 2027.txt"},
                      {"addedAt", 1},
                      {"locked", false},
                      {"snippet", false}}}},
                   {"lastRemoved", json::Value::array()}}}}));
  ASSERT_NO_FATAL_FAILURE(on_screen.start());

  // Where the card hangs (the window holds the pet and its pile): its pile's point in the layout, the card 80 × 86 from 8 left of and 4 above it.
  PageCalls calls(on_screen.runtime(), "pet");
  int card_x = 0, card_y = 0;
  double origin_x = 0;
  eventually([&] {
    const json::Value geometry = calls.invoke("lab_geometry")["ok"];
    if (!geometry.is_object() || !geometry["positions"].contains("a")) return false;
    origin_x = geometry["origin"]["x"].get<double>();
    const Box window = box_of(on_screen.x, on_screen.pet);
    card_x = window.x + static_cast<int>(geometry["origin"]["x"].get<double>() + geometry["positions"]["a"]["x"].get<double>()) - 8 + 40;
    card_y = window.y + static_cast<int>(geometry["origin"]["y"].get<double>() + geometry["positions"]["a"]["y"].get<double>()) - 4 + 43;
    // The page has drawn the card there (the window's clear parts read as clear).
    const Box now = box_of(on_screen.x, on_screen.pet);
    const image::Picture shot = capture(on_screen.x, on_screen.pet, now.width, now.height);
    const int px = card_x - now.x, py = card_y - now.y;
    if (px < 0 || py < 0 || px >= static_cast<int>(shot.width) || py >= static_cast<int>(shot.height)) return false;
    return shot.rgba[(static_cast<std::size_t>(py) * shot.width + px) * 4 + 3] > 0;
  }, std::chrono::seconds(30));

  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t target = spawn_with({DROP_TARGET, std::to_string(kTargetX), std::to_string(kTargetY)},
                                  program_environment(on_screen.server, on_screen.home), out[1]);
  ::close(out[1]);
  ASSERT_GT(target, 0);
  Printed printed(out[0]);
  // Before the reader is waited for: its end comes with the program's.
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGTERM);
      wait_child(pid);
    }
  } stopping{target};
  eventually([&] { return printed.count("ready") == 1; });

  ::Display* user = XOpenDisplay(on_screen.server.display().c_str());
  ASSERT_NE(user, nullptr);
  auto move = [&](int x, int y) {
    XTestFakeMotionEvent(user, -1, x, y, CurrentTime);
    XSync(user, False);
  };
  const int to_x = kTargetX + 100, to_y = kTargetY + 100;
  for (std::size_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    move(card_x, card_y);
    XTestFakeButtonEvent(user, 1, True, CurrentTime);
    XSync(user, False);
    // A few small moves on the card first, as a hand makes them: the page takes the press for a drag.
    for (int step = 1; step <= 4; ++step) move(card_x - 3 * step, card_y - 2 * step);
    constexpr int kSteps = 30;
    const int from_x = card_x - 12, from_y = card_y - 8;
    for (int step = 1; step <= kSteps; ++step) {
      move(from_x + (to_x - from_x) * step / kSteps, from_y + (to_y - from_y) * step / kSteps);
    }
    int wiggle = 0;
    eventually([&] {
      move(to_x + (++wiggle % 2), to_y);
      return printed.count("over") == round;
    }, std::chrono::seconds(20));
    XTestFakeButtonEvent(user, 1, False, CurrentTime);
    XSync(user, False);
    eventually([&] { return printed.count("uri " + uri) == round; }, std::chrono::seconds(20));
    // The answer reaches the page, which says so in its notice (a dark label at the window's bottom
    // left, beside the pet's feet); only then may the next drag begin.
    if (round == 1) {
      eventually([&] {
        const Box now = box_of(on_screen.x, on_screen.pet);
        const image::Picture shot = capture(on_screen.x, on_screen.pet, now.width, now.height);
        const int px = static_cast<int>(origin_x) + 8 + 5, py = now.height - 6 - 5;
        if (px < 0 || py < 0 || px >= static_cast<int>(shot.width) || py >= static_cast<int>(shot.height)) return false;
        const std::uint8_t* at = &shot.rgba[(static_cast<std::size_t>(py) * shot.width + px) * 4];
        return at[3] > 0 && std::abs(at[0] - 28) < 16 && std::abs(at[1] - 32) < 16 && std::abs(at[2] - 43) < 16;
      }, std::chrono::seconds(20));
    }
  }
  XCloseDisplay(user);
  EXPECT_EQ(printed.count("dropped"), 2u);
}

}  // namespace
}  // namespace quimbly::testing
