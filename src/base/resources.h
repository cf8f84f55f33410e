// Files packed into the executable at build time, looked up by their path in the source tree
// ("apps/shared/locales/en.json", "resources/pets/pimsy/pet.json", "frontend/quimbly.html").
// Nothing is read from the source tree at run time. The bytes live for the whole process.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace quimbly::resources {

// The packed file's bytes, or empty when no file has that path.
std::optional<std::string_view> find(std::string_view path);

// Paths of every packed file that begins with `prefix`, in ascending byte order.
std::vector<std::string_view> list(std::string_view prefix);

namespace detail {
struct Entry {
  const char* path;
  const unsigned char* begin;
  const unsigned char* end;
};
extern const Entry kEntries[];  // generated; ends with a null path
}  // namespace detail

}  // namespace quimbly::resources
