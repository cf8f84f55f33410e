#include "locale/locale.h"

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/utf8.h"

namespace quimbly::locale {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The English-only singular forms used by the pages.
const std::set<std::string> kSingularKeys = {
    "home.memoryCount.one", "home.streak.one",   "home.todoCount.one",  "todo.allDone.one",
    "todo.laterCount.one",  "todo.leftToday.one", "todo.moreOnPage.one", "todo.tomatoes.one",
    "panel.turns.one",      "main.reminders.rule.hours.one", "main.reminders.rule.minutes.one",
    "main.reminders.rule.seconds.one", "main.todo.plan.added.one", "main.card.memories.one", "main.card.todosToday.one",
    "main.card.streakDays.one", "main.card.roundsToday.one", "main.card.chatCount.one", "files.receiving.one",
    "files.blockedAppData.one", "files.blockedDenied.one", "files.delivered.one", "files.stillHere.one"};

// The system's preferred languages as the tests choose them.
std::string g_system_languages;
std::string system_languages() { return g_system_languages; }

// Every test starts from the state of a fresh process as far as it can: no system source, "zh" current.
class LocaleTest : public ::testing::Test {
 protected:
  void SetUp() override { install_system(""); }
  void TearDown() override {
    set_preferred_languages_source(nullptr);
    set("zh");
  }
  static void install_system(std::string list) {
    g_system_languages = std::move(list);
    set_preferred_languages_source(&system_languages);
  }
};

const Table& table_of(std::string_view id) {
  const Registry& reg = registry();
  for (std::size_t i = 0; i < reg.locales.size(); ++i) {
    if (reg.locales[i].id == id) return tables()[i];
  }
  ADD_FAILURE() << "no table " << id;
  static const Table empty;
  return empty;
}

std::set<std::string> keys_of(const Table& table) {
  std::set<std::string> keys;
  for (const auto& [key, text] : table) keys.insert(key);
  return keys;
}

std::set<std::string> placeholders_of(const std::string& text) {
  static const std::regex pattern(R"(\{[A-Za-z]+\})");
  std::set<std::string> found;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it) {
    found.insert(it->str());
  }
  return found;
}

