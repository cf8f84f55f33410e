// The outside tool servers' part of the host API:
//   "host.mcpConnection" {"server": {"name", "url", "args"}}, for a turn: {} when that exact server
//     (name, address and arguments) is switched on, so the brain may connect to it; "工具已停用" for
//     any other (a configured one switched off too); "无效服务" when "server" is no server. A server named
//     "catalog:<card id>" belongs to the tool catalogue, which answers for it (`CatalogConnection`);
//     without one its names stay unknown ("未知后台方法").
//   "host.cancelApproval", for a leased token: refuses every approval of the token still waiting → null.
#pragma once

#include <functional>

#include "base/result.h"
#include "brain/hooks/hooks.h"
#include "external/external.h"

namespace quimbly::external {

// The connection data of a catalogue server (its name begins with "catalog:"), or the error the brain gets.
using CatalogConnection = std::function<Result<json::Value>(const Server& server)>;

// Adds both rows over `external`, which must outlive the table. Error: the table's, when one of them
// has a handler already.
Status add_host_methods(brain::hooks::HostMethods& table, External& external, CatalogConnection catalog = {});

}  // namespace quimbly::external
