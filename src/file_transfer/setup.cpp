#include "file_transfer/setup.h"

#include "core/state.h"
#include "core/window_configuration.h"
#include "file_transfer/drops.h"
#include "file_transfer/scene.h"
#include "pet/pet_position.h"
#include "file_transfer/staging.h"
#include "file_transfer/tracker.h"
#include "permissions/permissions.h"

namespace quimbly::file_transfer {

Status setup(app::App& app, std::uint32_t pet_size, staging::Places places, std::function<bool()> focusing) {
  auto data_dir = QUIMBLY_TRY(app.shell().app_data_dir());
  auto cache = app.shell().app_cache_dir();
  auto lab = QUIMBLY_TRY(open({.identifier = window_configuration::kIdentifier,
                               .data_dir = data_dir,
                               .cache_dir = cache ? *cache : std::filesystem::path(),
                               .pet_size = pet_size,
                               .clock = app.clock(),
                               .places = std::move(places)}));
  app.manage(lab);
  // From now on the pet is placed through the holding area, which moves its window around the pet and
  // its piles. The hooks hold the Lab weakly: once the App is gone they hand the window back.
  platform::Shell& shell = app.shell();
  std::weak_ptr<state::Lab> weak = lab;
  pet_position::set_holding(
      {.place = [weak, &shell](double x, double y) {
         auto held = weak.lock();
         return held && scene::place(shell, held.get(), x, y);
       },
       .group = [weak](std::uint32_t size) -> std::optional<pet_position::Rect> {
         auto held = weak.lock();
         if (!held) return std::nullopt;
         const layout::Rect group = scene::bounds(*held, size);
         return pet_position::Rect{group.x, group.y, group.width, group.height};
       },
       .dragged = [weak](bool released) {
         if (auto held = weak.lock()) held->pet_dragged.store(!released);
       }});
  QUIMBLY_TRY(tracker::spawn(app, lab,
                             {.desk = shell,
                              .focusing = std::move(focusing),
                              .refit = [&app, weak] {
                                auto root = app.state<State>();
                                scene::fit_idle(app.shell(), weak.lock().get(), root ? root->get() : nullptr);
                              }}));
  app.spawn([staged = lab->staged_dir(), referenced = referenced_paths(lab->document())] {
    staging::cleanup_orphans(staged, referenced);
  });
  return ok();
}

std::shared_ptr<state::Lab> registered(app::App& app) {
  auto lab = app.state<state::Lab>();
  return lab ? *lab : nullptr;
}

void on_window_event(app::App& app, const platform::WindowEvent& event) {
  auto lab = registered(app);
  if (!lab) return;
  handle(event, {.desk = app.shell(),
                 .lab = std::move(lab),
                 .app_data_allowed =
                     [&app] {
                       auto permissions = app.state<permissions::Permissions>();
                       if (!permissions) return true;
                       auto root = app.state<State>();
                       return permissions::is_enabled(**permissions, root ? root->get() : nullptr, "appData");
                     },
                 .run_elsewhere = [&app](std::function<void()> task) { app.spawn(std::move(task)); },
                 .clock = &app.clock()});
}

}  // namespace quimbly::file_transfer
