// The library's questions on real SQLite files: which search a query takes (short words against the
// full-text index), words that look like query syntax, the words kept, the name and note fallback;
// reading sections and its argument checks; the list; the catalogue at and past 20 documents and its
// cut; and reading a file to import at and past 20 MiB.
#include "documents/search.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/digest.h"
#include "base/utf8.h"
#include "documents/store.h"
#include "locale/locale.h"
#include "testing/english.h"
#include "testing/temp_dir.h"

namespace quimbly::documents {
namespace {

namespace fs = std::filesystem;

// A section found: document id and section number.
using Hit = std::pair<std::int64_t, std::int64_t>;

class DocumentSearch : public testing::EnglishTest {
 protected:
  fs::path library() const { return dir / "data/library"; }

  std::int64_t add(std::string name, std::string note, std::string text) {
    auto id = store(library(), {.replace_id = std::nullopt, .name = std::move(name), .note = std::move(note),
                                .bytes = text, .text = text});
    EXPECT_TRUE(id) << id.error();
    return id.value_or(0);
  }

  // The sections a search or read answered; an error fails the test.
  static std::vector<Hit> hits(const Result<std::vector<Row>>& rows) {
    EXPECT_TRUE(rows) << rows.error();
    if (!rows) return {{-1, -1}};
    std::vector<Hit> out;
    for (const Row& row : *rows) out.emplace_back(row.file, row.section);
    return out;
  }

