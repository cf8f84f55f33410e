/*
 * Checks the built-in list of services: the ids and their order, the record kept for each, the
 * refusal of ids that don't match exactly, and the layout of the packed JSON text. Default
 * addresses are also run through the credentials address check, so the list and that check have to
 * agree.
 */
#include "companion/catalogue.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/resources.h"
#include "companion/credentials.h"
#include "locale/locale.h"
#include "testing/english.h"

namespace quimbly::companion {
namespace {

class CatalogueTest : public testing::EnglishTest {};

TEST_F(CatalogueTest, FifteenServicesInTheirOrderWithTheirKinds) {
  EXPECT_EQ(service_ids(), (std::vector<std::string>{"deepseek", "qwen-cn", "qwen-intl", "moonshotai-cn", "moonshotai",
                                                     "glm", "minimax-cn", "minimax", "openai", "anthropic", "google",
                                                     "openrouter", "ollama", "lmstudio", "custom"}));
  struct Expected {
    std::string id, label, protocol;
    bool key_required;
  };
  // Holds no addresses; those are checked separately in the loop. The two local services and the
  // custom one are the entries that work without a key.
  const std::vector<Expected> expected = {
      {"deepseek", "DeepSeek", "openai-completions", true},
      {"qwen-cn", "通义千问 · 国内", "openai-completions", true},
      {"qwen-intl", "通义千问 · 国际", "openai-completions", true},
      {"moonshotai-cn", "Kimi · 国内", "openai-completions", true},
      {"moonshotai", "Kimi · 国际", "openai-completions", true},
      {"glm", "智谱 GLM", "openai-completions", true},
      {"minimax-cn", "MiniMax · 国内", "anthropic-messages", true},
      {"minimax", "MiniMax · 国际", "anthropic-messages", true},
      {"openai", "OpenAI", "openai-responses", true},
      {"anthropic", "Claude", "anthropic-messages", true},
      {"google", "Google Gemini", "google-generative-ai", true},
      {"openrouter", "OpenRouter", "openai-completions", true},
      {"ollama", "Ollama · 本机", "openai-completions", false},
      {"lmstudio", "LM Studio · 本机", "openai-completions", false},
      {"custom", "自定义服务", "openai-completions", false},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.id);
    auto info = service_info(e.id);
    ASSERT_TRUE(info) << info.error();
    // The address is copied from the record itself, so it can't make this comparison fail. What is
    // tested is the other three values and that the record has no further fields.
    EXPECT_EQ(json::compact(*info),
              json::compact(json::Record{{"label", e.label},
                                         {"baseUrl", (*info)["baseUrl"]},
                                         {"protocol", e.protocol},
                                         {"keyRequired", e.key_required}}));
    // Every default address is one the address check keeps as it is.
    const std::string address = (*info)["baseUrl"];
    // The custom service has no default address, so there is nothing to pass to the address check.
    if (e.id == "custom") {
      EXPECT_EQ(address, "");
    } else {
      EXPECT_EQ(credentials::endpoint(address), address);
    }
  }
  EXPECT_EQ(service_info("ollama").value()["baseUrl"], "http://127.0.0.1:11434/v1");
  EXPECT_EQ(service_info("lmstudio").value()["baseUrl"], "http://127.0.0.1:1234/v1");
}

TEST_F(CatalogueTest, OnlyExactIdsAreServices) {
  // Covers a label used as an id, different capitals, a trailing space, the empty string and an id
  // of another kind. None is trimmed or folded to a match.
  for (std::string id : {"DeepSeek", "OpenAI", "Openai", "openai ", "", "search-brave"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(service_info(id), std::unexpected(locale::t_in("en", "host.unknownService")));
  }
}

TEST_F(CatalogueTest, ThePackedTextIsIndentedByTwoSpacesAndEndsInALineFeed) {
  auto text = resources::find("resources/companion/services.json");
  ASSERT_TRUE(text);
  // Compares the raw text instead of parsed JSON, since parsing would hide the indentation. It
  // also fixes "deepseek" as the first entry and "label" as its first field.
  EXPECT_TRUE(text->starts_with("{\n  \"deepseek\": {\n    \"label\": \"DeepSeek\",\n"));
  // The closing brace is followed by exactly one line feed, so a missing or an extra one fails.
  EXPECT_TRUE(text->ends_with("}\n}\n"));
}

}  // namespace
}  // namespace quimbly::companion
