// The notebooks' file under its lock: what reading finds in a missing, damaged, old or array-form file,
// the profile move made on the first read, a refused file never overwritten, a save that fails leaving
// the old file, and threads of the program kept apart by the file lock alone.
#include "memory/store.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "memory/page.h"
#include "memory/recent_write.h"
#include "testing/english.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quimbly::memory {
namespace {

namespace fs = std::filesystem;
using books::Books;
using testing::read_file;
using testing::write_file;

class Store : public testing::EnglishTest {
 protected:
  fs::path file() const { return dir.path() / "memory/notebooks.json"; }
  testing::TempDir dir;
};

TEST_F(Store, AMissingFileReadsAsEmptyBooksAndIsNotCreated) {
  auto books = read(dir.path(), "mochi");
  ASSERT_TRUE(books) << books.error();
  EXPECT_EQ(*books, Books{});
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(fs::is_directory(dir.path() / "memory"));
  EXPECT_EQ(read_file(dir.path() / "memory/notebooks.lock"), "");
}

TEST_F(Store, APetIdOfAnotherFormIsRefusedBeforeAnythingIsMade) {
  for (std::string id : {"", "mo chi", "mochi/..", "möchi"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(read(dir.path(), id), Result<Books>(fail("宠物编号无效")));
    EXPECT_FALSE(fs::exists(dir.path() / "memory"));
  }
  EXPECT_TRUE(read(dir.path(), "Mochi-2_b"));
}

// Each file is read or refused as a whole; a refused one is left byte for byte as it was, also by a
// later edit, profile save or profile move, which all fail with the same text.
TEST_F(Store, ReadsOrRefusesEachFileAndNeverOverwritesARefusedOne) {
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<Books> read;  // none: refused with `error`
    std::string error = "The shared memory is malformed";
  };
  Books array_form;
  array_form.user = {"u"};
  array_form.notes = {"n"};
  const std::vector<Case> cases = {
      {"the array form", R"([["u"],["n"]])", array_form},
      {"an extra key", R"({"user":["u"],"notes":["n"],"mood":"sunny"})", array_form},
      {"a damaged file", R"({"user":["u"],"notes":["n")", std::nullopt},
      {"the old text form", "关于你\nu\n── Quimbly的笔记 ──\nn", std::nullopt},
      {"an empty file", "", std::nullopt},
      {"text after the record", R"({"user":[],"notes":[]} {})", std::nullopt},
      {"no notes book", R"({"user":[]})", std::nullopt},
      {"a key twice", R"({"user":[],"notes":[],"notes":[]})", std::nullopt},
      {"a book that is no list", R"({"user":"u","notes":[]})", std::nullopt},
      {"bytes that are not UTF-8", "{\"user\":[\"\xff\"],\"notes\":[]}", std::nullopt,
       "stream did not contain valid UTF-8"},
  };
  RecentWrite recent;
  clock::TestClock clock;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file(), c.bytes);
    auto books = read(dir.path(), "mochi");
    if (c.read) {
      ASSERT_TRUE(books) << books.error();
      EXPECT_EQ(*books, *c.read);
      EXPECT_EQ(read_file(file()), c.bytes);  // reading writes nothing
      continue;
    }
    EXPECT_EQ(books, Result<Books>(fail(c.error)));
    const Result<Books> refused = fail(c.error);
    EXPECT_EQ(recent.apply(dir.path(), "mochi", {{books::Book::notes, books::Action::add, {}, "x"}}, false, "t", clock),
              refused);
    EXPECT_EQ(save_profile(dir.path(), "mochi", "p"), refused);
    EXPECT_EQ(profile_migration(dir.path(), "mochi", true), refused);
    EXPECT_EQ(read_file(file()), c.bytes);
  }
}

TEST_F(Store, TheFirstReadMovesUserWrittenEntriesIntoTheProfileOnce) {
  write_file(file(), R"({"user":["mine","noted"],"notes":[],"authored":["mine"],"profile":"hello"})");
  auto books = read(dir.path(), "mochi");
  ASSERT_TRUE(books) << books.error();
  EXPECT_EQ(books->profile, "hello\nmine");
  EXPECT_EQ(books->user, std::vector<std::string>{"noted"});
  EXPECT_EQ(json::parse(read_file(file())),
            json::parse(R"({"user":["noted"],"notes":[],"authored":[],"profile":"hello\nmine",)"
                        R"("profile_migration":{"entries":[[0,"mine"]],"before":"hello","after":"hello\nmine","undone":false}})"));

  // With a record, user-written entries stay in the user book on every read.
  const std::string undone =
      R"({"user":["mine"],"notes":[],"authored":["mine"],"profile":"",)"
      R"("profile_migration":{"entries":[[0,"mine"]],"before":"","after":"mine","undone":true}})";
  write_file(file(), undone);
  books = read(dir.path(), "mochi");
  ASSERT_TRUE(books) << books.error();
  EXPECT_EQ(books->user, std::vector<std::string>{"mine"});
  EXPECT_EQ(read_file(file()), undone);
}

TEST_F(Store, SavesPrettyForTheOwnerOnly) {
  Books books;
  books.notes = {"n"};
  auto held = locked(dir.path(), "mochi");
  ASSERT_TRUE(held) << held.error();
  ASSERT_TRUE(save(held->memory_dir, books));
  EXPECT_EQ(read_file(file()),
            "{\n  \"user\": [],\n  \"notes\": [\n    \"n\"\n  ],\n  \"authored\": [],\n  \"profile\": \"\",\n"
            "  \"profile_migration\": null\n}");
  EXPECT_EQ(testing::mode_of(file()), 0600u);
}

TEST_F(Store, ASaveThatCannotRenameLeavesTheOldFile) {
  write_file(file(), R"({"user":[],"notes":["old"]})");
  files::detail::set_write_hook([](files::WriteStep step, const fs::path&) {
    return step == files::WriteStep::rename ? EACCES : 0;
  });
  auto saved = save_profile(dir.path(), "mochi", "new");
  files::detail::set_write_hook(nullptr);
  EXPECT_EQ(saved, Result<Books>(fail("failed to persist temporary file: Permission denied (os error 13)")));
  EXPECT_EQ(read_file(file()), R"({"user":[],"notes":["old"]})");
  for (const auto& entry : fs::directory_iterator(dir.path() / "memory")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
  }
}

// Sixteen threads each read, change and save the file at once, with nothing but the file lock between
// them (each has a RecentWrite of its own, so no shared mutex orders them): no entry is lost.
TEST_F(Store, TheFileLockKeepsThreadsOfThisProgramApart) {
  constexpr int kThreads = 16;
  constexpr int kEach = 4;
  std::vector<testing::Thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      RecentWrite own;
      clock::TestClock clock;
      for (int i = 0; i < kEach; ++i) {
        const std::string entry = "note " + std::to_string(t) + "." + std::to_string(i);
        auto done = own.apply(dir.path(), "mochi", {{books::Book::notes, books::Action::add, {}, entry}}, false,
                              std::nullopt, clock);
        if (!done) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  auto books = read(dir.path(), "mochi");
  ASSERT_TRUE(books) << books.error();
  std::set<std::string> found(books->notes.begin(), books->notes.end());
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      EXPECT_TRUE(found.contains("note " + std::to_string(t) + "." + std::to_string(i))) << t << "." << i;
    }
  }
}

}  // namespace
}  // namespace quimbly::memory
