// The brain's plug-in tables: each notification and each host request reaches the handler it was
// added for, and a name is handled once.
#include "brain/hooks/hooks.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quimbly {
namespace {

using brain::hooks::Next;

TEST(Notifications, EachNameReachesItsHandlerThenTheWatchersWhenPassedOn) {
  std::vector<std::string> seen;
  brain::hooks::Notifications table;
  // Builds a handler that records its label and the method, then returns the given verdict. The
  // label and verdict are captured by value because the returned lambda outlives this call, while
  // the record is shared by reference.
  auto handler = [&](std::string name, Next next) {
    return [&seen, name, next](const std::string& method, const json::Value&) {
      seen.push_back(name + ":" + method);
      return next;
    };
  };
  ASSERT_TRUE(table.on("chat.kept", handler("kept", Next::stop)));
  ASSERT_TRUE(table.on("chat.passed", handler("passed", Next::pass_on)));
  ASSERT_TRUE(table.on_prefix("speech.", handler("speech", Next::stop)));
  // Added after the shorter prefix it extends, so a table that took the first match in order of
  // adding would fail on `speech.long.x`.
  ASSERT_TRUE(table.on_prefix("speech.long.", handler("long", Next::stop)));
  ASSERT_TRUE(table.on_prefix("chat.", handler("chat", Next::pass_on)));
  // Watchers return nothing, so they cannot stop a notification. Two of them show that they run in
  // the order they were added.
  table.on_every([&](const std::string& method, const json::Value&) { seen.push_back("every:" + method); });
  table.on_every([&](const std::string& method, const json::Value&) { seen.push_back("last:" + method); });

  struct Case {
    std::string method;
    // What dispatch returns: false when a handler stopped the notification, true when its handler
    // passed it on or it had none.
    bool passed_on;
    std::vector<std::string> seen;
  };
  const std::vector<Case> cases = {
      {"chat.kept", false, {"kept:chat.kept"}},
      {"chat.passed", true, {"passed:chat.passed", "every:chat.passed", "last:chat.passed"}},
      {"speech.", false, {"speech:speech."}},
      {"speech.audio", false, {"speech:speech.audio"}},
      {"speech.long.x", false, {"long:speech.long.x"}},  // the longer prefix wins
      {"speech", true, {"every:speech", "last:speech"}},  // shorter than the prefix: no handler
      {"chat.other", true, {"chat:chat.other", "every:chat.other", "last:chat.other"}},
      {"crash", true, {"every:crash", "last:crash"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // The handlers and watchers append to one record, so it is emptied before each dispatch.
    seen.clear();
    EXPECT_EQ(table.dispatch(c.method, nullptr), c.passed_on);
    // Comparing whole vectors checks the order too: for `chat.passed` the handler comes first,
    // then both watchers.
    EXPECT_EQ(seen, c.seen);
  }
}

TEST(Notifications, ANameOrPrefixIsHandledOnce) {
  brain::hooks::Notifications table;
  auto stop = [](const std::string&, const json::Value&) { return Next::stop; };
  ASSERT_TRUE(table.on("chat.remembered", stop));
  ASSERT_TRUE(table.on_prefix("chat.remembered", stop));  // a prefix is not a name
  // Names and prefixes are refused separately but with the same text, so the error does not tell
  // which kind was taken.
  EXPECT_EQ(table.on("chat.remembered", stop).error(), "notification `chat.remembered` has a handler");
  EXPECT_EQ(table.on_prefix("chat.remembered", stop).error(), "notification `chat.remembered` has a handler");
}

TEST(HostMethods, ARequestReachesItsHandlerWithItsAccessAndAMethodIsHandledOnce) {
  brain::hooks::HostMethods table;
  auto echo_handler = [](const brain::hooks::HostCall& call) -> Result<json::Value> { return call.params; };
  ASSERT_TRUE(table.add("host.echo", brain::hooks::Access::turn, echo_handler));
  const auto* echo = table.find("host.echo");
  // Stops the test here on a null entry, which the lines below dereference.
  ASSERT_NE(echo, nullptr);
  EXPECT_EQ(echo->access, brain::hooks::Access::turn);
  const json::Value params = {{"a", 1}};
  EXPECT_EQ(echo->handler({.params = params, .token = "t", .pet = "p", .turn = 7}), params);
  EXPECT_EQ(table.find("host.other"), nullptr);
  // Asking for a different access does not help: the method name alone decides whether it is
  // taken.
  EXPECT_EQ(table.add("host.echo", brain::hooks::Access::open, echo_handler).error(),
            "host method `host.echo` has a handler");
}

}  // namespace
}  // namespace quimbly
