// The topics of the history on real database files: titles, the current topic, the topic list, reading
// and reopening a topic, the planner's tasks made from a topic, and deleting a topic with or without
// them as one transaction over the history and the reminders database.
#include "topics/topics.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/sqlite.h"
#include "history/database.h"
#include "history/reads.h"
#include "history/turn_records.h"
#include "locale/locale.h"
#include "reminders/reminders.h"
#include "testing/english.h"
#include "testing/temp_dir.h"

namespace quimbly::topics {
namespace {

namespace fs = std::filesystem;

// A fixed moment in milliseconds, so results don't depend on the day the tests run. Half an hour
// is 1'800'000 on this scale.
constexpr std::int64_t kNow = 1'767'225'600'000;

// Every row of each table, each value as text ("~" for NULL), so two moments of a file can be compared.
std::string contents(SQLite::Database& db, const std::vector<std::string>& tables) {
  // A table with one row comes out as "sessions: (1,mochi,500,1,)" and a line break, with a comma
  // after the last value too. Rows come in the order SQLite reads them, and the expected texts
  // below count on that being by ID. Table names go straight into the SQL.
  std::string out;
  for (const std::string& table : tables) {
    out += table + ":";
    SQLite::Statement query(db, "SELECT * FROM " + table);
    while (query.executeStep()) {
      out += " (";
      for (int i = 0; i < query.getColumnCount(); ++i) {
        // NULL has to be asked for first, because getString gives an empty string for it and the
        // two would look alike. Blobs are read as text, so x'41' shows as "A".
        out += query.getColumn(i).isNull() ? std::string("~") : query.getColumn(i).getString();
        out += ',';
      }
      out += ')';
    }
    out += '\n';
  }
  return out;
}

// The helpers open a connection, write and close it again, so the code under test works on files
// as another part of the program would have left them. The versions that take a folder serve tests
// which need fresh databases for each case.
class Topics : public testing::EnglishTest {
 protected:
  // Goes through the history's own opening, which provides the tables the helpers insert into. A
  // connection can't be copied, so it is moved out of the result.
  SQLite::Database history_db(const fs::path& folder) {
    auto db = history::open(folder);
    EXPECT_TRUE(db) << db.error();
    return std::move(*db);
  }
  SQLite::Database tasks_db(const fs::path& folder) {
    auto db = reminders::db(folder);
    EXPECT_TRUE(db) << db.error();
    return std::move(*db);
  }

  // In `closed`, 0 is an open topic, 1 a closed one and 2 a deleted one, whose row remains. The
  // value is written directly, so a test can set up states without going through the calls it
  // examines.
  void topic(std::int64_t id, const std::string& pet, std::int64_t last_at, int closed, const fs::path& folder) {
    auto db = history_db(folder);
    SQLite::Statement insert(db, "INSERT INTO sessions(id,pet,last_at,closed) VALUES(?,?,?,?)");
    insert.bind(1, id);
    insert.bind(2, pet);
    insert.bind(3, last_at);
    insert.bind(4, closed);
    insert.exec();
  }
  void topic(std::int64_t id, const std::string& pet, std::int64_t last_at, int closed) {
    topic(id, pet, last_at, closed, dir.path());
  }

  // The time is kNow plus the turn's ID: turn 3 is at kNow + 3, and higher IDs are later. The last
  // use of the topic isn't touched, and the search index isn't filled here; that takes a call to
  // index_listed.
  void turn(std::int64_t id, std::int64_t topic_id, const std::string& question, const std::string& answer,
            const fs::path& folder) {
    auto db = history_db(folder);
    SQLite::Statement insert(db, "INSERT INTO turns(id,session,question,answer,at,time_note) VALUES(?,?,?,?,?,'')");
    insert.bind(1, id);
    insert.bind(2, topic_id);
    insert.bind(3, question);
    insert.bind(4, answer);
    insert.bind(5, kNow + id);
    insert.exec();
  }
  void turn(std::int64_t id, std::int64_t topic_id, const std::string& question, const std::string& answer = "a") {
    turn(id, topic_id, question, answer, dir.path());
  }

