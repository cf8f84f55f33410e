/*
 * Connects the tool cards to the brain in two ways: a resolver that turns a catalogue server into
 * its connection, and a host method that tells whether a tool may be used. Both hold the library
 * directory and derive the data directory from it on each call, so a bad path shows up as a failed
 * call, not at set-up.
 */
#include "tool_cards/host_methods/methods.h"

#include <string>

#include "brain/methods.h"
#include "tool_cards/tool_cards.h"

namespace quimbly::tool_cards {
namespace {

Result<std::filesystem::path> data_dir_of(const std::filesystem::path& library_dir) {
  // A bare name such as "tools" has no parent, and a root is its own parent; both are refused.
  // "/data/tools" gives "/data".
  if (!library_dir.has_parent_path() || library_dir.parent_path() == library_dir) return fail("缺少工具目录");
  return library_dir.parent_path();
}

}  // namespace

external::CatalogConnection connection_for(std::filesystem::path library_dir,
                                           std::shared_ptr<credentials::Secrets> secrets) {
  // The closure shares ownership of `secrets`, which keeps it alive as long as the resolver
  // exists.
  return [library_dir = std::move(library_dir), secrets = std::move(secrets)](
             const external::Server& server) -> Result<json::Value> {
    const std::filesystem::path data_dir = QUIMBLY_TRY(data_dir_of(library_dir));
    const std::string id = server.name.substr(kServerPrefix.size());
    json::Value found = QUIMBLY_TRY(connection(data_dir, secrets.get(), id));
    const auto url = found.find("url");
    // The connection is handed out only if its address equals the server's own, character for
    // character, and the server carries no arguments.
    if (url == found.end() || !url->is_string() || url->get_ref<const std::string&>() != server.url ||
        !server.args.empty()) {
      return fail("工具地址不符");
    }
    return found;
  };
}

Status add_host_methods(brain::hooks::HostMethods& table, std::filesystem::path library_dir) {
  return table.add(std::string(brain::methods::kHostCatalogAllowed), brain::hooks::Access::turn,
                   [library_dir = std::move(library_dir)](const brain::hooks::HostCall& call) -> Result<json::Value> {
                     const json::Value& id = call.param("id");
                     if (!id.is_string()) return fail("缺少工具编号");
                     const std::filesystem::path data_dir = QUIMBLY_TRY(data_dir_of(library_dir));
                     const json::Value& tool = call.param("tool");
                     // A missing or non-text "tool" is passed as an empty name for `allowed` to
                     // judge, while a bad "id" is an error. A refusal is the result false, not a
                     // failure.
                     const bool permitted = QUIMBLY_TRY(allowed(data_dir, id.get_ref<const std::string&>(),
                                                                tool.is_string() ? tool.get<std::string>() : std::string()));
                     return json::Value(permitted);
                   });
}

}  // namespace quimbly::tool_cards
