// The catalogue of outside lookup services a tool card may name: a JSON array packed into the program
// ("resources/skills/find-pet-tool/catalog.json", the same file the find-pet-tool skill lists for
// agents and the pages show), read once on first use and read-only afterwards.
//
// Each row: "id", "name" (display name), "use" (what it is for), "url" (the service's MCP endpoint, an
// HTTPS address; null where the service's public address is not known for certain, and such a card is
// never offered to the brain), "data" (what is sent to the service), "auth" ("none" or "bearer"),
// "site" (a web page about the service, or null) and "tools" (the tool names the card may use).
//
// Threads: any thread; the first use parses under a one-time initialisation.
#pragma once

#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace quimbly::tool_cards {

// The packed path of the catalogue.
inline constexpr std::string_view kCatalogPath = "resources/skills/find-pet-tool/catalog.json";

// Every row, in the file's order (an empty array if the packed file were missing or unreadable).
const json::Value& catalog();

// The row of `id`. Error: the localized "host.toolNotListed".
Result<json::Value> entry(std::string_view id);

// Whether the row's service wants the user's key ("auth" is "bearer").
bool needs_key(const json::Value& row);

// The row's MCP endpoint, or "" when it is not known.
std::string address(const json::Value& row);

}  // namespace quimbly::tool_cards