  // Everything a turn of the history may have besides its row.
  void turn_extras(std::int64_t id, std::int64_t topic_id, const fs::path& folder) {
    // The image bytes x'41' are the letter A, which is "QQ==" in base64 and "A" in a dump. The
    // last two tables belong to the topic and not the turn, hence the OR IGNORE for a topic that
    // already has its row.
    auto db = history_db(folder);
    const std::string turn_id = std::to_string(id);
    const std::string topic_id_text = std::to_string(topic_id);
    db.exec("INSERT INTO turn_steps VALUES(" + turn_id + ",'[\"s\"]');"
            "INSERT INTO turn_sources VALUES(" + turn_id + ",'[\"u\"]');"
            "INSERT INTO turn_files VALUES(" + turn_id + ",'a.txt','text');"
            "INSERT INTO turn_thumbnails VALUES(" + turn_id + ",x'41');"
            "INSERT INTO turn_images VALUES(" + turn_id + ",x'41');"
            "INSERT OR IGNORE INTO search_urls VALUES(" + topic_id_text + ",'https://example.org/');"
            "INSERT OR IGNORE INTO memory_context VALUES(" + topic_id_text + ",'memory');");
  }

  // A planner task made from `topic_id`, with a name when given, and a run in `run_status` when given.
  void task(std::int64_t id, std::int64_t topic_id, const std::string& message, std::optional<std::string> name,
            std::optional<std::string> run_status, const fs::path& folder) {
    // The parts of a task are in separate tables joined by its ID, so a delete has to reach each
    // of them. The request key is made from the ID, which gives "key3" for task 3 in the expected
    // text further down.
    auto db = tasks_db(folder);
    SQLite::Statement insert(db, "INSERT INTO reminders(id,pet,message,rule,request_key) VALUES(?,'mochi',?,'{}',?)");
    insert.bind(1, id);
    insert.bind(2, message);
    insert.bind(3, "key" + std::to_string(id));
    insert.exec();
    // This row is the only link between the two databases: the task's ID, then the ID of the topic
    // it was made from.
    db.exec(fmt::format("INSERT INTO task_origins VALUES({},{})", id, topic_id));
    if (name) {
      SQLite::Statement named(db, "INSERT INTO reminder_names VALUES(?,?)");
      named.bind(1, id);
      named.bind(2, *name);
      named.exec();
    }
    // Without a status the task has no run at all, which differs from a run that is done.
    if (run_status) {
      SQLite::Statement run(db, "INSERT INTO task_runs(reminder,due,instruction,pet,mode,status) VALUES(?,0,'i','mochi','agent',?)");
      run.bind(1, id);
      run.bind(2, *run_status);
      run.exec();
    }
  }

  // Takes in the search index and the tables that hang on turns and topics, so comparing two of
  // these texts shows a partial write in any of them.
  std::string history_contents(const fs::path& folder) {
    auto db = history_db(folder);
    return contents(db, {"sessions", "turns", "turn_search", "turn_steps", "turn_sources", "turn_files",
                         "turn_thumbnails", "turn_images", "search_urls", "memory_context", "deleted_turn_limit"});
  }
  // Includes the runs, so a delete that was undone must have brought those back as well.
  std::string tasks_contents(const fs::path& folder) {
    auto db = tasks_db(folder);
    return contents(db, {"reminders", "reminder_names", "task_origins", "task_runs"});
  }

