/*
 * Answers for a program without these features: empty but successful results, except for a snip
 * card, whose request fails, so a question sent from one is refused before its turn begins.
 */
#include "chat/turn/features.h"

#include "locale/locale.h"

namespace quimbly::chat::turn {

Result<std::string> Features::catalog(const std::filesystem::path&) const { return std::string(); }

Result<std::vector<json::Value>> Features::tool_servers(const std::filesystem::path&) const {
  return std::vector<json::Value>{};
}

std::optional<json::Value> Features::voice(const std::filesystem::path&) const { return std::nullopt; }

Result<SnipInput> Features::snip_input(std::uint64_t) const { return fail(locale::t("host.snipAgain")); }

bool Features::focusing() const { return false; }

}  // namespace quimbly::chat::turn
