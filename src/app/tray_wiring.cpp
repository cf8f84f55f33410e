#include "app/tray_wiring.h"

#include "app/snapshot.h"
#include "core/state.h"
#include "pet/pet_position.h"
#include "quimbly_window/quimbly_window.h"
#include "tray_menu/tray_menu.h"

namespace quimbly::tray_wiring {
namespace {

// The pet as the tray's menu and its recall ask for it: the root state's refresh, the recall onto the
// screen under the pointer, and the Quimbly window when there is no pet to call back.
class TrayPet final : public tray_menu::Pet, public pet_position::Recalling {
 public:
  TrayPet(app::App& app, const app::Program& program) : app_(app), program_(program) {}

  Status refresh() override { return ::quimbly::refresh(app_, program_); }
  Status recall() override {
    auto state = QUIMBLY_TRY(app::root_of(program_));
    return pet_position::recall(app_.shell(), *state, *this);
  }
  Status open_main_window() override { return quimbly_window::open(*program_.quimbly); }
  Status show_pet() override {
    QUIMBLY_TRY(::quimbly::refresh(app_, program_));
    follow_pet(app_, program_);
    return ok();
  }

 private:
  app::App& app_;
  const app::Program& program_;
};

}  // namespace

Status install(app::App& app, const app::Program& program) {
  auto state = QUIMBLY_TRY(app::root_of(program));
  return tray_menu::install(app.tray(), app.shell(), *program.quimbly, *state, std::make_shared<TrayPet>(app, program));
}

}  // namespace quimbly::tray_wiring