  // Topic 1 of mochi with turns 1 and 2 and everything they hold, topic 2 with turn 3; tasks 1 (named
  // "Plants") and 2 (a long message) made from topic 1, task 3 from topic 2.
  void deletable(const fs::path& folder, std::optional<std::string> run_status = std::nullopt) {
    // Topic 2 is there as the neighbour: its turn, extras and task have to survive whatever
    // happens to topic 1.
    topic(1, "mochi", kNow, 0, folder);
    topic(2, "mochi", kNow - 10, 1, folder);
    turn(1, 1, "q1", "a1", folder);
    turn(2, 1, "q2", "a2", folder);
    turn(3, 2, "q3", "a3", folder);
    turn_extras(1, 1, folder);
    turn_extras(3, 2, folder);
    task(1, 1, "water the plants", "Plants", std::nullopt, folder);
    // Sixty characters, longer than the 50 that the list of linked tasks shows. The run, when a
    // test asks for one, belongs to this task.
    task(2, 1, std::string(60, 'm'), std::nullopt, run_status, folder);
    task(3, 2, "other", std::nullopt, std::nullopt, folder);
    auto db = history_db(folder);
    // Fills the search index, so that a delete has index entries to remove and a leftover one
    // would show.
    ASSERT_TRUE(history::index_listed(db).has_value());
  }

