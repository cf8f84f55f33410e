/*
 * Builds the record of pets, settings, drafts and learned layers that the pages receive, and
 * brings the pet window, focus clock and speech bubble in line with it. A save from a page runs
 * `save_settings`, which corrects and stores the record, then `refresh`, which goes through
 * `refresh_with` to size, show or hide the pet window and send the record out. The small classes
 * here hand the program's state to the clock, the bubble and the pet's placement through their
 * interfaces. They keep references to the App and the program, so both must outlive them.
 */
#include "app/snapshot.h"

#include <algorithm>
#include <array>
#include <set>

#include "file_transfer/scene.h"
#include "file_transfer/lab.h"
#include "chat/chat.h"
#include "chat/bubble.h"
#include "chat/bubble_position.h"
#include "chat/tips.h"
#include "core/state.h"
#include "focus/focus.h"
#include "locale/locale.h"
#include "pet/pet_position.h"
#include "platform/window_labels.h"
#include "teaching/archive/operations.h"
#include "teaching/drafts/drafts.h"
#include "teaching/records.h"

namespace quimbly {
namespace {

constexpr std::string_view kPetLabel = window_labels::kPet;
constexpr std::array<std::string_view, 4> kThemes = {"day", "night", "clock", "system"};
constexpr std::array<std::string_view, 2> kSkins = {"native", "quimbly"};
constexpr std::array<std::string_view, 5> kHomeCards = {"memory", "today", "focus", "chats", "usage"};

template <std::size_t N>
bool is_one_of(const std::array<std::string_view, N>& values, std::string_view value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

// Repairs what has a sensible fallback instead of refusing the whole record. The size is not
// touched here: `save_settings` refuses a bad one. An absent `homeCards` stays absent, while a
// list with only unknown ids becomes an empty list.
void normalize(Settings& settings) {
  if (!is_one_of(kThemes, settings.theme)) settings.theme = "system";
  if (!is_one_of(kSkins, settings.skin)) settings.skin = "native";
  if (settings.homeCards) {
    std::vector<HomeCard> kept;
    std::set<std::string> seen;
    for (auto& card : *settings.homeCards) {
      // The order of the two tests matters little to the result but keeps unknown ids out of
      // `seen`; `insert` answers false for an id already met. For example focus, other, focus,
      // chats becomes focus, chats, with the first focus card's contents kept.
      if (is_one_of(kHomeCards, card.id) && seen.insert(card.id).second) kept.push_back(std::move(card));
    }
    settings.homeCards = std::move(kept);
  }
}

}  // namespace

json::Record to_json(const Snapshot& snapshot) {
  json::Record record = json::Record::object();
  json::Record pets = json::Record::array();
  for (const auto& pet : snapshot.pets) pets.push_back(library::to_json(pet));
  record["pets"] = std::move(pets);
  record["settings"] = to_json(snapshot.settings);
  json::Record drafts = json::Record::array();
  for (const auto& draft : snapshot.drafts) drafts.push_back(draft);
  record["drafts"] = std::move(drafts);
  // Starts as an object so that a library without learned layers is still written as an empty
  // object keyed by pet id.
  json::Record custom = json::Record::object();
  for (const auto& [id, layer] : snapshot.custom) custom[id] = layer;
  record["custom"] = std::move(custom);
  return record;
}

Result<Snapshot> snapshot(app::App& app, const app::Program& program) {
  auto state = QUIMBLY_TRY(app::root_of(program));
  return snapshot(*state, app.clock());
}

// Settings and pets can fail and end the gathering; a pet's unreadable archive only leaves out
// that pet's entry. The pets must be listed before the loop over them, since the learned layers
// are looked up by their ids.
Result<Snapshot> snapshot(State& state, const clock::Clock& clock) {
  Snapshot snapshot;
  snapshot.settings = QUIMBLY_TRY(get_settings(state));
  snapshot.pets = QUIMBLY_TRY(library::list(state.data_dir()));
  for (const teaching::Draft& draft : teaching::drafts(state.data_dir(), clock)) snapshot.drafts.push_back(to_json(draft));
  for (const library::Pet& pet : snapshot.pets) {
    // A pet whose archive cannot be read plays its own rows only; the others' layers still reach the
    // pages.
    auto current = teaching::archive::current(state.data_dir(), pet.id, clock);
    if (!current) continue;
    // `versions` is left empty: the pages get the current revision and the layer played now, not
    // the list of earlier ones.
    const teaching::Custom custom{.history = {.current = current->revision, .versions = {}},
                                  .layer = std::move(current->layer)};
    // `emplace` keeps the first entry should two listed pets share an id.
    snapshot.custom.emplace(pet.id, teaching::to_json(custom));
  }
  return snapshot;
}

// The pet window is settled first because the focus clock is placed beside it and needs its final
// size and place. An error up to that point returns early and leaves the clock as it was.
Status refresh(app::App& app, const app::Program& program) {
  auto state = QUIMBLY_TRY(app::root_of(program));
  QUIMBLY_TRY(refresh_with(app.shell(), *state, app.clock(), pet_resizer(app, program)));
  const std::shared_ptr<focus_clock::Surroundings> around = focus_clock_surroundings(app, program);
  const focus_clock::Window window = focus_clock_window(app, program);
  // `around` goes in both as the source of the timer's state and as the object itself, so the
  // clock can ask again later.
  focus_clock::sync(app, window, around->timer_on(), around);
  (void)focus_clock::place(window, *around);
  return ok();
}

namespace {
// The pet's own cell in a pet window grown to show held files, for the windows placed beside the pet.
std::optional<platform::PhysicalRect> held_pet(app::App& app, const app::Program& program) {
  return file_transfer::scene::physical_pet(program.held_files.get(), app.shell());
}

// Keeps no copy of the timer or the held files: each question is answered from the program as it
// is when asked.
class FocusClockSurroundings final : public focus_clock::Surroundings {
 public:
  FocusClockSurroundings(app::App& app, const app::Program& program) : app_(app), program_(program) {}
  bool timer_on() override { return focus::on(program_.focus.get()); }
  // The full qualification is needed: inside the class the plain name finds this member function,
  // which hides the free function taking the App and the program.
  std::optional<platform::PhysicalRect> held_pet() override { return ::quimbly::held_pet(app_, program_); }

