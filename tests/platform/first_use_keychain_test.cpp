// The keychain chosen at its first use: nothing is asked before, the choice is made once however many
// threads make the first calls together, and every call then reaches the chosen keychain with its answer.
#include "platform/first_use_keychain.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <vector>

#include "testing/wait.h"

namespace quimbly::platform {
namespace {

// The desktop's keychain, in memory.
class MemoryKeychain final : public Keychain {
 public:
  Status set_password(std::string_view service, std::string_view account, std::string_view secret) override {
    // Calls from several threads reach this one object at the same time, so each method holds the
    // lock for its whole body.
    std::lock_guard lock(mutex_);
    // Storing again under the same service and account replaces the earlier secret.
    items_[key(service, account)] = secret;
    return ok();
  }
  Result<std::string> get_password(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    auto it = items_.find(key(service, account));
    if (it == items_.end()) return fail(std::string(kNoKeychainEntry));
    return it->second;
  }
  Status delete_password(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    // erase returns how many items it removed, so 0 means there was no such entry, reported with
    // the same error as a failed lookup.
    if (items_.erase(key(service, account)) == 0) return fail(std::string(kNoKeychainEntry));
    return ok();
  }

 private:
  static std::string key(std::string_view service, std::string_view account) {
    // The newline keeps pairs apart that would otherwise run together: "ab" with "c" and "a" with
    // "bc" give different keys.
    return std::string(service) + '\n' + std::string(account);
  }
  std::mutex mutex_;
  std::map<std::string, std::string> items_;
};

TEST(FirstUseKeychain, ChosenAtTheFirstCallThenEveryCallReachesIt) {
  MemoryKeychain desktop;
  std::atomic<int> choices = 0;
  FirstUseKeychain keychain([&]() -> Keychain& {
    ++choices;
    // Handed out by reference, so `desktop` is declared before the keychain and outlives it.
    return desktop;
  });
  // Constructing the keychain must not run the choice.
  EXPECT_EQ(choices, 0);

  EXPECT_EQ(keychain.get_password("quimbly", "model").error(), kNoKeychainEntry);
  EXPECT_EQ(choices, 1);
  ASSERT_TRUE(keychain.set_password("quimbly", "model", "s3cret"));
  // Asked of `desktop` directly, to show that the secret went through and was not merely
  // remembered in between.
  EXPECT_EQ(*desktop.get_password("quimbly", "model"), "s3cret");
  EXPECT_EQ(*keychain.get_password("quimbly", "model"), "s3cret");
  ASSERT_TRUE(keychain.delete_password("quimbly", "model"));
  EXPECT_EQ(keychain.delete_password("quimbly", "model").error(), kNoKeychainEntry);
  EXPECT_EQ(choices, 1);
}

TEST(FirstUseKeychain, FirstCallsOnSeveralThreadsChooseOnce) {
  MemoryKeychain desktop;
  ASSERT_TRUE(desktop.set_password("quimbly", "model", "s3cret"));
  std::atomic<int> choices = 0;
  FirstUseKeychain keychain([&]() -> Keychain& {
    ++choices;
    return desktop;
  });
  std::vector<std::future<std::string>> readers;
  for (int i = 0; i < 4; ++i) {
    // std::launch::async gives each call its own thread; a deferred call would run only when its
    // result is fetched, one after another. A failed lookup becomes "?", which cannot pass for the
    // secret.
    readers.push_back(std::async(std::launch::async, [&] { return keychain.get_password("quimbly", "model").value_or("?"); }));
  }
  for (auto& reader : readers) EXPECT_EQ(testing::get(reader), "s3cret");
  EXPECT_EQ(choices, 1);
}

}  // namespace
}  // namespace quimbly::platform