  testing::TempDir dir;
};

TEST_F(Topics, TitlesTakeTheFirstLineWithMarkersAsLabelsAndFortyCharacters) {
  // Each of these characters takes three bytes in UTF-8, so n characters are the first n * 3
  // bytes. A cut made by bytes would give a shorter title or split a character.
  const std::string cjk50 = [] {
    std::string text;
    for (int i = 0; i < 50; ++i) text += "字";
    return text;
  }();
  struct Case {
    const char* name;
    const char* language;
    std::string question;
    std::string title;
  };
  // In the last row the label "[Screenshot] " takes 13 of the 40 characters, which leaves 27 for
  // the text. A label is followed by one space unless the title ends there or white space follows
  // already; U+3000 counts as such although it isn't ASCII. Only a marker at its expected place is
  // turned into a label, so a second file marker stays as it was typed.
  const Case cases[] = {
      {"empty", "en", "", ""},
      {"an 11-byte line as it is", "en", "hello world\nmore", "hello world"},
      {"the first line, without its carriage return", "en", "first line of it\r\nsecond", "first line of it"},
      {"screenshot marker", "en", "［截图］What is this?", "[Screenshot] What is this?"},
      {"screenshot marker alone", "en", "［截图］", "[Screenshot]"},
      {"no second space after a label", "en", "［截图］ spaced", "[Screenshot] spaced"},
      {"no space before white space of any kind", "en", "［图片］\u3000hi", "[Image]\u3000hi"},
      {"picture and file markers", "en", "［图片］［文件：a.txt］hi", "[Image] [File: a.txt] hi"},
      {"file marker alone", "en", "［文件：notes.md］read this", "[File: notes.md] read this"},
      {"only the first file marker", "en", "［文件：a］［文件：b］", "[File: a] ［文件：b］"},
      {"a file marker without its closing bracket stays", "en", "［文件：a.txt hi there", "［文件：a.txt hi there"},
      {"Chinese labels keep their brackets, no space", "zh", "［图片］［文件：a.txt］hi", "［图片］［文件：a.txt］hi"},
      {"fifty characters cut to forty", "en", std::string(50, 'x'), std::string(40, 'x')},
      {"forty characters, not bytes, of multi-byte text", "en", cjk50, cjk50.substr(0, 40 * 3)},
      {"the cut counts the label", "en", "［截图］" + cjk50, "[Screenshot] " + cjk50.substr(0, 27 * 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Labels depend on the language, which is global, so each case sets its own. Otherwise the
    // Chinese row would decide the language of the rows after it.
    locale::set(c.language);
    EXPECT_EQ(format_topic_title(c.question), c.title);
  }
}

// The topic of moss was used just now but is closed, so the last case shows two things: recent use
// isn't enough, and mochi's open topic isn't given to another pet.
TEST_F(Topics, TheCurrentTopicIsThePetsOpenOneUsedWithinHalfAnHour) {
  topic(1, "moss", kNow, 1);
  topic(2, "mochi", kNow, 0);
  struct Case {
    const char* name;
    std::string pet;
    std::int64_t now;
    std::optional<std::int64_t> current;
  };
  // The limit is inclusive: 30 * 60 * 1000 = 1'800'000 milliseconds still counts, and one more
  // doesn't.
  const Case cases[] = {
      {"exactly thirty minutes later", "mochi", kNow + 1'800'000, 2},
      {"one millisecond more", "mochi", kNow + 1'800'001, std::nullopt},
      {"another pet", "moss", kNow, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = current(dir.path(), c.pet, c.now);
    ASSERT_TRUE(found) << found.error();
    // Having no current topic is a successful result with an empty optional. An error is kept for
    // a read that failed.
    EXPECT_EQ(*found, c.current);
  }
}

TEST_F(Topics, TheListHoldsTopicsWithTurnsNewestFirstFilteredByTextAndPet) {
  // Topics 4 and 5 have the latest times, so if the filter on deleted topics or on those without
  // turns were lost, they would head the list.
  topic(1, "mochi", 500, 1);
  topic(2, "moss", 700, 0);
  topic(3, "mochi", 700, 1);  // same last use as 2: the higher id first
  topic(4, "mochi", 900, 2);  // deleted
  topic(5, "mochi", 950, 1);  // no turns
  // The title comes from this first question of topic 1, while the search also looks at the
  // answers and at the second turn.
  turn(1, 1, "［截图］What is this?\nmore", "a cat");
  turn(2, 1, "second", "Tea time");
  turn(3, 2, "hello", "hi");
  turn(4, 3, "tea?", "no");
  turn(5, 4, "tea", "deleted");

  struct Case {
    const char* name;
    std::string query;
    std::optional<std::string> pet;
    std::vector<Topic> topics;
  };
  const Topic first{1, "[Screenshot] What is this?", 500, 2, "mochi"};
  const Topic second{2, "hello", 700, 1, "moss"};
  const Topic third{3, "tea?", 700, 1, "mochi"};
  // The query "hi" finds topic 2 by its answer and topic 1 by the letters inside "this". "t is th"
  // runs across the words of "What is this?", so matching goes by characters, not by whole words.
  // " tea " finds topic 3 but not the "Tea time" of topic 1, because case counts.
  const Case cases[] = {
      {"spaces only: every topic with a turn", "   ", std::nullopt, {third, second, first}},
      {"one pet", "", "mochi", {third, first}},
      {"text in a question or an answer, case-sensitive, trimmed", " tea ", std::nullopt, {third}},
      {"text in an answer", "Tea", std::nullopt, {first}},
      {"fewer than three characters, which the index cannot look up", "hi", std::nullopt, {second, first}},
      {"text across words", "t is th", std::nullopt, {first}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto listed = list_for(dir.path(), c.query, c.pet);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(*listed, c.topics);
  }
  // Compares the text and not the parsed value, so the key names, their order and the absence of
  // spaces are fixed too.
  EXPECT_EQ(json::compact(to_json(first)),
            R"({"id":1,"title":"[Screenshot] What is this?","lastAt":500,"turns":2,"pet":"mochi"})");
}

// A question the turn rewrites with its answer (the pet's questions and the user's answers added) is
// searched by what it says now, in the topic list and in the brain's search alike.
TEST_F(Topics, ARewrittenQuestionIsFoundByItsNewWordsAndNotItsOldOnes) {
  clock::TestClock clock{kNow};
  // Stores the turn with its first question, so the old words have a chance to reach the index
  // before they are replaced.
  auto begun = history::begin_topic_turn(dir.path(), clock, "mochi", "Which kettle boils fastest?", kNow,
                                         history::TopicChoice::automatic(), nullptr);
  ASSERT_TRUE(begun) << begun.error();
  // The question passed here takes the place of the one stored at the start. The words of the old
  // one must then stop matching.
  ASSERT_TRUE(history::finish_turn(dir.path(), begun->id, std::string("Where did the teapot go?"), "On the shelf",
                                   std::nullopt, std::nullopt));
  struct Case {
    const char* query;
    std::size_t topics;
  };
  // One topic with one turn exists, so the same number serves for the topics listed and the turns
  // found. "did the" contains a space, which checks a phrase across words; "Which" appeared in the
  // old question only.
  for (const Case& c : {Case{"teapot", 1}, Case{"did the", 1}, Case{"kettle", 0}, Case{"Which", 0}}) {
    SCOPED_TRACE(c.query);
    auto listed = list_for(dir.path(), c.query, std::nullopt);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->size(), c.topics);
    auto found = history::search(dir.path(), c.query);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->size(), c.topics);
  }
}

// The list is read on the main thread and never writes: the turns the index has not taken yet (listed for
// its next batch) are looked for as they are, and a turn indexed before it was rewritten is found by what
// it says now only.
TEST_F(Topics, TheListFindsTurnsTheIndexHasNotTakenYetWithoutWriting) {
  topic(1, "mochi", 500, 1);
  topic(2, "mochi", 600, 1);
  // Turns 1 and 2 are indexed in the block below. After that turn 1 is rewritten and turn 3 added,
  // which gives three kinds: indexed and current, indexed but out of date, and not indexed.
  turn(1, 1, "Which kettle boils fastest?", "the blue one");
  turn(2, 2, "Where is the garden hose?", "in the shed");
  {
    auto db = history_db(dir.path());
    ASSERT_TRUE(history::index_listed(db).has_value());
    // A direct update, with no indexing after it: the index was built while this question still
    // said "kettle". A list that relied on the index alone would find the old word and miss
    // "teapot".
    db.exec("UPDATE turns SET question='Where did the teapot go?' WHERE id=1");
  }
  turn(3, 2, "And the watering can?", "beside it");
  struct Case {
    const char* query;
    std::vector<std::int64_t> topics;
  };
  // "garden hose" comes from the index, "watering" from a turn still waiting for it. "the" needs
  // both ways at once, and the merged result still has topic 2, used at 600, before topic 1, used
  // at 500.
  for (const Case& c : {Case{"teapot", {1}}, Case{"kettle", {}}, Case{"watering", {2}}, Case{"garden hose", {2}},
                        Case{"the", {2, 1}}}) {
    SCOPED_TRACE(c.query);
    auto listed = list_for(dir.path(), c.query, std::nullopt);
    ASSERT_TRUE(listed) << listed.error();
    std::vector<std::int64_t> ids;
    for (const Topic& topic : *listed) ids.push_back(topic.id);
    EXPECT_EQ(ids, c.topics);
  }
  auto db = history_db(dir.path());
  // Turns 1 and 3 are still waiting after five searches, so listing took nothing into the index.
  // Turn 1 is here because its rewrite put it back.
  EXPECT_EQ(db.execAndGet("SELECT group_concat(turn) FROM unindexed_turns").getString(), "1,3");
}

// The steps and sources a turn stored reach the page as stored; a text damaged in the file gives the
// empty value instead, and the answer stays one valid document.
TEST_F(Topics, StoredStepsAndSourcesGoOutAsStoredAndDamagedOnesAsEmpty) {
  struct Case {
    const char* name;
    std::string stored;  // the same text as steps and as sources
    std::string steps;   // as the page gets them
    std::string sources;
  };
  const std::string written = R"([{"reason":"\"quoted\" \u00e9","status":"done","title":"小猫 😀","tool":"t"}])";
  // The damaged rows cover text that stops early, text that is no JSON, two valid values in a row,
  // and a UTF-8 lead byte without its second byte. The replacements are the same values that a
  // turn with no steps or sources has: null and an empty array.
  const Case cases[] = {
      {"as written", written, written, written},
      {"cut short", R"([{"status":"done")", "null", "[]"},
      {"not JSON", "steps", "null", "[]"},
      {"two values", "[1][2]", "null", "[]"},
      {"invalid UTF-8", "[\"\xC3\"]", "null", "[]"},
  };
  topic(1, "mochi", kNow, 1);
  std::int64_t id = 0;
  for (const Case& c : cases) {
    // The name of the case is stored as the question, so each turn in the answer can be traced
    // back to its row in the table.
    turn(++id, 1, c.name);
    auto db = history_db(dir.path());
    for (const char* table : {"turn_steps", "turn_sources"}) {
      SQLite::Statement insert(db, fmt::format("INSERT INTO {} VALUES(?,?)", table));
      insert.bind(1, id);
      insert.bind(2, c.stored);
      insert.exec();
    }
  }
  auto read = turns(dir.path(), 1);
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->count, std::size(cases));
  const std::string answer = json::compact(to_json(*read));
  // Stored text goes into the answer as it is, so one damaged value let through would break the
  // document for all turns. Parsing the whole answer checks for that.
  auto back = json::parse(answer);
  ASSERT_TRUE(back) << back.error() << " in " << answer;
  ASSERT_EQ(back->size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    // The search includes the neighbouring keys up to the question, which ties the steps and
    // sources found to the turn of this case and not to some other one.
    EXPECT_NE(answer.find(R"("steps":)" + cases[i].steps + R"(,"sources":)" + cases[i].sources +
                          R"(,"question":")" + cases[i].name + "\""),
              std::string::npos)
        << answer;
    EXPECT_EQ((*back)[i]["question"], cases[i].name);
  }
}

