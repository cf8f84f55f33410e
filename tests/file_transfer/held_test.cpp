// The held items as the program changes them: what a phone sends held (the files of one offer
// together, a text alone), the user's removals, undo and locks, files the user discarded let go, and
// changes from several threads at once each kept. Real documents in a real holding area's folder.
#include "file_transfer/held.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/json.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quimbly::file_transfer::held {
namespace {

namespace fs = std::filesystem;

// Each item as [kind, paths, locked, phone].
json::Value summary(const json::Value& records) {
  json::Value out = json::Value::array();
  for (const auto& r : records) {
    // An absent field reads as its default, so a record without `phone` compares equal to one
    // where it is false. Ids, names and times are left out of the comparison.
    out.push_back({r.value("kind", ""), r.value("paths", json::Value::array()), r.value("locked", false),
                   r.value("phone", false)});
  }
  return out;
}
json::Value records(const json::Value& document, const char* key) {
  // Both lookups fall back to an empty value, so a document still without a `state` gives an empty
  // list instead of an error.
  return document.value("state", json::Value::object()).value(key, json::Value::array());
}
json::Value items(const json::Value& document) { return summary(records(document, "items")); }
json::Value removed(const json::Value& document) { return summary(records(document, "lastRemoved")); }

std::vector<std::string> ids(const json::Value& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.value("id", ""));
  return out;
}

// A fixed id and time in place of the fresh ones `stamp` makes, so a test can name its items and
// knows their order.
Stamp at(std::string id, std::int64_t ms) { return {std::move(id), ms}; }

TEST(HeldTest, WhatAPhoneSendsIsHeldTheFilesOfOneOfferTogether) {
  struct Arrival {
    std::string path;
    bool text;
    std::string offer;
  };
  // Files are grouped by offer, not by being neighbours: in the third case d.pdf joins a.png's
  // item although a text and a file of o2 came in between.
  const struct {
    const char* what;
    std::vector<Arrival> arrivals;
    const char* items;
  } cases[] = {
      {"one file", {{"/r/a.png", false, "o1"}}, R"([["file",["/r/a.png"],false,true]])"},
      {"two files of one offer make a stack, in the order they came",
       {{"/r/a.png", false, "o1"}, {"/r/b.md", false, "o1"}},
       R"([["stack",["/r/a.png","/r/b.md"],false,true]])"},
      {"a text and a file of the next offer are items of their own",
       {{"/r/a.png", false, "o1"}, {"/r/Text.txt", true, ""}, {"/r/c.pdf", false, "o2"}, {"/r/d.pdf", false, "o1"}},
       R"([["stack",["/r/a.png","/r/d.pdf"],false,true],["file",["/r/Text.txt"],false,true],
           ["file",["/r/c.pdf"],false,true]])"},
      {"the same file twice is held once", {{"/r/a.png", false, "o1"}, {"/r/a.png", false, "o1"}},
       R"([["file",["/r/a.png"],false,true]])"},
      {"a relative path is not held", {{"a.png", false, "o1"}}, "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json::Value document = json::Value::object();  // not even a store yet: the first arrival makes it
    int n = 0;
    for (const Arrival& a : c.arrivals) {
      // Ids and times both count up from 1 in each case. The result is dropped because some
      // arrivals, such as the relative path, need not change anything; the items compared below
      // decide.
      ++n;
      (void)arrived(document, a.path, a.text, a.offer, at(std::to_string(n), n));
    }
    EXPECT_EQ(items(document), json::parse(c.items).value());
  }
}

TEST(HeldTest, AnOffersLaterFileStartsANewItemOnceTheFirstWasRemoved) {
  json::Value document;
  ASSERT_TRUE(arrived(document, "/r/a.png", false, "o1", at("a", 1)));
  ASSERT_TRUE(remove(document, {"a"}));
  // Same offer as the removed file. If the offer were matched against `lastRemoved` too, b.png
  // would join an item that is no longer shown.
  ASSERT_TRUE(arrived(document, "/r/b.png", false, "o1", at("b", 2)));
  EXPECT_EQ(items(document), json::parse(R"([["file",["/r/b.png"],false,true]])").value());
  EXPECT_EQ(document["state"]["items"][0]["name"], "b.png");
}

