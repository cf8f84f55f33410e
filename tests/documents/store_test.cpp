// The document library's store on real SQLite files: what an import accepts and refuses, at and past
// each limit; the sections a text is cut into; replacement; removal and the copies it deletes; and
// imports and removals running at once, after which every row names an existing copy and no copy is
// left that no row names.
#include "documents/store.h"

#include <future>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/digest.h"
#include "base/files.h"
#include "base/sqlite.h"
#include "locale/locale.h"
#include "testing/english.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quimbly::documents {
namespace {

namespace fs = std::filesystem;

// One record of the `files` table, where `object` is the name of the copy inside `objects/`. The
// defaulted comparison lets a test check all three columns at once and tell them apart from
// `std::nullopt`, which stands for no such document.
struct Row {
  std::string name;
  std::string note;
  std::string object;
  bool operator==(const Row&) const = default;
};

// Each test gets a temporary folder of its own, so ids and copies never carry over from one test
// to another. The helpers open a connection for each call instead of keeping one, so they read
// what `store`, `remove` and `set_note` have committed.
class DocumentStore : public testing::EnglishTest {
 protected:
  fs::path library() const { return dir.path() / "data/library"; }
  fs::path objects() const { return library() / "objects"; }

  // A copy is named by the digest of its bytes and the extension in lower case. Two documents with
  // equal bytes and the same extension therefore share one copy, while equal bytes under `txt` and
  // `md` give two.
  static std::string object_of(std::string_view bytes, std::string_view extension) {
    return digest::sha256_hex(bytes) + "." + std::string(extension);
  }

  std::optional<Row> row(std::int64_t id) {
    SQLite::Database index = db(library()).value();
    SQLite::Statement query(index, "SELECT name,note,object FROM files WHERE id=?");
    query.bind(1, id);
    if (!query.executeStep()) return std::nullopt;
    return Row{query.getColumn(0).getString(), query.getColumn(1).getString(), query.getColumn(2).getString()};
  }

  // The document's sections in order, each checked to be numbered without gaps and found by the
  // full-text index under its own chunk id.
  std::vector<std::string> sections(std::int64_t id) {
    SQLite::Database index = db(library()).value();
    // The left join keeps a chunk that has no full-text row. Its text then fails the comparison
    // below, where an inner join would drop the chunk from the answer.
    SQLite::Statement query(index,
                            "SELECT c.section,c.text,f.text FROM chunks c LEFT JOIN docs_fts f ON f.rowid=c.id "
                            "WHERE c.file=? ORDER BY c.section");
    query.bind(1, id);
    std::vector<std::string> texts;
    while (query.executeStep()) {
      // Sections count from 1, so the number expected is one more than the texts gathered so far:
      // 1 for the first row, when `texts` is still empty.
      EXPECT_EQ(query.getColumn(0).getInt64(), std::int64_t(texts.size()) + 1);
      EXPECT_EQ(query.getColumn(2).getString(), query.getColumn(1).getString());
      texts.push_back(query.getColumn(1).getString());
    }
    return texts;
  }

  // Set against `stored_objects()`, this checks both directions at once: a copy that no document
  // names and a name without its copy each make the two sets differ.
  std::set<std::string> named_objects() {
    SQLite::Database index = db(library()).value();
    SQLite::Statement query(index, "SELECT DISTINCT object FROM files");
    std::set<std::string> names;
    while (query.executeStep()) names.insert(query.getColumn(0).getString());
    return names;
  }

  // The copies in `objects/`, without the temporary files of writes under way.
  std::set<std::string> stored_objects() const {
    std::set<std::string> names;
    // Before anything is stored the folder may not exist, and `directory_iterator` throws on a
    // missing folder. No folder counts as no copies.
    if (!fs::exists(objects())) return names;
    for (const auto& entry : fs::directory_iterator(objects())) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with(".tmp")) names.insert(name);
    }
    return names;
  }

  testing::TempDir dir;
};