TEST_F(Topics, ReopeningMovesTheTopicToThePetAndClosesTheOpenOne) {
  // Topic 1 belongs to another pet, topic 2 is the one mochi has open, and topic 3 is deleted.
  // Reopening topic 1 has to change the first two and leave the third.
  topic(1, "moss", kNow - 5000, 1);
  topic(2, "mochi", kNow - 10, 0);
  topic(3, "mochi", kNow - 10, 2);
  turn(1, 1, "q1", "a1");
  turn_extras(1, 1, dir.path());
  turn(2, 1, "q2", "a2");

  ASSERT_TRUE(reopen(dir.path(), 1, "mochi", kNow));
  {
    auto db = history_db(dir.path());
    // Topic 1 now has the new pet, the time of reopening and closed = 0. Topic 2 is closed but
    // keeps its last use, so closing it this way doesn't move it up the list.
    EXPECT_EQ(contents(db, {"sessions"}),
              fmt::format("sessions: (1,mochi,{},0,) (2,mochi,{},1,) (3,mochi,{},2,)\n", kNow, kNow - 10, kNow - 10));
  }
  auto current_topic = current(dir.path(), "mochi", kNow);
  ASSERT_TRUE(current_topic) << current_topic.error();
  EXPECT_EQ(*current_topic, 1);

  // The moved topic's turns now read as mochi's, oldest first with ids, steps, sources and thumbnail.
  auto read = turns(dir.path(), 1);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->count, 2u);
  // Turn 1 has a thumbnail, the byte x'41' as a data URL; for turn 2 the key is left out
  // altogether, while missing steps are null and missing sources an empty array. The doubled
  // braces are how fmt writes a single one.
  EXPECT_EQ(json::compact(to_json(*read)),
            fmt::format(R"([{{"id":1,"thumbnail":"data:image/png;base64,QQ==","steps":["s"],"sources":["u"],)"
                        R"("question":"q1","answer":"a1","at":{},"timeNote":"","pet":"mochi"}},)"
                        R"({{"id":2,"steps":null,"sources":[],"question":"q2","answer":"a2","at":{},)"
                        R"("timeNote":"","pet":"mochi"}}])",
                        kNow + 1, kNow + 2));
  // A topic without turns, or none at all, is the empty array.
  for (std::int64_t empty : {std::int64_t{2}, std::int64_t{99}}) {
    auto none = turns(dir.path(), empty);
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(none->count, 0u);
    EXPECT_EQ(json::compact(to_json(*none)), "[]");
  }

  const std::string before = history_contents(dir.path());
  // A deleted topic and one that doesn't exist are refused with the same error. The comparison
  // after them shows that the refusal also left mochi's open topic open, although reopening would
  // have closed it.
  EXPECT_EQ(reopen(dir.path(), 3, "mochi", kNow + 1), fail(std::string(sqlite::kNoRows)));
  EXPECT_EQ(reopen(dir.path(), 99, "mochi", kNow + 1), fail(std::string(sqlite::kNoRows)));
  EXPECT_EQ(history_contents(dir.path()), before);
}

