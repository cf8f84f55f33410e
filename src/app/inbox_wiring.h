// The inbox wired to the program: the kinds of delivery it takes in, and the program's side of their
// reactions.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/program.h"
#include "base/json.h"
#include "core/app.h"
#include "inbox/inbox.h"

namespace quimbly::inbox_wiring {

// The kinds of delivery the inbox takes in, each its module's, in the order their markers are looked
// for: tool cards, pets, teaching packages, outfits.
std::vector<inbox::Kind> delivery_kinds();

// The program as a delivery's reaction finds it: a pet made active through the root state (a failure
// goes to `quimbly_window::settings_failed`), `refresh`, the Quimbly window opened and handed the event
// through `quimbly_window::emit` (nothing before the program has it), the feature tips. Errors of
// `refresh` and of opening the window are ignored. Called on the watch thread; `app` and `program`
// outlive it.
// One pass over the inbox of `data_dir` (`inbox::scan`) with a reaction to each outcome
// (`inbox::react`), for the watch thread. `app` and `program` outlive it.
std::function<void()> take_in(app::App& app, const app::Program& program, const std::filesystem::path& data_dir);

class DeliveryReceiver final : public inbox::Receiver {
 public:
  DeliveryReceiver(app::App& app, const app::Program& program) : app_(app), program_(program) {}
  bool make_active(const std::string& pet_id) const override;
  void refresh() const override;
  void show(std::string_view event, const json::Record& payload) const override;
  void tip_used(std::string_view tip) const override;

 private:
  app::App& app_;
  const app::Program& program_;
};

}  // namespace quimbly::inbox_wiring
