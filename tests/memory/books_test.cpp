// The old per-pet notebook's text format and how much room entries take in a book.
#include "memory/books.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quimbly::memory::books {
namespace {

TEST(Books, DecodesTheOldNotebookFormat) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> user, notes;  // when decoded
    bool refused;
  };
  const std::vector<Case> cases = {
      {"entries in both books", "关于你\n住在杭州\n§\n喜欢绿茶\n── Quimbly的笔记 ──\n聊过旅行", {"住在杭州", "喜欢绿茶"}, {"聊过旅行"}, false},
      {"empty books", "关于你\n\n── Quimbly的笔记 ──\n", {}, {}, false},
      {"empty entries between separators", "关于你\n\n§\n\n── Quimbly的笔记 ──\na\n§\n", {"", ""}, {"a", ""}, false},
      {"the notes line twice: the first one counts", "关于你\nu\n── Quimbly的笔记 ──\nn\n── Quimbly的笔记 ──\nm", {"u"},
       {"n\n── Quimbly的笔记 ──\nm"}, false},
      {"no opening line", "住在杭州\n── Quimbly的笔记 ──\n", {}, {}, true},
      {"no notes line", "关于你\n住在杭州", {}, {}, true},
      {"the opening line without its line break", "关于你", {}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto books = Books::decode(c.text);
    if (c.refused) {
      ASSERT_FALSE(books);
      EXPECT_EQ(books.error(), "记忆文件格式异常");
      continue;
    }
    ASSERT_TRUE(books) << books.error();
    EXPECT_EQ(books->user, c.user);
    EXPECT_EQ(books->notes, c.notes);
    EXPECT_TRUE(books->authored.empty());
    EXPECT_EQ(books->profile, "");
    EXPECT_FALSE(books->profile_migration);
  }
}

TEST(Books, CountsCharactersOfTheJoinedEntries) {
  EXPECT_EQ(Books::used({}), 0u);
  EXPECT_EQ(Books::used({""}), 0u);
  EXPECT_EQ(Books::used({"", ""}), 3u);
  EXPECT_EQ(Books::used({"喜欢绿茶", "ab"}), 4u + 3u + 2u);
}

}  // namespace
}  // namespace quimbly::memory::books
