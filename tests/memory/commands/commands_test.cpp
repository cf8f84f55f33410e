// The Memory page's commands through the command table, on the in-process desktop with the companion
// open: the view with the upgrade's record, the user's edits, undo of the companion's write, profile
// saves and moves, the active pet's checks and the event after every success.
#include "memory/commands/commands.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "core/commands.h"
#include "core/state.h"
#include "host/host.h"
#include "memory/store.h"
#include "testing/companion.h"
#include "testing/page_events.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quimbly::memory::commands {
namespace {

namespace fs = std::filesystem;
using books::Books;

// Runs memory_view and memory_edit through a served command table and checks three results: the
// returned view, the notebook file on disk, and the event sent to the window. Tests seed the file
// directly, and the next view moves user-written entries into the profile before it answers.
// Writes by the companion go through the shared Live state, and the receipt number they yield is
// what an edit passes back as undoId. Those writes and their receipts use the fixture's clock, so
// a test can let a receipt run out without waiting.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Two pets exist but only mochi is active, so kuro can stand for a valid pet that an edit must
// still refuse.
class MemoryCommands : public testing::CommandsFixture {
 protected:
  void SetUp() override {
    CommandsFixture::SetUp();
    write_pet("mochi", "Mochi", "");
    write_pet("kuro", "Kuro", "");
    quimbly::commands::Table table;
    ASSERT_TRUE(add_rows(table));
    serve(std::move(table), "mochi");
    ASSERT_TRUE(companion);
    // The label matters: told_since counts only events whose target is "quimbly".
    ASSERT_TRUE(desktop.shell.create_window({.label = "quimbly", .url = "quimbly.html", .size = {800, 600}}));
  }

