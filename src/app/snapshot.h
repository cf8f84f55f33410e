// What the pages see of the library, and how the desktop is brought in line with it.
//
// `snapshot` gathers the pets, the settings and the teaching drafts and learned layers into one record;
// `refresh` makes the pet window show, hide and take its size as the settings say, then sends the
// snapshot to every page as "library-changed"; `save_settings` takes a whole settings record from a
// page, puts it in order, stores it and refreshes. Almost every change to pets or settings ends with
// `refresh`.
//
// Threads: every function may be called from any thread. The settings lock (the root `State`'s) is
// taken only inside `State::update_settings` and `get_settings`; `refresh` runs outside it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "app/program.h"
#include "base/result.h"
#include "core/app.h"
#include "core/settings.h"
#include "core/state.h"
#include "focus/focus.h"
#include "focus_clock/focus_clock.h"
#include "pet/pet_position.h"
#include "platform/shell_parts.h"
#include "library/pets.h"

namespace quimbly {

// The event that hands every page the library anew (the snapshot).
inline constexpr std::string_view kLibraryChangedEvent = "library-changed";

inline constexpr std::uint32_t kSmallestPetSize = 80;
inline constexpr std::uint32_t kLargestPetSize = 280;

// The library as the pages see it. Written with the keys pets, settings, drafts, custom in that order.
struct Snapshot {
  std::vector<library::Pet> pets;  // localized, in display order
  Settings settings;
  // The teaching drafts waiting in the data directory, oldest first (teaching::drafts), and by pet id
  // what each listed pet has learned (`teaching::Custom`: the archive's revision and the layer the pet
  // plays now), which the pet page plays. A pet whose saved-action archive cannot be read has no entry.
  std::vector<json::Record> drafts;
  std::map<std::string, json::Record> custom;
};

json::Record to_json(const Snapshot& snapshot);

// The current snapshot. Reading a pet's layer builds its saved-action archive the first time (its
// originals dated by `clock`). Errors: "the root state is not made" (before the program's root state);
// the poisoned-lock text of the settings; the system's text when "pets/" cannot be listed.
Result<Snapshot> snapshot(app::App& app, const app::Program& program);
Result<Snapshot> snapshot(State& state, const clock::Clock& clock);

// Builds the snapshot (on `clock`); then, when the pet window ("pet") exists: it must show when
// `visible` is true and a pet is active. Its inner size becomes `size` by `size` × 208 / 192 logical pixels; a hidden
// window that must show is first put back at its saved place (pet_position::restore, when a `position`
// is saved) and then shown; a window that must not show is hidden; a window that shows and must show
// is left where it is. Last, every page receives "library-changed" with the snapshot. The first error
// ends it and is returned (nothing is sent then): the snapshot's errors, the shell's texts of the
// window operations, pet_position::restore's.
// `resize_pet`, when given, sizes the pet window instead (the held files' holding area, which keeps
// them in view); it answers false when it does not.
Status refresh_with(platform::WindowsDisplaysAndPages desk, State& state, const clock::Clock& clock,
                    const std::function<bool(std::uint32_t size)>& resize_pet = {});
// The holding area's sizing of the pet window for `refresh_with`, from the program's held files.
std::function<bool(std::uint32_t size)> pet_resizer(app::App& app, const app::Program& program);
// The same for the App's shell and the program's root state, then the focus clock follows the pet: shown
// or hidden (`focus_clock::sync` with whether the timer runs) and placed again (its error ignored). Error
// also: "the root state is not made".
Status refresh(app::App& app, const app::Program& program);

// The program around the focus clock: whether the timer runs, from the focus timer; the pet as the file
// holding area draws it (none without held files: the pet window then).
std::shared_ptr<focus_clock::Surroundings> focus_clock_surroundings(app::App& app, const app::Program& program);
// The shell's parts and the program's focus clock state (each none before the program has it).
focus_clock::Window focus_clock_window(app::App& app, const app::Program& program);

// Records the use of `feature` in the program's tips (`tips::used`); nothing before the program has them.
void tip_used(app::App& app, const app::Program& program, std::string_view feature);

// Places the speech bubble beside the pet, clear of the focus clock's full face; errors ignored.
void place_bubble(app::App& app, const app::Program& program);

// The pet moved: the focus clock, then the speech bubble (which stands clear of the clock), placed
// beside it again, each while it shows (a window that shows later is placed as it comes); errors
// ignored.
void follow_pet(app::App& app, const app::Program& program);
// The windows beside the pet as its placement tells them of its moves (`follow_pet`).
std::shared_ptr<pet_position::Followers> pet_followers(app::App& app, const app::Program& program);

// A page's whole settings record, stored in order:
//   theme other than "day", "night", "clock", "system"  becomes "system"
//   skin other than "native", "quimbly"                 becomes "native"
//   homeCards                                           keeps "memory", "today", "focus", "chats" and
//                                                       "usage", the first of each, in given order
//   size below 80 or above 280                          refused: "host.petSize" (localized)
//   activeId                                            must name a readable pet (library::read_pet)
// Position, its scale and the per-pet maps are kept as stored, whatever the page sent. Then the
// record is written and becomes the current settings, and `refresh` runs; when the size changed and
// the pet window exists, pet_position::restore then keeps the resized pet inside the screens. Errors:
// "host.petSize", the texts of library::read_pet and of State::update_settings (nothing stored for any
// of these), then those of `refresh` and of pet_position::restore (the new settings stay stored);
// "the root state is not made".
Status save_settings(app::App& app, const app::Program& program, Settings settings);

}  // namespace quimbly
