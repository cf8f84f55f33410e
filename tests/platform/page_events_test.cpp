#include "platform/page_events.h"

#include <gtest/gtest.h>

namespace quimbly::platform {
namespace {

TEST(PageEventsTest, ListenersHearOnlyTheirEventInTheOrderAddedUntilRemoved) {
  PageEvents events;
  std::vector<std::string> heard;
  ListenerId first = events.listen("quimbly-block", [&](const PageEvent& e) { heard.push_back("1:" + e.label + ":" + e.payload.dump()); });
  ListenerId second = events.listen("quimbly-block", [&](const PageEvent& e) { heard.push_back("2:" + e.label); });
  ListenerId other = events.listen("guide-open", [&](const PageEvent& e) { heard.push_back("guide:" + e.label); });
  EXPECT_NE(first, second);
  EXPECT_NE(second, other);

  events.deliver({"quimbly", "quimbly-block", "memory"});
  events.deliver({"pet", "guide-open", nullptr});
  events.deliver({"pet", "Guide-open", nullptr});  // names are exact
  events.unlisten(first);
  events.unlisten(first);      // already gone: nothing happens
  events.unlisten(other + 7);  // never given out: nothing happens
  events.deliver({"chat", "quimbly-block", "pet"});
  EXPECT_EQ(heard, (std::vector<std::string>{"1:quimbly:\"memory\"", "2:quimbly", "guide:pet", "2:chat"}));

  // A removed id is not given out again: removing the new listener leaves the old one's successor alone.
  ListenerId again = events.listen("quimbly-block", [&](const PageEvent&) { heard.push_back("3"); });
  EXPECT_NE(again, first);
  EXPECT_NE(again, second);
  EXPECT_NE(again, other);
}

// A listener or a sink that changes the registry while it is being called (one that hears once and
// stops listening, one that adds another) neither deadlocks nor changes the delivery in progress.
TEST(PageEventsTest, ListenersAndSinksMayChangeTheRegistryWhileCalled) {
  PageEvents events;
  std::vector<std::string> heard;
  ListenerId once = 0;
  once = events.listen("ready", [&](const PageEvent&) {
    heard.push_back("once");
    events.unlisten(once);
    events.listen("ready", [&](const PageEvent&) { heard.push_back("added"); });
  });
  events.listen("ready", [&](const PageEvent&) { heard.push_back("always"); });
  events.deliver({"pet", "ready", nullptr});
  events.deliver({"pet", "ready", nullptr});
  EXPECT_EQ(heard, (std::vector<std::string>{"once", "always", "always", "added"}));

  std::vector<std::string> sunk;
  events.add_sink([&](const Emitted& e) {
    sunk.push_back("first:" + e.target + ":" + e.event + ":" + e.payload.dump());
    if (sunk.size() == 1) events.add_sink([&](const Emitted& later) { sunk.push_back("later:" + later.event); });
  });
  events.record({"pet", "play-action", json::Record("wave")});
  events.record({"*", "library-changed", json::Record::object()});
  EXPECT_EQ(sunk, (std::vector<std::string>{"first:pet:play-action:\"wave\"", "first:*:library-changed:{}",
                                            "later:library-changed"}));
}

}  // namespace
}  // namespace quimbly::platform
