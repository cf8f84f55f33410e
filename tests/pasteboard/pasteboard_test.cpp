// The program's one owner of the clipboard over the in-process clipboard: its watchers hear of every
// change as it happens and of nothing else, the marks tell the program's writes apart, the suppressed
// changes, and the reads and writes that share the clipboard between threads.
#include "pasteboard/pasteboard.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "platform/sim/clipboard.h"

namespace quimbly::pasteboard {
namespace {

class Heard final : public Watcher {
 public:
  void pasteboard_changed(std::int64_t change) override {
    std::lock_guard lock(mutex_);
    changes_.push_back(change);
  }
  std::vector<std::int64_t> changes() const {
    std::lock_guard lock(mutex_);
    return changes_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::int64_t> changes_;
};

platform::BoardContent text(std::string words) {
  return {platform::BoardItem{{{std::string(platform::board_type::text), std::move(words)}}}};
}

TEST(PasteboardTest, EveryWatcherHearsOfEveryChangeWithItsCountUntilItStopsWatching) {
  platform::sim::Clipboard board;
  Heard first;
  Heard second;
  {
    Pasteboard pasteboard(board);
    pasteboard.watch(first);
    pasteboard.watch(second);
    board.other_program_writes(text("a"));
    ASSERT_TRUE(board.write_board(text("b")));  // the program's own writes too
    board.set_board_refuses_writes(true);
    EXPECT_FALSE(board.write_board(text("c")));  // a refused write changes nothing
    EXPECT_EQ(first.changes(), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(pasteboard.change(), 2);
    pasteboard.unwatch(first);
    board.other_program_writes(text("d"));
    EXPECT_EQ(first.changes().size(), 2u);
    EXPECT_EQ(second.changes(), (std::vector<std::int64_t>{1, 2, 3}));
  }
  // Gone, the pasteboard no longer listens to the clipboard.
  board.other_program_writes(text("e"));
  EXPECT_EQ(second.changes().size(), 3u);
}

TEST(PasteboardTest, TheMarksTellTheProgramsWritesApart) {
  platform::sim::Clipboard board;
  Pasteboard pasteboard(board);
  EXPECT_EQ(pasteboard.own_write(), 0);
  EXPECT_EQ(pasteboard.program_copy(), -1);
  EXPECT_FALSE(pasteboard.is_programs(1));
  pasteboard.mark_own_write(3);
  for (int n = 0; n < 5; ++n) board.other_program_writes(text("x"));
  ASSERT_EQ(pasteboard.change(), 5);
  // A write of the program's copy marks the count it leaves only when it says it left one.
  EXPECT_FALSE(pasteboard.write_programs_copy([] { return false; }));
  EXPECT_EQ(pasteboard.program_copy(), -1);
  EXPECT_TRUE(pasteboard.write_programs_copy([] { return true; }));
  EXPECT_EQ(pasteboard.program_copy(), 5);
  EXPECT_TRUE(pasteboard.is_programs(3));
  EXPECT_TRUE(pasteboard.is_programs(5));
  EXPECT_FALSE(pasteboard.is_programs(4));
}

TEST(PasteboardTest, TheSuppressedChangesKeepTheSixteenNewestUntilCleared) {
  platform::sim::Clipboard board;
  Pasteboard pasteboard(board);
  for (std::int64_t n = 1; n <= 17; n += 2) pasteboard.suppress(n, n + 1);  // 18 changes
  EXPECT_EQ(pasteboard.suppressed().size(), kSuppressedKept);
  EXPECT_EQ(pasteboard.suppressed().front(), 3);
  EXPECT_FALSE(pasteboard.is_suppressed(2));
  EXPECT_TRUE(pasteboard.is_suppressed(3));
  EXPECT_TRUE(pasteboard.is_suppressed(18));
  pasteboard.clear_suppressed();
  EXPECT_FALSE(pasteboard.is_suppressed(18));
}

TEST(PasteboardTest, AReaderIsKeptOutOnlyByAWriter) {
  platform::sim::Clipboard board;
  Pasteboard pasteboard(board);
  board.other_program_writes(text("a"));
  const std::int64_t change = pasteboard.change();
  const auto read_from_another_thread = [&] {
    std::expected<int, Unread> got = std::unexpected(Unread::moved);
    std::thread([&] { got = pasteboard.read_change(change, [] { return 7; }); }).join();
    return got;
  };
  for (bool programs_copy : {false, true}) {
    std::expected<int, Unread> during = 0;
    auto write = [&] {
      during = read_from_another_thread();
      return false;
    };
    if (programs_copy) {
      (void)pasteboard.write_programs_copy(write);
    } else {
      (void)pasteboard.write(write);
    }
    EXPECT_EQ(during, std::unexpected(Unread::busy)) << programs_copy;
  }
  // Two readers woken by the same change both read.
  const auto first = pasteboard.read_change(change, [&] { return read_from_another_thread(); });
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 7);
  // A reader of a waiting kind reads once no writer holds the clipboard.
  EXPECT_EQ(pasteboard.read([] { return 8; }), 8);
}

TEST(PasteboardTest, AChangeIsReadOnlyWhileItIsTheCountAndNotTheProgramsOwnWrite) {
  platform::sim::Clipboard board;
  Pasteboard pasteboard(board);
  board.other_program_writes(text("a"));
  const std::int64_t first = pasteboard.change();
  bool ran = false;
  const auto note = [&] {
    ran = true;
    return 1;
  };
  board.other_program_writes(text("b"));
  EXPECT_EQ(pasteboard.read_change(first, note), std::unexpected(Unread::moved));
  EXPECT_FALSE(ran);
  const std::int64_t second = pasteboard.change();
  pasteboard.mark_own_write(second);
  EXPECT_EQ(pasteboard.read_change(second, note), std::unexpected(Unread::own_write));
  EXPECT_FALSE(ran);
  // Another program writes while the change is read: what was read belongs to no change.
  board.other_program_writes(text("c"));
  const std::int64_t third = pasteboard.change();
  EXPECT_EQ(pasteboard.read_change(third,
                                   [&] {
                                     board.other_program_writes(text("d"));
                                     return 1;
                                   }),
            std::unexpected(Unread::moved));
  EXPECT_EQ(pasteboard.read_change(pasteboard.change(), note), 1);
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace quimbly::pasteboard
