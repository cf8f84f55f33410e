// The setup hook: what runs on the main thread once the event loop is ready, before any window event.
//
// The steps run in a fixed order; each subsystem's step has its place in `steps()`. A step that fails
// stops the hook with its error text (the runtime then ends the program); nothing after it runs, and
// what the steps before it wrote stays.
//
// With windows on the screen the steps come in two parts: `start` runs what the pet's first frame needs
// (`steps_before_first_frame()`) while the loop already serves the pet's web process; `finish` runs the
// rest once the page says it has drawn the pet, or a command that needs the rest comes first, or
// kFirstFrameWait has passed.
//
// The hook leaves two threads running: the first-launch tip thread (once, 400 ms after setup) and the
// watch thread (every 5 s: the display-layout check on the main thread, then a pass over the inbox).
// Both wait on the App's clock and end when the App is destroyed.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "app/program.h"
#include "base/result.h"
#include "brain/hooks/hooks.h"
#include "companion/runtime/companion.h"
#include "core/app.h"
#include "core/commands.h"
#include "core/settings.h"
#include "inbox/inbox.h"
#include "memory/live.h"

namespace quimbly::app_setup {

inline constexpr std::chrono::milliseconds kFirstLaunchTipDelay{400};
inline constexpr std::chrono::milliseconds kWatchInterval{5000};
// How long the rest of the set-up waits for the pet's page to say it has drawn the pet.
inline constexpr std::chrono::milliseconds kFirstFrameWait{3000};
// The pet's page calls this once its first frame is on the screen (or once it knows nothing shows).
inline constexpr std::string_view kPetDrawnCommand = "pet_drawn";

// What the steps hand on to each other.
struct Progress {
  std::filesystem::path data_dir;
  Settings settings;
  // "settings.json" is there but could not be read or was refused (the defaults are in use).
  bool settings_file_refused = false;
  // What the companion is opened with: the keychain's secrets and where the brain program is.
  companion::runtime::Launch launch;
  // The program whose later members the steps make.
  app::Program* program = nullptr;
};

struct Step {
  std::string_view name;
  Status (*run)(app::App& app, Progress& progress);
};

// The set-up under way in two parts, made by `start` as the program's member; used on the main thread
// only.
struct Pending {
  Progress progress;
  // The next step of `steps()` to run; `failed` stops them.
  std::size_t next = 0;
  bool failed = false;
  std::function<void(std::string error)> fail;
  // Called once, when the steps before the first frame have run.
  std::function<void()> before_done;
};

// Every step of the hook, in order: those before the pet's first frame, then the rest.
std::span<const Step> steps();
std::span<const Step> steps_before_first_frame();

// Runs the steps in order. Errors: the failing step's own text, for example the shell's data-folder
// error, the system's text when "pets/" cannot be made, or "failed to spawn thread".
Status run(app::App& app, app::Program& program, companion::runtime::Launch launch = {});

// Queues the steps before the pet's first frame to run one at a time when the loop is idle (the pet's
// web process starts meanwhile), then calls `ready`; the rest waits for `finish`, which runs at the
// latest kFirstFrameWait after `ready` (on the App's clock, posted to the main thread). A step that fails
// hands its text to `failed` (the runtime then ends the program), and no step runs after it. On the main
// thread, from the loop's start.
void start(app::App& app, app::Program& program, companion::runtime::Launch launch, std::function<void()> ready,
           std::function<void(std::string error)> failed);

// Runs the steps before the first frame that have not run yet (a page's call that needs them came
// first). Without `start`, nothing. On the main thread.
void ready_for_first_frame(app::App& app, const app::Program& program);

// Runs every step that has not run yet, once: later calls, and calls without `start`, do nothing. On the
// main thread.
void finish(app::App& app, const app::Program& program);

// A later start of the program asked this one to come forward: the rest of the set-up runs (`finish`),
// the pet shows again when it was hidden (the settings keep it shown), and the Quimbly window opens. A
// failure to show the pet goes to `quimbly_window::settings_failed`. On the main thread.
void come_forward(app::App& app, const app::Program& program);

// Whether `command` is one the pet's page sends on its way to its first frame, which needs nothing of
// the rest of the set-up; any other command is handled after `finish`.
bool answered_before_first_frame(std::string_view command);

// The row of kPetDrawnCommand, which calls `finish`.
Status add_rows(commands::Table& table, const app::Program& program);

// What each pass of the watch thread does. An empty part is skipped.
struct WatchPass {
  // Compares the displays with the recorded ones; posted to the main thread (run inline there).
  std::function<void()> layout_check;
  // Takes in the inbox and reacts to each outcome; runs on the watch thread.
  std::function<void()> take_inbox;
  // Claims again the global shortcuts another program held (`shortcuts::retry`); runs on the watch thread.
  std::function<void()> retry_shortcuts;
};

// Starts the first-launch tip thread: `tip` runs once, kFirstLaunchTipDelay after this call.
// Error: "failed to spawn thread".
Status start_first_launch_tip(app::App& app, std::function<void()> tip);

// Starts the watch thread: a pass every kWatchInterval, the first one kWatchInterval after this call.
// Each pass posts `pass.layout_check` to the main thread (a failure to post is ignored), then runs
// `pass.take_inbox`, then `pass.retry_shortcuts`. Error: "failed to spawn thread".
Status start_watch(app::App& app, WatchPass pass);

}  // namespace quimbly::app_setup
