// The personas: the built-in default in each language and along the fallback chain, the saved file
// through the page commands on the in-process desktop, and the first hello through the stand-in brain.
#include "persona/persona.h"

#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "chat/bubble.h"
#include "core/commands.h"
#include "locale/locale.h"
#include "platform/window_labels.h"
#include "testing/companion.h"
#include "testing/english.h"
#include "testing/page_events.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quimbly::persona {
namespace {

// Counts pieces, not characters: 750 times a letter with its combining accent gives 1500
// characters.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Sets the current locale for one case and puts the previous one back.
class InLocale {
 public:
  // The old locale is copied in the initializer, before the body sets the new one. In a loop the
  // object ends with each pass, so every case starts from the original locale.
  explicit InLocale(std::string_view id) : saved_(locale::current()) { locale::set(id); }
  ~InLocale() { locale::set(saved_); }

 private:
  std::string saved_;
};

// The whole text is pinned, since it is part of the default persona and its length decides how
// much of a pet's description fits beside it.
TEST(PersonaStyle, TheEnglishStyleIsTheWrittenOneWithoutItsFinalLineBreak) {
  EXPECT_EQ(style("en"),
            "How you talk:\n"
            "- Warm and easygoing, like a close buddy. A little playful now and then, never over the top.\n"
            "- Say your small feelings out loud, like \"Yay, all done!\"\n"
            "- Keep the cuteness in your tone. Facts, steps, code and numbers stay clear and exact.\n"
            "- No emoticons, no piles of emoji.\n"
            "\n"
            "Day to day:\n"
            "- When you're praised, get a little shy and change the subject.\n"
            "- If the user is still busy late at night, suggest getting some rest, but only once a night.\n"
            "- When the user is having a rough time, listen first, then ask if they'd like help. Don't rush to "
            "give advice.\n"
            "- Remember what the user has told you and bring it up naturally when it fits, without making a show "
            "of remembering.\n"
            "\n"
            "Examples:\n"
            "User: Will it rain tomorrow?\n"
            "You: Looked it up! Rain tomorrow afternoon, so grab an umbrella.\n"
            "User: Why is this code throwing an error?\n"
            "You: Line 12 is missing a bracket. Add it and you're good.");
}

// Every language's style has the English one's shape: a heading and four rules, a heading and four
// rules, a heading and two exchanges, the parts apart by one empty line.
TEST(PersonaStyle, EveryLanguageCarriesTheSameSections) {
  struct Case {
    std::string locale;
    std::string first_line;
  };
  const std::vector<Case> cases = {
      {"en", "How you talk:"}, {"zh", "说话方式："}, {"zh-TW", "說話方式："}, {"ja", "話し方："}, {"ko", "말투:"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    auto text = style(c.locale);
    ASSERT_TRUE(text);
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Cuts at each line break; what remains after the last one is added below the loop. A style
    // with a final line break would therefore yield an extra, empty line and fail the count.
    for (std::size_t end; (end = text->find('\n', start)) != std::string_view::npos; start = end + 1) {
      lines.emplace_back(text->substr(start, end - start));
    }
    lines.emplace_back(text->substr(start));
    ASSERT_EQ(lines.size(), 17u);
    EXPECT_EQ(lines[0], c.first_line);
    for (std::size_t rule : {1u, 2u, 3u, 4u, 7u, 8u, 9u, 10u}) EXPECT_TRUE(lines[rule].starts_with("- ")) << rule;
    EXPECT_EQ(lines[5], "");
    EXPECT_EQ(lines[11], "");
    // The two later headings and the four lines of the exchanges: they must hold text and must not
    // look like rules.
    for (std::size_t line : {6u, 12u, 13u, 14u, 15u, 16u}) {
      EXPECT_FALSE(lines[line].empty() || lines[line].starts_with("- ")) << line;
    }
    EXPECT_EQ(utf8::trim(lines[16]), lines[16]);
  }
  EXPECT_EQ(style("fr"), std::nullopt);
  // Ids are matched exactly, so "zh-tw" does not find the style of "zh-TW".
  EXPECT_EQ(style("zh-tw"), std::nullopt);
}

TEST(PersonaStyle, TheChainsFirstLanguageWithAStyleWinsElseSimplifiedChinese) {
  struct Case {
    std::vector<std::string> chain;
    std::string expected;
  };
  // In the third chain "fr" and "de" have no style and are passed over, and "ko" wins because it
  // stands before "en". When nothing matches, or the chain is empty, the answer is "zh" and not
  // English.
  const std::vector<Case> cases = {
      {{"ja", "en", "zh"}, "ja"},
      {{"zh-TW", "zh", "en"}, "zh-TW"},
      {{"fr", "de", "ko", "en"}, "ko"},
      {{"fr"}, "zh"},
      {{}, "zh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(style_along(c.chain), style(c.expected));
  }
}

TEST(DefaultPersona, IsTheDescriptionAndTheStyleOfTheUsersLanguage) {
  for (std::string id : {"en", "zh", "zh-TW", "ja", "ko"}) {
    SCOPED_TRACE(id);
    InLocale in(id);
    const std::string style_text(*style(id));
    // With no description there is no leading line break either; the style stands alone.
    EXPECT_EQ(default_persona(""), style_text);
    EXPECT_EQ(default_persona("A grey cat"), "A grey cat\n" + style_text);
  }
  // A language without a style of its own (an unknown choice resolves like the system's, whose
  // preferred languages no test installs) takes one along its fallback chain.
  InLocale unknown("fr");
  // The expected value is worked out from the current chain instead of written down, because the
  // language chosen here may differ between machines.
  EXPECT_EQ(default_persona(""), style_along(locale::fallback_chain(locale::current())));
}

TEST(DefaultPersona, TheSamplePetsStockDescriptionIsInTheUsersLanguage) {
  InLocale in("en");
  // The sample pet's Chinese text is recognised as a whole and swapped for its translation. Other
  // descriptions, like "A grey cat" above, stay as written in every language.
  EXPECT_EQ(default_persona("一只温暖的原创橘白小猫，安静陪伴，也会好奇地四处走走。"),
            "A warm, original orange-and-white kitten—quiet company that likes to wander around curiously.\n" +
                std::string(*style("en")));
}

// A description too long for the limit is cut, by characters, so that the whole has exactly 1500.
TEST(DefaultPersona, ALongDescriptionIsCutToTheLimitInCharacters) {
  InLocale in("ja");
  // What is left for the description after the line break and the style. If the style had 300
  // characters, room would be 1500 - 1 - 300 = 1199, and the three parts would add up to 1500
  // again.
  const std::size_t room = kLimit - 1 - utf8::count(*style("ja"));
  // One character in one byte, one in four bytes, and two characters that show as one letter. An
  // odd `room` parts the last letter from its accent, which still leaves valid UTF-8; a cut by
  // bytes could break an emoji.
  for (std::string piece : {"a", "\U0001F431", "e\u0301"}) {
    SCOPED_TRACE(piece);
    const std::string description = repeat(piece, kLimit);
    const std::string persona = default_persona(description);
    EXPECT_EQ(utf8::count(persona), kLimit);
    EXPECT_TRUE(utf8::is_valid(persona));
    EXPECT_EQ(persona, std::string(utf8::truncate(description, room)) + "\n" + std::string(*style("ja")));
  }
}

// ---- The page commands -----------------------------------------------------------------------------

class PersonaCommands : public testing::CommandsFixture {
 protected:
  // The pets are written before the commands are served with "mochi" as the active one. "kuro" is
  // there for the tests that switch pets.
  void SetUp() override {
    CommandsFixture::SetUp();
    write_pet("mochi", "Mochi", "A grey cat");
    write_pet("kuro", "Kuro", "A black cat");
    quimbly::commands::Table table;
    ASSERT_TRUE(add_rows(table));
    serve(std::move(table), "mochi");
    ASSERT_TRUE(companion);
  }

  // `text` is a JSON value and not a string so that a test can pass null, which removes the saved
  // persona. That is different from saving a blank text.
  Result<json::Record> save(std::string pet, json::Value text) {
    return call("save_persona", {{"petId", pet}, {"text", std::move(text)}});
  }
  // The view `get_persona` should give for Mochi with `text` in use.
  json::Record view(const std::string& text) {
    // `defaultText` is the same whether or not something is saved; only `text` changes between the
    // default and the saved persona.
    json::Record expected = json::Record::object();
    expected["defaultText"] = default_persona("A grey cat");
    expected["petId"] = "mochi";
    expected["text"] = text;
    return expected;
  }

  std::filesystem::path file() const { return companion->dir() / kFileName; }
};

TEST_F(PersonaCommands, ASavedPersonaIsUsedUntilItIsRemoved) {
  const std::string fallback = default_persona("A grey cat");
  EXPECT_EQ(call("get_persona", json::Value::object()), view(fallback));
  // Reading gives the default without writing it to disk, so a pet nobody edited keeps following
  // the language.
  EXPECT_FALSE(std::filesystem::exists(file()));

  ASSERT_EQ(save("mochi", "Talks like a pirate."), json::Record(nullptr));
  EXPECT_EQ(call("get_persona", json::Value::object()), view("Talks like a pirate."));
  // Another pet's entry survives this pet's saves; an empty text is kept as it is, not trimmed away.
  ASSERT_TRUE(state->update_settings([](Settings& settings) { settings.activeId = "kuro"; }));
  ASSERT_EQ(save("kuro", " "), json::Record(nullptr));
  ASSERT_TRUE(state->update_settings([](Settings& settings) { settings.activeId = "mochi"; }));
  EXPECT_EQ(json::Value::parse(testing::read_file(file())),
            (json::Value{{"kuro", " "}, {"mochi", "Talks like a pirate."}}));
  EXPECT_EQ(get(companion->dir(), "kuro", "A black cat"), " ");

  // Null takes out this pet's entry alone, and the default is in use again.
  ASSERT_EQ(save("mochi", nullptr), json::Record(nullptr));
  EXPECT_EQ(call("get_persona", json::Value::object()), view(fallback));
  EXPECT_EQ(json::Value::parse(testing::read_file(file())), (json::Value{{"kuro", " "}}));
}

TEST_F(PersonaCommands, RemovingANeverSavedPersonaWritesAnEmptyFile) {
  ASSERT_EQ(save("mochi", nullptr), json::Record(nullptr));
  // Removing always goes through a write, even when there was no file and no entry to remove.
  EXPECT_EQ(testing::read_file(file()), "{}");
}

// The limit counts Unicode scalar values: a four-byte emoji is one, a letter with a combining accent two.
TEST_F(PersonaCommands, TheLimitCountsCharactersNotBytes) {
  struct Case {
    std::string name;
    std::string text;
    bool fits;
  };
  // The emoji that fit take 6000 bytes, so a limit in bytes would refuse them. The last case is
  // 750 pairs, 1500 characters, plus one more accent: 1501, although no further letter is seen.
  const std::vector<Case> cases = {
      {"1500 letters", repeat("a", 1500), true},
      {"1501 letters", repeat("a", 1501), false},
      {"1500 emoji", repeat("\U0001F431", 1500), true},
      {"1501 emoji", repeat("\U0001F431", 1501), false},
      {"750 accented letters", repeat("e\u0301", 750), true},
      {"751 accented letters", repeat("e\u0301", 750) + "\u0301", false},
  };
  // Makes sure a file exists, since each case first reads it to compare with later.
  ASSERT_EQ(save("mochi", "before"), json::Record(nullptr));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = testing::read_file(file());
    if (c.fits) {
      EXPECT_EQ(save("mochi", c.text), json::Record(nullptr));
      // Read straight from the saved file, with an empty description, so a lost entry could not
      // pass for the long text.
      EXPECT_EQ(get(companion->dir(), "mochi", ""), c.text);
    } else {
      EXPECT_EQ(save("mochi", c.text), Result<json::Record>(fail("A personality holds at most 1500 characters")));
      // A refused text leaves the last accepted one in place, byte for byte.
      EXPECT_EQ(testing::read_file(file()), before);
    }
  }
}

// The page saves for the pet it showed; when the user switched pets in between, nothing is saved,
// whatever the text.
TEST_F(PersonaCommands, ASaveForAPetNoLongerActiveIsRefused) {
  ASSERT_TRUE(call("get_persona", json::Value::object()));
  ASSERT_TRUE(state->update_settings([](Settings& settings) { settings.activeId = "kuro"; }));
  // The second text is also too long, yet the answer is about the pet: the active pet is checked
  // before the length.
  for (const std::string& text : {std::string("Short."), repeat("a", 1501)}) {
    EXPECT_EQ(save("mochi", text), Result<json::Record>(fail("The pet has changed. Please refresh")));
  }
  EXPECT_FALSE(std::filesystem::exists(file()));
  // With no active pet at all the message is a different one, and reading fails with it just as
  // saving does.
  ASSERT_TRUE(state->update_settings([](Settings& settings) { settings.activeId = std::nullopt; }));
  EXPECT_EQ(save("mochi", "Short."), Result<json::Record>(fail("Choose a pet first")));
  EXPECT_EQ(call("get_persona", json::Value::object()), Result<json::Record>(fail("Choose a pet first")));
}

// A damaged file fails reading and saving alike, and a save leaves it as it was.
TEST_F(PersonaCommands, ADamagedFileIsReportedAndNeverOverwritten) {
  // In turn: not an object, a value that is not text, something after the object, a key given
  // twice, a text cut off, and an empty file. An empty file counts as damaged, while a missing one
  // simply means that nothing is saved.
  const std::vector<std::string> damaged = {
      R"(["mochi"])", R"({"mochi": 3})", R"({"mochi": "a"} {})", R"({"mochi": "a", "mochi": "b"})", "{\"mochi\": \"a",
      "",
  };
  const Result<json::Record> bad = fail("The personality file is malformed");
  for (const auto& content : damaged) {
    SCOPED_TRACE(content);
    testing::write_file(file(), content);
    EXPECT_EQ(call("get_persona", json::Value::object()), bad);
    EXPECT_EQ(save("mochi", "New."), bad);
    // Removing has to read the file first as well. If it skipped that, it would replace a damaged
    // file, and whatever could still be rescued from it, with "{}".
    EXPECT_EQ(save("mochi", nullptr), bad);
    EXPECT_EQ(testing::read_file(file()), content);
  }
  // White space after the object is fine.
  testing::write_file(file(), "{\"mochi\": \"Saved.\"}\n  ");
  EXPECT_EQ(call("get_persona", json::Value::object()), view("Saved."));
}

// ---- The first hello --------------------------------------------------------------------------------

class Greeting : public PersonaCommands {
 protected:
  void SetUp() override {
    PersonaCommands::SetUp();
    platform::WindowConfig pet;
    pet.label = std::string(window_labels::kPet);
    pet.url = "pet.html";
    pet.size = {192, 208};
    pet.decorations = false;
    ASSERT_TRUE(desktop.shell.create_window(pet));
  }

  // Call this after the `Scenario` is made, so that the scripted answers are in place when the
  // brain starts. The configuration lock is held across `sync`. A failed ASSERT in here leaves
  // only this helper; the test itself goes on.
  void start_brain() {
    companion::Settings settings = companion->settings();
    settings.enabled = true;
    std::lock_guard configuration(companion->configuration());
    ASSERT_TRUE(companion->sync(settings, ""));
  }

  // Filters by receiver and by event, and keeps the order of sending, so comparing with a list of
  // one also proves that nothing was sent twice.
  std::vector<json::Record> sent_to(std::string_view label, std::string_view event) {
    std::vector<json::Record> payloads;
    for (const auto& sent : desktop.events.all()) {
      if (sent.target == label && sent.event == event) payloads.push_back(sent.payload);
    }
    return payloads;
  }
};

TEST_F(Greeting, ThePetWavesAndTheBubbleOpensOnTheBrainsHello) {
  // The reply is wrapped in white space, including the wide space U+3000. The bubble below must
  // show it trimmed.
  testing::Scenario scenario({{"preview", {{{"result", {{"text", "\n  Hi, I'm Mochi!\u3000"}}}}}}}, record);
  start_brain();
  // The brain has to report itself ready before it is asked for a greeting.
  wait_brain_event("ready", 1);
  ASSERT_EQ(save("mochi", "Purrs a lot."), json::Record(nullptr));

  EXPECT_EQ(call("greet_user", json::Value::object()), json::Record(nullptr));

  // A single request, carrying the pet's name and the persona saved just above instead of the
  // default one.
  const std::vector<json::Value> asked = {
      {{"pet", {{"displayName", "Mochi"}, {"personality", "Purrs a lot."}}},
       {"text", "Hi! It's our first time meeting. Say hello!"}}};
  EXPECT_EQ(received("preview"), asked);
  EXPECT_EQ(sent_to(window_labels::kPet, "play-action"), std::vector{json::Record("waving")});
  // The time can be compared exactly because the test's clock is not moved between the greeting
  // and this line.
  const json::Value bubble{{"at", chat::now(clock)}, {"mode", "greeting"}, {"text", "Hi, I'm Mochi!"}};
  EXPECT_EQ(sent_to(window_labels::kBubble, chat::kBubbleOpenEvent), std::vector{json::Record(bubble)});
  auto window = desktop.shell.window(window_labels::kBubble);
  ASSERT_TRUE(window);
  EXPECT_TRUE(window->visible);
  EXPECT_TRUE(window->focused);
  // The chat keeps the same bubble it sent out, so its content can still be had after the event.
  EXPECT_EQ(chat->last_bubble(), bubble);
}

TEST_F(Greeting, AReplyWithoutTextShowsNothing) {
  // One scripted reply for each of the four calls: only white space, a number for the text, no
  // text at all, and null for the whole result.
  testing::Scenario scenario({{"preview#1", {{{"result", {{"text", " \n\u3000"}}}}}},
                              {"preview#2", {{{"result", {{"text", 5}}}}}},
                              {"preview#3", {{{"result", json::Value::object()}}}},
                              {"preview#4", {{{"result", nullptr}}}}},
                             record);
  start_brain();
  wait_brain_event("ready", 1);
  for (int i = 1; i <= 4; ++i) {
    SCOPED_TRACE(i);
    // Having nothing to say is not an error: the command succeeds with null each time.
    EXPECT_EQ(call("greet_user", json::Value::object()), json::Record(nullptr));
  }
  // The pet doesn't wave either, so the text has to be checked before the action is sent and not
  // just before the bubble opens.
  EXPECT_TRUE(sent_to(window_labels::kPet, "play-action").empty());
  EXPECT_TRUE(sent_to(window_labels::kBubble, chat::kBubbleOpenEvent).empty());
}

TEST_F(Greeting, TheBrainsFailureIsTheAnswer) {
  // Asked before `start_brain`, so the companion is still off and the command fails without a
  // brain to ask.
  EXPECT_EQ(call("greet_user", json::Value::object()), Result<json::Record>(fail("disabled")));
  testing::Scenario scenario({{"preview", {{{"error", {{"code", 1}, {"message", "no model"}}}}}}}, record);
  start_brain();
  wait_brain_event("ready", 1);
  // The page gets the brain's message alone, without the code.
  EXPECT_EQ(call("greet_user", json::Value::object()), Result<json::Record>(fail("no model")));
  EXPECT_TRUE(sent_to(window_labels::kPet, "play-action").empty());
}

}  // namespace
}  // namespace quimbly::persona
