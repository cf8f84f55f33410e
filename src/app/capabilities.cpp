#include "app/capabilities.h"

#include "documents/search.h"
#include "tool_cards/tool_cards.h"

namespace quimbly::capabilities {

// One line a feature. No feature speaks, holds files or keeps snip cards yet: those stay empty.
Capabilities offered(app::App&) {
  Capabilities offers;
  offers.catalog = [](const std::filesystem::path& library) { return documents::catalog(library); };
  offers.tool_servers = [](const std::filesystem::path& data_dir) { return tool_cards::servers(data_dir); };
  return offers;
}

}  // namespace quimbly::capabilities
