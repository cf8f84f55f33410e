/*
 * Turns deliveries found in the inbox into changes in the running program. The closure from
 * `take_in` scans the data folder, then hands each outcome and a `DeliveryReceiver` to
 * `inbox::react`. The receiver keeps references to the App and the program, so it meets the
 * program's members as they are at each call.
 */
#include "app/inbox_wiring.h"

#include "app/snapshot.h"
#include "core/state.h"
#include "library/deliveries.h"
#include "quimbly_window/quimbly_window.h"
#include "teaching/drafts/delivery.h"
#include "tool_cards/delivery.h"

namespace quimbly::inbox_wiring {

std::vector<inbox::Kind> delivery_kinds() {
  return {tool_cards::delivery(), library::pet_delivery(), teaching::delivery(), library::outfit_delivery()};
}

std::function<void()> take_in(app::App& app, const app::Program& program, const std::filesystem::path& data_dir) {
  // The kinds are built once and kept in the closure, so scanning and reacting use the same list.
  return [&app, data_dir, kinds = delivery_kinds(), receiver = DeliveryReceiver(app, program)] {
    for (const auto& outcome : inbox::scan(data_dir, app.clock(), kinds)) inbox::react(outcome, kinds, receiver);
  };
}

bool DeliveryReceiver::make_active(const std::string& pet_id) const {
  // `root` is held weakly: once the state has gone, no pet is switched and the answer is false.
  auto state = program_.root.lock();
  if (!state) return false;
  auto changed = state->update_settings([&](Settings& settings) { settings.activeId = pet_id; });
  if (!changed) {
    if (program_.quimbly) quimbly_window::settings_failed(*program_.quimbly, changed.error());
    return false;
  }
  return true;
}

void DeliveryReceiver::refresh() const { (void)quimbly::refresh(app_, program_); }

void DeliveryReceiver::show(std::string_view event, const json::Record& payload) const {
  if (!program_.quimbly) return;
  (void)quimbly_window::open(*program_.quimbly);
  quimbly_window::emit(app_.shell(), *program_.quimbly, event, payload);
}

void DeliveryReceiver::tip_used(std::string_view tip) const { quimbly::tip_used(app_, program_, tip); }

}  // namespace quimbly::inbox_wiring
