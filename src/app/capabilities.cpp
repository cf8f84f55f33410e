/*
 * Answers what one feature asks of another from the program object's members at the moment of the
 * call, so a feature made or dropped later is seen by the next call. The companion is locked anew
 * each time; the catalogue and the tool servers need only the folder they are given.
 */
#include "app/capabilities.h"

#include "app/phone_wiring.h"
#include "app/snip_wiring.h"
#include "companion/runtime/companion.h"
#include "documents/search.h"
#include "locale/locale.h"
#include "tool_cards/tool_cards.h"
#include "voice/speech.h"

namespace quimbly::capabilities {

void Offered::speak(std::string_view text) const {
  // The text is copied because the view may not last until the worker pool speaks it.
  if (auto companion = program_.companion.lock()) voice::speak_if_on(threads_, std::move(companion), std::string(text));
}

std::optional<json::Value> Offered::voice(const std::filesystem::path& companion_dir) const {
  auto companion = program_.companion.lock();
  if (!companion) return std::nullopt;
  return voice::config(companion->secrets().get(), companion_dir, false);
}

// Set by the holding area's step on the main thread, before any command that sends files is handled.
std::vector<std::string> Offered::held_paths() const { return file_transfer::staged_paths(program_.held_files.get()); }

Result<chat::turn::SnipInput> Offered::snip_input(std::uint64_t generation) const {
  // The cards are checked first because the call below dereferences them.
  if (!program_.cards) return fail(locale::t("host.snipAgain"));
  return snip_wiring::snip_input(*program_.cards, generation);
}

Result<std::string> Offered::catalog(const std::filesystem::path& library_dir) const {
  return documents::catalog(library_dir);
}

Result<std::vector<json::Value>> Offered::tool_servers(const std::filesystem::path& data_dir) const {
  return tool_cards::servers(data_dir);
}

}  // namespace quimbly::capabilities
