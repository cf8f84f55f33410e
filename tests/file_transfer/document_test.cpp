// The holding area's document on disk: opening it (the identity check, the first-layout upgrade, a
// damaged file kept aside), saving it atomically (a kill in the middle leaves the old document whole),
// and the path lists taken from it. Real files in a fresh folder.
#include "file_transfer/lab.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/files.h"
#include "base/json.h"
#include "testing/temp_dir.h"

namespace quimbly::file_transfer {
namespace {

namespace fs = std::filesystem;

class DocumentTest : public ::testing::Test {
 protected:
  void TearDown() override { files::detail::set_write_hook(nullptr); }

  Result<std::shared_ptr<state::Lab>> open_lab(std::uint32_t size = 192) {
    return file_transfer::open({.identifier = "app.quimbly.desktop",
                                .data_dir = data_dir,
                                .cache_dir = dir / "cache",
                                .pet_size = size,
                                .clock = clock});
  }
  fs::path folder() const { return data_dir / "file-transfer"; }
  std::string document_text() const { return testing::read_file(folder() / "files.json"); }
  json::Value document() const { return *json::parse(document_text()); }
  // Every document written over files.json, in order, as the bytes were about to be renamed into place.
  void record_writes() {
    auto writes = std::make_shared<std::vector<std::string>>();
    files::detail::set_write_hook([writes](files::WriteStep step, const fs::path& temporary) {
      if (step == files::WriteStep::rename) writes->push_back(testing::read_file(temporary));
      return 0;
    });
    written_ = writes;
  }
  std::vector<std::string> writes() const { return written_ ? *written_ : std::vector<std::string>{}; }
  std::vector<std::string> damaged_copies() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("files.damaged-")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TempDir dir;
  fs::path data_dir = dir / "data";
  clock::TestClock clock;
  std::shared_ptr<std::vector<std::string>> written_;
};

TEST_F(DocumentTest, AnotherIdentityStartsNothing) {
  auto lab = file_transfer::open({.identifier = "app.quimbly.desktop.dev", .data_dir = data_dir, .clock = clock});
  ASSERT_FALSE(lab);
  EXPECT_EQ(lab.error(), "集成小样需要独立身份");
  EXPECT_FALSE(fs::exists(data_dir / "file-transfer"));
}

TEST_F(DocumentTest, AFirstStartWritesTheEmptyDocumentCompleted) {
  auto lab = open_lab();
  ASSERT_TRUE(lab) << lab.error();
  EXPECT_EQ(document_text(),
            R"({"layoutVersion":4,"petBody":{"height":1.0,"width":1.0,"x":0.0,"y":0.0},"pilesSide":"right",)"
            R"("positions":{},"state":{"items":[],"lastRemoved":[]}})");
  EXPECT_FALSE(fs::exists(folder() / "files.layout-v1.backup.json"));
  EXPECT_TRUE(fs::is_directory(dir / "cache" / "file-transfer-staged"));
  EXPECT_EQ((*lab)->staged_dir(), dir / "cache" / "file-transfer-staged");
  // Without a cache folder the copies are kept beside the document.
  auto fallback = file_transfer::open({.identifier = "app.quimbly.desktop", .data_dir = dir / "other", .clock = clock});
  ASSERT_TRUE(fallback);
  EXPECT_EQ((*fallback)->staged_dir(), dir / "other" / "file-transfer" / "staged");
}

// Documents of the first layout (and what counts as one): the backup, the moved positions as the
// upgrade writes them, and the document every start ends with.
TEST_F(DocumentTest, FirstLayoutDocumentsAreBackedUpAndMovedOnce) {
  struct Case {
    const char* name;
    const char* stored;
    bool upgraded;
    const char* positions_after_upgrade;  // as written by the upgrade (null: no upgrade write)
  };
  const Case cases[] = {
      {"positions from the old corner", R"({"positions":{"a":{"x":200,"y":100}},"state":{"items":[]}})", true,
       R"({"a":{"x":24.0,"y":-10.0}})"},
      {"coordinates missing", R"({"positions":{"a":{"y":0.5},"b":{"x":176,"extra":1},"c":7},"state":{"items":[]}})", true,
       R"({"a":{"x":204.0,"y":-109.5},"b":{"x":0.0,"y":-20.0},"c":{"x":204.0,"y":-20.0}})"},
      {"no positions", R"({"state":{"items":[]}})", true, "null"},
      {"version 1", R"({"layoutVersion":1,"positions":{},"state":{"items":[]}})", true, "{}"},
      {"version as text", R"({"layoutVersion":"2","positions":{},"state":{"items":[]}})", true, "{}"},
      {"version as a fraction", R"({"layoutVersion":2.0,"positions":{},"state":{"items":[]}})", true, "{}"},
      {"negative version", R"({"layoutVersion":-3,"positions":{},"state":{"items":[]}})", true, "{}"},
      {"version 2", R"({"layoutVersion":2,"positions":{"a":{"x":200,"y":100}},"state":{"items":[]}})", false, nullptr},
      {"version 3", R"({"layoutVersion":3,"positions":{},"state":{"items":[]}})", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    data_dir = dir / c.name;
    testing::write_file(folder() / "files.json", c.stored);
    record_writes();
    auto lab = open_lab();
    ASSERT_TRUE(lab) << lab.error();
    const fs::path backup = folder() / "files.layout-v1.backup.json";
    const auto written = writes();
    if (c.upgraded) {
      ASSERT_TRUE(fs::exists(backup));
      EXPECT_EQ(testing::read_file(backup), c.stored);
      // The backup, the upgrade, the completed document.
      ASSERT_EQ(written.size(), 3u);
      EXPECT_EQ(written[0], c.stored);
      json::Value upgrade = *json::parse(written[1]);
      EXPECT_EQ(upgrade["layoutVersion"], 2);
      EXPECT_EQ(json::compact(upgrade["positions"]), c.positions_after_upgrade);
    } else {
      EXPECT_FALSE(fs::exists(backup));
      EXPECT_EQ(written.size(), 1u);
    }
    // The start ends with the completed document; no item has the ids of the old positions.
    json::Value final_document = document();
    EXPECT_EQ(final_document["layoutVersion"], 4);
    EXPECT_EQ(final_document["positions"], json::Value::object());
    EXPECT_EQ(final_document, (*lab)->document());
    // A second start finds nothing to change and writes nothing.
    record_writes();
    ASSERT_TRUE(open_lab());
    EXPECT_TRUE(writes().empty());
  }
}

TEST_F(DocumentTest, AnExistingBackupIsNeverReplaced) {
  testing::write_file(folder() / "files.layout-v1.backup.json", "the first one");
  testing::write_file(folder() / "files.json", R"({"positions":{},"state":{"items":[]}})");
  ASSERT_TRUE(open_lab());
  EXPECT_EQ(testing::read_file(folder() / "files.layout-v1.backup.json"), "the first one");
}

TEST_F(DocumentTest, TheStoredPetBodyIsUsedOnlyWhenItFitsTheCell) {
  struct Case {
    const char* body;
    layout::Rect expected;
  };
  const Case cases[] = {
      {R"({"x":0.1,"y":0.2,"width":0.8,"height":0.7})", {0.1, 0.2, 0.8, 0.7}},
      {R"({"x":0,"y":0,"width":1.01,"height":1})", {0, 0, 1.01, 1}},
      {R"([0.25,0,0.5,1])", {0.25, 0, 0.5, 1}},
      {R"({"x":0.2,"y":0,"width":0.85,"height":1})", layout::kWholeCell},
      {R"({"x":0,"y":0,"width":0,"height":1})", layout::kWholeCell},
      {R"({"x":-0.1,"y":0,"width":0.5,"height":1})", layout::kWholeCell},
      {R"({"x":0,"y":0,"width":"1","height":1})", layout::kWholeCell},
      {R"({"x":0,"y":0,"width":1})", layout::kWholeCell},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    data_dir = dir / std::to_string(n++);
    testing::write_file(folder() / "files.json",
                        std::string(R"({"layoutVersion":4,"positions":{},"state":{"items":[]},"petBody":)") + c.body + "}");
    auto lab = open_lab();
    ASSERT_TRUE(lab) << lab.error();
    EXPECT_EQ((*lab)->pet_body(), c.expected);
    EXPECT_EQ(document()["petBody"], json::Value(layout::to_json(c.expected)));
  }
}

// A document that cannot be used is moved aside under its own time each time it happens: two
// damaged documents in a row leave two copies, each with the bytes it had.
TEST_F(DocumentTest, DamagedDocumentsAreKeptAsideEachTime) {
  const std::string first = R"({"state":{"items":[{"id":"a","paths":["/home/u/a.txt"]}]},"positi)";
  const std::string second = R"([{"id":"b"}])";  // JSON, but not a document
  testing::write_file(folder() / "files.json", first);
  clock.set(1'700'000'000'000);
  ASSERT_TRUE(open_lab());
  EXPECT_EQ(damaged_copies(), std::vector<std::string>{"files.damaged-1700000000000.json"});
  EXPECT_EQ(document()["state"], json::parse(R"({"items":[],"lastRemoved":[]})").value());

  testing::write_file(folder() / "files.json", second);
  clock.advance(std::chrono::milliseconds(5000));
  ASSERT_TRUE(open_lab());
  const auto copies = damaged_copies();
  ASSERT_EQ(copies, (std::vector<std::string>{"files.damaged-1700000000000.json", "files.damaged-1700000005000.json"}));
  EXPECT_EQ(testing::read_file(folder() / copies[0]), first);
  EXPECT_EQ(testing::read_file(folder() / copies[1]), second);

  // Damaged again within the same millisecond: a copy of its own all the same.
  testing::write_file(folder() / "files.json", "{");
  ASSERT_TRUE(open_lab());
  EXPECT_EQ(damaged_copies().size(), 3u);
}

TEST_F(DocumentTest, SavingCompletesTheDocumentAndAFailedSaveChangesNothing) {
  auto lab = *open_lab(160);
  auto document = json::parse(R"({"state":{"items":[{"id":"A","paths":["/a"]},{"id":"B","paths":["/b"]}],
                                  "lastRemoved":[]},"positions":{"A":{"x":1,"y":1}},"layoutVersion":1})");
  ASSERT_TRUE(lab->save(*document));
  json::Value saved = this->document();
  EXPECT_EQ(json::compact(saved["positions"]), R"({"A":{"x":136.0,"y":0.0},"B":{"x":220.0,"y":0.0}})");
  EXPECT_EQ(saved["layoutVersion"], 4);
  EXPECT_EQ(saved, lab->document());

