// Batches applied all or nothing within the notebooks' limits, and the undo receipt of the companion's
// last write on the test's clock: merging, expiry, what cancels or replaces it, and its notice. Also the
// brain's "host.memory" request through the host API's table.
#include "memory/recent_write.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "memory/host_methods.h"
#include "memory/page.h"
#include "memory/store.h"
#include "testing/english.h"
#include "testing/temp_dir.h"

namespace quimbly::memory {
namespace {

namespace fs = std::filesystem;
using books::Action;
using books::Book;
using books::Books;
using books::Operation;
using namespace std::chrono_literals;

// Drives RecentWrite against a real notebooks file in a temporary directory, with time moving only
// when a test advances the clock. The usual path is a write through apply, the receipt's id taken
// from notice, then undo with that id, while stored reads the file again so that results are
// checked on disk and not just in the returned books. The second fixture builds on the first and
// sends requests through the "host.memory" handler to the same RecentWrite, so a receipt left by a
// request shows up in the same helpers.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

Operation add(Book book, std::string content) { return {book, Action::add, std::nullopt, std::move(content)}; }
// exact is left at its default, so old_text may be just a part of the entry.
Operation patch(Book book, std::string old_text, std::string content) {
  return {book, Action::patch, std::move(old_text), std::move(content)};
}

// The members are public because the undo table's lambdas reach them through a plain Recent&,
// which protected access would not allow from a test's derived class.
class Recent : public testing::EnglishTest {
 public:
  fs::path file() const { return dir.path() / "memory/notebooks.json"; }
  // The defaults describe a write by the companion during "turn-1" for "mochi"; tests name only
  // what differs.
  Result<Books> apply(std::vector<Operation> operations, std::optional<std::string_view> token = "turn-1",
                      bool by_user = false, std::string_view pet = "mochi") {
    return recent.apply(dir.path(), pet, operations, by_user, token, clock);
  }
  // A user's edit carries no token, so it belongs to no turn.
  Result<Books> user_edit(std::vector<Operation> operations) { return apply(std::move(operations), std::nullopt, true); }
  Result<Books> undo(std::uint64_t id, std::string_view pet = "mochi") { return recent.undo(dir.path(), pet, id, clock); }
  // Gives 0 when there is no notice for the token, which the tests use to mean "no receipt".
  std::uint64_t receipt_id(std::string_view token = "turn-1") {
    auto notice = recent.notice(token, clock);
    return notice ? notice->at("id").get<std::uint64_t>() : 0;
  }
  // Reads from disk on each call. The result is dereferenced unchecked, so the file must be
  // readable at that point.
  Books stored() { return *read(dir.path(), "mochi"); }

