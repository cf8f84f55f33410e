// The parameters of the brain's "chat" call, built from real history, notebook and persona files: every
// key from its source, the switches that empty or drop some, and the failures that end the turn.
#include "chat/turn/context.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "chat/turn/turn_fixture.h"
#include "history/turn_records.h"
#include "locale/locale.h"
#include "memory/store.h"
#include "persona/persona.h"
#include "pet/pet_action.h"

namespace quimbly::chat::turn {
namespace {

// The features a test gives the context: the catalogue, the tool cards' servers and the voice it
// holds (by default an empty catalogue, no servers, no voice).
struct Given final : Features {
  // Held as a Result so that a case can put an error where the text would be; as it stands it is a
  // success with an empty string.
  Result<std::string> catalogue = std::string();
  std::vector<json::Value> servers;
  std::optional<json::Value> spoken;

  // The directory passed in is ignored and the field is read at the time of the call, so a case
  // may change the fields up to the moment build() runs.
  Result<std::string> catalog(const std::filesystem::path&) const override { return catalogue; }
  Result<std::vector<json::Value>> tool_servers(const std::filesystem::path&) const override { return servers; }
  std::optional<json::Value> voice(const std::filesystem::path&) const override { return spoken; }
};

class Context : public TurnFixture {
 protected:
  // The base set-up goes first because the next line already needs the companion's directory. The
  // notebooks are in place before a test begins a topic, so the first memory text a topic keeps is
  // made from them.
  void SetUp() override {
    TurnFixture::SetUp();
    testing::write_file(companion->dir() / "memory/notebooks.json",
                        R"({"user":["likes tea"],"notes":["n1"],"authored":[],"profile":"I'm Ann"})");
  }

  // The question carries the picture mark and the text does not. With "Hi" they are "［图片］Hi" and
  // "Hi", so a check that the brain gets "Hi" also shows which of the two fields was used.
  Turn turn(const std::string& text) {
    return {.snip_topic = std::nullopt,
            .token = "t1",
            .pet = {"mochi", "Mochi", "a small cat"},
            .question = "［图片］" + text,
            .text = text,
            .files = {},
            .picture = std::nullopt,
            .image_part = std::nullopt,
            .force_search = false,
            .from_snip = false};
  }

  // A new turn in a fresh topic; its id.
  std::int64_t begin() {
    // A fresh topic has no earlier turns, hence the empty history the first test expects, and no
    // memory text kept from an earlier case.
    auto begun = history::begin_topic_turn(companion->dir(), clock, "mochi", "q", chat::now(clock),
                                           history::TopicChoice::fresh(), nullptr);
    // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
    // returns one. On failure the id is 0 and the test is already marked as failed.
    EXPECT_TRUE(begun) << begun.error();
    return begun ? begun->id : 0;
  }

  // The parameters as a generic value: what they hold, with the memory text the topic keeps as a
  // turn's start keeps it. (Their layout is checked where the brain reads them, in the chat turn's
  // tests.)
  Result<std::pair<json::Value, std::int64_t>> build(const companion::Settings& settings, std::int64_t turn_id,
                                                     const Turn& asked, const Features& features) {
    const auto& host = companion->host();
    const Sources sources{companion->dir(), data.path(), host->library_dir(), host->external(), features};
    history::BegunTurn begun{.id = turn_id};
    auto topic = history::topic_and_note(companion->dir(), turn_id);
    if (!topic) return fail(topic.error());
    begun.topic = topic->first;
    begun.time_note = topic->second;
    auto current = memory_now(sources, settings, asked);
    if (!current) return fail(current.error());
    // What goes on to context() is the text snapshot() returns, not the one just read. In a topic
    // that already keeps a memory text the two can differ, and the first case below relies on that
    // by building twice in one topic.
    auto kept = history::snapshot(companion->dir(), turn_id, *current);
    if (!kept) return fail(kept.error());
    begun.memory = *kept;
    auto built = context(sources, settings, begun, asked);
    if (!built) return fail(built.error());
    return std::pair{json::Value(built->first), built->second};
  }

  // The topics' web addresses made a view that fails whenever it is read.
  void unreadable_urls() {
    // SQLite's abs() raises an overflow error for the smallest 64-bit integer, which has no
    // positive counterpart. Creating the view succeeds because its SELECT runs only when the view
    // is read, and the view has the table's name and column names so that the usual query reaches
    // it.
    sql("DROP TABLE search_urls; CREATE VIEW search_urls AS SELECT 1 AS session, abs(-9223372036854775808) AS url");
  }

  void sql(const std::string& statement) {
    auto db = history::open(companion->dir());
    // A failed ASSERT leaves only this helper; the test that called it carries on.
    ASSERT_TRUE(db) << db.error();
    db->exec(statement);
  }
};

TEST_F(Context, EveryKeyComesFromItsSource) {
  const std::int64_t id = begin();
  ASSERT_TRUE(history::save_urls(companion->dir(), id, {"https://a.example"}));
  Given features;
  features.catalogue = "1 document";
  features.servers.push_back(json::Value{{"name", "cards"}});
  auto built = build(companion->settings(), id, turn("Hi"), features);
  ASSERT_TRUE(built) << built.error();
  auto books = memory::read(companion->dir(), "mochi");
  ASSERT_TRUE(books);
  auto persona = persona::get(companion->dir(), "mochi", "a small cat");
  ASSERT_TRUE(persona);
  auto topic = history::topic_and_note(companion->dir(), id);
  ASSERT_TRUE(topic);
  // Starting from an explicit array makes an empty list of choices compare as [] and not as null.
  json::Value actions = json::Value::array();
  for (const auto& choice : pet_action::choices(data.path(), "mochi")) actions.push_back(pet_action::to_json(choice));
  // The whole object is compared, so an unexpected key fails the test just as a missing one does.
  // That is how files, image, imageSource and speak are shown to be left out here.
  const json::Value expected{
      {"forceSearch", false},
      {"history", json::Value::array()},
      {"libraryEnabled", true},
      {"mcpServers", {{{"name", "cards"}}}},
      {"memoryEnabled", true},
      {"pet", {{"description", "a small cat"}, {"displayName", "Mochi"}, {"personality", *persona}}},
      {"petActions", actions},
      {"remindersEnabled", true},
      {"sections", {{"catalog", "1 document"}, {"notes", books->notes_text()}, {"profile", "I'm Ann"},
                    {"user", books->user_text()}}},
      {"text", "Hi"},
      {"timeNote", topic->second},
      {"token", "t1"},
      {"topic", topic->first},
      {"webUrls", {"https://a.example"}},
  };
  EXPECT_EQ(built->first, expected);
  EXPECT_EQ(built->second, topic->first);
  // The expected sections are made from the same notebooks as the built ones, so two empty texts
  // would match as well. This makes sure there was a text to compare.
  EXPECT_FALSE(books->user_text().empty());
}

TEST_F(Context, SwitchesAttachmentsAndStoredDataShapeTheParameters) {
  const chat_images::Picture picture{"png", "thumb"};
  struct Case {
    const char* name;
    // Runs after the topic has begun and before the parameters are built. It gets the turn's id
    // because some cases must first build in that topic or alter its stored rows.
    std::function<void(companion::Settings&, Turn&, Given&, std::int64_t turn_id)> change;
    // Keys are paths without their leading slash: "sections/user" is looked up as
    // "/sections/user". "present" asks for a key that exists and is not null, whatever its value.
    Result<json::Value> expected;  // the keys checked ("absent" for a key that must be missing), or the error
  };
  const json::Value part{{"data", "cG5n"}, {"mimeType", "image/png"}, {"type", "image"}};
  const Case cases[] = {
      {"memory off, the topic's memory holding the notebooks' text",
       [&](companion::Settings& s, Turn& t, Given& p, std::int64_t id) {
         // This first build runs with memory on and stores the notebooks' text with the topic. The
         // build after the switch must still send empty user and notes texts, while the profile
         // and the personality stay.
         ASSERT_TRUE(build(s, id, t, p));  // the topic keeps the memory it saw first
         s.memory = false;
       },
       json::Value{{"memoryEnabled", false}, {"sections/user", ""}, {"sections/notes", ""},
                   {"sections/profile", "I'm Ann"}, {"pet/personality", "present"}}},
      {"no search service, following off: the addresses are not read",
       [&](companion::Settings& s, Turn&, Given&, std::int64_t) {
         s.search.reset();
         s.follow_search = false;
         // The view turns any read of the addresses into an error, so a build that succeeds proves
         // that they were not read.
         unreadable_urls();
       },
       json::Value{{"webUrls", nullptr}}},
      {"following on, the addresses unreadable",
       [&](companion::Settings& s, Turn&, Given&, std::int64_t) {
         s.follow_search = true;
         unreadable_urls();
       },
       fail(locale::t("host.sourcesRead"))},
      {"nothing attached, no voice", [](companion::Settings&, Turn&, Given&, std::int64_t) {},
       json::Value{{"files", "absent"}, {"speak", "absent"}, {"image", "absent"}, {"imageSource", "absent"},
                   {"text", "Hi"}}},
      {"a snip card's picture and text, and a voice",
       [&](companion::Settings&, Turn& t, Given& p, std::int64_t) {
         // This flag alone makes imageSource "snip"; the next case sets the same picture and part
         // without it and gets "upload".
         t.from_snip = true;
         t.files = {{"ocr.txt", "words"}};
         t.picture = picture;
         t.image_part = part;
         p.spoken = json::Value{{"voice", "v1"}};
       },
       json::Value{{"files", {{{"name", "ocr.txt"}, {"text", "words"}}}}, {"speak", {{"voice", "v1"}}},
                   {"image", part}, {"imageSource", "snip"}, {"text", "Hi"}}},
      {"the chat panel's picture",
       [&](companion::Settings&, Turn& t, Given&, std::int64_t) {
         t.picture = picture;
         t.image_part = part;
       },
       json::Value{{"image", part}, {"imageSource", "upload"}}},
      {"the topic's stored memory is not JSON",
       [&](companion::Settings&, Turn&, Given&, std::int64_t id) {
         // The row is written before build() takes its snapshot, so the topic already has a memory
         // text, a lone brace that does not parse. The session comes from the turn's own row,
         // which ties the text to the right topic.
         sql("INSERT OR REPLACE INTO memory_context SELECT session,'{' FROM turns WHERE id=" + std::to_string(id));
       },
       fail(locale::t("host.topicDataBad"))},
      {"the catalogue unreadable",
       [&](companion::Settings&, Turn&, Given& p, std::int64_t) {
         p.catalogue = fail("library gone");
       },
       fail("library gone")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The view from an earlier case would break this one too. The type is checked first because
    // SQLite refuses DROP VIEW on a table.
    if (value("SELECT type FROM sqlite_master WHERE name='search_urls'") == "view") sql("DROP VIEW search_urls");
    const std::int64_t id = begin();
    companion::Settings settings = companion->settings();
    Turn asked = turn("Hi");
    Given features;
    c.change(settings, asked, features, id);
    auto built = build(settings, id, asked, features);
    if (!c.expected) {
      // Comparing whole results means that a build which succeeds where an error is due fails here
      // too.
      EXPECT_EQ(built, fail(c.expected.error()));
      continue;
    }
    ASSERT_TRUE(built) << built.error();
    for (const auto& [key, value] : c.expected->items()) {
      const json::Value::json_pointer pointer("/" + key);
      if (value == "absent") {
        EXPECT_FALSE(built->first.contains(pointer)) << key;
      } else if (value == "present") {
        // The order of the two tests matters: on a value that is not const, the lookup in brackets
        // would add a missing key.
        EXPECT_TRUE(built->first.contains(pointer) && !built->first[pointer].is_null()) << key;
      } else {
        // A missing key reads as null here, so an expected null is met by either; "absent" is the
        // way to demand that a key is missing.
        EXPECT_EQ(built->first.value(pointer, json::Value()), value) << key;
      }
    }
  }
}

}  // namespace
}  // namespace quimbly::chat::turn