TEST(LocaleStart, CurrentIsZhBeforeTheFirstSet) {
  // In a fresh process of its own, so that no other test's `set` has run yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool fresh = current() == "zh" && html_lang() == "zh-CN" && date_locale() == "zh-CN";
        std::exit(fresh ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(LocaleTest, LookupFollowsTheFallbackChain) {
  struct Case {
    const char* locale;
    const char* key;
    const char* expected;
  };
  const Case cases[] = {
      // Missing in ja, taken from en.
      {"ja", "home.memoryCount.one", "{count} memory"},
      {"ja", "host.trayQuit", "終了"},
      // The singular forms exist in en only; zh's chain is zh alone, so the key comes back.
      {"en", "home.memoryCount.one", "{count} memory"},
      {"zh", "home.memoryCount.one", "home.memoryCount.one"},
      {"ko", "home.memoryCount.one", "{count} memory"},
      // zh-TW looks in zh before en.
      {"zh-TW", "home.memoryCount.one", "{count} memory"},
      {"zh-TW", "host.trayQuit", "結束"},
      // An unknown locale id uses zh's chain; ids are exact.
      {"fr", "host.languageUnknown", "未知语言"},
      {"EN", "host.languageUnknown", "未知语言"},
      {"", "app.name", "Quimbly"},
      // A key found nowhere comes back as itself.
      {"en", "no.such.key", "no.such.key"},
      {"ko", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(t_in(c.locale, c.key), c.expected) << c.locale << " " << c.key;
  }
}

TEST_F(LocaleTest, FallbackChains) {
  EXPECT_THAT(fallback_chain("zh"), ElementsAre("zh"));
  EXPECT_THAT(fallback_chain("en"), ElementsAre("en", "zh"));
  EXPECT_THAT(fallback_chain("zh-TW"), ElementsAre("zh-TW", "zh", "en"));
  EXPECT_THAT(fallback_chain("ja"), ElementsAre("ja", "en", "zh"));
  EXPECT_THAT(fallback_chain("ko"), ElementsAre("ko", "en", "zh"));
  EXPECT_THAT(fallback_chain("zh-tw"), ElementsAre("zh"));
  EXPECT_THAT(fallback_chain("fr"), ElementsAre("zh"));
}

TEST_F(LocaleTest, PlaceholdersAreFilledInArgumentOrder) {
  struct Case {
    const char* locale;
    std::vector<Arg> args;
    const char* expected;
  };
  const Case cases[] = {
      {"en", {{"row", 3}, {"col", 5}}, "Row 3, frame 5 is empty"},
      {"en", {{"col", 5}, {"row", 3}}, "Row 3, frame 5 is empty"},
      {"zh", {{"col", 5}, {"row", 3}}, "第 3 行第 5 帧是空的"},
      // A value holding a later argument's placeholder is filled by that argument...
      {"en", {{"row", "{col}"}, {"col", 5}}, "Row 5, frame 5 is empty"},
      // ...but not by an earlier one, and never by itself again.
      {"en", {{"col", 5}, {"row", "{col}"}}, "Row {col}, frame 5 is empty"},
      {"en", {{"row", "{row}{row}"}, {"col", 1}}, "Row {row}{row}, frame 1 is empty"},
      // No argument: the placeholder stays. An argument with no placeholder changes nothing.
      {"en", {{"row", 3}}, "Row 3, frame {col} is empty"},
      {"en", {{"row", 3}, {"col", 5}, {"pet", "Pimsy"}}, "Row 3, frame 5 is empty"},
      {"en", {}, "Row {row}, frame {col} is empty"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tf_in(c.locale, "host.pkgEmptyFrame", c.args), c.expected) << c.expected;
  }
  EXPECT_EQ(tf_in("en", "phone.tooBig", {{"name", "a.mov"}, {"max", "2 GB"}}),
            "“a.mov” is over the 2 GB limit in settings.");
}

TEST_F(LocaleTest, ResolvesChoicesAgainstTheSystemLanguages) {
  struct Case {
    const char* choice;
    std::string system;
    const char* expected;
  };
  const Case cases[] = {
      {"system", "", "en"},
      {"system", "pt-BR", "en"},
      {"system", "fr-FR", "en"},
      {"system", "zh-Hans-CN", "zh"},
      {"system", "zh-CN", "zh"},
      {"system", "zh_TW", "zh-TW"},
      {"system", "zh-Hant", "zh-TW"},
      {"system", "zh-Hant-TW", "zh-TW"},
      {"system", "zh-Hant-HK", "zh-TW"},  // "zh-hant" is a longer match than "zh"
      {"system", "zh_HK", "zh-TW"},
      {"system", "zh-MO", "zh-TW"},
      {"system", "en-GB", "en"},
      {"system", "ja-JP", "ja"},
      {"system", "ko-KR", "ko"},
      {"system", "zhx", "en"},  // a match tag must end at a "-" of the system tag
      {"system", "  en_US.UTF-8  ", "en"},
      {"system", ",, ,ko-KR,", "ko"},
      {"system", "@euro,ja", "ja"},          // normalizes to nothing and is skipped
      {"system", "en-US,zh-CN", "en"},       // the earlier tag wins
      {"system", "fr-FR,ja-JP,en-US", "ja"},
      // An exact registry id wins without looking at the system; anything else is like "system".
      {"zh-TW", "ja", "zh-TW"},
      {"en", "ko", "en"},
      {"zh-tw", "ja", "ja"},
      {"EN", "", "en"},
      {"", "ko", "ko"},
      // The system text is at most 511 bytes: a tag cut at that limit no longer matches.
      {"system", std::string(508, 'x') + ",ja", "ja"},
      {"system", std::string(509, 'x') + ",ja", "en"},
  };
  for (const Case& c : cases) {
    install_system(c.system);
    EXPECT_EQ(resolve(c.choice), c.expected) << "choice " << c.choice << ", system " << c.system;
  }
}

TEST_F(LocaleTest, SystemTagsAreSplitTrimmedAndNeverEmpty) {
  install_system(" zh-Hant-TW ,\ten-US,,  ,\u3000ja\u3000");
  EXPECT_THAT(system_tags(), ElementsAre("zh-Hant-TW", "en-US", "ja"));

  // Cutting the text at 511 bytes inside a character leaves no invalid UTF-8 behind.
  install_system(std::string(506, 'x') + ",ko,日本");
  std::vector<std::string> cut = system_tags();
  ASSERT_EQ(cut.size(), 3u);
  EXPECT_EQ(cut[1], "ko");
  EXPECT_TRUE(utf8::is_valid(cut[2]));
  EXPECT_NE(cut[2], "日");

  set_preferred_languages_source(nullptr);
  EXPECT_TRUE(system_tags().empty());
  EXPECT_EQ(resolve("system"), "en");
}

TEST(LocaleTags, NormalizedForm) {
  struct Case {
    const char* tag;
    const char* expected;
  };
  const Case cases[] = {
      {"zh_Hant_TW", "zh-hant-tw"}, {"  en_US.UTF-8  ", "en-us"}, {"sr_RS@latin", "sr-rs"},
      {"@euro", ""},                {".UTF-8", ""},               {"", ""},
      {"ZH-HANT", "zh-hant"},       {"DE-Ä", "de-Ä"},  // only ASCII capitals change
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_tag(c.tag), c.expected) << c.tag;
}

TEST(LocaleChoices, ValidOnlyForSystemAndExactIds) {
  for (const char* choice : {"system", "zh", "en", "zh-TW", "ja", "ko"}) {
    EXPECT_TRUE(is_valid_choice(choice)) << choice;
  }
  for (const char* choice : {"", "System", "SYSTEM", "zh-tw", "zh_TW", "fr", "EN", " en"}) {
    EXPECT_FALSE(is_valid_choice(choice)) << choice;
  }
}

TEST_F(LocaleTest, SetMakesTheResolvedLocaleCurrent) {
  set("en");
  EXPECT_EQ(current(), "en");
  EXPECT_EQ(date_locale(), "en-US");
  EXPECT_EQ(t("host.trayQuit"), "Quit");

  set("zh-TW");
  EXPECT_EQ(current(), "zh-TW");
  EXPECT_EQ(html_lang(), "zh-Hant-TW");
  EXPECT_EQ(date_locale(), "zh-TW");

  install_system("ja-JP");
  set("system");
  EXPECT_EQ(current(), "ja");
  EXPECT_EQ(tf("host.voiceHello", {{"name", "Pimsy"}}), "こんにちは、Pimsyです。");

  // A choice the registry does not know follows the system too.
  install_system("");
  set("fr");
  EXPECT_EQ(current(), "en");

  set("zh");
  EXPECT_EQ(current(), "zh");
  EXPECT_EQ(html_lang(), "zh-CN");
  EXPECT_EQ(t("host.languageUnknown"), "未知语言");
}

TEST_F(LocaleTest, StartingWithCollectsTheDefaultTablesKeysInTheCurrentLocale) {
  set("en");
  json::Value page = starting_with("phone.page.");
  ASSERT_TRUE(page.is_object());
  EXPECT_EQ(page.size(), 37u);
  std::vector<std::string> keys;
  for (const auto& [key, text] : page.items()) {
    keys.push_back(key);
    ASSERT_TRUE(text.is_string());
    EXPECT_EQ(text.get<std::string>(), t_in("en", key));
  }
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(page["phone.page.title"], "File transfer · {pet}");

  set("zh");
  EXPECT_EQ(starting_with("phone.page.")["phone.page.title"], "文件传输 · {pet}");

  // Keys come from the default table: en's singular forms are not offered.
  set("en");
  json::Value counts = starting_with("home.memoryCount");
  EXPECT_EQ(counts.size(), 1u);
  EXPECT_TRUE(counts.contains("home.memoryCount"));

  EXPECT_EQ(starting_with("no.such.prefix."), json::Value::object());
  EXPECT_EQ(starting_with("").size(), table_of("zh").size());
}

TEST(LocaleTables, RegistryDescribesTheFivePackedLanguages) {
  const Registry& reg = registry();
  EXPECT_EQ(reg.default_id, "zh");
  EXPECT_EQ(reg.system_fallback, "en");
  std::vector<std::string> ids;
  for (const LocaleEntry& entry : reg.locales) {
    ids.push_back(entry.id);
    ASSERT_FALSE(entry.fallback.empty()) << entry.id;
    EXPECT_EQ(entry.fallback.front(), entry.id);
  }
  EXPECT_THAT(ids, ElementsAre("zh", "en", "zh-TW", "ja", "ko"));
  EXPECT_THAT(reg.locales[2].match_tags, ElementsAre("zh-hant", "zh-tw", "zh-hk", "zh-mo"));
  EXPECT_EQ(tables().size(), reg.locales.size());
}

TEST(LocaleTables, EveryTableIsCompleteWhereItMustBeAndConsistent) {
  const Table& zh = table_of("zh");
  const Table& en = table_of("en");
  const std::set<std::string> zh_keys = keys_of(zh);

  // en holds exactly zh's keys and the singular forms; zh has none of those.
  std::set<std::string> en_without_singulars;
  for (const auto& [key, text] : en) {
    if (!kSingularKeys.contains(key)) en_without_singulars.insert(key);
  }
  EXPECT_EQ(en_without_singulars, zh_keys);
  for (const std::string& key : kSingularKeys) {
    EXPECT_TRUE(en.contains(key)) << key;
    EXPECT_FALSE(zh.contains(key)) << key;
  }

  for (const LocaleEntry& entry : registry().locales) {
    const Table& table = table_of(entry.id);
    for (const auto& [key, text] : table) {
      EXPECT_FALSE(text.empty()) << entry.id << " " << key;
      // The other languages hold no key that zh and en lack.
      if (entry.id != "en") {
        EXPECT_TRUE(zh.contains(key)) << entry.id << " " << key;
      }
      // A translation fills the same placeholders as the English text.
      if (auto english = en.find(key); english != en.end()) {
        EXPECT_EQ(placeholders_of(text), placeholders_of(english->second)) << entry.id << " " << key;
      }
    }
  }
}

TEST(LocaleDocuments, RegistryReadingErrors) {
  const std::string entry =
      R"({"id": "zh", "htmlLang": "zh-CN", "dateLocale": "zh-CN", "matchTags": ["zh"], "fallback": ["zh"]})";
  auto good = read_registry(R"({"default": "zh", "systemFallback": "en", "locales": [)" + entry +
                            R"(], "nativeName": "ignored"})");
  ASSERT_TRUE(good.has_value()) << good.error();
  EXPECT_EQ(good->locales.at(0).date_locale, "zh-CN");

  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"default": "zh", "locales": []})", "missing field `systemFallback` at line 1 column 32"},
      {R"({"default": "zh", "systemFallback": "en", "locales": []})", "no locales"},
      {R"({"default": "zh", "systemFallback": "en", "locales": [{"id": "zh", "htmlLang": "zh-CN",
          "dateLocale": "zh-CN", "matchTags": ["zh"]}]})",
       "missing field `fallback` at line 2 column 53"},
      {R"({"default": "zh", "default": "en", "systemFallback": "en", "locales": []})", "duplicate field `default` at line 1 column 27"},
      {R"({"default": 1, "systemFallback": "en", "locales": []})", "invalid type: integer `1`, expected a string at line 1 column 13"},
      {R"([])", "invalid type: sequence, expected struct Registry at line 1 column 1"},
  };
  for (const Case& c : cases) {
    auto result = read_registry(c.text);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error(), c.error);
  }
  auto broken = read_registry("{\"default\": ");
  ASSERT_FALSE(broken.has_value());
  EXPECT_THAT(broken.error(), HasSubstr("at line 1 column"));
}

TEST(LocaleDocuments, TableReadingErrors) {
  auto good = read_table(R"({"a.b": "text", "a.c": "{n} more"})");
  ASSERT_TRUE(good.has_value()) << good.error();
  EXPECT_EQ(good->at("a.c"), "{n} more");

  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"([])", "invalid type: sequence, expected a map at line 1 column 1"},
      {R"("text")", "invalid type: string \"text\", expected a map at line 1 column 6"},
      {R"({"a": 1})", "invalid type: integer `1`, expected a string at line 1 column 7"},
      {R"({"a": {"b": "nested"}})", "invalid type: map, expected a string at line 1 column 7"},
      {R"({"a": null})", "invalid type: null, expected a string at line 1 column 10"},
      {R"({"a": "x", "a": "y"})", "duplicate field `a` at line 1 column 14"},
  };
  for (const Case& c : cases) {
    auto result = read_table(c.text);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error(), c.error);
  }
}

}  // namespace
}  // namespace quimbly::locale
