// The watched keychain: what the pages hear while keychain calls are open, with the calls answered as
// the keychain underneath answers them. The keychain underneath is the in-memory one, wrapped so that a
// call can note what the pages have heard so far, or start another call while it is open.
#include "keychain_watch/keychain_watch.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sim/keychain.h"
#include "platform/sim/services.h"
#include "testing/page_events.h"

namespace quimbly::keychain_watch {
namespace {

using Operation = platform::sim::Keychain::Operation;

// The in-memory keychain, running `during` inside each call before it answers.
class Underneath final : public platform::Keychain {
 public:
  Status set_password(std::string_view service, std::string_view account, std::string_view secret) override {
    during();
    return memory.set_password(service, account, secret);
  }
  Result<std::string> get_password(std::string_view service, std::string_view account) override {
    during();
    return memory.get_password(service, account);
  }
  Status delete_password(std::string_view service, std::string_view account) override {
    during();
    return memory.delete_password(service, account);
  }

  platform::sim::Keychain memory;
  std::function<void()> during = [] {};
};

class KeychainWatchTest : public ::testing::Test {
 protected:
  // What the pages have heard of the keychain since `from` events were sent, in order.
  std::vector<bool> heard(std::size_t from) const {
    std::vector<bool> values;
    const auto all = desktop.events.all();
    for (std::size_t i = from; i < all.size(); ++i) {
      const auto& emitted = all[i];
      if (emitted.event != kEvent) continue;
      EXPECT_EQ(emitted.target, "*");
      values.push_back(emitted.payload.get<bool>());
    }
    return values;
  }

  quimbly::testing::SimDesktop desktop{platform::Folders{}};
  Underneath underneath;
  Watched watched{underneath, desktop.shell};
};

TEST_F(KeychainWatchTest, PagesHearOfOpenCallsUntilTheLastEnds) {
  struct Case {
    std::string_view name;
    bool overlapped;                     // a second call starts while the first is open
    std::optional<std::string> refused;  // the keychain refuses reads with this text
  };
  const Case cases[] = {
      {"one call", false, std::nullopt},
      {"a call while another is open", true, std::nullopt},
      {"a call the keychain refuses", false, std::string(platform::kKeychainUnavailable)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(underneath.memory.set_password("svc", "acct", "s3cret"));
    const std::size_t from = desktop.events.size();
    underneath.memory.fail(Operation::get, c.refused);
    std::vector<std::vector<bool>> heard_inside;
    bool nested = false;
    underneath.during = [&] {
      heard_inside.push_back(heard(from));
      if (c.overlapped && !nested) {
        nested = true;
        EXPECT_TRUE(watched.delete_password("svc", "other").error() == platform::kNoKeychainEntry);
      }
    };

    auto answer = watched.get_password("svc", "acct");
    underneath.during = [] {};

    if (c.refused) {
      EXPECT_EQ(answer.error(), *c.refused);
    } else {
      EXPECT_EQ(answer.value(), "s3cret");
    }
    for (const auto& inside : heard_inside) EXPECT_EQ(inside, std::vector<bool>{true});
    EXPECT_EQ(heard(from), (std::vector<bool>{true, false}));
  }
}

}  // namespace
}  // namespace quimbly::keychain_watch
