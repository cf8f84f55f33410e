/*
 * Looks up packed files by walking the generated table from its start until the entry with a null
 * path, so the cost of a call grows with the table.
 */
#include "base/resources.h"

namespace quimbly::resources {

std::optional<std::string_view> find(std::string_view path) {
  for (const detail::Entry* e = detail::kEntries; e->path != nullptr; ++e) {
    if (path == e->path) {
      // Points at the packed bytes themselves; nothing is copied.
      return std::string_view(reinterpret_cast<const char*>(e->begin), static_cast<std::size_t>(e->end - e->begin));
    }
  }
  return std::nullopt;
}

std::vector<std::string_view> list(std::string_view prefix) {
  std::vector<std::string_view> out;
  for (const detail::Entry* e = detail::kEntries; e->path != nullptr; ++e) {
    std::string_view path = e->path;
    if (path.starts_with(prefix)) out.push_back(path);
  }
  return out;  // the generator writes entries sorted by path
}

}  // namespace quimbly::resources
