/*
 * Two handlers registered in the host method table connect JSON calls to the document library.
 * Each checks its parameters' types, passes them to `search` or `read`, and turns the rows into
 * JSON; the first failure ends the call. Ranges are left to `read`. Each handler captures its own
 * copy of the library path, so it does not depend on this function's argument staying alive.
 */
#include "documents/host_methods/methods.h"

#include <cstdint>
#include <optional>
#include <string>

#include "base/json_reader.h"
#include "brain/methods.h"
#include "documents/search.h"

namespace quimbly::documents {
namespace {

using brain::hooks::Access;
using brain::hooks::HostCall;

// The value as a signed 64-bit whole number: a JSON number without fraction or exponent, in range.
std::optional<std::int64_t> integer(const json::Value& value) {
  auto read = json::read<std::int64_t>(value);
  if (!read) return std::nullopt;
  return *read;
}

}  // namespace

Status add_host_methods(brain::hooks::HostMethods& table, std::filesystem::path library) {
  namespace methods = brain::methods;
  // When this registration fails, the function returns at once and the read method is not
  // registered.
  QUIMBLY_TRY(table.add(std::string(methods::kHostLibrarySearch), Access::token,
                        [library](const HostCall& call) -> Result<json::Value> {
                          const json::Value& query = call.param("query");
                          if (!query.is_string()) return fail(std::string(kNoQuery));
                          // `get_ref` needs a value that already is a string, which the check
                          // above ensures.
                          auto found = QUIMBLY_TRY(search(library, query.get_ref<const std::string&>()));
                          return to_json(found);
                        }));
  return table.add(std::string(methods::kHostLibraryRead), Access::token,
                   [library](const HostCall& call) -> Result<json::Value> {
                     const std::optional<std::int64_t> file = integer(call.param("file"));
                     if (!file) return fail(std::string(kBadFile));
                     const std::optional<std::int64_t> section = integer(call.param("section"));
                     if (!section) return fail(std::string(kBadSection));
                     // Only a missing or non-integer count falls back to 1: 2.5 reads as 1, while
                     // 0 or 9 passes through and is refused by `read`.
                     const std::int64_t count = integer(call.param("count")).value_or(1);
                     auto sections = QUIMBLY_TRY(read(library, *file, *section, count));
                     return to_json(sections);
                   });
}

}  // namespace quimbly::documents
