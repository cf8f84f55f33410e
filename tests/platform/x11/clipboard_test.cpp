// The X11 session's clipboard against a real X server (session_fixture.h): the CLIPBOARD selection and
// XFixes notices of its owner changes, with another program as owner and as reader.
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/x11/session_fixture.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quimbly::platform::x11 {
namespace {

using x11_testing::hex;

TEST_F(X11SessionTest, ReadsEveryTypeAnotherProgramOffersAndCountsItsOwnerChanges) {
  const std::int64_t before = session_->clipboard.board_count();
  const std::string png("\x89PNG\r\n\x1a\n\0\0binary", 16);
  ASSERT_EQ(helper_->ask("own text/plain;charset=utf-8 " + hex("héllo") + " image/png " + hex(png) +
                         " x-kde-passwordManagerHint " + hex("secret")),
            "owned");
  testing::eventually([&] { return session_->clipboard.board_count() > before; }, testing::kStartBound);
  const std::int64_t first = session_->clipboard.board_count();

  EXPECT_EQ(session_->clipboard.board_types(),
            (std::vector<std::string>{"text/plain;charset=utf-8", "image/png", "x-kde-passwordManagerHint"}));
  EXPECT_EQ(session_->clipboard.board_data(board_type::text), "héllo");
  EXPECT_EQ(session_->clipboard.board_data(board_type::png), png);
  EXPECT_EQ(session_->clipboard.board_data(board_type::password_manager_hint), "secret");
  EXPECT_EQ(session_->clipboard.board_data(board_type::uri_list), std::nullopt);

  // The same content again is still a new owner: counted.
  ASSERT_EQ(helper_->ask("own text/plain;charset=utf-8 " + hex("héllo")), "owned");
  testing::eventually([&] { return session_->clipboard.board_count() > first; }, testing::kStartBound);
}

// Records the counts it is told, from the event thread.
class Told final : public ChangeListener {
 public:
  void clipboard_changed(std::int64_t count) override {
    std::lock_guard lock(mutex_);
    counts_.push_back(count);
  }
  std::vector<std::int64_t> counts() const {
    std::lock_guard lock(mutex_);
    return counts_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::int64_t> counts_;
};

TEST_F(X11SessionTest, EveryOwnerChangeIsToldToTheListenersWithItsCountOwnWritesBeforeTheyReturn) {
  Told told;
  auto subscription = std::make_optional(session_->clipboard.listen(told));
  const std::int64_t before = session_->clipboard.board_count();
  ASSERT_EQ(helper_->ask("own text/plain;charset=utf-8 " + hex("from another program")), "owned");
  testing::eventually([&] { return !told.counts().empty(); }, testing::kStartBound);
  EXPECT_EQ(told.counts(), std::vector<std::int64_t>{before + 1});
  EXPECT_EQ(session_->clipboard.board_count(), before + 1);

  // This program's own write is told before the write returns, with the count it leaves.
  ASSERT_TRUE(session_->clipboard.write_board({{{{std::string(board_type::text), "ours"}}}}));
  EXPECT_EQ(told.counts(), (std::vector<std::int64_t>{before + 1, session_->clipboard.board_count()}));

  // Removed: told no more.
  subscription.reset();
  const std::int64_t after = session_->clipboard.board_count();
  ASSERT_EQ(helper_->ask("own text/plain;charset=utf-8 " + hex("later")), "owned");
  testing::eventually([&] { return session_->clipboard.board_count() > after; }, testing::kStartBound);
  EXPECT_EQ(told.counts().size(), 2u);
}

TEST_F(X11SessionTest, ATextOfferedOnlyAsUtf8StringIsPlainText) {
  ASSERT_EQ(helper_->ask("own UTF8_STRING " + hex("old-style")), "owned");
  testing::eventually([&] { return !session_->clipboard.board_types().empty(); }, testing::kStartBound);
  EXPECT_EQ(session_->clipboard.board_types(), std::vector<std::string>{std::string(board_type::text)});
  EXPECT_EQ(session_->clipboard.board_data(board_type::text), "old-style");
}

TEST_F(X11SessionTest, WritesReachOtherProgramsAndCountBeforeReturning) {
  const std::int64_t before = session_->clipboard.board_count();
  const BoardContent content = {{{{std::string(board_type::text), "from quimbly"},
                                  {std::string(board_type::uri_list), "file:///tmp/a\r\n"}}}};
  ASSERT_TRUE(session_->clipboard.write_board(content));
  // The count a write leaves is its own, so a caller can tell its own writes from other programs'.
  const std::int64_t after = session_->clipboard.board_count();
  EXPECT_GT(after, before);

  EXPECT_EQ(helper_->ask("read text/plain;charset=utf-8"), "data " + hex("from quimbly"));
  EXPECT_EQ(helper_->ask("read UTF8_STRING"), "data " + hex("from quimbly"));
  EXPECT_EQ(helper_->ask("read text/uri-list"), "data " + hex("file:///tmp/a\r\n"));
  EXPECT_EQ(helper_->ask("read image/png"), "none");
  EXPECT_EQ(session_->clipboard.board_count(), after);

  // Clearing owns an empty clipboard: no types, the count grows.
  ASSERT_TRUE(session_->clipboard.write_board({}));
  EXPECT_GT(session_->clipboard.board_count(), after);
  EXPECT_TRUE(session_->clipboard.board_types().empty());
  EXPECT_EQ(helper_->ask("read text/plain;charset=utf-8"), "none");
}

TEST_F(X11SessionTest, SnapshotRestoresEveryTypeTheOwnerOffered) {
  const std::string png("\x89PNG\0\1\2", 7);
  ASSERT_EQ(helper_->ask("own text/plain;charset=utf-8 " + hex("keep me") + " image/png " + hex(png) +
                         " application/x-custom " + hex("custom")),
            "owned");
  testing::eventually([&] { return session_->clipboard.board_types().size() == 3; }, testing::kStartBound);
  auto snapshot = session_->clipboard.board_snapshot();
  ASSERT_TRUE(snapshot);
  const BoardContent expected = {{{{"text/plain;charset=utf-8", "keep me"}, {"image/png", png},
                                   {"application/x-custom", "custom"}}}};
  EXPECT_EQ(*snapshot, expected);

  ASSERT_TRUE(session_->clipboard.write_board({{{{std::string(board_type::text), "temporary"}}}}));
  ASSERT_TRUE(session_->clipboard.write_board(*snapshot));
  EXPECT_EQ(helper_->ask("read image/png"), "data " + hex(png));
  EXPECT_EQ(helper_->ask("read application/x-custom"), "data " + hex("custom"));
  EXPECT_EQ(helper_->ask("read text/plain;charset=utf-8"), "data " + hex("keep me"));
  // Read back through the selection, the restored content is the snapshot (the text's UTF8_STRING
  // twin added for older programs).
  auto again = session_->clipboard.board_snapshot();
  ASSERT_TRUE(again);
  BoardContent with_twin = expected;
  with_twin[0].data.emplace_back("UTF8_STRING", "keep me");
  EXPECT_EQ(*again, with_twin);
}

// Bytes of every value, larger than four requests of a server without big requests (256 KiB each), so
// they pass in several chunks and a last, shorter one.
std::string large_payload() {
  std::string bytes = "\x89PNG\r\n\x1a\n";
  std::uint32_t state = 12345;
  while (bytes.size() < 1024 * 1024 + 77) {
    state = state * 1664525u + 1013904223u;
    bytes += static_cast<char>(state >> 24);
  }
  return bytes;
}

TEST_F(X11SessionTest, LargeDataFromAnotherProgramArrivesInChunks) {
  const std::string png = large_payload();
  ASSERT_EQ(helper_->ask("own image/png " + hex(png) + " text/plain;charset=utf-8 " + hex("small")), "owned");
  testing::eventually([&] { return session_->clipboard.board_types().size() == 2; }, testing::kStartBound);
  auto data = session_->clipboard.board_data(board_type::png);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->size(), png.size());
  EXPECT_TRUE(*data == png);
  // The small type next to it still comes whole, on the same window.
  EXPECT_EQ(session_->clipboard.board_data(board_type::text), "small");

  auto snapshot = session_->clipboard.board_snapshot();
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->size(), 1u);
  ASSERT_EQ((*snapshot)[0].data.size(), 2u);
  EXPECT_EQ((*snapshot)[0].data[0].second.size(), png.size()) << (*snapshot)[0].data[0].first;
  EXPECT_TRUE((*snapshot)[0].data[0].second == png);
}

TEST_F(X11SessionTest, LargeDataThisProgramOwnsIsServedInChunksAndRestored) {
  const std::string png = large_payload();
  ASSERT_TRUE(session_->clipboard.write_board({{{{std::string(board_type::png), png}}}}));
  EXPECT_TRUE(helper_->ask("read image/png") == "data " + hex(png));
  // A second reader after the first: each transfer is served from the start.
  EXPECT_TRUE(helper_->ask("read image/png") == "data " + hex(png));
  // This program reads its own large content back the same way.
  EXPECT_EQ(session_->clipboard.board_data(board_type::png).value_or("none").size(), png.size());
  EXPECT_TRUE(session_->clipboard.board_data(board_type::png) == png);

  // Another program's large content, snapshotted, replaced and restored, reaches readers whole.
  const std::string other = png.substr(3) + "tail";
  ASSERT_EQ(helper_->ask("own image/png " + hex(other)), "owned");
  testing::eventually([&] { return session_->clipboard.board_data(board_type::png).value_or("").size() == other.size(); }, testing::kStartBound);
  auto snapshot = session_->clipboard.board_snapshot();
  ASSERT_TRUE(snapshot);
  ASSERT_TRUE(session_->clipboard.write_board({{{{std::string(board_type::text), "temporary"}}}}));
  ASSERT_TRUE(session_->clipboard.write_board(*snapshot));
  EXPECT_TRUE(helper_->ask("read image/png") == "data " + hex(other));
}

TEST_F(X11SessionTest, AnOwnerThatStopsSendingChunksGivesNoData) {
  ASSERT_EQ(helper_->ask("stall"), "stalling");
  testing::eventually([&] { return !session_->clipboard.board_types().empty(); }, testing::kStartBound);
  EXPECT_EQ(session_->clipboard.board_data(board_type::png), std::nullopt);
  // The session is not left waiting: the next owner is read at once.
  ASSERT_EQ(helper_->ask("own text/plain;charset=utf-8 " + hex("after")), "owned");
  testing::eventually([&] { return session_->clipboard.board_data(board_type::text) == "after"; }, testing::kStartBound);
}

TEST_F(X11SessionTest, OnlyWhatTheOwnerOffersIsReadThoughItAnswersEveryTarget) {
  // xclip answers a request for any target with its data: reading a type it does not offer must still
  // give none (else a copy's "source" would be its text or picture).
  testing::TempDir dir;
  const auto file = dir.path() / "copied.txt";
  std::ofstream(file) << "from xclip";
  x11_testing::Child xclip({"xclip", "-selection", "clipboard", "-quiet", "-i", file.string()},
                           {"DISPLAY=" + server_.display()});
  testing::eventually([&] { return !session_->clipboard.board_types().empty(); }, testing::kStartBound);
  EXPECT_EQ(session_->clipboard.board_types(), std::vector<std::string>{std::string(board_type::text)});
  EXPECT_EQ(session_->clipboard.board_data(board_type::text), "from xclip");
  EXPECT_EQ(session_->clipboard.board_data(board_type::source), std::nullopt);
  EXPECT_EQ(session_->clipboard.board_data(board_type::png), std::nullopt);
}

TEST_F(X11SessionTest, AnEmptyClipboardSnapshotsAsNoItems) {
  EXPECT_EQ(session_->clipboard.board_snapshot(), BoardContent{});
  EXPECT_TRUE(session_->clipboard.board_types().empty());
  EXPECT_EQ(session_->clipboard.board_data(board_type::text), std::nullopt);
}

}  // namespace
}  // namespace quimbly::platform::x11