  // Hung on the left, the piles stay there for the next start, which places the pet with them.
  lab->piles_side.store(layout::Side::left);
  ASSERT_TRUE(lab->save(lab->document()));
  EXPECT_EQ(json::compact(this->document()["positions"]), R"({"A":{"x":-40.0,"y":0.0},"B":{"x":-124.0,"y":0.0}})");
  EXPECT_EQ(this->document()["pilesSide"], "left");
  auto reopened = *open_lab(160);
  EXPECT_EQ(reopened->piles_side.load(), layout::Side::left);
  EXPECT_EQ(reopened->group_bounds_now(160).x, -132);
  lab->piles_side.store(layout::Side::right);
  ASSERT_TRUE(lab->save(lab->document()));

  const std::string before = document_text();
  files::detail::set_write_hook([](files::WriteStep step, const fs::path&) { return step == files::WriteStep::flush ? EIO : 0; });
  auto failed = lab->save(json::parse(R"({"state":{"items":[]}})").value());
  files::detail::set_write_hook(nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(document_text(), before);
  EXPECT_EQ(lab->document(), saved);
  EXPECT_FALSE(lab->save(json::Value::array()));
}

// A process killed at any step of a save (or of the upgrade) leaves files.json as it was, whole.
TEST_F(DocumentTest, AKillDuringASaveLeavesThePreviousDocumentWhole) {
  for (files::WriteStep step : {files::WriteStep::create, files::WriteStep::write, files::WriteStep::flush,
                                files::WriteStep::rename}) {
    SCOPED_TRACE(static_cast<int>(step));
    data_dir = dir / std::to_string(static_cast<int>(step));
    auto lab = *open_lab();
    ASSERT_TRUE(lab->save(json::parse(R"({"state":{"items":[{"id":"kept","paths":["/k"]}],"lastRemoved":[]}})").value()));
    const std::string before = document_text();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      files::detail::set_write_hook([step](files::WriteStep now, const fs::path&) {
        if (now == step) ::kill(::getpid(), SIGKILL);
        return 0;
      });
      (void)lab->save(json::parse(R"({"state":{"items":[],"lastRemoved":[]}})").value());
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(document_text(), before);
    // The next start reads it as it was: nothing kept aside, the item still held.
    auto reopened = open_lab();
    ASSERT_TRUE(reopened);
    EXPECT_TRUE(damaged_copies().empty());
    EXPECT_EQ(staged_paths(reopened->get()), std::vector<std::string>{"/k"});
  }
}

TEST_F(DocumentTest, PathListsTakeOnlyStringsOfPathArrays) {
  struct Case {
    const char* document;
    std::vector<std::string> held;
    std::vector<std::string> referenced;
  };
  const Case cases[] = {
      {R"({"state":{"items":[{"paths":["/a","/b"]},{"paths":"x"},{"paths":[3,"/c"]}]}})", {"/a", "/b", "/c"}, {"/a", "/b", "/c"}},
      {R"({"state":{"items":[{"paths":["/a"]}],"lastRemoved":[{"paths":["/gone"]},7]}})", {"/a"}, {"/a", "/gone"}},
      {R"({"state":{"items":{"paths":["/a"]},"lastRemoved":[{"paths":["/r"]}]}})", {}, {"/r"}},
      {R"({"state":[]})", {}, {}},
      {R"([])", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    const json::Value document = *json::parse(c.document);
    EXPECT_EQ(item_paths(document), c.held);
    EXPECT_EQ(referenced_paths(document), c.referenced);
  }
  EXPECT_TRUE(staged_paths(nullptr).empty());
}

// The pet-drag hook: passes positions through while dragging, keeps pet and piles inside the work area
// on release (physical pixels at scale 2).
TEST_F(DocumentTest, TheDragHookFitsThePetWithItsPilesOnRelease) {
  auto lab = *open_lab(160);
  ASSERT_TRUE(lab->save(json::parse(R"({"state":{"items":[{"id":"A"},{"id":"B"}]}})").value()));
  const layout::Area work{0, 0, 2560, 1540};
  EXPECT_EQ(constrain(lab.get(), {3000, -50}, work, 160, false, 2.0), (layout::Point{3000, -50}));
  EXPECT_TRUE(lab->pet_dragged.load());
  // Group (0, −4, 292, 177.33…) at scale 2: x up to 2560 − 584, y from 8.
  EXPECT_EQ(constrain(lab.get(), {3000, -50}, work, 160, true, 2.0), (layout::Point{1976, 8}));
  EXPECT_FALSE(lab->pet_dragged.load());
  EXPECT_EQ(constrain(nullptr, {3000, -50}, work, 160, true, 2.0), (layout::Point{3000, -50}));
}

}  // namespace
}  // namespace quimbly::file_transfer
