#include "file_transfer/setup.h"

#include "core/window_configuration.h"
#include "file_transfer/scene.h"
#include "pet/pet_position.h"

namespace quimbly::file_transfer {
namespace {

// The tracker's refit: the pet and its piles back inside the work area, while the holding area lasts.
class PetRefit final : public tracker::Refit {
 public:
  PetRefit(platform::Shell& shell, std::weak_ptr<state::Lab> lab, State* root)
      : shell_(shell), lab_(std::move(lab)), root_(root) {}
  void refit() override { scene::fit_idle(shell_, lab_.lock().get(), root_); }

 private:
  platform::Shell& shell_;
  std::weak_ptr<state::Lab> lab_;
  State* root_;
};

}  // namespace

Result<std::shared_ptr<state::Lab>> setup(app::Threads& threads, platform::Shell& shell, platform::PointerSource& pointer,
                                          State* root, std::uint32_t pet_size, staging::Places places,
                                          const tracker::FocusTimer& focus) {
  auto data_dir = QUIMBLY_TRY(shell.app_data_dir());
  auto cache = shell.app_cache_dir();
  auto lab = QUIMBLY_TRY(open({.identifier = window_configuration::kIdentifier,
                               .data_dir = data_dir,
                               .cache_dir = cache ? *cache : std::filesystem::path(),
                               .pet_size = pet_size,
                               .clock = threads.clock(),
                               .places = std::move(places)}));
  // From now on the pet is placed through the holding area, which moves its window around the pet and
  // its piles. The hooks hold the Lab weakly: once the program is gone they hand the window back.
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
  QUIMBLY_TRY(tracker::spawn(threads, pointer, lab, shell, focus, std::make_shared<PetRefit>(shell, weak, root)));
  return lab;
}

}  // namespace quimbly::file_transfer
