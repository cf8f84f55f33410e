#include "teaching/replacements.h"

#include "teaching/contract.h"

namespace quimbly::teaching::replacements {

bool replaceable_base(std::string_view name) {
  const json::Value document = contract();
  auto listed = document.find("replaceableBaseActions");
  if (listed == document.end() || !listed->is_array()) return false;
  for (const json::Value& entry : *listed) {
    if (entry.is_string() && entry.get_ref<const std::string&>() == name) return true;
  }
  return false;
}

}  // namespace quimbly::teaching::replacements