// `times` counts pieces, not bytes: `repeat("é", 246)` is 246 characters but 492 bytes in UTF-8.
// The limit tests rely on this difference.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// All cases share one library, and the accepted imports stay in it. Cases with two faults fix the
// order of the checks: the name comes first, then a blank text, then the limits on note and size.
TEST_F(DocumentStore, AnImportIsCheckedInOrderAndStoredWithItsCopy) {
  struct Case {
    std::string label;
    std::string name;
    std::string note;
    std::string bytes;
    std::string text;
    std::string error;      // the locale key of the refusal; empty when the import succeeds
    std::string extension;  // of the stored copy
  };
  const std::string text = "Monday: algebra";
  // The limits count characters, not bytes. 246 times "é" and the four of ".txt" make 250
  // characters in 496 bytes, which is accepted, and 400 emoji take 1600 bytes and still fit a
  // note. One character more is refused in both cases.
  const Case cases[] = {
      {"plain text, upper-case extension", "Notes.TXT", "", "n", text, "", "txt"},
      {"Markdown", "plan.md", "for plans", "# Plan", text, "", "md"},
      {"PDF", "Plan.PDF", "", "%PDF", text, "", "pdf"},
      {"Word", "cv.docx", "", "PK", text, "", "docx"},
      {"HTML", "page.Html", "", "<p>", text, "", "html"},
      {"250 characters", repeat("é", 246) + ".txt", "", "a", text, "", "txt"},
      {"a note of 400 characters", "a.txt", repeat("😀", 400), "b", text, "", "txt"},
      {"a file of 20 MiB", "big.pdf", "", std::string(kMaxFileBytes, 'x'), text, "", "pdf"},
      {"251 characters", repeat("é", 247) + ".txt", "", "a", text, "host.docTypes", ""},
      {"no extension", "README", "", "a", text, "host.docTypes", ""},
      {"only a leading dot", ".txt", "", "a", text, "host.docTypes", ""},
      {"an empty extension", "notes.", "", "a", text, "host.docTypes", ""},
      {"an unknown extension", "old.doc", "", "a", text, "host.docTypes", ""},
      {"a slash", "a/b.txt", "", "a", text, "host.docTypes", ""},
      {"a backslash", "a\\b.txt", "", "a", text, "host.docTypes", ""},
      {"a NUL", std::string("a\0b.txt", 7), "", "a", text, "host.docTypes", ""},
      {"an empty name", "", "", "a", text, "host.docTypes", ""},
      {"a PDF without text", "scan.pdf", "", "a", " \n\t\u3000", "library.pdfImages", ""},
      {"a Markdown file without text", "x.md", "", "a", "\n \n", "library.noText", ""},
      {"a bad name before a blank text", "x.doc", "", "a", " ", "host.docTypes", ""},
      {"a note of 401 characters", "a.txt", repeat("😀", 401), "a", text, "host.docLimits", ""},
      {"a file over 20 MiB", "big.pdf", "", std::string(kMaxFileBytes + 1, 'x'), text, "host.docLimits", ""},
      {"a text over 32 MiB", "big.txt", "", "a", std::string(kMaxTextBytes + 1, 'x'), "host.docLimits", ""},
      {"a blank text before the limits", "big.txt", "", std::string(kMaxFileBytes + 1, 'x'), " ", "library.noText", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto id = store(library(), {.replace_id = std::nullopt, .name = c.name, .note = c.note, .bytes = c.bytes, .text = c.text});
    if (!c.error.empty()) {
      EXPECT_EQ(id, fail(locale::t(c.error)));
      // A refusal has no id, so there is no row or copy to look up. What it may have left behind
      // is checked after the loop.
      continue;
    }
    ASSERT_TRUE(id) << id.error();
    const std::string object = object_of(c.bytes, c.extension);
    // The name is kept as given while the copy's extension is lowered: "Notes.TXT" stays the
    // document's name, and its copy ends in ".txt".
    EXPECT_EQ(row(*id), (Row{c.name, c.note, object}));
    EXPECT_EQ(testing::read_file(objects() / object), c.bytes);
    EXPECT_EQ(sections(*id), std::vector<std::string>{c.text});
  }
  // Had a refused import written a copy of new bytes before its refusal, such as the file over 20
  // MiB, that copy would appear here with no document naming it.
  EXPECT_EQ(stored_objects(), named_objects());
}

TEST_F(DocumentStore, TheTextIsCutIntoSectionsOfAThousandCharacters) {
  struct Case {
    std::string label;
    std::string text;
    std::vector<std::string> sections;
  };
  // In the last case one space and 833 times three characters make 2500. The first section takes
  // the space and 333 pieces, 1000 in all. The second takes 333 pieces and the "a" of the next,
  // again 1000. The third begins with the rest of that piece, "b\n", and holds 2 + 498 = 500.
  const Case cases[] = {
      {"one character", "x", {"x"}},
      {"exactly a thousand", repeat("a", 1000), {repeat("a", 1000)}},
      {"one more", repeat("a", 1000) + "b", {repeat("a", 1000), "b"}},
      {"outside the basic plane, one each", repeat("😀", 1001), {repeat("😀", 1000), "😀"}},
      {"2500, spaces and line breaks kept", " " + repeat("ab\n", 833), {" " + repeat("ab\n", 333), repeat("ab\n", 333) + "a", "b\n" + repeat("ab\n", 166)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto id = store(library(), {.replace_id = std::nullopt, .name = "a.txt", .note = "", .bytes = "a", .text = c.text});
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(sections(*id), c.sections);
  }
}

TEST_F(DocumentStore, AReplacementKeepsTheIdAndDeletesTheCopyNoOtherDocumentNames) {
  const auto import = [&](std::optional<std::int64_t> replace, std::string name, std::string note, std::string bytes,
                          std::string text) {
    return store(library(), {.replace_id = replace, .name = std::move(name), .note = std::move(note),
                             .bytes = std::move(bytes), .text = std::move(text)});
  };
  const std::int64_t first = import(std::nullopt, "cv.txt", "jobs", "v1", "old").value();
  // Same bytes and same extension as the first document, so both name one copy. This document is
  // never replaced, which keeps the copy of "v1" in use through all the cases.
  const std::int64_t shared = import(std::nullopt, "other.txt", "", "v1", "same bytes").value();

  struct Case {
    std::string label;
    std::optional<std::int64_t> replace;
    std::string note;
    std::string bytes;
    std::int64_t id;                   // the document's id afterwards
    std::string kept_note;
    std::set<std::string> objects;     // the copies afterwards
  };
  // The cases run in order on the same document, each starting from what the last one left. An
  // empty note keeps the stored one, so "jobs" survives the first case and "hiring" the third. The
  // copy of "v2" goes in the third case, when its only document moves on to "v3".
  const Case cases[] = {
      {"new bytes, the old copy still named by another", first, "", "v2", first, "jobs",
       {object_of("v1", "txt"), object_of("v2", "txt")}},
      {"identical bytes keep the copy", first, "hiring", "v2", first, "hiring",
       {object_of("v1", "txt"), object_of("v2", "txt")}},
      {"new bytes, the old copy named by nobody", first, "", "v3", first, "hiring",
       {object_of("v1", "txt"), object_of("v3", "txt")}},
      {"an id with no document adds one", 999, "", "v3", 999, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto id = import(c.replace, "cv.txt", c.note, c.bytes, "text of " + c.bytes);
    ASSERT_TRUE(id) << id.error();
    // An empty set of copies marks the case whose id names no document. There `c.id` is the id
    // that must not come back: the import gets a new one, and the existing document is not taken
    // over either.
    if (c.objects.empty()) {
      EXPECT_NE(*id, c.id);
      EXPECT_NE(*id, first);
      EXPECT_EQ(row(*id), (Row{"cv.txt", "", object_of(c.bytes, "txt")}));
      continue;
    }
    EXPECT_EQ(*id, c.id);
    EXPECT_EQ(row(*id), (Row{"cv.txt", c.kept_note, object_of(c.bytes, "txt")}));
    EXPECT_EQ(sections(*id), std::vector<std::string>{"text of " + c.bytes});
    EXPECT_EQ(stored_objects(), c.objects);
    EXPECT_EQ(stored_objects(), named_objects());
  }
  // Replacing the first document three times must not touch the sections of the one that shared
  // its copy.
  EXPECT_EQ(sections(shared), std::vector<std::string>{"same bytes"});
}

TEST_F(DocumentStore, ARemovalDeletesTheCopyWithItsLastDocument) {
  const std::int64_t a = store(library(), {std::nullopt, "a.md", "", "same", "one"}).value();
  const std::int64_t b = store(library(), {std::nullopt, "b.md", "", "same", "two"}).value();
  ASSERT_NE(a, b);
  // Two documents but one name, since bytes and extension are the same. The first removal has to
  // leave this copy for the second document.
  const std::set<std::string> both = {object_of("same", "md")};
  EXPECT_EQ(stored_objects(), both);

  EXPECT_EQ(remove(library(), a), ok());
  EXPECT_EQ(row(a), std::nullopt);
  EXPECT_EQ(sections(a), std::vector<std::string>{});
  EXPECT_EQ(stored_objects(), both);

  EXPECT_EQ(remove(library(), b), ok());
  EXPECT_EQ(stored_objects(), std::set<std::string>{});
  EXPECT_EQ(remove(library(), b), fail(locale::t("host.docMissing")));

  SQLite::Database index = db(library()).value();
  // `sections()` starts from the chunks and would not notice a full-text row left without one, so
  // the index itself is asked for a word of the removed text.
  EXPECT_EQ(index.execAndGet("SELECT count(*) FROM docs_fts WHERE text MATCH 'two'").getInt(), 0);
}

TEST_F(DocumentStore, TheNoteIsStoredAsGivenWithinItsLimit) {
  const std::int64_t id = store(library(), {std::nullopt, "a.txt", "old", "a", "text"}).value();
  struct Case {
    std::string label;
    std::int64_t id;
    std::string note;
    Status result;
    std::string stored;
  };
  // The cases build on each other. The refused note of 401 characters leaves the 400 stored before
  // it, neither cut nor cleared, and a note for an unknown id succeeds without changing this
  // document or adding another.
  const Case cases[] = {
      {"kept untrimmed", id, "  when asked about school \n", ok(), "  when asked about school \n"},
      {"400 characters", id, repeat("字", 400), ok(), repeat("字", 400)},
      {"401 characters", id, repeat("字", 401), fail(locale::t("host.noteTooLong")), repeat("字", 400)},
      {"no such document", id + 1, "x", ok(), repeat("字", 400)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(set_note(library(), c.id, c.note), c.result);
    EXPECT_EQ(row(id)->note, c.stored);
    EXPECT_EQ(row(id + 1), std::nullopt);
  }
}

TEST_F(DocumentStore, AFailedLookupOfTheReplacedDocumentFailsTheImport) {
  // An index whose `files` table lacks the note: the lookup of the document to replace fails, and
  // that failure, not an addition in its place, is the import's answer.
  fs::create_directories(library());
  {
    // The inner block closes this connection before the import opens the same file.
    SQLite::Database index = sqlite::open(library() / "index.sqlite3", {}).value();
    // The table is empty, but SQLite reports the missing column when it prepares the query, before
    // it looks for a row. An id that is merely unknown would lead to an addition instead.
    index.exec("CREATE TABLE files(id INTEGER PRIMARY KEY,name TEXT NOT NULL,object TEXT NOT NULL)");
  }
  EXPECT_EQ(store(library(), {1, "a.txt", "", "a", "text"}), fail("no such column: note"));
}

TEST_F(DocumentStore, ACopyThatAppearsMeanwhileIsTakenOnlyWithTheSameBytes) {
  struct Case {
    std::string label;
    std::string appearing;
    Result<bool> stored;  // whether the import succeeds, or its error
  };
  const Case cases[] = {
      {"the same bytes", "content", true},
      {"other bytes", "tampered", fail("failed to persist temporary file: " + files::os_error(EEXIST))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Both cases use the same bytes and so the same copy name. A library of its own keeps the
    // first case's copy from being there already when the second begins.
    testing::TempDir fresh;
    const fs::path library = fresh.path() / "library";
    const fs::path target = library / "objects" / object_of("content", "txt");
    // Another writer puts its copy in place just before ours is renamed.
    files::detail::set_write_hook([&](files::WriteStep step, const fs::path&) {
      if (step == files::WriteStep::rename) testing::write_file(target, c.appearing);
      return 0;
    });
    auto id = store(library, {std::nullopt, "a.txt", "", "content", "text"});
    // The hook outlives this pass of the loop but refers to its locals, so it has to be cleared
    // before they go.
    files::detail::set_write_hook(nullptr);
    // The id itself does not matter here, so success is reduced to true and compared with the case
    // together with the error text.
    EXPECT_EQ(id ? Result<bool>(true) : Result<bool>(fail(id.error())), c.stored);
    // In both cases the file that got there first stays as it was; the import does not write over
    // it.
    EXPECT_EQ(testing::read_file(target), c.appearing);
  }
}

TEST_F(DocumentStore, ImportsAndRemovalsAtOnceLeaveEveryCopyNamedAndEveryNameStored) {
  // Rounds of: two imports of the same bytes at once, then an import of those bytes racing the
  // removal of the document that last named them. A removal that deletes the copy after its commit,
  // outside the write lock, lets the import find the copy present, skip writing it and commit a row
  // whose copy then goes.
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // Bytes of its own for every round, so the two imports that open it find no copy yet and
    // compete to write it.
    const std::string bytes = "round " + std::to_string(round);
    // Should a thread never assign its result, this placeholder makes the checks below fail.
    Result<std::int64_t> first = fail("not run");
    Result<std::int64_t> second = fail("not run");
    {
      testing::Thread a([&] { first = store(library(), {std::nullopt, "a.txt", "", bytes, "a"}); });
      testing::Thread b([&] { second = store(library(), {std::nullopt, "b.txt", "", bytes, "b"}); });
      a.join();
      b.join();
    }
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    // The second document still names the bytes, so the copy has to stay. It is now the only one,
    // which sets up the race that follows.
    ASSERT_EQ(remove(library(), *first), ok());
    ASSERT_EQ(stored_objects(), named_objects());

    Result<std::int64_t> third = fail("not run");
    Status removed = fail("not run");
    {
      testing::Thread a([&] { removed = remove(library(), *second); });
      testing::Thread b([&] { third = store(library(), {std::nullopt, "c.txt", "", bytes, "c"}); });
      a.join();
      b.join();
    }
    // Either order is right. If the removal goes first it deletes the copy and the import writes
    // it again; if the import goes first the copy has two documents and the removal keeps it. Both
    // end with one document and one copy.
    ASSERT_EQ(removed, ok());
    ASSERT_TRUE(third) << third.error();
    ASSERT_EQ(stored_objects(), named_objects());
    ASSERT_EQ(remove(library(), *third), ok());
    ASSERT_EQ(stored_objects(), std::set<std::string>{});
  }
}

TEST_F(DocumentStore, TheWriteLockIsHeldUntilAnUnusedCopyIsDeleted) {
  // Between a commit and the deletion of the copy it left unused, no other import may run: it would
  // find the copy present, keep it and commit a row whose copy then goes.
  const auto held_elsewhere = [] {
    // The lock is tried from another thread, because a thread that already holds a mutex cannot
    // learn this by trying it again. `std::launch::async` ensures that thread; a deferred task
    // would run inside the wait, on the caller's own.
    auto asked = std::async(std::launch::async, [] {
      if (!detail::write_lock().try_lock()) return true;
      // The attempt succeeded, so the lock was free. It is given back at once, or the next import
      // would wait for it forever.
      detail::write_lock().unlock();
      return false;
    });
    return testing::get(asked);
  };
  struct Case {
    std::string label;
    std::function<Status(std::int64_t)> change;  // of the document just imported
  };
  const Case cases[] = {
      {"a removal", [&](std::int64_t id) { return remove(library(), id); }},
      {"a replacement", [&](std::int64_t id) -> Status {
         auto replaced = store(library(), {id, "a.txt", "", "new", "text"});
         if (!replaced) return fail(replaced.error());
         return ok();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The label makes the bytes differ between cases, so this document alone names its copy and
    // the change under test leaves that copy unused.
    const std::int64_t id = store(library(), {std::nullopt, "a.txt", "", "old " + c.label, "text"}).value();
    // Empty until the hook runs. The check for true below therefore fails both when the lock was
    // free and when the hook was never called.
    std::optional<bool> held;
    detail::set_after_commit_hook([&] { held = held_elsewhere(); });
    const Status changed = c.change(id);
    detail::set_after_commit_hook(nullptr);
    EXPECT_EQ(changed, ok());
    EXPECT_EQ(held, true);
    EXPECT_EQ(stored_objects(), named_objects());
  }
}

}  // namespace
}  // namespace quimbly::documents
