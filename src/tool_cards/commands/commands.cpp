/*
 * Binds the page commands to the tool card functions. Each row joins a handler with the extractors
 * that supply its arguments, and the handler adds the data directory from the root state before it
 * forwards the call. A failed `add` ends the registration, and its error is returned.
 */
#include "tool_cards/commands/commands.h"

#include <optional>
#include <string>

#include "companion/credentials.h"
#include "core/state.h"
#include "external/commands/commands.h"
#include "host/brain_calls.h"
#include "tool_cards/tool_cards.h"

namespace quimbly::tool_cards::commands {

Status add_rows(quimbly::commands::Table& table) {
  namespace c = quimbly::commands;
  using c::Mode;
  using c::WindowCheck;
  constexpr std::string_view kRefusal = "host.useSettings";
  QUIMBLY_TRY(table.add(c::row("tool_cards", Mode::sync,
                               [](quimbly::State& state) { return cards(state.data_dir()); },
                               c::state<quimbly::State>)
                            .only_from(WindowCheck::main_only, std::string(kRefusal))));
  // The extractors match the handler's parameters by position, so a change to one list needs the
  // same change in the other. `secrets` comes as a pointer and is passed on unchecked.
  QUIMBLY_TRY(table.add(
      c::row("decide_tool_card", Mode::async,
             [](quimbly::State& state, credentials::Secrets* secrets, const std::string& ticket, bool enable,
                const std::optional<std::string>& key) {
               return decide(state.data_dir(), secrets, ticket, enable, key);
             },
             c::state<quimbly::State>, c::state_if<credentials::Secrets>, c::key<std::string>("ticket"), c::key<bool>("enable"),
             c::optional<std::string>("key"))
          .only_from(WindowCheck::main_only, std::string(kRefusal))
          .answers_late()));
  return table.add(
      c::row("manage_catalog_tool", Mode::async,
             [](quimbly::State& state, credentials::Secrets* secrets, const host::BrainCalls& brain, const std::string& id,
                const std::string& action) {
               return manage(state.data_dir(), secrets, id, action,
                             [&brain](const std::string& server) { return external::commands::disconnect(brain, server); });
             },
             c::state<quimbly::State>, c::state_if<credentials::Secrets>, c::state<host::BrainCalls>, c::key<std::string>("id"), c::key<std::string>("action"))
          .only_from(WindowCheck::main_only, std::string(kRefusal))
          .answers_late());
}

}  // namespace quimbly::tool_cards::commands
