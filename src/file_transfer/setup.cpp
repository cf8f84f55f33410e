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

// The pet placed through the holding area, which moves its window around the pet and its piles. It
// holds the Lab weakly: once the program is gone it hands the window back.
class LabHolding final : public pet_position::Holding {
 public:
  LabHolding(platform::Shell& shell, std::weak_ptr<state::Lab> lab) : shell_(shell), lab_(std::move(lab)) {}

  bool place(double x, double y) override {
    auto held = lab_.lock();
    return held && scene::place(shell_, held.get(), x, y);
  }
  std::optional<pet_position::Rect> group(std::uint32_t size) override {
    auto held = lab_.lock();
    if (!held) return std::nullopt;
    const layout::Rect group = scene::bounds(*held, size);
    return pet_position::Rect{group.x, group.y, group.width, group.height};
  }
  void dragged(bool released) override {
    if (auto held = lab_.lock()) held->pet_dragged.store(!released);
  }

 private:
  platform::Shell& shell_;
  std::weak_ptr<state::Lab> lab_;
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
  // From now on the pet is placed through the holding area.
  std::weak_ptr<state::Lab> weak = lab;
  pet_position::set_holding(std::make_shared<LabHolding>(shell, weak));
  QUIMBLY_TRY(tracker::spawn(threads, pointer, lab, shell, focus, std::make_shared<PetRefit>(shell, weak, root)));
  return lab;
}

}  // namespace quimbly::file_transfer
