/*
 * Checks the log of translations, kept in `history.sqlite3`: what is recorded, how it is listed,
 * trimmed and deleted, and how an older table is brought up to date. `add` and `listed` go through
 * the functions under test, and direct SQL prepares or inspects the table where those do not
 * reach.
 */
#include "history/translations.h"

#include <gtest/gtest.h>

#include "history/fixture.h"

namespace quimbly::history::translations {
namespace {

class TranslationsTest : public HistoryTest {
 protected:
  // An entry skipped for being blank must count as success here as well.
  void add(const std::string& source, const std::string& result, std::optional<std::string> into = std::nullopt,
           std::int64_t at = kStart) {
    auto stored = record(dir.path(), source, result, into, at);
    ASSERT_TRUE(stored) << stored.error();
  }

  // After an error the expectation has failed, and an empty list lets the test run on.
  std::vector<Translation> listed() {
    auto entries = list(dir.path());
    EXPECT_TRUE(entries) << entries.error();
    return entries ? *entries : std::vector<Translation>{};
  }

  // The names of the table's columns, in order.
  std::string columns() { return value("SELECT group_concat(name,',') FROM pragma_table_info('translations')"); }
};

TEST_F(TranslationsTest, RecordsTranslationsAsGivenAndListsThemNewestFirst) {
  add("  Hallo Welt\n", "Hello world", "en", kStart + 5);
  add("猫", "cat", std::nullopt, kStart + 9);
  EXPECT_EQ(columns(), "id,source,result,at,into_lang");
  EXPECT_EQ(listed(), (std::vector<Translation>{{2, "猫", "cat", kStart + 9, std::nullopt},
                                                {1, "  Hallo Welt\n", "Hello world", kStart + 5, "en"}}));
  EXPECT_EQ(json::compact(to_json(listed()[0])), R"({"id":2,"source":"猫","result":"cat","at":1767225600009,"into":null})");
}

TEST_F(TranslationsTest, ABlankSourceOrResultIsNotRecorded) {
  // One blank side is enough to skip the entry, and the ideographic space U+3000 counts as blank.
  const std::pair<std::string, std::string> blanks[] = {{"source", " \n\t"}, {"  ", "result"}, {"", ""}, {"x", "\u3000"}};
  for (const auto& [source, result] : blanks) add(source, result);
  EXPECT_TRUE(listed().empty());
}

TEST_F(TranslationsTest, AnOlderTableGainsTheLanguageColumnOnItsFirstUse) {
  {
    auto db = raw();
    // This table has no `into_lang`. Listing alone adds the column at the end, and the row already
    // there reads as having no language.
    db.exec("CREATE TABLE translations(id INTEGER PRIMARY KEY, source TEXT NOT NULL, result TEXT NOT NULL, at INTEGER NOT NULL)");
    db.exec("INSERT INTO translations(source,result,at) VALUES('a','b',7)");
  }
  EXPECT_EQ(listed(), (std::vector<Translation>{{1, "a", "b", 7, std::nullopt}}));
  EXPECT_EQ(columns(), "id,source,result,at,into_lang");
  ASSERT_TRUE(remove(dir.path(), 42));  // an id that does not exist: nothing changes
  EXPECT_EQ(listed().size(), 1u);
}

TEST_F(TranslationsTest, KeepsTheFiveHundredNewestAndListsTwoHundred) {
  {
    auto db = raw();
    // The store is new, so the table must exist before the insert can be prepared.
    ASSERT_TRUE(table(db));
    SQLite::Statement insert(db, "INSERT INTO translations(source,result,at) VALUES('s','r',?)");
    for (int i = 1; i <= 500; ++i) {
      insert.bind(1, i);
      insert.exec();
      insert.reset();
    }
  }
  add("newest", "neueste");  // id 501: id 1 goes
  EXPECT_EQ(value("SELECT count(*)||' '||min(id)||' '||max(id) FROM translations"), "500 2 501");
  // Ids 2 to 501 are kept and the list shows the upper 200: 501 down to 302.
  auto entries = listed();
  ASSERT_EQ(entries.size(), 200u);
  EXPECT_EQ(entries.front().id, 501);
  EXPECT_EQ(entries.back().id, 302);
}

TEST_F(TranslationsTest, DeletesOneOrAllAndNumbersAgainFromOne) {
  add("one", "eins");
  add("two", "zwei");
  add("three", "drei");
  ASSERT_TRUE(remove(dir.path(), 2));
  EXPECT_EQ(value("SELECT group_concat(id,',') FROM translations"), "1,3");
  // Without an id everything goes, and numbering starts at 1 again, unlike turn ids.
  ASSERT_TRUE(remove(dir.path(), std::nullopt));
  EXPECT_TRUE(listed().empty());
  add("again", "wieder");
  EXPECT_EQ(listed().front().id, 1);
}

TEST_F(TranslationsTest, AFileThatCannotBeOpenedIsAnError) {
  // SQLite cannot open a folder as a database; `list` must report that and not return an empty
  // log.
  std::filesystem::create_directories(dir / "history.sqlite3");  // a folder where the file should be
  EXPECT_FALSE(record(dir.path(), "a", "b", std::nullopt, 1));
  EXPECT_FALSE(list(dir.path()));
  EXPECT_FALSE(remove(dir.path(), std::nullopt));
}

}  // namespace
}  // namespace quimbly::history::translations
