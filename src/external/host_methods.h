// The outside tool servers' part of the host API:
//   "host.mcpConnection" {"server": {"name", "url", "args"}}, for a turn: {} when that exact server
//     (name, address and arguments) is switched on, so the brain may connect to it; "工具已停用" for
//     any other (a configured one switched off too); "无效服务" when "server" is no server.
//   "host.cancelApproval", for a leased token: refuses every approval of the token still waiting → null.
#pragma once

#include "base/result.h"
#include "brain/hooks/hooks.h"
#include "external/external.h"

namespace quimbly::external {

// Adds both rows over `external`, which must outlive the table. Error: the table's, when one of them
// has a handler already.
Status add_host_methods(brain::hooks::HostMethods& table, External& external);

}  // namespace quimbly::external
