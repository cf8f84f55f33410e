/*
 * Checks how a turn is written from start to end. `begin_topic_turn` picks or opens a topic,
 * stores the question with its time note and picture, and hands back the topic's earlier turns;
 * files and addresses are then saved under the new id, and `finish_turn` or `finish_with_tools`
 * adds the answer. Results are checked through the reading functions and direct SQL. At most one
 * topic is open, and `closed` in `sessions` is 0 for open, 1 for closed and 2 for deleted.
 */
#include "history/turn_records.h"

#include <unistd.h>

#include <algorithm>

#include "base/digest.h"
#include "base/sqlite.h"
#include "fixture.h"
#include "history/reads.h"

namespace quimbly::history {
namespace {

using TurnRecords = HistoryTest;

// A turn's start hands back its topic and time note as stored, and keeps the memory text it is given in
// the same commit, as `snapshot` keeps it: the topic's first text, refreshed from the current one.
TEST_F(TurnRecords, AStartKeepsTheTopicsMemoryAndHandsBackTopicAndNote) {
  const std::string first_memory = R"({"notes":"n1","personality":"calm","profile":"","user":""})";
  auto first = begin_topic_turn(dir.path(), clock, "pimsy", "hello", kStart, TopicChoice::automatic(), nullptr,
                                first_memory);
  ASSERT_TRUE(first.has_value()) << first.error();
  auto stored = topic_and_note(dir.path(), first->id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(std::pair(first->topic, first->time_note), *stored);
  EXPECT_EQ(first->memory, first_memory);

  // This turn joins the first one's topic, so `personality` and `profile` are taken from this text
  // while `notes` stays n1.
  const std::string now = R"({"notes":"n2","personality":"bold","profile":"Ann","user":""})";
  auto next = begin_topic_turn(dir.path(), clock, "pimsy", "again", kStart + kMinute, TopicChoice::automatic(),
                               nullptr, now);
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_EQ(next->topic, first->topic);
  auto kept = snapshot(dir.path(), next->id, now);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(next->memory, *kept);
  EXPECT_NE(*kept, now);  // the topic's own notes stay

  // With no memory text given, none is handed back, although the topic has one stored.
  auto without = begin_topic_turn(dir.path(), clock, "pimsy", "more", kStart + 2 * kMinute, TopicChoice::automatic(),
                                  nullptr);
  ASSERT_TRUE(without.has_value());
  EXPECT_EQ(without->memory, std::nullopt);
}

TEST_F(TurnRecords, ATurnRoundTripsWithEveryField) {
  // The two forms differ so that the test can tell them apart: earlier turns carry the full
  // picture, a row the thumbnail.
  const chat_images::Picture picture{"full-png-bytes", "thumb-png-bytes"};
  const std::int64_t at = kStart + 9 * 60 * kMinute + 5 * kMinute;  // 09:05
  const std::int64_t first = begin("pimsy", "［图片］［文件：a.txt、b.txt］hello", at, TopicChoice::automatic(), &picture);
  EXPECT_EQ(first, 1);
  ASSERT_TRUE(save_files(dir.path(), first, {{"a.txt", "alpha"}, {"b.txt", "beta"}}).has_value());
  ASSERT_TRUE(save_urls(dir.path(), first, {"https://a.example/1", "https://a.example/2"}).has_value());
  const json::Value steps = json::Value::array({{{"status", "done"}, {"tool", "search"}}});
  const json::Value sources = json::Value::array({{{"title", "A"}, {"url", "https://a.example/1"}}});
  ASSERT_TRUE(finish_with_tools(dir.path(), first, "the answer", sources, steps).has_value());

  // The next turn of the topic hands the first one back for the brain, with its files and picture.
  auto next = begin_topic_turn(dir.path(), clock, "pimsy", "again", at + kMinute, TopicChoice::automatic(), nullptr);
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_EQ(next->id, 2);
  ASSERT_EQ(next->earlier.size(), 1u);
  // The start hands back the earlier turn with its picture and files, but leaves `id`, `steps` and
  // `sources` unloaded although all three are stored.
  EXPECT_EQ(json::compact(to_json(next->earlier[0])),
            "{\"id\":null,\"image_data\":\"" + digest::base64_encode("full-png-bytes") +
                "\",\"steps\":null,\"sources\":[],\"question\":\"［图片］［文件：a.txt、b.txt］hello\",\"answer\":\"the "
                "answer\",\"at\":" +
                std::to_string(at) +
                ",\"timeNote\":\"［现在 09:05。］\",\"pet\":\"pimsy\",\"files\":[{\"name\":\"a.txt\",\"text\":\"alpha\"},"
                "{\"name\":\"b.txt\",\"text\":\"beta\"}]}");

  // Read by every column position, the stored steps, sources, id and thumbnail come back too.
  auto db = raw();
  // The column order is the one `row` expects, sources before steps. The LEFT JOINs keep a turn
  // that has no sources, steps or thumbnail; those columns are then NULL.
  SQLite::Statement query(db,
                          "SELECT question,answer,at,time_note,s.pet,src.data,st.data,t.id,th.png FROM turns t JOIN "
                          "sessions s ON s.id=t.session LEFT JOIN turn_sources src ON src.turn=t.id LEFT JOIN "
                          "turn_steps st ON st.turn=t.id LEFT JOIN turn_thumbnails th ON th.turn=t.id WHERE t.id=1");
  ASSERT_TRUE(query.executeStep());
  auto turn = row(query);
  ASSERT_TRUE(turn.has_value()) << turn.error();
  EXPECT_EQ(turn->id, 1);
  // Kept as the stored text, which the page gets as it is.
  EXPECT_EQ(json::compact(turn->steps), json::compact(steps));
  EXPECT_EQ(json::compact(turn->sources), json::compact(sources));
  EXPECT_EQ(turn->thumbnail, "data:image/png;base64," + digest::base64_encode("thumb-png-bytes"));
  // Asked for through turn 2, the addresses saved with turn 1 come back, newest first: they belong
  // to the whole topic.
  EXPECT_EQ(urls(dir.path(), 2).value(), (std::vector<std::string>{"https://a.example/2", "https://a.example/1"}));
}

TEST_F(TurnRecords, ChoosesTheTopicAndKeepsAtMostOneOpen) {
  struct Case {
    const char* name;
    std::int64_t gap_ms;       // since the first turn of pet "a"
    const char* pet;
    int choice;                // 0 automatic, 1 new topic, 2 topic 1 (after closing it)
    bool joins;                // the second turn lands in topic 1
    const char* states;        // topic states after it
  };
  // States are `id:closed` pairs. The limit is inclusive: after exactly 30 minutes the turn joins
  // topic 1, one millisecond later topic 1 is closed and topic 2 opened. Another pet or an
  // explicit new topic has that effect after one minute, and naming a topic overrides the limit,
  // here after five hours.
  const Case cases[] = {
      {"automatic within 30 minutes joins", 30 * kMinute, "a", 0, true, "1:0"},
      {"automatic 1 ms later starts a new topic", 30 * kMinute + 1, "a", 0, false, "1:1 2:0"},
      {"automatic for another pet closes the open topic", kMinute, "b", 0, false, "1:1 2:0"},
      {"a new topic closes a recent open one", kMinute, "a", 1, false, "1:1 2:0"},
      {"continuing a closed topic reopens it", 5 * 60 * kMinute, "a", 2, true, "1:0 2:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The write-ahead log and its index must go with the file, or SQLite could meet a log
    // belonging to another database. Starting empty also makes the first topic 1 again, as the
    // expected states assume.
    std::filesystem::remove_all(dir / "history.sqlite3");
    std::filesystem::remove_all(dir / "history.sqlite3-wal");
    std::filesystem::remove_all(dir / "history.sqlite3-shm");
    const std::int64_t first = begin("a", "one", kStart);
    TopicChoice choice = TopicChoice::automatic();
    if (c.choice == 1) choice = TopicChoice::fresh();
    // The turn for the other pet closes topic 1. Reopening topic 1 then closes topic 2, which
    // gives `1:0 2:1`.
    if (c.choice == 2) {
      begin("b", "elsewhere", kStart + kMinute);  // closes topic 1, opens topic 2
      choice = TopicChoice::given(topic_of(first));
    }
    const std::int64_t second = begin(c.pet, "two", kStart + c.gap_ms, choice);
    EXPECT_EQ(topic_of(second) == topic_of(first), c.joins);
    EXPECT_EQ(topic_states(), c.states);
    EXPECT_EQ(value("SELECT last_at FROM sessions WHERE id=" + std::to_string(topic_of(second))),
              std::to_string(kStart + c.gap_ms));
  }
}

TEST_F(TurnRecords, ContinuingATopicThatIsGoneOrForeignWritesNothing) {
  const std::int64_t first = begin("a", "one", kStart);
  raw().exec("INSERT INTO sessions(pet,last_at,closed) VALUES('a',1,2)");  // topic 2, deleted
  // Text taken from both tables, so that a new turn, a moved `last_at` or a changed state would
  // show in the comparison at the end.
  const std::string before = value("SELECT group_concat(id||pet||last_at||closed) FROM sessions") +
                             value("SELECT group_concat(id) FROM turns");
  // Topic 1 belongs to pet a and is therefore requested for b. Topics 2 and 99 are requested for
  // a, so there the cause is that the topic is deleted or does not exist. The error is the same
  // for all three.
  for (std::int64_t topic : {topic_of(first) /* another pet's */, std::int64_t{2}, std::int64_t{99}}) {
    auto begun = begin_topic_turn(dir.path(), clock, topic == 1 ? "b" : "a", "q", kStart + kMinute,
                                  TopicChoice::given(topic), nullptr);
    ASSERT_FALSE(begun.has_value());
    EXPECT_EQ(begun.error(), sqlite::kNoRows);
  }
  EXPECT_EQ(value("SELECT group_concat(id||pet||last_at||closed) FROM sessions") +
                value("SELECT group_concat(id) FROM turns"),
            before);
}

TEST_F(TurnRecords, TurnIdsAreNeverReused) {
  for (int i = 0; i < 5; ++i) begin("a", "q", kStart + i);
  // The topic holding turns 1 to 5 is deleted as the topics' owner does it.
  raw().exec("INSERT INTO deleted_turn_limit VALUES(1,5);DELETE FROM turns;UPDATE sessions SET closed=2");
  // No turn is left to count from, so the 5 kept in `deleted_turn_limit` is what makes the next id
  // 6. A reused id would let anything still naming an old turn point to the new one.
  EXPECT_EQ(begin("a", "after", kStart + kMinute), 6);
}

TEST_F(TurnRecords, TheTimeNoteCountsFromTheLatestTurnOfAnyTopic) {
  begin("a", "one", kStart);
  begin("b", "two", kStart + 2 * 60 * kMinute);  // another pet, another topic
  // Pet a last spoke five hours ago, but pet b's turn three hours ago is the latest in the store,
  // so the note says 3 hours.
  const std::int64_t third = begin("a", "three", kStart + 5 * 60 * kMinute);
  EXPECT_EQ(value("SELECT time_note FROM turns WHERE id=" + std::to_string(third)), "［现在 05:00，星期四。距上次说话 3 小时。］");
  EXPECT_EQ(value("SELECT time_note FROM turns WHERE id=1"), "［现在 00:00。］");
}

TEST_F(TurnRecords, EarlierTurnsCarryTheNewestPicturesOnly) {
  // At most three pictures are carried, the new turn's own included. With a new one, turns 6 and 5
  // keep theirs; without one, turn 4 does too. Turn 5 has lost its full picture, and its thumbnail
  // still takes up one of the places.
  for (bool new_has_picture : {true, false}) {
    SCOPED_TRACE(new_has_picture);
    std::filesystem::remove_all(dir / "history.sqlite3");
    std::filesystem::remove_all(dir / "history.sqlite3-wal");
    std::filesystem::remove_all(dir / "history.sqlite3-shm");
    for (int i = 1; i <= 6; ++i) {
      const chat_images::Picture picture{"full" + std::to_string(i), "thumb" + std::to_string(i)};
      begin("a", "q" + std::to_string(i), kStart + i, TopicChoice::automatic(), i == 3 ? nullptr : &picture);
    }
    raw().exec("DELETE FROM turn_images WHERE turn=5");  // only its thumbnail is left
    const chat_images::Picture picture{"new", "new-thumb"};
    auto begun = begin_topic_turn(dir.path(), clock, "a", "q7", kStart + 7, TopicChoice::automatic(),
                                  new_has_picture ? &picture : nullptr);
    ASSERT_TRUE(begun.has_value()) << begun.error();
    std::string seen;
    // One entry per earlier turn, oldest first, with a dash for a turn without a picture.
    for (const Turn& turn : begun->earlier) seen += turn.image_data ? turn.image_data.value() + " " : "- ";
    EXPECT_EQ(seen, new_has_picture ? "- - - - " + digest::base64_encode("thumb5") + " " + digest::base64_encode("full6") + " "
                                    : "- - - " + digest::base64_encode("full4") + " " + digest::base64_encode("thumb5") + " " +
                                          digest::base64_encode("full6") + " ");
    EXPECT_EQ(value("SELECT png FROM turn_images WHERE turn=7"), new_has_picture ? "new" : "");
  }
}

TEST_F(TurnRecords, AFreshTopicHasNoEarlierTurnsAndOrphanFilesAreSwept) {
  auto begun = begin_topic_turn(dir.path(), clock, "a", "q", kStart, TopicChoice::automatic(), nullptr);
  ASSERT_TRUE(begun.has_value());
  EXPECT_TRUE(begun->earlier.empty());
  // No turn 42 exists, so this file has no owner; the next start of a turn removes it.
  raw().exec("INSERT INTO turn_files VALUES(42,'gone.txt','x')");
  begin("a", "q2", kStart + 1);
  EXPECT_EQ(value("SELECT count(*) FROM turn_files"), "0");
}

// The index takes the turns in batches: a turn's end leaves fewer than a batch waiting and indexes a
// whole one, and a search finds a turn answered since the last batch all the same.
TEST_F(TurnRecords, TheIndexTakesTurnsInBatchesAndSearchesSeeEveryTurn) {
  // An hour between turns puts each in a topic of its own, so the batch is counted across topics.
  auto answered = [&](int i, const std::string& answer) {
    const std::int64_t turn = begin("a", "question " + std::to_string(i), kStart + i * kHour);
    ASSERT_TRUE(finish_turn(dir.path(), turn, std::nullopt, answer, std::nullopt, std::nullopt).has_value());
  };
  // One turn short of a batch, nothing is indexed and all of them wait in `unindexed_turns`. The
  // next answer completes the batch and the whole of it is indexed at once.
  for (int i = 1; i < kIndexBatch; ++i) answered(i, "answer " + std::to_string(i));
  EXPECT_EQ(value("SELECT count(*) FROM turn_search") + "|" + value("SELECT count(*) FROM unindexed_turns"),
            "0|" + std::to_string(kIndexBatch - 1));
  answered(kIndexBatch, "answer");
  EXPECT_EQ(value("SELECT count(*) FROM turn_search") + "|" + value("SELECT count(*) FROM unindexed_turns"),
            std::to_string(kIndexBatch) + "|0");

  // This turn waits alone. A word as long as `zebra` is looked up in the index, so the search has
  // to bring the index up to date first, which leaves nothing waiting.
  answered(kIndexBatch + 1, "a zebra crossed");
  auto found = search(dir.path(), "zebra");
  ASSERT_TRUE(found.has_value()) << found.error();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(value("SELECT count(*) FROM unindexed_turns"), "0");
}

TEST_F(TurnRecords, FinishingStoresStepsAndOnlyNonEmptySources) {
  const std::int64_t turn = begin("a", "q", kStart);
  ASSERT_TRUE(finish_with_tools(dir.path(), turn, "partial", std::nullopt, std::nullopt).has_value());
  EXPECT_EQ(value("SELECT count(*) FROM turn_steps") + value("SELECT count(*) FROM turn_sources"), "00");
  // Unlike nullopt, an empty array of steps gets a row, while empty sources get none.
  ASSERT_TRUE(finish_with_tools(dir.path(), turn, "done", json::Value::array(), json::Value::array()).has_value());
  EXPECT_EQ(value("SELECT data FROM turn_steps WHERE turn=1"), "[]");
  EXPECT_EQ(value("SELECT count(*) FROM turn_sources"), "0");
  // Not arrays: nothing stored for them.
  ASSERT_TRUE(finish_with_tools(dir.path(), turn, "done", json::Value("x"), json::Value{{"a", 1}}).has_value());
  // This is still the row from the call before: steps that are no array neither replace nor remove
  // it, and the call succeeds all the same.
  EXPECT_EQ(value("SELECT data FROM turn_steps WHERE turn=1"), "[]");
  EXPECT_EQ(value("SELECT answer FROM turns WHERE id=1"), "done");

  // An unknown turn is an error and leaves no steps behind under its id.
  auto missing = finish_with_tools(dir.path(), 99, "lost", json::Value::array({1}), json::Value::array({1}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), sqlite::kNoRows);
  EXPECT_EQ(value("SELECT count(*) FROM turn_steps WHERE turn=99"), "0");
}

TEST_F(TurnRecords, AQuestionRewrittenWithTheAnswerIsStoredTogetherWithItOrNotAtAll) {
  struct Case {
    const char* name;
    const char* trigger;   // makes one of the two writes fail; "" for none
    const char* stored;    // question|answer|steps afterwards
  };
  // After a refusal the question, the answer and the steps must all be as they were before the
  // call, whichever update runs first, so the writes have to share one transaction.
  const Case cases[] = {
      {"both written", "", "q\nasked|the answer|[]"},
      {"the answer refused", "BEFORE UPDATE OF answer ON turns BEGIN SELECT RAISE(ABORT,'no answer'); END",
       "q|streamed|"},
      {"the question refused", "BEFORE UPDATE OF question ON turns BEGIN SELECT RAISE(ABORT,'no question'); END",
       "q|streamed|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t turn = begin("a", "q", kStart);
    // This answer goes in before the trigger exists, since the one on `answer` would refuse it as
    // well.
    ASSERT_TRUE(finish_with_tools(dir.path(), turn, "streamed", std::nullopt, std::nullopt).has_value());
    if (*c.trigger != 0) raw().exec(std::string("CREATE TRIGGER refuse ") + c.trigger);
    const Status finished =
        finish_turn(dir.path(), turn, "q\nasked", "the answer", std::nullopt, json::Value::array());
    EXPECT_EQ(finished.has_value(), *c.trigger == 0);
    const std::string id = std::to_string(turn);
    EXPECT_EQ(value("SELECT question FROM turns WHERE id=" + id) + "|" + value("SELECT answer FROM turns WHERE id=" + id) +
                  "|" + value("SELECT data FROM turn_steps WHERE turn=" + id),
              c.stored);
    // Left in place, the trigger would also act on the writes of the next case.
    raw().exec("DROP TRIGGER IF EXISTS refuse");
  }
  EXPECT_EQ(finish_turn(dir.path(), 99, "q", "lost", std::nullopt, std::nullopt), fail(std::string(sqlite::kNoRows)));
}

TEST_F(TurnRecords, FilesAndAddressesKeepOneRowPerKey) {
  const std::int64_t first = begin("a", "q", kStart);
  const std::int64_t second = begin("a", "q2", kStart + 1);  // same topic
  // `a.txt` is given twice and the later text wins. It ends up behind `b.txt`, so the old row is
  // replaced by a new one and not updated in place.
  ASSERT_TRUE(save_files(dir.path(), first, {{"a.txt", "old"}, {"b.txt", "b"}, {"a.txt", "new"}}).has_value());
  EXPECT_EQ(value("SELECT group_concat(name||'='||text,' ') FROM (SELECT * FROM turn_files ORDER BY rowid)"),
            "b.txt=b a.txt=new");

  std::vector<std::string> many;
  for (int i = 0; i < 501; ++i) many.push_back("https://e.example/" + std::to_string(i));
  ASSERT_TRUE(save_urls(dir.path(), first, many).has_value());
  ASSERT_TRUE(save_urls(dir.path(), second, {"https://e.example/0"}).has_value());  // already known to the topic
  // An unknown turn is no error here, but nothing is stored for it: the count stays at 501.
  ASSERT_TRUE(save_urls(dir.path(), 99, {"https://nowhere.example/"}).has_value());
  EXPECT_EQ(value("SELECT count(*) FROM search_urls"), "501");
  auto got = urls(dir.path(), second);
  ASSERT_TRUE(got.has_value()) << got.error();
  ASSERT_EQ(got->size(), 500u);
  // Addresses 0 to 500 are one more than `urls` returns, so /0 is left out. Saving it again for
  // the second turn did not make it newer, or it would stand at the front.
  EXPECT_EQ(got->front(), "https://e.example/500");
  EXPECT_EQ(got->back(), "https://e.example/1");
  EXPECT_TRUE(urls(dir.path(), 99)->empty());
}

// A file's name is a label stored as a value: no name can make anything appear on disk, in the
// companion folder or outside it.
TEST_F(TurnRecords, HostileFileNamesStayLabels) {
  std::filesystem::create_directories(dir / "companion");
  const auto folder = dir / "companion";
  // The link's target does not exist; a file written to `link/inside` as a path would leave the
  // folder through it.
  std::filesystem::create_symlink(dir / "outside", folder / "link");
  // Read as paths, these names lead one level up, to an absolute place, through the link, upwards
  // with backslashes, and up from a subfolder. The process id keeps the absolute name apart from
  // those of other running tests.
  const std::vector<attachments::AttachedFile> files = attachments::bounded(
      {{"../x", "1"}, {"/tmp/absolute-" + std::to_string(::getpid()), "2"}, {"link/inside", "3"}, {"..\\..\\y", "4"},
       {"a/../../../z", "5"}});
  auto begun = begin_topic_turn(folder, clock, "a", "［文件：../x］", kStart, TopicChoice::automatic(), nullptr);
  ASSERT_TRUE(begun.has_value());
  ASSERT_TRUE(save_files(folder, begun->id, files).has_value());
  auto next = begin_topic_turn(folder, clock, "a", "q", kStart + 1, TopicChoice::automatic(), nullptr);
  ASSERT_TRUE(next.has_value());
  ASSERT_EQ(next->earlier.size(), 1u);
  EXPECT_EQ(next->earlier[0].files, files);

  std::vector<std::string> entries;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) entries.push_back(entry.path().filename());
  std::ranges::sort(entries);
  // This thread keeps its connection open, so the write-ahead log and its index are there beside the file.
  EXPECT_EQ(entries, (std::vector<std::string>{"history.sqlite3", "history.sqlite3-shm", "history.sqlite3-wal", "link"}));
  // Places where `../x`, the link's target and the absolute name would have turned up.
  EXPECT_FALSE(std::filesystem::exists(dir / "x"));
  EXPECT_FALSE(std::filesystem::exists(dir / "outside"));
  EXPECT_FALSE(std::filesystem::exists("/tmp/absolute-" + std::to_string(::getpid())));
}

TEST_F(TurnRecords, AScheduledRunUsesItsOriginOrAClosedTopic) {
  const std::int64_t first = begin("a", "q", kStart);
  raw().exec("UPDATE sessions SET closed=1");
  auto db = raw();
  struct Case {
    std::optional<std::int64_t> origin;
    const char* pet;
    bool reuses;
  };
  // An origin is reused only when it exists and belongs to the same pet. Otherwise the run gets a
  // new topic without an error, whereas `TopicChoice::given` fails in those cases.
  const Case cases[] = {{topic_of(first), "a", true}, {topic_of(first), "b", false}, {std::nullopt, "a", false},
                        {77, "a", false}};
  for (const Case& c : cases) {
    std::pair<std::int64_t, std::int64_t> got;
    // `begin_scheduled_tx` runs inside a transaction opened by its caller. The pair it returns is
    // the turn, then the topic.
    ASSERT_TRUE(sqlite::immediate(db, [&]() -> Status {
      got = QUIMBLY_TRY(begin_scheduled_tx(db, clock, c.pet, "task", kStart + kMinute, c.origin));
      return ok();
    }));
    EXPECT_EQ(got.second == topic_of(first), c.reuses);
    // Reused or new, the topic is closed after the run, while its `last_at` moves to the time of
    // the run.
    EXPECT_EQ(value("SELECT closed||pet||last_at FROM sessions WHERE id=" + std::to_string(got.second)),
              "1" + std::string(c.pet) + std::to_string(kStart + kMinute));
    // No more than a minute has passed since the latest turn, which is under the ten minutes from
    // which a gap is named.
    EXPECT_EQ(value("SELECT time_note FROM turns WHERE id=" + std::to_string(got.first)), "［现在 00:01。］");
  }
  EXPECT_EQ(value("SELECT count(*) FROM sessions WHERE closed=0"), "0");
}

}  // namespace
}  // namespace quimbly::history