TEST_F(Topics, DeletingRemovesTheTopicsHistoryAndItsTasksWhenAsked) {
  struct Case {
    const char* name;
    bool remove_tasks;
    std::string tasks_left;
  };
  const Case cases[] = {
      {"with its tasks", true, "reminders: (3,mochi,other,{},~,~,~,0,key3,)\n"},
      {"without its tasks", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own folder, since the delete uses up what was set up.
    testing::TempDir folder;
    deletable(folder.path());
    auto shown = linked_tasks(folder.path(), 1);
    ASSERT_TRUE(shown) << shown.error();
    // A task is shown by its name when it has one, otherwise by its message, here cut from 60
    // characters to 50.
    EXPECT_EQ(*shown, (std::vector<LinkedTask>{{1, "Plants"}, {2, std::string(50, 'm')}}));
    const std::string tasks_before = tasks_contents(folder.path());

    // The tasks the caller believes are linked to the topic. They are compared with the links in
    // the database, so they have to match for the delete to go ahead, even when the tasks are to
    // be kept.
    const std::int64_t expected[] = {1, 2};
    ASSERT_TRUE(delete_with_tasks(folder.path(), 1, c.remove_tasks, expected));

    auto db = history_db(folder.path());
    // The row of topic 1 stays, marked with closed = 2 and with its last use unchanged, while its
    // turns, index entries and extras are gone. What remains in the other tables belongs to turn 3
    // and topic 2, apart from the new row in deleted_turn_limit.
    EXPECT_EQ(contents(db, {"sessions", "turns", "turn_search", "turn_steps", "turn_sources", "turn_files",
                            "turn_thumbnails", "turn_images", "search_urls", "memory_context", "deleted_turn_limit"}),
              fmt::format("sessions: (1,mochi,{},2,) (2,mochi,{},1,)\nturns: (3,2,q3,a3,{},,)\nturn_search: (q3,a3,)\n"
                          "turn_steps: (3,[\"s\"],)\nturn_sources: (3,[\"u\"],)\nturn_files: (3,a.txt,text,)\n"
                          "turn_thumbnails: (3,A,)\nturn_images: (3,A,)\n"
                          "search_urls: (2,https://example.org/,)\nmemory_context: (2,memory,)\n"
                          "deleted_turn_limit: (1,2,)\n",
                          kNow, kNow - 10, kNow + 3));
    if (c.remove_tasks) {
      auto tasks = tasks_db(folder.path());
      // Only task 1 had a name, so no names are left once it is gone. Task 3 keeps its link to
      // topic 2.
      EXPECT_EQ(contents(tasks, {"reminders", "reminder_names", "task_origins"}),
                c.tasks_left + "reminder_names:\ntask_origins: (3,2,)\n");
    } else {
      EXPECT_EQ(tasks_contents(folder.path()), tasks_before);
    }
    // Deleting it again finds nothing to delete; tasks kept still name it as their origin.
    const std::vector<std::int64_t> still_linked = c.remove_tasks ? std::vector<std::int64_t>{} : std::vector<std::int64_t>{1, 2};
    // The list passed matches the links as they are now, empty or 1 and 2, so a mismatch can't be
    // the reason for the refusal: it is the topic that is no longer there to delete.
    EXPECT_EQ(delete_with_tasks(folder.path(), 1, c.remove_tasks, still_linked), fail(std::string(sqlite::kNoRows)));
  }
}

TEST_F(Topics, ARefusedOrFailedDeleteChangesNeitherDatabase) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> expected;
    std::optional<std::string> run_status;
    const char* fault;  // a trigger put into the history file, or null
    std::string error;
  };
  // In the first case the caller knows of task 1 only, while task 2 is linked too. The second
  // stops at a run that is still going. The third uses a finished run, which is let through, so
  // the delete gets as far as the trigger and fails with its text.
  const Case cases[] = {
      {"a task was made meanwhile", {1}, std::nullopt, nullptr, locale::t("host.tasksChanged")},
      {"one of its tasks runs", {1, 2}, "running", nullptr, locale::t("host.taskRunning")},
      {"the history's write fails after the tasks were deleted", {1, 2}, "done",
       "CREATE TRIGGER refuse BEFORE DELETE ON turns BEGIN SELECT RAISE(ABORT,'injected'); END", "injected"},
  };
  for (const Case& c : cases) {
    // Both refusals hold even when the tasks would be kept. With removal, the third case needs
    // deletions in the reminders database to be undone by a failure in the history, which works
    // only if one transaction spans both files.
    for (bool remove_tasks : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, remove tasks {}", c.name, remove_tasks));
      testing::TempDir folder;
      deletable(folder.path(), c.run_status);
      // The trigger is stored in the file, so it outlives this short connection and meets the one
      // the delete opens.
      if (c.fault) history_db(folder.path()).exec(c.fault);
      const std::string history_before = history_contents(folder.path());
      // Taken after the setup and just before the call, so a difference later on can only come
      // from the delete.
      const std::string tasks_before = tasks_contents(folder.path());

      EXPECT_EQ(delete_with_tasks(folder.path(), 1, remove_tasks, c.expected), fail(c.error));

      EXPECT_EQ(history_contents(folder.path()), history_before);
      EXPECT_EQ(tasks_contents(folder.path()), tasks_before);
    }
  }
}

