#include "focus/host_methods.h"

#include <optional>
#include <string>

#include "brain/methods.h"
#include "focus/operations.h"
#include "host/host.h"

namespace quimbly::focus {
namespace {

// "minutes" as the brain may give it: a whole number of 0 or more, of which only the low 32 bits count;
// anything else is no minutes.
std::optional<std::uint32_t> minutes_of(const json::Value& value) {
  if (value.is_number_unsigned()) return static_cast<std::uint32_t>(value.get<std::uint64_t>());
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint32_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

std::optional<std::int64_t> integer(const json::Value& value) {
  if (value.is_number_unsigned()) {
    const std::uint64_t n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

Status add_host_methods(brain::hooks::HostMethods& table, std::shared_ptr<Focus> focus, TodoLink todo_link) {
  return table.add(
      std::string(brain::methods::kHostFocus), brain::hooks::Access::token,
      [focus = std::move(focus), todo_link = std::move(todo_link)](const brain::hooks::HostCall& call) -> Result<json::Value> {
        const json::Value& given = call.param("action");
        const std::string action = given.is_string() ? given.get<std::string>() : std::string();
        const std::optional<std::uint32_t> minutes = minutes_of(call.param("minutes"));
        if (action == "start") {
          if (const std::optional<std::int64_t> todo = integer(call.param("todo_id"))) {
            // The to-dos answer for their own link; without them, a start on a to-do is not served.
            if (!todo_link) return fail(std::string(host::kUnknownMethod));
            QUIMBLY_TRY(todo_link(*todo));
          }
        }
        return from_brain(*focus, action, minutes);
      });
}

}  // namespace quimbly::focus
