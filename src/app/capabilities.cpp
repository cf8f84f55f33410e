#include "app/capabilities.h"

#include "app/snip_wiring.h"

#include "documents/search.h"
#include "app/phone_wiring.h"
#include "locale/locale.h"
#include "tool_cards/tool_cards.h"
#include "voice/speech.h"

namespace quimbly::capabilities {

// One line a feature.
Capabilities offered(app::App& app) {
  Capabilities offers;
  offers.speak = [&app](std::string_view text) {
    if (auto companion = app.state<companion::runtime::Companion>()) voice::speak_if_on(app, *companion, std::string(text));
  };
  offers.voice = [&app](const std::filesystem::path& companion_dir) -> std::optional<json::Value> {
    auto companion = app.state<companion::runtime::Companion>();
    if (!companion) return std::nullopt;
    return voice::config((*companion)->secrets().get(), companion_dir, false);
  };
  offers.snip_input = [&app](std::uint64_t generation) -> Result<chat::turn::SnipInput> {
    auto cards = app.state<snip_card::Cards>();
    if (!cards) return fail(locale::t("host.snipAgain"));
    return snip_wiring::snip_input(**cards, generation);
  };
  offers.held_paths = [&app] { return file_transfer::staged_paths(phone_wiring::held_files(app).get()); };
  offers.catalog = [](const std::filesystem::path& library) { return documents::catalog(library); };
  offers.tool_servers = [](const std::filesystem::path& data_dir) { return tool_cards::servers(data_dir); };
  return offers;
}

}  // namespace quimbly::capabilities
