#include "external/host_methods.h"

#include <algorithm>
#include <string>

#include "brain/methods.h"

namespace quimbly::external {
namespace {

using brain::hooks::Access;
using brain::hooks::HostCall;

// The prefix of the tool catalogue's servers, whose connection data the catalogue keeps.
constexpr std::string_view kCatalogPrefix = "catalog:";

}  // namespace

Status add_host_methods(brain::hooks::HostMethods& table, External& external, CatalogConnection catalog) {
  namespace methods = brain::methods;
  QUIMBLY_TRY(table.add(std::string(methods::kHostMcpConnection), Access::turn,
                        [&external, catalog = std::move(catalog)](const HostCall& call) -> Result<json::Value> {
                          auto server = json::read<Server>(call.param("server"));
                          if (!server) return fail("无效服务");
                          if (server->name.starts_with(kCatalogPrefix)) {
                            if (!catalog) return fail("未知后台方法");
                            return catalog(*server);
                          }
                          const std::vector<Server> enabled = external.config().enabled;
                          if (std::ranges::find(enabled, *server) == enabled.end()) return fail("工具已停用");
                          return json::Value::object();
                        }));
  // Closes the token's waiting approvals under a lock held only for that: it never waits.
  return table.add(
      std::string(methods::kHostCancelApproval), Access::token,
      [&external](const HostCall& call) -> Result<json::Value> {
        external.cancel(std::string(call.token));
        return json::Value(nullptr);
      },
      brain::hooks::Waits::never);
}

}  // namespace quimbly::external
