/*
 * Parses the packed service catalogue on first use and answers each lookup from that one shared
 * tree. Both functions walk its top-level members in the same order, so the ids listed are exactly
 * the keys a lookup accepts. A catalogue that is missing or malformed ends the program at the
 * first lookup.
 */
#include "companion/catalogue.h"

#include <cstdlib>
#include <iostream>

#include "base/json_reader.h"
#include "base/resources.h"
#include "locale/locale.h"

namespace quimbly::companion {
namespace {

constexpr std::string_view kCatalogue = "resources/companion/services.json";

// The catalogue as a tree, parsed once; it is part of the program, so a failure is a programming error.
const json::Node& catalogue() {
  // C++ runs this initializer once even when several threads arrive first; the others wait for it.
  static const json::Node node = [] {
    auto bytes = resources::find(kCatalogue);
    auto parsed = bytes ? json::parse_node(*bytes) : Result<json::Node>(fail("missing"));
    if (!parsed || parsed->kind != json::Node::Kind::object) {
      std::cerr << "valid " << kCatalogue << ": " << (parsed ? "not an object" : parsed.error()) << std::endl;
      std::abort();
    }
    return std::move(*parsed);
  }();
  return node;
}

}  // namespace

Result<json::Record> service_info(std::string_view service) {
  for (const json::NodeMember& member : catalogue().members) {
    if (member.key != service) continue;
    json::Record entry = json::Record::object();
    for (const json::NodeMember& field : member.value.members) {
      auto value = json::to_value(field.value);
      // A field whose value cannot be converted is left out of the entry; the lookup itself still
      // succeeds.
      if (value) entry[field.key] = json::Record(*value);
    }
    return entry;
  }
  return fail(locale::t("host.unknownService"));
}

std::vector<std::string> service_ids() {
  std::vector<std::string> ids;
  for (const json::NodeMember& member : catalogue().members) ids.push_back(member.key);
  return ids;
}

}  // namespace quimbly::companion