  testing::TempDir dir;
};

TEST_F(DocumentSearch, AQueryTakesTheSearchItsWordsAllow) {
  const std::int64_t garden = add("garden.txt", "", "A report on the garden, with tomatoes.");
  const std::int64_t ai = add("ai.md", "", "AI report for March: the quarterly numbers.");
  const std::int64_t cv = add("简历.txt", "求职用", "个人简历：五年工作经历。");
  const std::int64_t project = add("project.md", "", "这份项目说明介绍了系统的设计。");
  const std::int64_t syntax = add("syntax.txt", "", "He said \"hello\" AND left; wild* cards NEAR( here col:umn, a quote\"inside");
  const std::int64_t budget = add("budget2026.md", "for interviews", std::string(1000, '.') + "second part");

  struct Case {
    std::string label;
    std::string query;
    std::vector<Hit> found;
  };
  const Case cases[] = {
      // A word of two characters: every section scanned, the ones more words hit first, then oldest.
      {"a short word ranks the section both words hit first", "AI report", {{ai, 1}, {garden, 1}}},
      {"a word given twice counts twice", "AI AI garden", {{ai, 1}, {garden, 1}}},
      {"one Chinese word of two characters", "简历", {{cv, 1}}},
      {"a short word with a long one scans for both", "简历 项目说明", {{cv, 1}, {project, 1}}},
      {"a short word finds a note", "用", {{cv, 1}}},
      {"a short word finds every section of a name", "md", {{ai, 1}, {project, 1}, {budget, 1}, {budget, 2}}},
      {"split at an ideographic space", "AI\u3000garden", {{garden, 1}, {ai, 1}}},
      // Every word of three characters or more: the full-text index.
      {"a long word", "quarterly", {{ai, 1}}},
      {"a long Chinese word", "项目说明", {{project, 1}}},
      {"a word in double quotes", "\"hello\"", {{syntax, 1}}},
      {"a double quote inside a word", "quote\"inside", {{syntax, 1}}},
      {"three characters, in any case", "and", {{syntax, 1}}},
      {"an operator", "AND", {{syntax, 1}}},
      {"a prefix star", "wild*", {{syntax, 1}}},
      {"an open NEAR group", "NEAR(", {{syntax, 1}}},
      {"a column filter", "col:umn", {{syntax, 1}}},
      {"all of them at once", "NEAR( AND wild* \"hello\" col:umn quote\"inside", {{syntax, 1}}},
      {"a NUL inside a word", std::string("hel\0lo", 6), {{syntax, 1}}},
      {"the eighth word is kept", "zzz1 zzz2 zzz3 zzz4 zzz5 zzz6 zzz7 quarterly", {{ai, 1}}},
      {"the ninth is not", "zzz1 zzz2 zzz3 zzz4 zzz5 zzz6 zzz7 zzz8 quarterly", {}},
      // Nothing in the texts: the first section of a document whose name or note holds a word.
      {"a name", "budget2026", {{budget, 1}}},
      {"a note", "interviews", {{budget, 1}}},
      {"a Chinese note", "求职用", {{cv, 1}}},
      {"found nowhere", "nowhere", {}},
      // No word at all.
      {"empty", "", {}},
      {"blank", " \t\n\u3000\u00a0", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(hits(search(library(), c.query)), c.found);
  }

  // A row holds the whole section.
  EXPECT_EQ(search(library(), "quarterly"),
            (std::vector<Row>{{ai, "ai.md", 1, "AI report for March: the quarterly numbers."}}));
}

TEST_F(DocumentSearch, ReadingChecksItsArgumentsFirstAndStopsAtTheEnd) {
  const std::int64_t id = add("long.txt", "", std::string(1000, 'a') + std::string(1000, 'b') + "c");
  const std::int64_t other = add("other.txt", "", "other");
  struct Case {
    std::string label;
    std::int64_t id, first, count;
    std::vector<Hit> found;  // when the arguments are in range
    bool refused = false;
  };
  const Case cases[] = {
      {"one section", id, 2, 1, {{id, 2}}},
      {"more than there are", id, 1, 5, {{id, 1}, {id, 2}, {id, 3}}},
      {"from the last on", id, 3, 5, {{id, 3}}},
      {"past the end", id, 4, 1, {}},
      {"no such document", 999, 1, 1, {}},
      {"another document", other, 1, 2, {{other, 1}}},
      {"document 0", 0, 1, 1, {}, true},
      {"document -1", -1, 1, 1, {}, true},
      {"section 0", id, 0, 1, {}, true},
      {"count 0", id, 1, 0, {}, true},
      {"count 6", id, 1, 6, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto read_rows = read(library(), c.id, c.first, c.count);
    if (c.refused) {
      EXPECT_EQ(read_rows, fail(std::string(kBadSections)));
      // Before the index is opened: a library that cannot be opened refuses the same way.
      EXPECT_EQ(read(dir / "data/library/index.sqlite3/x", c.id, c.first, c.count), fail(std::string(kBadSections)));
    } else {
      EXPECT_EQ(hits(read_rows), c.found);
    }
  }
  EXPECT_EQ(read(library(), id, 3, 1), (std::vector<Row>{{id, "long.txt", 3, "c"}}));
}

TEST_F(DocumentSearch, TheListIsNewestFirstWithItsSectionCounts) {
  EXPECT_EQ(list(library()), std::vector<Listed>{});
  const std::int64_t first = add("a.txt", "for work", "short");
  const std::int64_t second = add("b.md", "", std::string(2500, 'x'));
  EXPECT_EQ(list(library()), (std::vector<Listed>{{second, "b.md", "", 3}, {first, "a.txt", "for work", 1}}));
  EXPECT_EQ(json::compact(to_json(Listed{second, "b.md", "", 3})), R"({"id":2,"name":"b.md","note":"","sections":3})");
}

// The thread keeps its reading connection between calls: it must still see every commit, and a library
// replaced at the same path (its folder removed and made again) must be read afresh, not through the
// connection to the removed file.
TEST_F(DocumentSearch, AKeptReadingConnectionSeesNewCommitsAndAReplacedLibrary) {
  const std::int64_t first = add("first.txt", "", "greenhouse tomatoes");
  ASSERT_EQ(hits(search(library(), "greenhouse")), (std::vector<Hit>{{first, 1}}));
  const std::int64_t second = add("second.txt", "", "a greenhouse of basil");
  EXPECT_EQ(hits(search(library(), "greenhouse")).size(), 2u);
  ASSERT_TRUE(remove(library(), first));
  EXPECT_EQ(hits(search(library(), "greenhouse")), (std::vector<Hit>{{second, 1}}));

  fs::remove_all(library());
  const std::int64_t again = add("again.txt", "", "orchard notes");
  EXPECT_EQ(hits(search(library(), "greenhouse")), std::vector<Hit>{});
  EXPECT_EQ(hits(search(library(), "orchard")), (std::vector<Hit>{{again, 1}}));
  auto listed = list(library());
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().name, "again.txt");
}

TEST_F(DocumentSearch, TheCatalogueListsUpToTwentyDocumentsCutToEightHundredCharacters) {
  EXPECT_EQ(catalog(library()), std::string());
  add("a.txt", "for work", "one");
  add("b.md", "", "two");
  EXPECT_EQ(catalog(library()), "#2 b.md \n#1 a.txt for work");

  // Twenty documents with long Chinese names: the lines run past 800 characters and are cut inside one.
  std::vector<std::string> lines = {"#1 a.txt for work", "#2 b.md "};
  for (std::int64_t id = 3; id <= 20; ++id) {
    std::string name;
    for (int i = 0; i < 60; ++i) name += "资";
    name += std::to_string(id) + ".txt";
    add(name, "笔记", "text");
    lines.push_back("#" + std::to_string(id) + " " + name + " 笔记");
  }
  std::string all;
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) all += (all.empty() ? "" : "\n") + *line;
  auto twenty = catalog(library());
  ASSERT_TRUE(twenty) << twenty.error();
  EXPECT_EQ(*twenty, utf8::truncate(all, 800));
  EXPECT_NE(*twenty, all);

  add("c.txt", "", "three");
  EXPECT_EQ(catalog(library()), "资料库里有 21 个文件，用 library_search 查。");
}

TEST_F(DocumentSearch, AFileToImportIsReadWholeUpToTwentyMebibytes) {
  const std::string exact(kMaxFileBytes, 'x');
  testing::write_file(dir / "big.pdf", exact);
  testing::write_file(dir / "bigger.pdf", exact + "y");
  testing::write_file(dir / "cv.docx", "PK\x03\x04");
  testing::write_file(dir / "tool.exe", "MZ");
  fs::create_directories(dir / "notes.txt");
  fs::create_symlink(dir / "cv.docx", dir / "link.docx");
  fs::create_symlink(dir / "gone.txt", dir / "dangling.txt");
  struct Case {
    std::string label;
    std::string path;
    Result<std::string> answer;
  };
  const std::string folder = dir.path().string();
  const Case cases[] = {
      {"exactly 20 MiB", folder + "/big.pdf", digest::base64_encode(exact)},
      {"one byte more", folder + "/bigger.pdf", fail(locale::t("host.pkgFileSize"))},
      {"a small file", folder + "/cv.docx", "UEsDBA=="},
      {"a link to a file", folder + "/link.docx", "UEsDBA=="},
      {"a folder with a document's name", folder + "/notes.txt", fail(locale::t("host.docTypes"))},
      {"a type the library does not take", folder + "/tool.exe", fail(locale::t("host.docTypes"))},
      {"a missing file", folder + "/missing.md", fail("No such file or directory (os error 2)")},
      {"a link to nothing", folder + "/dangling.txt", fail("No such file or directory (os error 2)")},
      {"a trailing slash names the last folder", folder + "/notes.txt/", fail(locale::t("host.docTypes"))},
      {"no name", "", fail(locale::t("host.noFileName"))},
      {"the root", "/", fail(locale::t("host.noFileName"))},
      {"a parent", folder + "/cv.docx/..", fail(locale::t("host.noFileName"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(read_library_source(c.path), c.answer);
  }
}

}  // namespace
}  // namespace quimbly::documents