  testing::TempDir dir;
  clock::TestClock clock;
  RecentWrite recent;
};

TEST_F(Recent, ABatchHoldsOneToSixtyFourOperationsAndIsAllOrNothing) {
  EXPECT_EQ(apply({}), Result<Books>(fail("每次需要 1 至 64 个操作")));
  EXPECT_EQ(apply(std::vector<Operation>(65, add(Book::notes, "x"))), Result<Books>(fail("每次需要 1 至 64 个操作")));
  EXPECT_FALSE(fs::exists(dir.path() / "memory"));  // refused before any file access
  // The limit counts operations, not resulting entries: 64 equal adds are accepted, and since a
  // repeated add changes nothing they leave a single "x".
  ASSERT_TRUE(apply(std::vector<Operation>(64, add(Book::notes, "x"))));
  EXPECT_EQ(stored().notes, std::vector<std::string>{"x"});

  const std::string before = testing::read_file(file());
  // The first operation would succeed alone. The second fails, and comparing the file's bytes
  // shows that "y" was not written either.
  EXPECT_EQ(apply({add(Book::notes, "y"), patch(Book::notes, "missing", "z")}),
            Result<Books>(fail("The original entry can't be found. Please refresh")));
  EXPECT_EQ(testing::read_file(file()), before);
}

TEST_F(Recent, AnAddThatChangesNothingStillRewritesTheFile) {
  // Written compactly and without the optional keys, so a rewrite in the program's own format can
  // be told from an untouched file.
  testing::write_file(file(), R"({"user":[],"notes":["x"]})");
  ASSERT_TRUE(apply({add(Book::notes, " x ")}));
  EXPECT_EQ(testing::read_file(file()), json::pretty(to_json(stored())));
  // The file was rewritten but the books are the same, so there is nothing to undo and no receipt.
  EXPECT_EQ(recent.notice("turn-1", clock), std::nullopt);
}

// A book may fill up to its limit exactly; one more character refuses the batch with the fixed message,
// which shows the entries stored before the batch.
TEST_F(Recent, EachBookFillsToItsLimitAndNoFurther) {
  struct Case {
    std::string name;
    Book book;
    std::size_t limit;
    std::string label;
  };
  const std::vector<Case> cases = {{"the user book", Book::user, 2000, "关于你"}, {"the notes book", Book::notes, 2200, "笔记"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each book from nothing, so the first book's entries don't count in the second case.
    fs::remove(file());
    ASSERT_TRUE(apply({add(c.book, "ab")}));
    // "ab", a separator of 3, then the rest up to the limit.
    const std::string rest = repeat("猫", c.limit - 2 - 3);
    const std::string stored_json = R"(["ab"])";
    // The limit counts characters, not bytes: "猫" is three bytes but counts once. For the user
    // book the rest is 1995 characters, so 2 + 3 + 1995 fills 2000 and the extra "x" makes it one
    // over.
    EXPECT_EQ(apply({add(c.book, rest + "x")}),
              Result<Books>(fail(c.label + "超出 1 个字符，请在同一批合并或删除旧条目。整批未写入。\n当前完整条目：" + stored_json)));
    // The total is taken over the whole batch: "xyz" adds 3, the next separator 3 and "z" 1, which
    // is 7 over. The message still lists only "ab", so the refused batch before left nothing
    // behind.
    EXPECT_EQ(apply({add(c.book, rest + "xyz"), add(c.book, "z")}),
              Result<Books>(fail(c.label + "超出 7 个字符，请在同一批合并或删除旧条目。整批未写入。\n当前完整条目：" + stored_json)));
    auto full = apply({add(c.book, rest)});
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(Books::used(full->entries(c.book)), c.limit);
  }
}

TEST_F(Recent, WritesOfOneTurnMergeAndCanBeUndoneWithinFiveSeconds) {
  ASSERT_TRUE(apply({add(Book::notes, "first")}, "setup", false));
  // Taken after the setup write, which has another token, so undoing "turn-1" must keep "first".
  const Books start = stored();
  ASSERT_TRUE(apply({add(Book::notes, "second")}));
  const std::uint64_t first_id = receipt_id();
  clock.advance(2s);
  // A second write under the same token extends the pending undo instead of starting from the
  // state in between, and it gives the receipt a new id and a new end.
  ASSERT_TRUE(apply({patch(Book::notes, "first", "third")}));
  const std::uint64_t merged_id = receipt_id();
  EXPECT_GT(merged_id, first_id);
  EXPECT_EQ(undo(first_id), Result<Books>(fail("This memory has changed, or it's too late to undo")));

  // Undo at the last moment before the receipt's end restores the state before the first write.
  clock.advance(4999ms);
  // This is 6.999 seconds after the first write but only 4.999 after the second, so the five
  // seconds run from the latest merged write.
  auto restored = undo(merged_id);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(*restored, start);
  EXPECT_EQ(stored(), start);
  // An undo uses up its receipt, so the same id doesn't work twice.
  EXPECT_EQ(undo(merged_id), Result<Books>(fail("This memory has changed, or it's too late to undo")));
}

TEST_F(Recent, UndoIsRefusedWhenTheReceiptEndedOrDoesNotFit) {
  const Result<Books> expired = fail("This memory has changed, or it's too late to undo");
  struct Case {
    std::string name;
    std::function<void(Recent&)> between;  // after the companion's write, before the undo
    std::string pet = "mochi";
    Result<Books> outcome;
  };
  // A receipt that has ended, was cancelled or belongs to another pet gives the general refusal.
  // Saving the profile leaves the receipt in place but changes the stored books, which gives a
  // different message. That row must stay last, because the checks after the loop use its receipt.
  const std::vector<Case> cases = {
      {"at the receipt's end", [](Recent& t) { t.clock.advance(5s); }, "mochi", expired},
      {"for another pet", [](Recent&) {}, "kuro", expired},
      {"after a user edit", [](Recent& t) { ASSERT_TRUE(t.user_edit({add(Book::notes, "by user")})); }, "mochi", expired},
      {"after another turn's write", [](Recent& t) { ASSERT_TRUE(t.apply({add(Book::notes, "other")}, "turn-2")); },
       "mochi", expired},
      {"after the profile was saved", [](Recent& t) { ASSERT_TRUE(save_profile(t.dir.path(), "mochi", "me")); }, "mochi",
       fail("The memory was changed. See Memory")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file());
    ASSERT_TRUE(apply({add(Book::notes, "remembered")}));
    const std::uint64_t id = receipt_id();
    // Without a real receipt the undo below would be refused for the wrong reason.
    ASSERT_NE(id, 0u);
    c.between(*this);
    // Taken after the step in between, so the last comparison shows that a refused undo wrote
    // nothing.
    const Books now = stored();
    EXPECT_EQ(undo(id, c.pet), c.outcome);
    EXPECT_EQ(stored(), now);
  }
  // After the profile save the receipt stays until it ends, refused all the while.
  EXPECT_NE(receipt_id(), 0u);
  EXPECT_EQ(undo(receipt_id()), Result<Books>(fail("The memory was changed. See Memory")));
  // One millisecond past the end, because the notice is still given at exactly five seconds.
  clock.advance(5001ms);
  EXPECT_EQ(receipt_id(), 0u);
}

TEST_F(Recent, AWriteThatChangesNothingLeavesTheReceipt) {
  ASSERT_TRUE(apply({add(Book::notes, "kept")}));
  const std::uint64_t id = receipt_id();
  // An add of an existing entry changes nothing, so neither another turn's write nor a user's edit
  // replaces or cancels the receipt.
  ASSERT_TRUE(apply({add(Book::notes, "kept")}, "turn-2"));
  ASSERT_TRUE(user_edit({add(Book::notes, "kept")}));
  EXPECT_EQ(receipt_id(), id);
  EXPECT_TRUE(undo(id));
  EXPECT_EQ(stored().notes, std::vector<std::string>{});
}

TEST_F(Recent, TheNoticeListsAdditionsThenRemovalsPerBookUntilTheEnd) {
  ASSERT_TRUE(apply({add(Book::notes, "rain"), add(Book::user, "likes tea")}, "setup"));
  ASSERT_TRUE(apply({patch(Book::notes, "rain", "snow"), add(Book::user, "lives by the sea")}));
  clock.advance(1200ms);
  // 5000 - 1200 leaves 3800 ms. A patch appears as one addition and one removal, and "likes tea"
  // is absent because it was there before this turn's write.
  EXPECT_EQ(recent.notice("turn-1", clock), (json::Value{{"id", receipt_id()},
                                                         {"petId", "mochi"},
                                                         {"expiresInMs", 3800},
                                                         {"entries",
                                                          {{{"book", "user"}, {"added", "lives by the sea"}},
                                                           {{"book", "notes"}, {"added", "snow"}},
                                                           {{"book", "notes"}, {"removed", "rain"}}}}}));
  EXPECT_EQ(recent.notice("turn-2", clock), std::nullopt);
  clock.advance(3800ms);
  auto last = recent.notice("turn-1", clock);
  ASSERT_TRUE(last);
  // The notice includes its last instant, with 0 ms left, whereas an undo at that same instant is
  // already refused.
  EXPECT_EQ(last->at("expiresInMs"), 0);
  clock.advance(1ms);
  EXPECT_EQ(recent.notice("turn-1", clock), std::nullopt);
}

// ---- "host.memory" ------------------------------------------------------------------------------------

class HostMemory : public Recent {
 protected:
  void SetUp() override {
    Recent::SetUp();
    // The handler gets the fixture's own objects, so a test can change the memory switch or the
    // clock after this and the handler sees it.
    ASSERT_TRUE(add_host_methods(table, {.companion_dir = dir.path(),
                                         .memory = memory,
                                         .recent_write_mutex = mutex,
                                         .recent_write = recent,
                                         .clock = clock}));
  }
  Result<json::Value> call(json::Value params, std::optional<std::int64_t> turn = 7) {
    const brain::hooks::HostRow* row = table.find("host.memory");
    EXPECT_TRUE(row != nullptr && row->access == brain::hooks::Access::token);
    // The token is the same for each call; only the turn varies, so a difference between two calls
    // comes from the turn.
    return row->handler({.params = params, .token = "turn-1", .pet = "mochi", .turn = turn});
  }

  brain::hooks::HostMethods table;
  std::atomic<bool> memory{true};
  std::mutex mutex;
};

TEST_F(HostMemory, AnswersTheBrainsBatches) {
  const json::Value note = json::Value::array({{{"book", "notes"}, {"action", "add"}, {"content", "rain"}}});
  struct Case {
    std::string name;
    json::Value params;
    Result<json::Value> answer;
  };
  // Missing or unreadable operations share one parameter error, while an empty list reads well and
  // is refused by the batch's size check. None of these writes anything, so the last row finds
  // empty books and "rain" alone gives notesUsed 4.
  const std::vector<Case> cases = {
      {"no operations", json::Value{{"token", "turn-1"}}, fail("记忆操作参数错误")},
      {"operations that do not read", json::Value{{"operations", {{{"book", "diary"}}}}}, fail("记忆操作参数错误")},
      {"operations that are no list", json::Value{{"operations", "add rain"}}, fail("记忆操作参数错误")},
      {"an empty list", json::Value{{"operations", json::Value::array()}}, fail("每次需要 1 至 64 个操作")},
      {"a note", json::Value{{"operations", note}}, json::Value{{"saved", true}, {"userUsed", 0}, {"notesUsed", 4}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(c.params), c.answer);
  }
  memory = false;
  EXPECT_EQ(call(json::Value{{"operations", note}}), Result<json::Value>(fail("记忆已关闭")));
}

// Only a write of a turn leaves a receipt to undo; one of a lease without a turn (a memory review)
// cancels the pending one instead, like any write without a chat token.
TEST_F(HostMemory, OnlyATurnsWriteLeavesAReceipt) {
  const auto params = [](std::string content) {
    return json::Value{{"operations", json::Value::array({{{"book", "notes"}, {"action", "add"}, {"content", content}}})}};
  };
  ASSERT_TRUE(call(params("in a turn")));
  EXPECT_NE(receipt_id(), 0u);
  // The token is still "turn-1", so it is the absent turn that makes this write cancel the
  // receipt.
  ASSERT_TRUE(call(params("in a review"), std::nullopt));
  EXPECT_EQ(receipt_id(), 0u);
}

}  // namespace
}  // namespace quimbly::memory