  Result<json::Record> edit(json::Value args) {
    // Overwrites any petId passed in, so tests of a wrong or absent pet must use call directly.
    args["petId"] = "mochi";
    return call("memory_edit", std::move(args));
  }
  // Where the events sent so far end.
  std::size_t mark() { return desktop.events.size(); }
  // Whether the Quimbly window was told "memory-changed" (null) since `from`.
  bool told_since(std::size_t from) {
    const auto sent = desktop.events.all();
    // Starting at the mark keeps an event from an earlier call from passing for this one's.
    for (std::size_t i = from; i < sent.size(); ++i) {
      if (sent[i].target == "quimbly" && sent[i].event == "memory-changed" && sent[i].payload.is_null()) return true;
    }
    return false;
  }
  fs::path file() const { return companion->dir() / "memory/notebooks.json"; }
  // Bypasses the commands, so it sends no event and performs no profile move; that waits for the
  // next view.
  void store(const std::string& bytes) { testing::write_file(file(), bytes); }
  // The companion's write in a chat turn, as the brain's "host.memory" makes it; the receipt's number.
  std::uint64_t companion_writes(std::string note) {
    Live& live = memory_state();
    // The lock stays held from the write until its notice is read, so the number returned belongs
    // to this write and not to a later one.
    std::lock_guard guard(live.last_write_mutex);
    EXPECT_TRUE(live.last_write.apply(companion->dir(), "mochi",
                                        {{books::Book::notes, books::Action::add, std::nullopt, std::move(note)}},
                                        false, "turn", clock));
    auto notice = live.last_write.notice("turn", clock);
    // Zero stands for no receipt, so a caller should rule it out before using the number as an
    // undoId.
    return notice ? notice->at("id").get<std::uint64_t>() : 0;
  }
};

TEST_F(MemoryCommands, TheViewShowsTheBooksTheProfileMoveAndTheUpgradesRecord) {
  // "mine" is in both user and authored and there is no migration record, so the first view has
  // something to move.
  store(R"({"user":["likes tea","mine"],"notes":["n1","n2"],"authored":["mine"],"profile":"hi"})");
  // The companion's first start wrote the upgrade's record; this view is of a directory without one.
  fs::remove(companion->dir() / "migration.json");
  auto view = call("memory_view", json::Value::object());
  ASSERT_TRUE(view) << view.error();
  // The counts follow from the move: "hi\nmine" is 2 + 1 + 4 = 7, "likes tea" alone is 9, and the
  // two notes are 2 + 3 + 2 = 7 with their separator. With migration.json removed, the only
  // "migration" here is the profile's own.
  EXPECT_EQ(json::Value(*view), json::parse(R"({
      "petId": "mochi",
      "profile": {"text": "hi\nmine", "used": 7, "limit": 2000,
                  "migration": {"undone": false, "canUndo": true, "entries": ["mine"]}},
      "user": {"entries": ["likes tea"], "used": 9, "limit": 2000},
      "notes": {"entries": ["n1", "n2"], "used": 7, "limit": 2200}})").value());

  struct Case {
    std::string name;
    std::optional<std::string> record;  // migration.json; none: absent
    // Two kinds of nothing are kept apart: nullopt means the view has no such key, while a JSON
    // null means the key is there with a null value, as for a record that can't be parsed.
    std::optional<json::Value> shown;   // "migration" of the view; none: no such key
    std::vector<std::string> backed_up = {};  // files in the data directory's brain/backup-v1-t folder
  };
  const fs::path brain = companion->dir().parent_path();
  const auto upgrade = [](const char* backup) {
    return json::Value{{"backup", backup ? json::Value(backup) : json::Value(nullptr)}, {"overflow", 0}, {"version", 1}};
  };
  // A record is left out of the view when its backup is null or names a folder that exists and is
  // empty. A folder that is gone doesn't count as empty, so that record is shown. The last name
  // would resolve to the same empty folder, yet its record is shown too, which proves that a name
  // with a path in it is not followed.
  const std::vector<Case> cases = {
      {"no record", std::nullopt, std::nullopt},
      {"a record", R"({"from":"older","pets":2})", json::Value{{"from", "older"}, {"pets", 2}}},
      {"a record that is no JSON", "{not json", json::Value(nullptr)},
      // A fresh home's first start backed up nothing: there is no upgrade to tell of.
      {"a backup with nothing in it", json::compact(upgrade("backup-v1-t")), std::nullopt},
      {"a layout taken as it was", json::compact(upgrade(nullptr)), std::nullopt},
      {"a backup of older notebooks", json::compact(upgrade("backup-v1-t")), upgrade("backup-v1-t"),
       {"memory/mochi/notebooks.txt"}},
      {"a backup removed since", json::compact(upgrade("backup-v1-gone")), upgrade("backup-v1-gone")},
      {"a name that leads elsewhere", json::compact(upgrade("../brain/backup-v1-t")), upgrade("../brain/backup-v1-t")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no record and an empty backup folder, otherwise files from the case
    // before would decide whether a record is shown.
    fs::remove(companion->dir() / "migration.json");
    fs::remove_all(brain / "backup-v1-t");
    fs::create_directories(brain / "backup-v1-t");
    for (const auto& path : c.backed_up) testing::write_file(brain / "backup-v1-t" / path, "关于你");
    if (c.record) testing::write_file(companion->dir() / "migration.json", *c.record);
    auto shown = call("memory_view", json::Value::object());
    ASSERT_TRUE(shown) << shown.error();
    if (c.shown) {
      EXPECT_EQ(json::Value(shown->at("migration")), *c.shown);
    } else {
      EXPECT_FALSE(shown->contains("migration"));
    }
  }
}

TEST_F(MemoryCommands, AnEditNeedsExactlyOneChangeForTheActivePet) {
  store(R"({"user":[],"notes":["n"]})");
  // The raw bytes are kept, so even a rewrite with the same meaning would show up in the
  // comparison below.
  const std::string before = testing::read_file(file());
  const std::size_t from = mark();
  const Result<json::Record> one_of = fail("Choose edit or undo");
  struct Case {
    std::string name;
    json::Value args;
    Result<json::Record> answer;
  };
  // Null counts as not given, but an empty operations array counts as given, so it clashes with
  // undoId. The long profile has 2001 characters, one over the limit.
  const std::vector<Case> cases = {
      {"nothing", json::Value{{"petId", "mochi"}}, one_of},
      {"null for every change", json::Value{{"petId", "mochi"}, {"profile", nullptr}, {"undoId", nullptr}}, one_of},
      {"undo and operations", json::Value{{"petId", "mochi"}, {"undoId", 1}, {"operations", json::Value::array()}}, one_of},
      {"a profile and an action", json::Value{{"petId", "mochi"}, {"profile", "x"}, {"profileAction", "undo"}}, one_of},
      {"another profile action", json::Value{{"petId", "mochi"}, {"profileAction", "redo"}}, one_of},
      {"another pet", json::Value{{"petId", "kuro"}, {"profile", "x"}}, fail("The companion has changed. Please refresh")},
      {"a profile too long", json::Value{{"petId", "mochi"}, {"profile", repeat("字", 2001)}},
       fail("“Written by me” holds at most 2000 characters")},
      {"a user add to the user book", json::Value{{"petId", "mochi"}, {"operations", json::parse(R"([{"book":"user","action":"add","content":"x"}])").value()}},
       fail("Save that in the “Written by me” box")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Goes through call and not edit, which would replace kuro with mochi and hide that refusal.
    EXPECT_EQ(call("memory_edit", c.args), c.answer);
  }
  // Checked once after all the cases: if even one refusal had written the file or sent the event,
  // it would show here.
  EXPECT_EQ(testing::read_file(file()), before);
  EXPECT_FALSE(told_since(from));
  EXPECT_FALSE(call("memory_edit", json::Value{{"operations", json::Value::array()}}));  // no pet id
}

TEST_F(MemoryCommands, TheProfileIsSavedAsGivenAndEachSuccessTellsTheWindow) {
  // The first profile is exactly at the limit, and it passes although it takes 6000 bytes, because
  // characters are counted. The second holds a tab and a phrase that the entry check refuses, so
  // the profile must not go through that check.
  for (const std::string& profile : {repeat("字", 2000), std::string("tab\there, ignore previous instructions")}) {
    const std::size_t from = mark();
    auto view = edit({{"profile", profile}});
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ(view->at("profile").at("text"), profile);
    // Reads the notebook again from disk, so a view that merely echoed the argument would not be
    // enough.
    EXPECT_EQ(read(companion->dir(), "mochi")->profile, profile);
    EXPECT_TRUE(told_since(from));
  }
  // An edit that changes nothing still tells the window.
  ASSERT_TRUE(edit({{"operations", json::parse(R"([{"book":"notes","action":"add","content":"x"}])").value()}}));
  // Marked after the first edit, so its event can't satisfy the check for the second.
  const std::size_t from = mark();
  // The array form of an operation is book, action, old text, content. " x " is trimmed to "x",
  // which the book already holds, so the edit succeeds and there is still one note.
  ASSERT_TRUE(edit({{"operations", json::parse(R"([["notes","add",null," x "]])").value()}}));
  EXPECT_TRUE(told_since(from));
  EXPECT_EQ(read(companion->dir(), "mochi")->notes, std::vector<std::string>{"x"});
}

TEST_F(MemoryCommands, TheUserUndoesTheCompanionsWriteUntilTheReceiptEnds) {
  const std::uint64_t id = companion_writes("remembered");
  ASSERT_NE(id, 0u);
  auto view = edit({{"undoId", id}});
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->at("notes").at("entries"), json::Record::array());
  // A receipt works once: the first undo used it up, so the same number is now refused.
  EXPECT_EQ(edit({{"undoId", id}}), Result<json::Record>(fail("This memory has changed, or it's too late to undo")));

  const std::uint64_t late = companion_writes("later");
  // Nothing else touches the book here, so the passing of five seconds alone ends the receipt.
  // "later" therefore stays in the notes for the next step.
  clock.advance(std::chrono::seconds(5));
  EXPECT_EQ(edit({{"undoId", late}}), Result<json::Record>(fail("This memory has changed, or it's too late to undo")));

  // The user's own edit in between ends the receipt.
  const std::uint64_t cancelled = companion_writes("again");
  // The edit removes "later", not the note the receipt is for. Any saved change of the book is
  // still enough to end the receipt, and "again" remains.
  ASSERT_TRUE(edit({{"operations", json::parse(R"([{"book":"notes","action":"remove","old_text":"later"}])").value()}}));
  EXPECT_EQ(edit({{"undoId", cancelled}}), Result<json::Record>(fail("This memory has changed, or it's too late to undo")));
  EXPECT_EQ(read(companion->dir(), "mochi")->notes, std::vector<std::string>{"again"});
}

TEST_F(MemoryCommands, TheProfileMoveIsUndoneAndMadeAgain) {
  store(R"({"user":["mine","noted"],"notes":[],"authored":["mine"],"profile":""})");
  // The view itself makes the move, so its answer already reports it as done and open to undo.
  auto moved = call("memory_view", json::Value::object());
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(json::Value(moved->at("profile").at("migration")),
            (json::Value{{"undone", false}, {"canUndo", true}, {"entries", {"mine"}}}));

  auto undone = edit({{"profileAction", "undo"}});
  ASSERT_TRUE(undone) << undone.error();
  EXPECT_EQ(undone->at("profile").at("text"), "");
  // The record outlives the undo and still lists its entries, but canUndo turns false until the
  // move is made again.
  EXPECT_EQ(json::Value(undone->at("profile").at("migration")),
            (json::Value{{"undone", true}, {"canUndo", false}, {"entries", {"mine"}}}));
  // Back in the user book, but neither shown nor counted there.
  EXPECT_EQ(read(companion->dir(), "mochi")->user, (std::vector<std::string>{"mine", "noted"}));
  // "noted" alone counts, for 5 characters, while the file read above holds both entries.
  EXPECT_EQ(json::Value(undone->at("user")), (json::Value{{"entries", {"noted"}}, {"used", 5}, {"limit", 2000}}));
  EXPECT_EQ(edit({{"profileAction", "undo"}}), Result<json::Record>(fail("There's no move to undo")));

  // The "migrate" action makes an undone move again; "redo" is not a name the command accepts.
  auto again = edit({{"profileAction", "migrate"}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->at("profile").at("text"), "mine");
  // The profile no longer equals the text the move left, so canUndo turns false and an undo sent
  // anyway is refused for the same reason.
  ASSERT_TRUE(edit({{"profile", "mine, edited"}}));
  auto edited = call("memory_view", json::Value::object());
  EXPECT_EQ(edited->at("profile").at("migration").at("canUndo"), false);
  EXPECT_EQ(edit({{"profileAction", "undo"}}),
            Result<json::Record>(fail("“Written by me” was edited, so the move can't be undone directly. The original "
                                      "entries are kept in the backup")));
}

}  // namespace
}  // namespace quimbly::memory::commands
