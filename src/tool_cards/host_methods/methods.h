// The tool cards' part of the host API. The store lies in the data directory, the parent of the document
// library's folder; a library folder without a parent gives "缺少工具目录".
//   "host.catalogAllowed" {"id", "tool"}, for a turn: whether the enabled card "id" may use the tool
//     "tool" (absent: the empty name) → true or false; "缺少工具编号" without a text "id"; the tool
//     cards' errors.
// `connection` answers "host.mcpConnection" for a server "catalog:<id>": the card's connection data
// (its service key among them, for the brain alone) when the server's address is the catalogue's
// exactly and it has no arguments; "工具地址不符" otherwise; the tool cards' errors.
#pragma once

#include <filesystem>
#include <memory>

#include "base/result.h"
#include "brain/hooks/hooks.h"
#include "companion/credentials.h"
#include "external/host_methods.h"

namespace quimbly::tool_cards {

// The answer for catalogue servers, over the library folder `library_dir` and the keychain's `secrets`
// (null: no keychain), which it keeps.
external::CatalogConnection connection_for(std::filesystem::path library_dir,
                                           std::shared_ptr<credentials::Secrets> secrets);

// Adds "host.catalogAllowed". Error: the table's, when the method has a handler already.
Status add_host_methods(brain::hooks::HostMethods& table, std::filesystem::path library_dir);

}  // namespace quimbly::tool_cards
