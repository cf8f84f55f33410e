#include "app/app_setup.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <utility>

#include "app/clipboard_wiring.h"
#include "app/companion_wiring.h"
#include "app/focus_wiring.h"
#include "app/inbox_wiring.h"
#include "app/phone_wiring.h"
#include "app/profile.h"
#include "app/snapshot.h"
#include "app/snip_wiring.h"
#include "app/todo_wiring.h"
#include "app/tray_wiring.h"
#include "base/files.h"
#include "chat/bubble.h"
#include "chat/chat.h"
#include "chat/tips.h"
#include "core/state.h"
#include "core/window_configuration.h"
#include "file_transfer/lab_commands.h"
#include "library/pet_commands.h"
#include "native/bridge.h"
#include "pet/pet_position.h"
#include "pet_menu/pet_menu.h"
#include "phone/commands.h"
#include "platform/thread_name.h"
#include "quimbly_window/quimbly_window.h"
#include "shortcuts/shortcuts.h"
#include "teaching/drafts/drafts.h"
#include "todo/commands/commands.h"
#include "translation/translation.h"
#include "tray_menu/tray_menu.h"
#include "voice/commands.h"

namespace quimbly::app_setup {
namespace {

// The bridge over the desktop session, one for the process, watching which application comes forward
// from the start so that "the application the user came from" is known before anything asks.
Status watch_apps(app::App& app, Progress& progress) {
  auto bridge = std::make_shared<native::Bridge>(
      native::BridgeParts{.applications = app.applications(),
                          .accessibility = app.accessibility(),
                          .clipboard = app.clipboard(),
                          .synthetic_keys = app.synthetic_keys(),
                          .pointer = app.pointer(),
                          .user_info = app.user_info()},
      app.clock());
  bridge->companion_watch_apps();
  progress.program->bridge = bridge;
  app.manage(std::move(bridge));
  return ok();
}

Status resolve_data_dir(app::App& app, Progress& progress) {
  progress.data_dir = QUIMBLY_TRY(app.shell().app_data_dir());
  return ok();
}

Status check_data_dir(app::App&, Progress& progress) { return profile::check(window_configuration::kIdentifier, progress.data_dir); }

Status seed_first_run(app::App&, Progress& progress) { return profile::seed_first_run(progress.data_dir); }

Status create_pets_folder(app::App&, Progress& progress) {
  std::error_code error;
  std::filesystem::create_directories(progress.data_dir / "pets", error);
  if (error) return fail(files::os_error(error));
  return ok();
}

// A missing, unreadable or rejected file gives the defaults; the file is not rewritten here.
Status read_settings(app::App&, Progress& progress) {
  progress.settings = load_settings(progress.data_dir);
  auto path = settings_path(progress.data_dir);
  std::error_code error;
  if (std::filesystem::exists(path, error)) {
    auto text = files::read(path);
    progress.settings_file_refused = !text || !Settings::from_text(*text);
  }
  return ok();
}

// The upgrade of the companion's data, its settings read and their language made the interface
// language, before anything shows a text.
Status open_companion(app::App& app, Progress& progress) {
  auto companion = QUIMBLY_TRY(companion::runtime::Companion::open(progress.data_dir, progress.launch));
  // The to-dos of its folder first: the brain's host methods reach them.
  todo_wiring::make_todos(app, *progress.program, companion->dir());
  QUIMBLY_TRY(companion_wiring::plug_companion(app, *progress.program, *companion));
  auto tips = std::make_shared<tips::Tips>(companion->dir());
  progress.program->tips = tips;
  app.manage(tips);
  companion_wiring::manage_handles(app, companion);
  // The snips and their card see the companion from now on.
  if (progress.program->snip_companion) progress.program->snip_companion->opened(companion, companion, tips);
  progress.program->companion = companion;
  app.manage(std::move(companion));
  return ok();
}

// The companion, for the steps after the one that opens it.
Result<std::shared_ptr<companion::runtime::Companion>> opened_companion(const Progress& progress) {
  return app::companion_of(*progress.program);
}

// The to-dos' alerts and their clock (app/todo_wiring.h).
Status setup_todos(app::App& app, Progress& progress) { return todo_wiring::setup_todos(app, *progress.program); }

// The clipboard history on the program's bridge (app/clipboard_wiring.h).
Status setup_clipboard(app::App& app, Progress& progress) {
  return clipboard_wiring::open_history(app, *progress.program, progress.data_dir);
}

// Translation and its copy-twice watch on the program's bridge (app/clipboard_wiring.h).
Status watch_copy_twice(app::App& app, Progress& progress) {
  return clipboard_wiring::watch_copy_twice(app, *progress.program);
}

// The focus timer restored and ticking (app/focus_wiring.h).
Status watch_focus(app::App& app, Progress& progress) { return focus_wiring::watch_focus(app, *progress.program); }

// Applies the stored shortcuts and, with the companion on, starts the brain, on a thread of its own.
Status start_companion(app::App& app, Progress& progress) {
  auto companion = QUIMBLY_TRY(opened_companion(progress));
  return companion::runtime::startup(std::move(companion), app);
}

// The speech bubble exists from the start, hidden, so that anything may open it at once; its page runs
// in the pet's web process, so it costs no renderer of its own.
Status make_bubble(app::App& app, Progress&) { return chat::ensure(app.shell()); }



Status register_state(app::App& app, Progress& progress) {
  auto root = std::make_shared<State>(progress.data_dir, progress.settings);
  progress.program->root = root;
  app.manage(std::move(root));
  return ok();
}

// The files held beside the pet: files.json read (written only when it must change), the staging
// folder's orphans cleared on the worker pool.
Status setup_file_transfer(app::App& app, Progress& progress) {
  if (progress.program == nullptr) return fail("no program");
  return phone_wiring::setup_held_files(app, *progress.program, progress.settings.size);
}

// The pet window back at its saved place on today's screens, before anything shows it. A settings file
// that is there but was refused is the user's until they change a setting: the window is only moved
// then, and nothing is saved over the file.
Status restore_pet_place(app::App& app, Progress& progress) {
  auto& shell = app.shell();
  if (!shell.has_window(pet_position::kPetLabel)) return ok();
  if (!progress.settings_file_refused) {
    auto state = QUIMBLY_TRY(app::root_of(*progress.program));
    return pet_position::restore(shell, *state, progress.settings);
  }
  const Settings& settings = progress.settings;
  auto placement = pet_position::restored_bounds(pet_position::layout(shell), settings.position,
                                                 settings.positionScale, settings.size, std::nullopt);
  return placement ? pet_position::place(shell, *placement) : ok();
}

// The tray's icon and menu (app/tray_wiring.h).
Status install_tray(app::App& app, Progress& progress) { return tray_wiring::install(app, *progress.program); }

// The pet's own menu, each feature's entries in menu order.
Status install_pet_menu(app::App& app, Progress& progress) {
  pet_menu::Menu menu;
  QUIMBLY_TRY(menu.add(quimbly_window::pet_menu_entries()));
  QUIMBLY_TRY(menu.add(todo::commands::pet_menu_entries(progress.program->focus)));
  if (auto companion = progress.program->companion.lock()) QUIMBLY_TRY(menu.add(voice::pet_menu_entries(companion->dir())));
  QUIMBLY_TRY(menu.add(translation::pet_menu_entries()));
  QUIMBLY_TRY(menu.add(phone::pet_menu_entries()));
  QUIMBLY_TRY(menu.add(library::pet_commands::pet_menu_entries()));
  QUIMBLY_TRY(menu.add(file_transfer::lab_commands::pet_menu_entries(app.tray(), progress.program->held_files)));
  QUIMBLY_TRY(menu.add(tray_menu::pet_menu_entries(app.tray())));
  pet_menu::install(app.shell(), std::move(menu));
  return ok();
}

Status set_window_titles(app::App& app, Progress&) {
  tray_menu::refresh_window_titles(app.shell());
  return ok();
}

Status refresh_pet_window(app::App& app, Progress& progress) { return refresh(app, *progress.program); }


// The clock shows at start when the timer ran on when the program ended.
Status sync_focus_clock(app::App& app, Progress& progress) {
  const std::shared_ptr<focus_clock::Surroundings> around = focus_clock_surroundings(app, *progress.program);
  focus_clock::sync(app, focus_clock_window(app, *progress.program), around->timer_on(), around);
  return ok();
}

Status setup_quimbly_window(app::App& app, Progress& progress) {
  quimbly_window::setup(app.shell(), *progress.program->quimbly);
  return ok();
}

Status first_launch_tip(app::App& app, Progress& progress) {
  const app::Program& program = *progress.program;
  return start_first_launch_tip(app, [&app, chat = program.chat, seen = program.companion, tips = program.tips] {
    auto companion = seen.lock();
    if (!tips) return;
    tips::first_launch(*tips, {app.shell(), chat.get(), &app.clock()}, companion && companion->settings().enabled);
  });
}

// A teaching intake cut short (the program stopped in the middle) leaves its staging folder in drafts/;
// none runs yet, so every one there is abandoned.
Status clear_teaching_staging(app::App&, Progress& progress) {
  teaching::remove_staging(progress.data_dir);
  return ok();
}

Status watch(app::App& app, Progress& progress) {
  const app::Program& program = *progress.program;
  return start_watch(app, WatchPass{.layout_check = pet_position::watch_layout(app.shell(), program.root.lock(),
                                                                               pet_followers(app, program)),
                                    .take_inbox = inbox_wiring::take_in(app, program, progress.data_dir),
                                    .retry_shortcuts = [bindings = program.bindings] {
                                      if (bindings) (void)shortcuts::retry(*bindings);
                                    }});
}


// What the pet's first frame needs, and nothing else: the library with its pet, the settings, the held
// files drawn beside the pet, the pet's place and menu, and the companion opened for the interface
// language the pages ask first. Until the pet is drawn the main thread answers its page.
constexpr Step kBeforeFirstFrame[] = {
    {"resolve the data directory", resolve_data_dir},
    {"profile::check", check_data_dir},
    {"create pets/", create_pets_folder},
    {"profile::seed_first_run", seed_first_run},
    {"companion::runtime::Companion::open", open_companion},
    {"read settings.json", read_settings},
    {"register State", register_state},
    {"file_transfer::setup", setup_file_transfer},
    {"pet_position::restore", restore_pet_place},
    {"pet_menu::install", install_pet_menu},
    {"refresh_window_titles", set_window_titles},
    {"refresh", refresh_pet_window},
};

// The rest, once the pet is on the screen (`finish`).
constexpr Step kAfterFirstFrame[] = {
    {"companion_watch_apps", watch_apps},
    {"clipboard::setup", setup_clipboard},
    {"chat::ensure", make_bubble},
    {"tray_menu::install", install_tray},
    {"copy_twice::watch", watch_copy_twice},
    {"companion::runtime::startup", start_companion},
    {"focus::watch", watch_focus},
    {"todo::setup", setup_todos},
    {"focus_clock::sync", sync_focus_clock},
    {"quimbly_window::setup", setup_quimbly_window},
    {"first-launch tip thread", first_launch_tip},
    {"teaching::remove_staging", clear_teaching_staging},
    {"watch thread", watch},
};

// The commands the pet's page sends on its way to its first frame: they need only what comes before
// it. Any other command finishes the set-up before it is handled.
constexpr std::string_view kAnsweredBeforeFirstFrame[] = {
    "app_language", "get_state", "lab_geometry", "lab_load", "lab_regions", "lab_pet_shape", "lab_cursor_near",
    kPetDrawnCommand,
};

std::vector<Step> all_steps() {
  std::vector<Step> steps(std::begin(kBeforeFirstFrame), std::end(kBeforeFirstFrame));
  steps.insert(steps.end(), std::begin(kAfterFirstFrame), std::end(kAfterFirstFrame));
  return steps;
}

Status run_steps(app::App& app, Progress& progress, std::span<const Step> steps) {
  for (const auto& step : steps) {
    QUIMBLY_TRY(step.run(app, progress));
  }
  return ok();
}

// Runs the steps of `steps()` up to `end` (not included) that have not run yet.
void run_until(app::App& app, Pending& pending, std::size_t end) {
  const auto all = steps();
  const std::size_t before = std::size(kBeforeFirstFrame);
  while (!pending.failed && pending.next < end) {
    // Counted first: a step that dispatches a command on this thread must not run again.
    const Step& step = all[pending.next++];
    if (auto ran = step.run(app, pending.progress); !ran) {
      pending.failed = true;
      if (pending.fail) pending.fail(ran.error());
      return;
    }
    if (pending.next == before && pending.before_done) std::exchange(pending.before_done, {})();
  }
}

// The steps before the first frame, one a turn of the loop when it has nothing else to do: the pet's
// web process starts meanwhile, and its messages go first.
void run_next_when_idle(app::App& app, std::shared_ptr<Pending> pending) {
  if (pending->failed || pending->next >= std::size(kBeforeFirstFrame)) return;
  (void)app.shell().post_when_idle([&app, pending] {
    run_until(app, *pending, pending->next + 1);
    run_next_when_idle(app, pending);
  });
}

}  // namespace

std::span<const Step> steps() {
  static const std::vector<Step> steps = all_steps();
  return steps;
}

std::span<const Step> steps_before_first_frame() { return kBeforeFirstFrame; }

void start(app::App& app, app::Program& program, companion::runtime::Launch launch, std::function<void()> ready,
           std::function<void(std::string error)> failed) {
  auto pending = std::make_shared<Pending>();
  pending->progress.launch = std::move(launch);
  pending->progress.program = &program;
  pending->fail = std::move(failed);
  pending->before_done = [&app, &program, ready = std::move(ready), fail = pending->fail] {
    // Should the page never say it was drawn (it failed to load, or the pet is hidden and nothing
    // draws), the rest still runs, a little later.
    const std::int64_t deadline = app.clock().now_ms() + kFirstFrameWait.count();
    auto waiting = app.start_thread([&app, &program, deadline] {
      if (app.sleep_until(deadline)) (void)app.shell().run_on_main([&app, &program] { finish(app, program); });
    });
    if (!waiting) {
      if (fail) fail(waiting.error());
      return;
    }
    if (ready) ready();
  };
  program.setup = pending;
  run_next_when_idle(app, pending);
}

void ready_for_first_frame(app::App& app, const app::Program& program) {
  if (program.setup) run_until(app, *program.setup, std::size(kBeforeFirstFrame));
}

void finish(app::App& app, const app::Program& program) {
  if (program.setup) run_until(app, *program.setup, steps().size());
}

void come_forward(app::App& app, const app::Program& program) {
  finish(app, program);
  const std::shared_ptr<quimbly_window::Quimbly>& quimbly = program.quimbly;
  auto state = program.root.lock();
  if (!quimbly || !state) return;
  auto settings = get_settings(*state);
  if (settings && !settings->visible) {
    auto shown = state->update_settings([](Settings& changed) { changed.visible = true; });
    if (shown) shown = refresh(app, program);
    if (!shown) quimbly_window::settings_failed(*quimbly, shown.error());
    follow_pet(app, program);
  }
  (void)quimbly_window::open(*quimbly);
}

bool answered_before_first_frame(std::string_view command) {
  return std::find(std::begin(kAnsweredBeforeFirstFrame), std::end(kAnsweredBeforeFirstFrame), command) !=
         std::end(kAnsweredBeforeFirstFrame);
}

Status add_rows(commands::Table& table, const app::Program& program) {
  return table.add(commands::row(
      std::string(kPetDrawnCommand), commands::Mode::sync,
      [&program](app::App& app) -> Status {
        finish(app, program);
        return ok();
      },
      commands::app));
}


Status run(app::App& app, app::Program& program, companion::runtime::Launch launch) {
  Progress progress;
  progress.launch = std::move(launch);
  progress.program = &program;
  return run_steps(app, progress, steps());
}

Status start_first_launch_tip(app::App& app, std::function<void()> tip) {
  std::int64_t deadline = app.clock().now_ms() + kFirstLaunchTipDelay.count();
  return app.start_thread([&app, tip = std::move(tip), deadline] {
    if (app.sleep_until(deadline)) tip();
  });
}

Status start_watch(app::App& app, WatchPass pass) {
  // The first deadline is fixed now, not when the thread gets going, so that the first pass comes one
  // interval after setup however late the thread starts.
  std::int64_t deadline = app.clock().now_ms() + kWatchInterval.count();
  return app.start_thread([&app, pass = std::move(pass), deadline]() mutable {
    platform::name_this_thread("display watch");
    for (;;) {
      if (!app.sleep_until(deadline)) return;
      deadline = app.clock().now_ms() + kWatchInterval.count();
      if (pass.layout_check) (void)app.shell().run_on_main(pass.layout_check);
      if (pass.take_inbox) pass.take_inbox();
      if (pass.retry_shortcuts) pass.retry_shortcuts();
    }
  });
}

}  // namespace quimbly::app_setup