TEST(HeldTest, RemovalsSpareLockedItemsAndUndoPutsEachBackInItsPlace) {
  json::Value document;
  // The times rise with the ids, which gives undo a known order to restore: a at 10, b at 20, c at
  // 30, d at 40, then e at 50.
  for (auto [id, ms] : {std::pair{"a", 10}, {"b", 20}, {"c", 30}, {"d", 40}}) {
    ASSERT_TRUE(hold(document, {std::string("/h/") + id}, at(id, ms)));
  }
  // The relative path is dropped and the other two are held, so the name counts 2 items, not the 3
  // that were passed.
  ASSERT_TRUE(hold(document, {"/h/e1", "/h/e2", "relative"}, at("e", 50)));
  EXPECT_EQ(document["state"]["items"][4]["name"], "2 items");
  // With its one path dropped nothing is left to hold, and the call reports no change.
  EXPECT_FALSE(hold(document, {"relative"}, at("f", 60)));
  ASSERT_TRUE(lock(document, "b", true));
  EXPECT_FALSE(lock(document, "b", true));  // so already: nothing written
  EXPECT_FALSE(lock(document, "nobody", true));

  // Only what is unlocked goes, and becomes what undo brings back.
  EXPECT_FALSE(remove(document, {"b"}));
  // One unlocked item among the ids is enough for the removal to count as a change: b is locked
  // and stays, a and c go.
  ASSERT_TRUE(remove(document, {"a", "b", "c"}));
  EXPECT_EQ(items(document), json::parse(R"([["file",["/h/b"],true,false],["file",["/h/d"],false,false],
                                            ["stack",["/h/e1","/h/e2"],false,false]])").value());
  EXPECT_EQ(removed(document), json::parse(R"([["file",["/h/a"],false,false],["file",["/h/c"],false,false]])").value());
  // Undo: each back in the order the items were added, between those that stayed.
  ASSERT_TRUE(undo(document));
  // The first undo used up what was removed, so a second one has nothing to bring back.
  EXPECT_FALSE(undo(document));
  EXPECT_EQ(ids(document["state"]["items"]), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  // A later removal replaces what undo would bring back.
  ASSERT_TRUE(remove(document, {"e"}));
  // The list undo works from is replaced, not added to: after this it holds d alone, and e cannot
  // come back.
  ASSERT_TRUE(remove(document, {"d"}));
  EXPECT_EQ(ids(document["state"]["lastRemoved"]), (std::vector<std::string>{"d"}));
  EXPECT_EQ(ids(document["state"]["items"]), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(HeldTest, DiscardedFilesLeaveOnlyWhatCameFromThePhone) {
  json::Value document;
  ASSERT_TRUE(arrived(document, "/r/a.png", false, "o1", at("a", 1)));
  // Same offer as a.png, so the two files share one stack; discarding one of them below must leave
  // the other held.
  ASSERT_TRUE(arrived(document, "/r/b.png", false, "o1", at("a2", 2)));
  ASSERT_TRUE(arrived(document, "/r/t.txt", true, "", at("t", 3)));
  ASSERT_TRUE(hold(document, {"/r/t.txt"}, at("dropped", 4)));  // the same file, dropped by the user
  // The stack loses a.png and becomes a plain file item of b.png. The text's item goes entirely,
  // while the user's own item for the same path stays because it is not marked as the phone's.
  ASSERT_TRUE(let_go(document, {"/r/a.png", "/r/t.txt"}));
  EXPECT_EQ(items(document), json::parse(R"([["file",["/r/b.png"],false,true],["file",["/r/t.txt"],false,false]])").value());
  EXPECT_TRUE(removed(document).empty());  // gone, not to be brought back
  EXPECT_FALSE(let_go(document, {"/elsewhere"}));
}

TEST(HeldTest, ChangesFromSeveralThreadsAtOnceAreAllKept) {
  testing::TempDir dir;
  clock::TestClock clock;
  auto lab = open({.identifier = "app.quimbly.desktop", .data_dir = dir / "data", .cache_dir = dir / "cache", .clock = clock});
  ASSERT_TRUE(lab) << lab.error();
  constexpr int kThreads = 4;
  constexpr int kEach = 10;
  std::vector<testing::Thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is copied because the loop goes on changing it while the threads run. Everything else is
    // captured by reference and outlives them, since they are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string path = "/r/" + std::to_string(t) + "-" + std::to_string(i);
        // Each thread has an offer of its own, so the right outcome is one stack per thread. An
        // edit made on an outdated document would show up as a missing path.
        auto changed = (*lab)->change([&](json::Value& document) {
          return arrived(document, path, false, "offer-" + std::to_string(t), stamp(i));
        });
        // The outer test is whether the change could be stored, the inner one whether the edit
        // changed anything. A failed ASSERT returns from this lambda alone, so the other threads
        // carry on.
        ASSERT_TRUE(changed && *changed);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const json::Value stored = json::parse(testing::read_file(dir / "data" / "file-transfer" / "files.json")).value();
  EXPECT_EQ(stored, (*lab)->document());
  ASSERT_EQ(stored["state"]["items"].size(), std::size_t{kThreads});
  for (const auto& item : stored["state"]["items"]) EXPECT_EQ(item["paths"].size(), std::size_t{kEach});
  // One revision for each stored change: 4 threads × 10 files = 40.
  EXPECT_EQ((*lab)->revision(), std::uint64_t{kThreads * kEach});
  // An edit that changes nothing writes nothing and counts no revision.
  EXPECT_EQ((*lab)->change([](json::Value&) { return false; }), false);
  EXPECT_EQ((*lab)->revision(), std::uint64_t{kThreads * kEach});
}

TEST(HeldTest, EveryIdIsAFreshVersionFourUuid) {
  // Both stamps get the same time, so ids derived from the time alone would be equal here.
  const Stamp a = stamp(5);
  const Stamp b = stamp(5);
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.at, 5);
  for (const std::string& id : {a.id, b.id}) {
    ASSERT_EQ(id.size(), 36u) << id;
    // In the 8-4-4-4-12 form, position 14 starts the third group and holds the version; position
    // 19 starts the fourth, where the variant's leading bits 10 allow 8, 9, a or b.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    for (int dash : {8, 13, 18, 23}) EXPECT_EQ(id[dash], '-') << id;
  }
}

}  // namespace
}  // namespace quimbly::file_transfer::held
