// The X11 session's pointer against a real X server (session_fixture.h): the pointer query, the drag
// counter from owner changes of the drag-and-drop selection, and the wake-up at the pointer's next
// movement, with xdotool moving the pointer as a device would (XTest's relative motion; its absolute
// move is a warp, which no device makes and which is not heard).
#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/x11/session_fixture.h"
#include "testing/wait.h"

namespace quimbly::platform::x11 {
namespace {

// Moves the pointer by (x, y) as a device would, and waits for xdotool to have done it.
void move_by(const std::string& display, int x, int y) {
  x11_testing::Child run({"xdotool", "mousemove_relative", "--", std::to_string(x), std::to_string(y)},
                         {"DISPLAY=" + display});
  int status = -1;
  testing::eventually([&] { return run.ended(status); }, testing::kStartBound);
  EXPECT_EQ(status, 0);
}

TEST_F(X11SessionTest, PointerAndDrags) {
  ASSERT_EQ(helper_->ask("warp 123 45"), "warped");
  Pointer pointer = session_->pointer.pointer();
  EXPECT_EQ(pointer.x, 123);
  EXPECT_EQ(pointer.y, 45);
  EXPECT_FALSE(pointer.left_pressed);
  ASSERT_EQ(helper_->ask("drag"), "dragging");
  testing::eventually([&] { return session_->pointer.pointer().drag_sequence > pointer.drag_sequence; }, testing::kStartBound);
}

TEST_F(X11SessionTest, AnArmedWakeUpIsCalledOnceAtThePointersNextMovement) {
  if (!x11_testing::on_path("xdotool")) GTEST_SKIP() << "xdotool is not installed (scripts/bootstrap installs it)";
  auto move = [&](int x, int y) { move_by(server_.display(), x, y); };
  std::atomic<int> first{0};
  std::atomic<int> replaced{0};
  std::atomic<int> last{0};
  ASSERT_TRUE(session_->pointer.notify_next_activity([&] { ++first; }));
  move(10, 20);
  testing::eventually([&] { return first.load() == 1; }, testing::kStartBound);
  ASSERT_TRUE(session_->pointer.notify_next_activity([&] { ++replaced; }));
  ASSERT_TRUE(session_->pointer.notify_next_activity({}));  // disarmed before anything moved
  move(30, 40);
  ASSERT_TRUE(session_->pointer.notify_next_activity([&] { ++last; }));
  move(50, 60);
  testing::eventually([&] { return last.load() == 1; }, testing::kStartBound);
  EXPECT_EQ(first.load(), 1);  // once only
  EXPECT_EQ(replaced.load(), 0);
}

// Every device movement anywhere on the screen would wake the event thread: the raw events are asked
// for only from an arming until a movement finds nothing armed, and an arming after that is heard again.
TEST_F(X11SessionTest, ThePointersMovementsAreHeardOnlyWhileSomethingWaitsForThem) {
  if (!x11_testing::on_path("xdotool")) GTEST_SKIP() << "xdotool is not installed (scripts/bootstrap installs it)";
  auto move = [&](int x, int y) { move_by(server_.display(), x, y); };
  X11Pointer& pointer = session_->pointer;
  EXPECT_FALSE(pointer.listening());
  std::atomic<int> first{0};
  ASSERT_TRUE(pointer.notify_next_activity([&] { ++first; }));
  EXPECT_TRUE(pointer.listening());
  move(10, 20);
  testing::eventually([&] { return first.load() == 1; }, testing::kStartBound);
  move(10, 20);  // nothing armed: the listening stops
  testing::eventually([&] { return !pointer.listening(); }, testing::kStartBound);
  std::atomic<int> second{0};
  ASSERT_TRUE(pointer.notify_next_activity([&] { ++second; }));
  EXPECT_TRUE(pointer.listening());  // asked for before the arming returns
  move(10, 20);
  testing::eventually([&] { return second.load() == 1; }, testing::kStartBound);
  EXPECT_EQ(first.load(), 1);
  ASSERT_TRUE(pointer.notify_next_activity({}));
}

}  // namespace
}  // namespace quimbly::platform::x11
