// The pages' commands over the outside tool servers of the running companion. Changing or switching
// off a server asks the running brain to drop its connection to it, so its next use connects anew;
// that call may wait for the brain, so those rows run off the event loop.
#pragma once

#include <string>

#include "base/result.h"
#include "host/brain_calls.h"
#include "core/commands.h"
#include "external/external.h"

namespace quimbly::external::commands {

// The outside tool state of the host API of `brain`.
External& of(const host::BrainCalls& brain);

// Asks the running brain to drop its connection to the server `name` ("disconnect_mcp" {"name"}).
// Without a running brain there is nothing to drop: success. Errors: the call's ("crash", "timeout",
// the brain's own message).
Status disconnect(const host::BrainCalls& brain, const std::string& name);

// `External::set_server`, then the brain told to drop the server by name. The file is written even
// when the brain call fails.
Status set_mcp(const host::BrainCalls& brain, const Server& server, bool remove);
// `External::enable_server`; switching off also tells the brain to drop the server.
Status enable_mcp(const host::BrainCalls& brain, const Server& server, bool enabled);

// The rows: "external_config", "revoke_tool" {"grant"} and "approve_tool" {"id", "choice"} from any
// window; "set_mcp" {"server", "remove"} and "enable_mcp" {"server", "enabled"} (asynchronous) only from
// the Quimbly window, any other being told to use the settings ("host.toolsInSettings",
// "host.confirmInSettings"). Errors: `Table::add`'s.
Status add_rows(quimbly::commands::Table& table);

}  // namespace quimbly::external::commands
