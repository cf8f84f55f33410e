// The program's one owner of the clipboard over the in-process clipboard: its watchers hear of every
// change as it happens and of nothing else, the marks tell the program's writes apart, the suppressed
// changes, and the lock shared between threads.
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
  pasteboard.mark_program_copy(5);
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
  {
    auto writer = pasteboard.borrow();
    bool reader_got_it = true;
    std::thread([&] { reader_got_it = pasteboard.try_borrow().owns_lock(); }).join();
    EXPECT_FALSE(reader_got_it);
  }
  // Two readers woken by the same change both read.
  auto first_reader = pasteboard.try_borrow();
  ASSERT_TRUE(first_reader.owns_lock());
  bool second_got_it = false;
  std::thread([&] { second_got_it = pasteboard.try_borrow().owns_lock(); }).join();
  EXPECT_TRUE(second_got_it);
}

}  // namespace
}  // namespace quimbly::pasteboard
