// The X11 session's applications against a real X server (session_fixture.h): the root window's
// properties, the activation client message and the notices of the active window's changes.
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/x11/session_fixture.h"
#include "testing/wait.h"

namespace quimbly::platform::x11 {
namespace {

TEST_F(X11SessionTest, TheProgramInFrontItsActivationAndNotices) {
  const Pid helper = helper_->pid();
  const Application expected{.pid = helper, .id = "QuimblyHelper"};
  EXPECT_EQ(session_->applications.frontmost(), expected);
  EXPECT_TRUE(session_->applications.is_running(helper));
  EXPECT_TRUE(session_->applications.is_running(session_->applications.own_pid()));
  EXPECT_FALSE(session_->applications.is_running(helper + 100000));
  EXPECT_FALSE(session_->applications.request_activation(helper + 100000));

  ASSERT_EQ(helper_->ask("back"), "back");
  EXPECT_EQ(session_->applications.frontmost(), std::nullopt);
  // A write passes through the event thread after every event the server sent before it, so the
  // session has taken in that nothing is in front: the helper's coming back is a change it notices.
  ASSERT_TRUE(session_->clipboard.write_board({}));
  std::promise<Application> noticed;
  session_->applications.watch_activations([&](const Application& application) { noticed.set_value(application); });
  ASSERT_TRUE(session_->applications.request_activation(helper));
  EXPECT_EQ(helper_->line(), "activated");
  EXPECT_EQ(testing::get(noticed.get_future()), expected);
  EXPECT_EQ(session_->applications.frontmost(), expected);
  session_->applications.watch_activations({});
}

}  // namespace
}  // namespace quimbly::platform::x11
