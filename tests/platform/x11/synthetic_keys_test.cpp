// The X11 session's synthetic keys against a real X server (session_fixture.h): XTest keys reach the
// helper only while its window is the active one.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/x11/session_fixture.h"
#include "testing/wait.h"

namespace quimbly::platform::x11 {
namespace {

using x11_testing::hex;

TEST_F(X11SessionTest, CopyAndPasteKeysReachTheFocusedProgram) {
  const Pid helper = helper_->pid();
  ASSERT_EQ(helper_->ask("select " + hex("the selected words")), "selected");
  const std::int64_t before = session_->clipboard.board_count();
  ASSERT_TRUE(session_->synthetic_keys.send_key(helper, SyntheticKey::copy));
  EXPECT_EQ(helper_->line(), "copied");
  testing::eventually([&] { return session_->clipboard.board_count() > before; }, testing::kStartBound);
  EXPECT_EQ(session_->clipboard.board_data(board_type::text), "the selected words");

  ASSERT_TRUE(session_->clipboard.write_board({{{{std::string(board_type::text), "pasted in"}}}}));
  ASSERT_TRUE(session_->synthetic_keys.send_key(helper, SyntheticKey::paste));
  EXPECT_EQ(helper_->line(), "pasted " + hex("pasted in"));

  // Keys go only to the program in front.
  EXPECT_FALSE(session_->synthetic_keys.send_key(helper + 100000, SyntheticKey::copy));
  ASSERT_EQ(helper_->ask("back"), "back");
  EXPECT_FALSE(session_->synthetic_keys.send_key(helper, SyntheticKey::copy));
}

}  // namespace
}  // namespace quimbly::platform::x11
