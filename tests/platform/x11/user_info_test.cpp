// The X11 session's user against a real X server (session_fixture.h): the screen-saver idle time and the
// languages.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/x11/session_fixture.h"
#include "testing/wait.h"

namespace quimbly::platform::x11 {
namespace {

using x11_testing::Server;

TEST_F(X11SessionTest, IdleTimeGrowsWithoutInputAndResetsAfterAKey) {
  auto start = session_->user_info.idle_seconds();
  ASSERT_TRUE(start);
  testing::eventually([&] { return session_->user_info.idle_seconds().value_or(0) > *start + 0.2; });
  const double idle = *session_->user_info.idle_seconds();
  ASSERT_TRUE(session_->synthetic_keys.send_key(helper_->pid(), SyntheticKey::copy));
  EXPECT_LT(*session_->user_info.idle_seconds(), idle);
}

TEST(X11SessionWithoutScreenSaver, HasNoIdleTime) {
  Server server({"-extension", "MIT-SCREEN-SAVER"});
  auto session = X11Session::open(server.display());
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ((*session)->user_info.idle_seconds(), std::nullopt);
}

// The languages come from the source `open` is given (the operating system's reading of the locale
// settings, platform/linux/languages.h); the session lists them in order.
TEST(X11SessionLanguages, AreTheSourcesListInOrder) {
  struct Case {
    const char* name;
    X11Session::LanguagesSource source;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"the session's list", [] { return std::string("zh_TW,en,zh_TW.UTF-8"); }, {"zh_TW", "en", "zh_TW.UTF-8"}},
      {"empty entries left out", [] { return std::string(",en,,de,"); }, {"en", "de"}},
      {"none named", [] { return std::string(); }, {}},
      {"no source", {}, {}},
  };
  // One session after another: without -noreset the server resets as each one closes, and a
  // connection made during the reset is refused.
  Server server({"-noreset"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = X11Session::open(server.display(), c.source);
    ASSERT_TRUE(session) << session.error();
    EXPECT_EQ((*session)->user_info.preferred_languages(), c.expected);
  }
}

}  // namespace
}  // namespace quimbly::platform::x11
