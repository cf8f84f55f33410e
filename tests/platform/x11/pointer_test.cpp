// The X11 session's pointer against a real X server (session_fixture.h): the pointer query and the
// drag counter from owner changes of the drag-and-drop selection.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/x11/session_fixture.h"
#include "testing/wait.h"

namespace quimbly::platform::x11 {
namespace {

TEST_F(X11SessionTest, PointerAndDrags) {
  ASSERT_EQ(helper_->ask("warp 123 45"), "warped");
  Pointer pointer = session_->pointer.pointer();
  EXPECT_EQ(pointer.x, 123);
  EXPECT_EQ(pointer.y, 45);
  EXPECT_FALSE(pointer.left_pressed);
  ASSERT_EQ(helper_->ask("drag"), "dragging");
  testing::eventually([&] { return session_->pointer.pointer().drag_sequence > pointer.drag_sequence; });
}

}  // namespace
}  // namespace quimbly::platform::x11