 private:
  app::App& app_;
  const app::Program& program_;
};

class PetFollowers final : public pet_position::Followers {
 public:
  PetFollowers(app::App& app, const app::Program& program) : app_(app), program_(program) {}
  void pet_moved() override { follow_pet(app_, program_); }

 private:
  app::App& app_;
  const app::Program& program_;
};
}  // namespace

std::shared_ptr<focus_clock::Surroundings> focus_clock_surroundings(app::App& app, const app::Program& program) {
  return std::make_shared<FocusClockSurroundings>(app, program);
}

// Gives the placement service an object whose `pet_moved` leads back to `follow_pet`, so that
// service needs no knowledge of the clock or the bubble.
std::shared_ptr<pet_position::Followers> pet_followers(app::App& app, const app::Program& program) {
  return std::make_shared<PetFollowers>(app, program);
}

focus_clock::Window focus_clock_window(app::App& app, const app::Program& program) {
  return {.desk = app.shell(),
          .loop = &app.shell(),
          .head = program.clock_head,
          .peek = program.clock_peek,
          .full = program.clock_full};
}

void tip_used(app::App& app, const app::Program& program, std::string_view feature) {
  if (program.tips) tips::used(*program.tips, app.clock(), app.shell(), feature);
}

// The clock goes first because the bubble is placed clear of it; in the other order the bubble
// would avoid the clock's old place.
void follow_pet(app::App& app, const app::Program& program) {
  platform::Shell& shell = app.shell();
  auto showing = [&shell](std::string_view label) {
    auto visible = shell.is_visible(label);
    // An error from the shell counts as not showing, so that window is simply left alone.
    return visible && *visible;
  };
  if (showing(window_labels::kClock)) {
    (void)focus_clock::place(focus_clock_window(app, program), *focus_clock_surroundings(app, program));
  }
  if (showing(window_labels::kBubble)) place_bubble(app, program);
}

namespace {
// The pet's neighbours as the bubble is placed beside it: the clipboard panel that may hold the bubble,
// the focus clock's full face and the pet's cell among held files, each when it is there.
class BubbleNeighbours final : public chat::bubble_position::Neighbours {
 public:
  // The chat and the clock's full face are copied as shared pointers, which keeps them alive while
  // the bubble is being placed. Either may be null, and the answers below then say there is no
  // panel or no face.
  BubbleNeighbours(app::App& app, const app::Program& program)
      : app_(app), program_(program), chat_(program.chat), full_(program.clock_full) {}
  bool panel_active() const override { return chat_ && chat_->panel_active(); }
  bool panel_centered() const override { return chat_ && chat_->panel_centered(); }
  std::optional<platform::PhysicalSize> clock_face() const override {
    return full_ ? full_->get() : std::nullopt;
  }
  std::optional<platform::PhysicalRect> held_pet() const override { return ::quimbly::held_pet(app_, program_); }

