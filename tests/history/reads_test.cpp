/*
 * Checks what is read back from the conversation store: time notes, the turn list, single rows,
 * word search, a topic's memory text and the due review. The store tests write turns with `begin`
 * and `finish_with_tools` under `dir` and read them through the functions under test, while
 * `raw()` supplies rows and changes those functions do not make. Turn ids count up from 1 in an
 * empty store, so expected ids depend on the order of the `begin` calls. `kStart` is 2026-01-01
 * 00:00 UTC, a Thursday.
 */
#include "history/reads.h"

#include <limits>

#include "base/sqlite.h"
#include "fixture.h"

namespace quimbly::history {
namespace {

using Reads = HistoryTest;

// A gap is cut down to one whole unit, not rounded: 59 min 59 s reads as 59 minutes, 47 h as 1
// day. Under ten minutes, with a negative gap or with no earlier turn, weekday and gap are both
// left out.
TEST_F(Reads, TimeNoteNamesTheGapInWholeUnits) {
  // 2025-12-31 09:05 UTC, a Wednesday.
  const std::int64_t now = kStart - 15 * kHour + 5 * kMinute;
  struct Case {
    std::optional<std::int64_t> gap_ms;
    const char* note;
  };
  const Case cases[] = {
      {std::nullopt, "［现在 09:05。］"},
      {10 * kMinute - 1, "［现在 09:05。］"},
      {-kHour, "［现在 09:05。］"},
      {10 * kMinute, "［现在 09:05，星期三。距上次说话 10 分钟。］"},
      {59 * kMinute + 59'000, "［现在 09:05，星期三。距上次说话 59 分钟。］"},
      {kHour, "［现在 09:05，星期三。距上次说话 1 小时。］"},
      {2 * kHour, "［现在 09:05，星期三。距上次说话 2 小时。］"},
      {23 * kHour + 59 * kMinute, "［现在 09:05，星期三。距上次说话 23 小时。］"},
      {24 * kHour, "［现在 09:05，星期三。距上次说话 1 天。］"},
      {47 * kHour, "［现在 09:05，星期三。距上次说话 1 天。］"},
  };
  for (const Case& c : cases) {
    std::optional<std::int64_t> earlier;
    if (c.gap_ms) earlier = now - *c.gap_ms;
    EXPECT_EQ(time_note(clock, now, earlier), c.note) << (c.gap_ms ? *c.gap_ms : -1);
  }
  // Local time: eight hours east it is 17:05, still Wednesday; an instant before 1970 and a gap past
  // the 64-bit range work too.
  clock.set_utc_offset(8 * 3600);
  EXPECT_EQ(time_note(clock, now, now - kHour), "［现在 17:05，星期三。距上次说话 1 小时。］");
  clock.set_utc_offset(0);
  EXPECT_EQ(time_note(clock, -kHour, std::numeric_limits<std::int64_t>::max()), "［现在 23:00。］");
  // The gap is 2^63 ms, one more than a signed 64-bit value holds, so a plain subtraction would
  // overflow. Divided by 86,400,000 it gives 106751991167 whole days.
  EXPECT_EQ(time_note(clock, 0, std::numeric_limits<std::int64_t>::min()),
            "［现在 00:00，星期四。距上次说话 106751991167 天。］");
}

// Of 101 turns the newest 100 come back, newest first, so q1 drops off. Only turn 100 is answered;
// q101 at the front shows that unanswered turns are listed too.
TEST_F(Reads, ListGivesTheHundredNewestTurnsAnsweredOrNot) {
  auto empty = list(dir.path());
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_TRUE(empty->empty());
  for (int i = 1; i <= 101; ++i) begin(i % 2 ? "a" : "b", "q" + std::to_string(i), kStart + i * kHour);
  ASSERT_TRUE(finish_with_tools(dir.path(), 100, "answered", std::nullopt, json::Value::array({1})).has_value());
  auto turns = list(dir.path());
  ASSERT_TRUE(turns.has_value()) << turns.error();
  ASSERT_EQ(turns->size(), 100u);
  EXPECT_EQ(turns->front().question, "q101");
  EXPECT_EQ(turns->back().question, "q2");
  // `id` and `steps` are null although turn 100 has an id and stored steps: the list does not load
  // them. 100 hours after `kStart` is Monday 04:00.
  EXPECT_EQ(json::compact(to_json((*turns)[1])),
            "{\"id\":null,\"steps\":null,\"sources\":[],\"question\":\"q100\",\"answer\":\"answered\",\"at\":" +
                std::to_string(kStart + 100 * kHour) +
                ",\"timeNote\":\"［现在 04:00，星期一。距上次说话 1 小时。］\",\"pet\":\"b\"}");
}

TEST_F(Reads, TopicAndNoteOfATurn) {
  const std::int64_t turn = begin("a", "q", kStart);
  auto got = topic_and_note(dir.path(), turn);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, (std::pair<std::int64_t, std::string>{1, "［现在 00:00。］"}));
  EXPECT_EQ(topic_and_note(dir.path(), 9).error(), sqlite::kNoRows);
}

TEST_F(Reads, RowIsLenientWithStoredJsonAndStrictWithRequiredColumns) {
  auto db = raw();
  // `row` reads by position: question, answer, time, note, pet, sources, steps, id, thumbnail.
  // Malformed JSON becomes an empty array for sources and null for steps, and the turn is still
  // returned.
  SQLite::Statement bad(db, "SELECT 'q','a',1,'n','p','{not json','[1,',NULL,NULL");
  ASSERT_TRUE(bad.executeStep());
  auto turn = row(bad);
  ASSERT_TRUE(turn.has_value()) << turn.error();
  EXPECT_EQ(turn->sources, json::Value::array());
  EXPECT_TRUE(turn->steps.is_null());
  EXPECT_FALSE(turn->id.has_value());
  EXPECT_FALSE(turn->thumbnail.has_value());
  // The name in the error comes from `row` itself, since SQLite would call this unaliased column
  // NULL.
  SQLite::Statement missing(db, "SELECT 'q',NULL,1,'n','p'");
  ASSERT_TRUE(missing.executeStep());
  EXPECT_EQ(row(missing).error(), "Invalid column type Null at index: 1, name: answer");
}

// A row written straight into an answer's text reads exactly as the turn record it would make, whatever
// the columns hold: the texts the page receives do not depend on which of the two wrote them.
TEST_F(Reads, WriteRowWritesWhatTheTurnRecordWrites) {
  // Besides plain rows these cover blanks around JSON, two JSON values in one text, invalid UTF-8,
  // control characters, mixed-up column types, and columns that are NULL or absent. The test does
  // not say which rows are refused, only that both paths agree.
  const char* selects[] = {
      "SELECT 'q','a',5,'n','p','[\"u\"]',' [{\"tool\":\"t\"}] ',7,x'00010203fdfeff8081'",
      "SELECT 'q','a',1,'n','p','{not json','[1,',NULL,NULL",
      "SELECT 'q','a',1,'n','p','[1] [2]',CAST(x'5b2280ff225d' AS TEXT),-3,x''",
      "SELECT 'q','a',1,'n','p',NULL,NULL,NULL,NULL",
      "SELECT 'q','a',0,'n','p','[]','[]',0,NULL",
      "SELECT 'q','a',1,'n','p','',''",
      "SELECT 'q','a',1,'n','p','[]'",
      "SELECT char(1,34,92,10,127)||CAST(x'c3' AS TEXT)||'小猫😀','',2.5,'［现在 09:05。］','pimsy'",
      "SELECT 12,CAST(x'e697' AS TEXT)||'a',' 9','',''",
      "SELECT 'q','a',1,'n',NULL,'[]','[]',1,NULL",
      "SELECT NULL,NULL,1,'n','p'",
      "SELECT 'q','a',NULL,'n','p'",
      "SELECT 'q','a',1,'n'",
  };
  auto db = raw();
  for (const char* select : selects) {
    SCOPED_TRACE(select);
    SQLite::Statement query(db, select);
    ASSERT_TRUE(query.executeStep());
    const auto turn = row(query);
    json::Writer out;
    const Status written = write_row(query, out);
    // The error text must match too; where question and answer are both NULL, this also fixes
    // which column is reported first.
    if (!turn) {
      EXPECT_EQ(written, fail(turn.error()));
      continue;
    }
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(json::compact(std::move(out).finish()), json::compact(to_json(*turn)));
  }
}

class Search : public HistoryTest {
 protected:
  void add(const std::string& pet, const std::string& question, const std::string& answer, std::int64_t at) {
    const std::int64_t turn = begin(pet, question, at);
    ASSERT_TRUE(finish_with_tools(dir.path(), turn, answer, std::nullopt, std::nullopt).has_value());
  }
  std::string questions(std::string_view query) {
    auto found = search(dir.path(), query);
    EXPECT_TRUE(found.has_value()) << found.error();
    std::string out;
    for (const auto& item : *found) out += item["question"].get<std::string>() + "|";
    return out;
  }
};

// Turns matching more words come first, and among equals the newer one. Question and answer count
// together: 今天天气 answered by 明天下雨 matches both words and so beats the newer 天气.
TEST_F(Search, ShortWordsAreScannedAndRankedByHowManyMatch) {
  add("a", "only a here", "x", kStart);
  add("b", "both a and bc", "x", kStart + 1);
  add("a", "just bc", "x", kStart + 2);
  add("a", "neither", "zzz", kStart + 3);
  EXPECT_EQ(questions("a bc"), "both a and bc|just bc|only a here|");
  add("a", "今天天气", "明天下雨", kStart + 4);
  add("a", "天气", "不错", kStart + 5);
  EXPECT_EQ(questions("天气 下雨"), "今天天气|天气|");
}

TEST_F(Search, LongWordsUseTheIndexAsQuotedPhrasesOfAnyWord) {
  add("a", "the weather today", "sunny and warm", kStart);
  add("b", "a sports report", "the team won", kStart + 1);
  add("a", "nothing", "at all", kStart + 2);
  add("a", "say \"hi\" there", "quoted", kStart + 3);
  // One matching word is enough: `weather` is in the first turn, `report` in the second.
  auto found = search(dir.path(), "weather report");
  ASSERT_TRUE(found.has_value()) << found.error();
  ASSERT_EQ(found->size(), 2u);
  std::string all = json::compact(*found);
  EXPECT_NE(all.find("{\"answer\":\"sunny and warm\",\"dateMs\":" + std::to_string(kStart) +
                     ",\"pet\":\"a\",\"question\":\"the weather today\"}"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("\"question\":\"a sports report\""), std::string::npos) << all;
  // Query syntax in a word is matched literally; a word's double quote is doubled inside its phrase.
  EXPECT_EQ(questions("\"hi\""), "say \"hi\" there|");
  // "AND" is a phrase here, not an operator: any of the three words matches.
  auto any = search(dir.path(), "weather AND nothing");
  // As an operator, AND would find nothing, since no turn holds both words.
  ASSERT_TRUE(any.has_value()) << any.error();
  EXPECT_EQ(any->size(), 2u) << json::compact(*any);
  // The star belongs to the phrase; as a prefix search this would find `the weather today`.
  EXPECT_EQ(questions("wea*"), "");
}

TEST_F(Search, KeepsEightWordsFiveResultsAndCutsLongTexts) {
  EXPECT_EQ(search(dir.path(), " \t\u3000\n").value(), json::Value::array());
  EXPECT_EQ(search(dir.path(), "").value(), json::Value::array());
  add("a", "ninth-word", "x", kStart);
  // The only word that occurs in a turn stands ninth and is ignored; in the next query it is the
  // eighth and counts.
  EXPECT_EQ(questions("w1x w2x w3x w4x w5x w6x w7x w8x ninth-word"), "");
  EXPECT_EQ(questions("w1x w2x w3x w4x w5x w6x w7x ninth-word"), "ninth-word|");
  std::string long_answer(400, 'y');
  long_answer.append("字");
  // All six turns match `y` equally well, so the five newest remain and `many 5` leads. The
  // 401-character answer comes back cut to 320.
  for (int i = 0; i < 6; ++i) add("a", "many " + std::to_string(i), long_answer, kStart + 1 + i);
  auto found = search(dir.path(), "y");
  ASSERT_TRUE(found.has_value()) << found.error();
  ASSERT_EQ(found->size(), 5u);
  EXPECT_EQ((*found)[0]["question"], "many 5");
  EXPECT_EQ((*found)[0]["answer"], std::string(320, 'y'));
}

TEST(SearchWords, ControlCharactersAreDroppedFromWordsBeforeTheyCount) {
  using namespace std::string_literals;
  using Words = std::vector<std::string>;
  // The `s` suffix keeps a NUL inside the string. The second literal is split because `a` and `c`
  // are hex digits and would be read into the escape before them. C2 90 is U+0090 in UTF-8, a
  // control character, so `b` and `c` join to `bc`.
  const std::pair<std::string, Words> cases[] = {
      {"wea\0ther"s, {"weather"}},
      {"\x01" "a\x7F b\xC2\x90" "c\x1B", {"a", "bc"}},
      // A word of control characters only is no word, and does not count towards the eight.
      {"\0\x02 w1 w2 w3 w4 w5 w6 w7 w8 w9"s, {"w1", "w2", "w3", "w4", "w5", "w6", "w7", "w8"}},
      {"\0"s, {}},
  };
  for (const auto& [query, words] : cases) EXPECT_EQ(search_words(query), words) << query;
}

TEST_F(Search, ControlCharactersInTheQueryAreNoSyntax) {
  using namespace std::string_literals;
  // The choice between index and scan goes by the word left after the control characters are
  // dropped: `weather` uses the index, `ab` the scan.
  add("a", "the weather today", "sunny", kStart);
  add("a", "ab", "x", kStart + 1);
  const std::pair<std::string, std::string> cases[] = {
      {"wea\0ther"s, "the weather today|"},  // the full-text index
      {"a\0b"s, "ab|"},                      // the scan of short words
      {"\0\x1F"s, ""},
  };
  for (const auto& [query, found] : cases) EXPECT_EQ(questions(query), found);
}

TEST_F(Reads, SnapshotKeepsTheFirstMemoryAndRefreshesProfileAndPersonality) {
  const std::int64_t first = begin("a", "q", kStart);
  const std::string memory = R"({"personality":"calm","profile":"p1","user":"- （你记的）likes tea"})";
  EXPECT_EQ(snapshot(dir.path(), first, memory).value(), memory);
  // A minute later the turn joins the same topic, so its stored text is the base: `user` stays,
  // `personality` and `profile` come from the current text.
  const std::int64_t second = begin("a", "q2", kStart + kMinute);
  EXPECT_EQ(snapshot(dir.path(), second, R"({"personality":"bold","profile":"p2","user":"- （你记的）changed"})").value(),
            R"({"personality":"bold","profile":"p2","user":"- （你记的）likes tea"})");
  // Not JSON objects on either side: the stored text stays as it is.
  EXPECT_EQ(snapshot(dir.path(), second, "plain text").value(),
            R"({"personality":"bold","profile":"p2","user":"- （你记的）likes tea"})");
  // Closed (the next turn's snapshot in a new topic drops its memory) and reopened: a fresh snapshot.
  ASSERT_TRUE(close(dir.path()).has_value());
  const std::int64_t elsewhere = begin("a", "other topic", kStart + kMinute + 1);
  EXPECT_EQ(snapshot(dir.path(), elsewhere, "{}").value(), "{}");
  // Naming the first topic reopens it. Its memory is gone, so the current text is stored whole,
  // `user` included.
  const std::int64_t third = begin("a", "q3", kStart + 2 * kMinute, TopicChoice::given(topic_of(first)));
  EXPECT_EQ(snapshot(dir.path(), third, R"({"user":"new"})").value(), R"({"user":"new"})");
  EXPECT_EQ(snapshot(dir.path(), 99, memory).error(), sqlite::kNoRows);
}

TEST_F(Reads, SnapshotWithoutProfileLosesTheUsersOwnEntries) {
  const std::int64_t turn = begin("a", "q", kStart);
  const std::string old = "{\"user\":\"- （你记的）noted one\\r\\n- （用户写的）mine\\n  continued\\n- （你记的）noted two\"}";
  EXPECT_EQ(snapshot(dir.path(), turn, old).value(), old);
  // The stored text has no `profile` but the current one does, so the （用户写的） entry goes, together
  // with its indented continuation line, and the remaining entries are joined with LF instead of
  // CRLF. The current `user` is not used.
  EXPECT_EQ(snapshot(dir.path(), turn, R"({"profile":"p","user":"ignored"})").value(),
            "{\"profile\":\"p\",\"user\":\"- （你记的）noted one\\n- （你记的）noted two\"}");
}

TEST_F(Reads, AReviewFallsDueOnEverySixthAnsweredTurnOnce) {
  auto answer = [&](int count) {
    for (int i = 0; i < count; ++i) {
      const std::int64_t turn = begin("a", "q", kStart + i);
      ASSERT_TRUE(finish_with_tools(dir.path(), turn, "a" + std::to_string(turn), std::nullopt, std::nullopt));
    }
  };
  // Turn 1 stays unanswered and does not count, so turns 2 to 6 make five and turn 7 makes the
  // review due.
  begin("a", "unanswered", kStart);
  answer(5);
  EXPECT_EQ(review_due(dir.path()).value(), std::nullopt);
  answer(1);
  // Reporting a review also records it, so a second call at the same count gives nothing.
  auto due = review_due(dir.path());
  ASSERT_TRUE(due.has_value()) << due.error();
  ASSERT_TRUE(due->has_value());
  std::string answers;
  for (const Turn& turn : **due) answers += turn.answer + " ";
  EXPECT_EQ(answers, "a2 a3 a4 a5 a6 a7 ");
  EXPECT_EQ(review_due(dir.path()).value(), std::nullopt);  // already scheduled at 6
  answer(6);
  EXPECT_TRUE(review_due(dir.path()).value().has_value());  // 12
  // A deleted topic brings the count back to 6, which was reviewed already.
  raw().exec("DELETE FROM turns WHERE id>7");
  EXPECT_EQ(review_due(dir.path()).value(), std::nullopt);
  // Reviews are recorded by the count they fell due at. The 6 is still there beside the 12, so
  // falling back to six answered turns brings no second review.
  EXPECT_EQ(value("SELECT group_concat(pet||total,' ') FROM memory_reviews"), "shared6 shared12");
}

}  // namespace
}  // namespace quimbly::history
