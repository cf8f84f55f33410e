/*
 * Parses the packed catalogue once and answers lookups by scanning its rows in order, so the first
 * row with a matching id wins.
 */
#include "tool_cards/catalog.h"

#include "base/resources.h"
#include "locale/locale.h"

namespace quimbly::tool_cards {

const json::Value& catalog() {
  static const json::Value rows = [] {
    const auto bytes = resources::find(kCatalogPath);
    if (!bytes) return json::Value::array();
    auto parsed = json::parse(*bytes);
    // A failed parse or a root that is no array is kept as an empty array too, with no second try;
    // every `entry` then fails.
    return parsed && parsed->is_array() ? std::move(*parsed) : json::Value::array();
  }();
  return rows;
}

Result<json::Value> entry(std::string_view id) {
  for (const json::Value& row : catalog()) {
    const auto found = row.find("id");
    if (found != row.end() && found->is_string() && found->get_ref<const std::string&>() == id) return row;
  }
  return fail(locale::t("host.toolNotListed"));
}

// A row without "auth" counts as needing no key.
bool needs_key(const json::Value& row) { return row.value("auth", std::string()) == "bearer"; }

std::string address(const json::Value& row) {
  const auto found = row.find("url");
  return found != row.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace quimbly::tool_cards