TEST_F(Topics, ACompanionPathThatIsNotUtf8IsRefusedBeforeAnythingIsAttached) {
  // The folder's name ends in a byte that is no UTF-8; the one beside it is that name as SQLite would
  // read it, the byte replaced by U+FFFD.
  const fs::path folder = dir / "companion\xff";
  const fs::path misread = dir / "companion\xef\xbf\xbd";
  // Both folders must exist. If the second were missing, a misread path would simply fail to open,
  // and the test couldn't tell that from a proper refusal.
  fs::create_directories(folder);
  fs::create_directories(misread);
  deletable(folder);
  const std::string history_before = history_contents(folder);
  const std::string tasks_before = tasks_contents(folder);

  const std::int64_t expected[] = {1, 2};
  // The IDs are right and no task is running, so the path is the only thing left to refuse.
  EXPECT_EQ(delete_with_tasks(folder, 1, true, expected), fail(locale::t("host.tasksPathUnreadable")));
  EXPECT_EQ(routing_db(folder).error(), locale::t("host.tasksPathUnreadable"));

  EXPECT_EQ(history_contents(folder), history_before);
  EXPECT_EQ(tasks_contents(folder), tasks_before);
  // SQLite creates a database file that it doesn't find, so a reminders file here would mean that
  // the path had been altered and another folder's database attached.
  EXPECT_FALSE(fs::exists(misread / "reminders.sqlite3"));
  // Reading the links goes through the planner's own opening, which takes the path as it is.
  auto shown = linked_tasks(folder, 1);
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ(*shown, (std::vector<LinkedTask>{{1, "Plants"}, {2, std::string(50, 'm')}}));
}

}  // namespace
}  // namespace quimbly::topics
