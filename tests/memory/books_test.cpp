// The notebooks' record: the old per-pet text format, how much room entries take in a book, the strict
// reading of the file's form, the profile move with its undo and redo, and the texts the model reads.
#include "memory/books.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_reader.h"
#include "testing/english.h"

namespace quimbly::memory::books {
namespace {

// Exercises Books purely in memory, from the old text and the JSON form to the profile move and
// the texts for the model. The table tests feed many small inputs through one call and compare
// complete results, while the move tests walk one record through its states. migrate_profile
// creates that record, undo marks it undone but keeps it, and redo accepts it only while it is
// marked so. Both undo and redo compare the profile with the text saved in the record before they
// change anything.
TEST(Books, DecodesTheOldNotebookFormat) {
  struct Case {
    std::string name;
    std::string text;
    // Left empty in refused cases, because the loop moves on before comparing the books.
    std::vector<std::string> user, notes;  // when decoded
    bool refused;
  };
  // Each book splits at a line holding just §. A book with no text at all yields no entries, yet
  // one that is only a separator between line breaks yields two empty ones, so the two states stay
  // distinct.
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
    // A refused text has no Books inside the result, so the turn must end here before anything
    // dereferences it.
    if (c.refused) {
      ASSERT_FALSE(books);
      EXPECT_EQ(books.error(), "记忆文件格式异常");
      continue;
    }
    ASSERT_TRUE(books) << books.error();
    EXPECT_EQ(books->user, c.user);
    EXPECT_EQ(books->notes, c.notes);
    // The old text has no place for these three fields, so a decoded book must carry their
    // defaults.
    EXPECT_TRUE(books->authored.empty());
    EXPECT_EQ(books->profile, "");
    EXPECT_FALSE(books->profile_migration);
  }
}

// The count is what the entries take once joined by the three characters \n§\n, measured in code
// points and not bytes. For "ab" and "c" that is 2 + 3 + 1 = 6, and an emoji of four UTF-8 bytes
// counts as 1. Separators stand between entries only, so a single empty entry costs nothing and
// two cost 3.
TEST(Books, CountsCharactersOfTheJoinedEntries) {
  EXPECT_EQ(Books::used({}), 0u);
  EXPECT_EQ(Books::used({""}), 0u);
  EXPECT_EQ(Books::used({"", ""}), 3u);
  EXPECT_EQ(Books::used({"ab"}), 2u);
  EXPECT_EQ(Books::used({"ab", "c"}), 6u);
  EXPECT_EQ(Books::used({"§"}), 1u);
  EXPECT_EQ(Books::used({"喜欢绿茶", "ab"}), 4u + 3u + 2u);
  EXPECT_EQ(Books::used({"\U0001F431"}), 1u);
}

TEST(Books, ReadsTheFileFormStrictly) {
  struct Case {
    std::string name;
    std::string text;
    bool read;
  };
  // The user and notes books are required and the rest may be absent. The array form gives the
  // same values by position: user, notes, authored, profile, profile_migration. Unknown keys are
  // skipped, but a repeated key is refused, also inside the migration record. Null is accepted for
  // the migration record and refused for authored.
  const std::vector<Case> cases = {
      {"the full object", R"({"user":["a"],"notes":[],"authored":["a"],"profile":"p","profile_migration":null})", true},
      {"only the two books", R"({"user":[],"notes":["n"]})", true},
      {"an unknown key", R"({"user":[],"notes":[],"colour":{"x":1}})", true},
      {"the array form", R"([["a"],["n"],["a"],"p"])", true},
      {"the array form with only the books", R"([[],[]])", true},
      {"a migration record in array form", R"({"user":[],"notes":[],"profile_migration":[[[0,"a"]],"","a",false]})", true},
      {"no user book", R"({"notes":[]})", false},
      {"no notes book", R"({"user":[]})", false},
      {"a key twice", R"({"user":[],"notes":[],"user":[]})", false},
      {"an entry that is no text", R"({"user":[1],"notes":[]})", false},
      {"authored as null", R"({"user":[],"notes":[],"authored":null})", false},
      {"a migration record without undone", R"({"user":[],"notes":[],"profile_migration":{"entries":[],"before":"","after":""}})", false},
      {"a moved entry of three values", R"({"user":[],"notes":[],"profile_migration":[[[0,"a",1]],"","",true]})", false},
      {"a negative position", R"({"user":[],"notes":[],"profile_migration":[[[-1,"a"]],"","",true]})", false},
      {"a key twice in the migration record", R"({"user":[],"notes":[],"profile_migration":{"entries":[],"before":"","after":"","undone":true,"undone":false}})", false},
      {"an array form too long", R"([[],[],[],"",null,1])", false},
      {"the array form with one book", R"([[]])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto books = json::read_text<Books>(c.text);
    EXPECT_EQ(bool(books), c.read) << (books ? "" : books.error());
  }
}

TEST(Books, WritesKeysInOrderAndTheAuthoredSetSortedOnce) {
  // The keys come in reverse order, the migration record in its array form and "b" twice in
  // authored, so the expected output can't come from echoing the input.
  auto books = json::read_text<Books>(
      R"({"profile_migration":[[[2,"b"]],"x","x\nb",true],"profile":"x","authored":["b","a","b","é","Z"],)"
      R"("notes":["n"],"user":["a","b"]})");
  ASSERT_TRUE(books) << books.error();
  // authored is a std::set of strings, ordered by byte: "Z" (0x5A) comes before "a" (0x61), and
  // "é" comes last because its first UTF-8 byte is 0xC3.
  EXPECT_EQ(json::pretty(to_json(*books)),
            "{\n"
            "  \"user\": [\n    \"a\",\n    \"b\"\n  ],\n"
            "  \"notes\": [\n    \"n\"\n  ],\n"
            "  \"authored\": [\n    \"Z\",\n    \"a\",\n    \"b\",\n    \"é\"\n  ],\n"
            "  \"profile\": \"x\",\n"
            "  \"profile_migration\": {\n"
            "    \"entries\": [\n      [\n        2,\n        \"b\"\n      ]\n    ],\n"
            "    \"before\": \"x\",\n    \"after\": \"x\\nb\",\n    \"undone\": true\n  }\n"
            "}");
  // Unset fields are still written out, so an empty Books has all five keys.
  EXPECT_EQ(json::compact(to_json(Books{})),
            R"({"user":[],"notes":[],"authored":[],"profile":"","profile_migration":null})");
}

class ProfileMove : public testing::EnglishTest {};

TEST_F(ProfileMove, MovesUserWrittenEntriesOnceAndUndoesAndRedoesIt) {
  Books books;
  books.user = {"a", "c1", "b", "c2"};
  // "gone" matches no entry in the user book. It must add nothing to the profile, and it is
  // dropped from authored with the others.
  books.authored = {"a", "b", "gone"};
  books.profile = "mine";
  ASSERT_TRUE(books.migrate_profile());
  EXPECT_EQ(books.profile, "mine\na\nb");
  EXPECT_EQ(books.user, (std::vector<std::string>{"c1", "c2"}));
  EXPECT_TRUE(books.authored.empty());
  ASSERT_TRUE(books.profile_migration);
  // Positions refer to the book as it was before the move. "b" is recorded at 2, not at 1 where it
  // would stand once "a" was taken out, so putting entries back in ascending order restores the
  // old arrangement.
  EXPECT_EQ(books.profile_migration->entries, (std::vector<MovedEntry>{{0, "a"}, {2, "b"}}));
  EXPECT_EQ(books.profile_migration->before, "mine");
  EXPECT_EQ(books.profile_migration->after, "mine\na\nb");
  EXPECT_FALSE(books.profile_migration->undone);

  // Once moved, never again, even with user-written entries back in the book.
  Books again = books;
  again.user.push_back("x");
  again.authored = {"x"};
  EXPECT_FALSE(again.migrate_profile());
  EXPECT_EQ(again.profile, "mine\na\nb");

  // Redo needs a record marked undone, and this move still stands.
  EXPECT_EQ(books.redo_profile_migration(), Status(fail("Already moved")));
  // "b" is in the book again: not doubled, but marked user-written.
  books.user = {"c1", "b", "c2"};
  // "a" goes back in at 0, which gives a, c1, b, c2. The "b" already there then sits at its
  // recorded position 2.
  ASSERT_TRUE(books.undo_profile_migration());
  EXPECT_EQ(books.profile, "mine");
  EXPECT_EQ(books.user, (std::vector<std::string>{"a", "c1", "b", "c2"}));
  EXPECT_EQ(books.authored, (std::set<std::string>{"a", "b"}));
  EXPECT_TRUE(books.profile_migration->undone);
  EXPECT_EQ(books.undo_profile_migration(), Status(fail("There's no move to undo")));

  // Undo put both entries back into the user book and into authored, which is what the second move
  // works from.
  ASSERT_TRUE(books.redo_profile_migration());
  EXPECT_EQ(books.profile, "mine\na\nb");
  EXPECT_EQ(books.user, (std::vector<std::string>{"c1", "c2"}));
  EXPECT_FALSE(books.profile_migration->undone);
}

TEST_F(ProfileMove, RefusesWhatTheUsersEditsMadeImpossible) {
  Books moved;
  moved.user = {"a"};
  moved.authored = {"a"};
  ASSERT_TRUE(moved.migrate_profile());
  // With an empty profile the moved entry gets no line break in front of it.
  EXPECT_EQ(moved.profile, "a");

  Books edited = moved;
  edited.profile = "a, edited";
  // Undo would replace the profile with the text from before the move. It therefore insists that
  // the profile still equals the record's "after", here "a", or the user's edit would be lost.
  EXPECT_EQ(edited.undo_profile_migration(),
            Status(fail("“Written by me” was edited, so the move can't be undone directly. The original entries are "
                        "kept in the backup")));
  EXPECT_EQ(edited.profile, "a, edited");

  Books undone = moved;
  ASSERT_TRUE(undone.undo_profile_migration());
  Books changed_after_undo = undone;
  changed_after_undo.profile = "new";
  // Redo checks the other side: the profile must still equal the record's "before", here the empty
  // text. A refusal leaves the record marked undone.
  EXPECT_EQ(changed_after_undo.redo_profile_migration(),
            Status(fail("“Written by me” was edited. Keep the current text first, then move again")));
  EXPECT_TRUE(changed_after_undo.profile_migration->undone);

  // The entries left the book after the undo: moving again finds nothing and leaves no record.
  Books emptied = undone;
  emptied.user.clear();
  ASSERT_TRUE(emptied.redo_profile_migration());
  EXPECT_FALSE(emptied.profile_migration);
  EXPECT_EQ(emptied.profile, "");

  // An entry put back past the end of a shorter book goes to its end.
  Books shorter;
  shorter.user = {"x", "y", "z"};
  shorter.authored = {"z"};
  // "z" is recorded at position 2, but the book is empty by the time of the undo, so it lands at
  // 0.
  ASSERT_TRUE(shorter.migrate_profile());
  shorter.user.clear();
  ASSERT_TRUE(shorter.undo_profile_migration());
  EXPECT_EQ(shorter.user, (std::vector<std::string>{"z"}));
  Books none;
  EXPECT_EQ(none.undo_profile_migration(), Status(fail("There's no move to undo")));
  EXPECT_EQ(none.redo_profile_migration(), Status(fail("Already moved")));
}

TEST(Books, TheModelsTextsLabelWhoWroteEachEntry) {
  Books books;
  books.user = {"a", "b\nmore"};
  books.authored = {"a"};
  books.notes = {"n1", "n2"};
  // The label depends on whether the exact entry is in authored. Only the first line of an entry
  // gets the dash and label; later lines follow as they are.
  EXPECT_EQ(books.user_text(), "- （用户写的）a\n- （你记的）b\nmore");
  EXPECT_EQ(books.notes_text(), "- n1\n- n2");
  EXPECT_EQ(Books{}.user_text(), "");
  EXPECT_EQ(Books{}.notes_text(), "");
}

}  // namespace
}  // namespace quimbly::memory::books
