// Opening the X11 session.
#include <gtest/gtest.h>

#include "platform/x11/session.h"

namespace quimbly::platform::x11 {
namespace {

// A plain TEST, since no server has to run for this.
TEST(X11SessionOpen, FailsWithTheReasonWhenTheDisplayCannotBeOpened) {
  auto session = X11Session::open(":987654");
  // ASSERT ends the test here if a session opened, as there would be no error to compare.
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), "cannot open the X display :987654");
}

}  // namespace
}  // namespace quimbly::platform::x11