 private:
  app::App& app_;
  const app::Program& program_;
  std::shared_ptr<chat::Chat> chat_;
  std::shared_ptr<focus_clock::Full> full_;
};
}  // namespace

void place_bubble(app::App& app, const app::Program& program) {
  (void)chat::bubble_position::place(app.shell(), BubbleNeighbours(app, program));
}

std::function<bool(std::uint32_t size)> pet_resizer(app::App& app, const app::Program& program) {
  return [&app, &program](std::uint32_t size) {
    // The pointer from `lock()` lives until the end of this full expression, so the root state
    // stays alive throughout the resize. It is null when the root state is not there. The
    // references captured above mean the returned function must not outlive the App or the
    // program.
    return file_transfer::scene::resize(app.shell(), program.held_files.get(), program.root.lock().get(), size);
  };
}

// The snapshot is gathered before any window is touched, so a failure to read leaves the desktop
// unchanged. The same snapshot then drives the window and goes to the pages, so both follow one
// set of settings.
Status refresh_with(platform::WindowsDisplaysAndPages desk, State& state, const clock::Clock& clock,
                    const std::function<bool(std::uint32_t size)>& resize_pet) {
  Snapshot current = QUIMBLY_TRY(snapshot(state, clock));
  // Without a pet window the pages still get their event.
  if (desk.windows->has_window(kPetLabel)) {
    const Settings& settings = current.settings;
    // Both are needed: `visible` with no active pet still hides the window.
    bool must_show = settings.visible && settings.activeId.has_value();
    bool needs_showing = false;
    if (must_show) {
      // Asked before the resize and only when the answer matters; a window that must not show is
      // hidden below without asking.
      const bool visible = QUIMBLY_TRY(desk.windows->is_visible(kPetLabel));
      needs_showing = !visible;
    }
    // The window takes the pet's box.
    double width = settings.size;
    if (!resize_pet || !resize_pet(settings.size)) {
      // Reached when there is no resizer or when it answers false. The height keeps the 208 to 192
      // proportion: a size of 96 gives 96 by 104.
      QUIMBLY_TRY(desk.windows->set_inner_size(kPetLabel, {width, width * 208.0 / 192.0}));
    }
    if (needs_showing) {
      // A hidden pet comes back at its saved place, on the screens as they are now.
      if (settings.position) QUIMBLY_TRY(pet_position::restore(desk, state, settings));
      // Shown only after the resize and the restore, so the pet does not appear at its former size
      // or place first.
      QUIMBLY_TRY(desk.windows->show(kPetLabel));
    } else if (!must_show) {
      QUIMBLY_TRY(desk.windows->hide(kPetLabel));
    }
  }
  // Sent last, so pages that react to it find the window already settled.
  return desk.pages->emit_all(kLibraryChangedEvent, to_json(current));
}

// Taken by value because the record is corrected here and then completed with stored fields before
// it replaces the current one. The checks come before `update_settings`, so a refused record
// stores nothing.
Status save_settings(app::App& app, const app::Program& program, Settings settings) {
  normalize(settings);
  // Both limits are allowed: 80 and 280 pass, 79 and 281 are refused.
  if (settings.size < kSmallestPetSize || settings.size > kLargestPetSize) return fail(locale::t("host.petSize"));
  auto state = QUIMBLY_TRY(app::root_of(program));
  // Read only for its error; the pet itself is not used. No active pet is a valid choice and skips
  // the check.
  if (settings.activeId) QUIMBLY_TRY(library::read_pet(state->data_dir(), *settings.activeId));

  bool size_changed = false;
  QUIMBLY_TRY(state->update_settings([&](Settings& current) {
    // Must be compared before `current` is overwritten at the end, or the sizes would always be
    // equal.
    size_changed = settings.size != current.size;
    // These belong to the pet-position service and the pet commands; a page's copy may be stale.
    settings.position = current.position;
    settings.positionScale = current.positionScale;
    // The whole record is assigned below, so a field the page must not change has to be copied
    // from `current` here first. The copying happens inside the update so that it uses the values
    // stored at that moment.
    settings.petWardrobePreferences = current.petWardrobePreferences;
    settings.petHorizontalFlip = current.petHorizontalFlip;
    settings.petActivityPreferences = current.petActivityPreferences;
    current = settings;
  }));
  QUIMBLY_TRY(refresh(app, program));
  // The resized pet must still lie inside the screens.
  if (size_changed && app.shell().has_window(kPetLabel)) {
    // Read again instead of using the local record, so that a change stored since then is
    // respected. `refresh` restores the place only of a hidden window; a pet already showing that
    // grew near an edge needs this step.
    const Settings saved = QUIMBLY_TRY(get_settings(*state));
    QUIMBLY_TRY(pet_position::restore(app.shell(), *state, saved));
  }
  return ok();
}

}  // namespace quimbly
