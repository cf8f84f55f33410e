#include "app/app_setup.h"

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <memory>
#include <system_error>
#include <tuple>

#include "base/files.h"
#include "app/app_runtime.h"
#include "app/capabilities.h"
#include "app/phone_wiring.h"
#include "core/window_configuration.h"
#include "app/profile.h"
#include "quimbly_window/quimbly_window.h"
#include "app/snapshot.h"
#include "app/snip_wiring.h"
#include "file_transfer/lab_commands.h"
#include "brain/hooks/hooks.h"
#include "chat/bubble.h"
#include "chat/chat.h"
#include "chat/tips.h"
#include "chat_window/chat_window.h"
#include "companion/settings_view.h"
#include "host/brain_calls.h"
#include "permissions/permissions.h"
#include "clipboard/panel/panel.h"
#include "clipboard/recognition/recognition.h"
#include "clipboard/recording/capture_thread.h"
#include "native/bridge.h"
#include "ocr/ocr.h"
#include "memory/host_methods.h"
#include "memory/live.h"
#include "memory/notifications.h"
#include "reminders/host_methods/methods.h"
#include "reminders/notifications.h"
#include "reminders/delivery/delivery.h"
#include "reminders/tasks/tasks.h"
#include "reminders/switch.h"
#include "selection/selection.h"
#include "screen/snip.h"
#include "voice/notifications.h"
#include "voice/commands.h"
#include "documents/host_methods/methods.h"
#include "focus/focus.h"
#include "focus/host_methods.h"
#include "chat/bubble_position.h"
#include "external/host_methods.h"
#include "tool_cards/host_methods/methods.h"
#include "history/host_methods/methods.h"
#include "usage/host_methods.h"
#include "shortcuts/shortcuts.h"
#include "core/state.h"
#include "tray_menu/tray_menu.h"
#include "inbox/inbox.h"
#include "library/deliveries.h"
#include "library/pet_commands.h"
#include "pet_menu/pet_menu.h"
#include "translation/translation.h"
#include "phone/commands.h"
#include "todo/commands/commands.h"
#include "teaching/drafts/delivery.h"
#include "teaching/drafts/drafts.h"
#include "tool_cards/delivery.h"
#include "pet/pet_position.h"
#include "platform/thread_name.h"
#include "todo/host_methods/methods.h"
#include "todo/runtime/todos.h"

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
  QUIMBLY_TRY(plug_companion(app, *progress.program, *companion));
  auto tips = std::make_shared<tips::Tips>(companion->dir());
  progress.program->tips = tips;
  app.manage(tips);
  manage_handles(app, companion);
  // The snips and their card see the companion from now on.
  if (progress.program->snip_companion) progress.program->snip_companion->opened(companion, companion, tips);
  progress.program->companion = companion;
  app.manage(std::move(companion));
  return ok();
}

// The companion, for the steps after the one that opens it.
Result<std::shared_ptr<companion::runtime::Companion>> opened_companion(const Progress& progress) {
  if (auto companion = progress.program->companion.lock()) return companion;
  return fail("the companion is not open");
}

// The root state, for the steps after the one that makes it.
Result<std::shared_ptr<State>> made_root(const app::Program& program) {
  if (auto root = program.root.lock()) return root;
  return fail("the root state is not made");
}

// Applies the stored shortcuts and, with the companion on, starts the brain, on a thread of its own.
Status start_companion(app::App& app, Progress& progress) {
  auto companion = QUIMBLY_TRY(opened_companion(progress));
  return companion::runtime::startup(std::move(companion), app);
}

// The speech bubble exists from the start, hidden, so that anything may open it at once; its page runs
// in the pet's web process, so it costs no renderer of its own.
Status make_bubble(app::App& app, Progress&) { return chat::ensure(app.shell()); }

// What the to-dos reach: the bubble of the chat (none: it cannot open), the focus timer and the voice.
class TodoSurroundings final : public todo::Surroundings {
 public:
  TodoSurroundings(app::App& app, const app::Program& program)
      : program_(program), shell_(app.shell()), chat_(program.chat), offered_(app, program) {}

  Status show(const json::Value& payload, bool focus) const override {
    if (!chat_) return fail("disabled");
    return chat::show(shell_, *chat_, payload, focus);
  }
  bool holds_reminders() const override { return focus::holds_reminders(program_.focus.get()); }
  bool active() const override { return focus::active(program_.focus.get()); }
  void speak(std::string_view text) const override { offered_.speak(text); }

 private:
  const app::Program& program_;
  platform::Shell& shell_;
  const std::shared_ptr<chat::Chat> chat_;
  const capabilities::Offered offered_;
};

// The to-dos: their state, the pending alerts recomputed, the clock started. A clock that cannot start
// leaves the to-dos without alerts, not the program without its windows: the failure is not the start's.
Status setup_todos(app::App& app, Progress& progress) {
  auto companion = QUIMBLY_TRY(opened_companion(progress));
  platform::Shell& shell = app.shell();
  auto todos = std::make_shared<todo::Todos>(companion->dir(), std::make_shared<TodoSurroundings>(app, *progress.program));
  if (!app.manage(todos)) return ok();
  (void)todo::setup(shell, app, todos);
  return ok();
}

// The clipboard history's panel as the chat's bubble sees it. The history is held weakly: it ends when
// the App drops it, whatever holds the chat; once it has ended no panel is open.
class HistoryPanel final : public chat::ClipboardPanel {
 public:
  explicit HistoryPanel(const std::shared_ptr<clipboard::Clipboard>& history) : history_(history) {}
  bool active() const override {
    auto history = history_.lock();
    return history && clipboard::panel::active(*history);
  }
  bool centered() const override {
    auto history = history_.lock();
    return history && clipboard::panel::centered(*history);
  }
  void keep_underlay(bool focusable) override {
    if (auto history = history_.lock()) clipboard::panel::keep_underlay(*history, focusable);
  }

 private:
  const std::weak_ptr<clipboard::Clipboard> history_;
};

// The clipboard history's state and its capture thread, with the stored preferences; the text in
// copied pictures is read where the desktop can read text. From then on the chat's bubble defers to
// the history's panel.
Status setup_clipboard(app::App& app, Progress& progress) {
  app::Program& program = *progress.program;
  const ocr::Recognizer recognizer(program.text_recognition);
  auto history = clipboard::open(app, app.shell(), *program.bridge, progress.data_dir);
  if (recognizer.available()) {
    clipboard::recognition::offer_to(*history, std::make_shared<clipboard::recognition::Worker>(app, recognizer, *history));
  }
  QUIMBLY_TRY(clipboard::start(app, history));
  program.chat->attach_panel(std::make_shared<HistoryPanel>(history));
  program.clipboard = history;
  app.manage(std::move(history));
  return ok();
}

// Where dropped files lie in temporary places, from the environment: the system's temporary folders,
// $TMPDIR, the session's runtime folder, the user's cache folder (archive managers extract there) and
// home (sandboxed applications' data).
file_transfer::staging::Places staging_places() {
  auto env = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::filesystem::path(value) : std::filesystem::path();
  };
  file_transfer::staging::Places places{.home = env("HOME"), .cache_dir = env("XDG_CACHE_HOME"), .temporary = {"/tmp", "/var/tmp"}};
  if (places.cache_dir.empty() && !places.home.empty()) places.cache_dir = places.home / ".cache";
  for (const char* name : {"TMPDIR", "XDG_RUNTIME_DIR"}) {
    if (auto dir = env(name); !dir.empty()) places.temporary.push_back(std::move(dir));
  }
  return places;
}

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
  return phone_wiring::setup_held_files(app, *progress.program, progress.settings.size, staging_places());
}

// The pet window back at its saved place on today's screens, before anything shows it. A settings file
// that is there but was refused is the user's until they change a setting: the window is only moved
// then, and nothing is saved over the file.
Status restore_pet_place(app::App& app, Progress& progress) {
  auto& shell = app.shell();
  if (!shell.has_window(pet_position::kPetLabel)) return ok();
  if (!progress.settings_file_refused) {
    auto state = QUIMBLY_TRY(made_root(*progress.program));
    return pet_position::restore(shell, *state, progress.settings);
  }
  const Settings& settings = progress.settings;
  auto placement = pet_position::restored_bounds(pet_position::layout(shell), settings.position,
                                                 settings.positionScale, settings.size, std::nullopt);
  return placement ? pet_position::place(shell, *placement) : ok();
}

// The pet as the tray's menu and its recall ask for it: the root state's refresh, the recall onto the
// screen under the pointer, and the Quimbly window when there is no pet to call back.
class TrayPet final : public tray_menu::Pet, public pet_position::Recalling {
 public:
  TrayPet(app::App& app, const app::Program& program) : app_(app), program_(program) {}

  Status refresh() override { return ::quimbly::refresh(app_, program_); }
  Status recall() override {
    auto state = QUIMBLY_TRY(made_root(program_));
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

Status install_tray(app::App& app, Progress& progress) {
  const app::Program& program = *progress.program;
  auto state = QUIMBLY_TRY(made_root(program));
  return tray_menu::install(app.tray(), app.shell(), *program.quimbly, *state, std::make_shared<TrayPet>(app, program));
}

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

// The chat panel's translations view for translation, which comes before the panel in the layers.
class ChatTranslationsView final : public translation::TranslationsView {
 public:
  ChatTranslationsView(app::App& app, chat_window::ChatWindow& panel) : app_(app), panel_(panel) {}
  Status open_translations() override { return chat_window::open_translations(panel_); }
  Status toggle_translations() override { return chat_window::toggle_translations(panel_); }

 private:
  app::App& app_;
  chat_window::ChatWindow& panel_;
};

// Translation with what it works with, registered for its rows, and its copy-twice watch over the
// program's bridge.
Status watch_copy_twice(app::App& app, Progress& progress) {
  app::Program& program = *progress.program;
  if (program.translation) return ok();
  std::shared_ptr<native::Bridge> bridge = program.bridge;
  auto companion = QUIMBLY_TRY(opened_companion(progress));
  std::shared_ptr<companion::SettingsView> settings = companion;
  std::shared_ptr<companion::Folder> folder = companion->folder();
  std::shared_ptr<host::BrainCalls> calls = companion;
  std::shared_ptr<chat::Chat> chat = program.chat;
  std::shared_ptr<tips::Tips> tips = program.tips;
  if (!tips) return fail("the tips are not made");
  std::shared_ptr<permissions::Permissions> permissions = progress.program->permissions;
  auto state = QUIMBLY_TRY(made_root(*progress.program));
  std::shared_ptr<chat_window::ChatWindow> panel = progress.program->chat_window;
  auto view = std::make_shared<ChatTranslationsView>(app, *panel);
  // What it holds lives as long as it does.
  auto keep = std::make_tuple(bridge, settings, folder, calls, chat, tips, permissions, state, panel, view);
  std::shared_ptr<translation::Translation> translation(
      new translation::Translation(app, app.shell(), *bridge, *settings, *folder, *calls, *chat, *tips, *permissions,
                                   *state, *view),
      [keep](translation::Translation* gone) { delete gone; });
  program.translation = translation;
  app.manage(translation);
  return translation->watch_copy_twice();
}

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
                                    .take_inbox = [&app, data_dir = progress.data_dir, kinds = delivery_kinds(),
                                                   receiver = DeliveryReceiver(app, program)] {
                                      for (const auto& outcome : inbox::scan(data_dir, app.clock(), kinds)) {
                                        inbox::react(outcome, kinds, receiver);
                                      }
                                    },
                                    .retry_shortcuts = [bindings = program.bindings] {
                                      if (bindings) (void)shortcuts::retry(*bindings);
                                    }});
}

// What hears the focus timer's changes: the focus clock shown or hidden, the bubble placed clear of it,
// and the to-dos, which book an ended round.
class FocusListener final : public focus::Listener {
 public:
  FocusListener(app::App& app, const app::Program& program) : app_(app), program_(program) {}

  void sync_clock(bool on) override {
    focus_clock::sync(app_, focus_clock_window(app_, program_), on, focus_clock_surroundings(app_, program_));
  }
  void place_bubble() override { ::quimbly::place_bubble(app_, program_); }
  // The booking waits for the to-do store: never on the event loop's thread, where a page's focus
  // command announces its change.
  void heard(const json::Value& payload) override {
    app_.spawn([&app = app_, payload] {
      if (auto todos = app.state<todo::Todos>()) todo::focus_changed(app.shell(), **todos, payload);
    });
  }

 private:
  app::App& app_;
  const app::Program& program_;
};

// The focus timer restored from its file and its tick started; each change shows or hides the focus
// clock and places the bubble clear of it.
Status watch_focus(app::App& app, Progress& progress) {
  auto companion = QUIMBLY_TRY(opened_companion(progress));
  if (!progress.program->focus) return fail("the focus timer is not made");
  return focus::watch(app.shell(), app, progress.program->focus, companion->dir(),
                      {.chat = progress.program->chat, .tips = progress.program->tips},
                      std::make_shared<FocusListener>(app, *progress.program));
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

// The set-up under way, registered by `start`; used on the main thread only.
struct Pending {
  Progress progress;
  // The next step of `steps()` to run; `failed` stops them.
  std::size_t next = 0;
  bool failed = false;
  std::function<void(std::string error)> fail;
  // Called once, when the steps before the first frame have run.
  std::function<void()> before_done;
};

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

std::shared_ptr<Pending> pending_of(app::App& app) {
  auto found = app.state<Pending>();
  return found ? *found : nullptr;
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
  pending->before_done = [&app, ready = std::move(ready), fail = pending->fail] {
    // Should the page never say it was drawn (it failed to load, or the pet is hidden and nothing
    // draws), the rest still runs, a little later.
    const std::int64_t deadline = app.clock().now_ms() + kFirstFrameWait.count();
    auto waiting = app.start_thread([&app, deadline] {
      if (app.sleep_until(deadline)) (void)app.shell().run_on_main([&app] { finish(app); });
    });
    if (!waiting) {
      if (fail) fail(waiting.error());
      return;
    }
    if (ready) ready();
  };
  app.manage(pending);
  run_next_when_idle(app, pending);
}

void ready_for_first_frame(app::App& app) {
  if (auto pending = pending_of(app)) run_until(app, *pending, std::size(kBeforeFirstFrame));
}

void finish(app::App& app) {
  if (auto pending = pending_of(app)) run_until(app, *pending, steps().size());
}

void come_forward(app::App& app, const app::Program& program) {
  finish(app);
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

Status add_rows(commands::Table& table) {
  return table.add(commands::row(
      std::string(kPetDrawnCommand), commands::Mode::sync,
      [](app::App& app) -> Status {
        finish(app);
        return ok();
      },
      commands::app));
}

namespace {

// The screen as the brain's notifications of a turn change it: the chat's bubble on the shell, and the
// screen snip under way, looked up when one is to end (the snips are made after the notifications).
class TurnScreen final : public chat::Screen {
 public:
  TurnScreen(platform::Shell& shell, const app::Program& program) : shell_(shell), program_(program) {}

  Status show_bubble(const json::Value& payload, bool focus) override {
    return chat::show(shell_, *program_.chat, payload, focus);
  }
  void end_snip() override {
    if (program_.snips) (void)program_.snips->clear_and_take_target();
  }

 private:
  platform::Shell& shell_;
  const app::Program& program_;
};

}  // namespace

Result<brain::hooks::Notifications> notifications(app::App& app, const app::Program& program,
                                                  const std::shared_ptr<memory::Live>& memory_state) {
  brain::hooks::Notifications notifications;
  QUIMBLY_TRY(voice::add_notifications(notifications, app.shell()));
  QUIMBLY_TRY(memory::add_notifications(notifications, app.shell(), [memory_state, &app](std::string_view token) {
    std::lock_guard guard(memory_state->last_write_mutex);
    return memory_state->last_write.notice(token, app.clock());
  }));
  QUIMBLY_TRY(reminders::add_notifications(notifications, app.shell()));
  if (!program.chat) return fail("the chat is not made");
  chat::add_notifications(notifications, {.chat = program.chat,
                                          .clock = app.clock(),
                                          .pages = app.shell(),
                                          .screen = std::make_shared<TurnScreen>(app.shell(), program)});
  return notifications;
}

namespace {

// The catalogue and the tool cards' servers the program's features offer the brain in a task run.
class TaskOffers final : public scheduled::Offers {
 public:
  explicit TaskOffers(capabilities::Offered offered) : offered_(offered) {}
  Result<std::string> catalog(const std::filesystem::path& library_dir) const override {
    return offered_.catalog(library_dir);
  }
  Result<std::vector<json::Value>> tool_servers(const std::filesystem::path& data_dir) const override {
    return offered_.tool_servers(data_dir);
  }

 private:
  const capabilities::Offered offered_;
};

// Starts the oldest queued task run when none runs, with the companion's handles of the moment. They
// are looked up at each pass rather than held, since the clock that calls this lives as long as they.
class ReminderTasks final : public reminders::TaskDispatcher {
 public:
  ReminderTasks(app::App& app, const app::Program& program)
      : app_(app), program_(program), offers_(std::make_shared<TaskOffers>(capabilities::Offered(app, program))) {}

  Status dispatch(SQLite::Database& db) override {
    auto companion = program_.companion.lock();
    if (!companion) return fail("the companion is not open");
    const std::shared_ptr<reminders::Switch>& reminder_switch = program_.reminder_switch;
    if (!reminder_switch) return fail("the reminder switch is not made");
    auto state = QUIMBLY_TRY(made_root(program_));
    return scheduled::dispatch(
        {.folder = companion->folder(),
         .brain = companion,
         .settings = companion,
         .alarm = std::shared_ptr<reminders::Alarm>(reminder_switch, &reminder_switch->alarm),
         .data_dir = state->data_dir(),
         .clock = app_.clock(),
         .pages = app_.shell(),
         .offers = offers_,
         .threads = app_,
         .runs = runs_},
        db);
  }

 private:
  app::App& app_;
  const app::Program& program_;
  const std::shared_ptr<const scheduled::Offers> offers_;
  const std::shared_ptr<scheduled::Runs> runs_ = std::make_shared<scheduled::Runs>();
};

// What the reminders' delivery asks of the program: the App's states, the focus timer and the voice.
class ReminderSurroundings final : public reminders::delivery::Surroundings {
 public:
  ReminderSurroundings(app::App& app, const app::Program& program)
      : app_(app), program_(program), offered_(app, program) {}

  std::shared_ptr<State> root() const override { return program_.root.lock(); }
  std::shared_ptr<chat::Chat> chat() const override { return program_.chat; }
  bool focusing() const override { return focus::active(program_.focus.get()); }
  bool holds() const override { return focus::holds_reminders(program_.focus.get()); }
  void speak(std::string_view text) const override { offered_.speak(text); }

 private:
  app::App& app_;
  const app::Program& program_;
  const capabilities::Offered offered_;
};

// What the companion's settings switch in the program: the global shortcuts, the bubble, the
// selection's and translation's and the snips' switches, and the features' state of the usage limits,
// the reminders and the memory. The translation is looked up when it follows, since it is set up after
// the companion.
class CompanionFeatures final : public companion::runtime::Features {
 public:
  CompanionFeatures(app::App& app, const app::Program& program, std::shared_ptr<shortcuts::Bindings> bindings,
                    std::shared_ptr<usage::Allowance> allowance, std::shared_ptr<reminders::Switch> reminder_switch,
                    std::shared_ptr<memory::Live> memory_state)
      : app_(app),
        program_(program),
        bindings_(std::move(bindings)),
        allowance_(std::move(allowance)),
        reminder_switch_(std::move(reminder_switch)),
        memory_state_(std::move(memory_state)) {}

  Status apply_shortcuts(const shortcuts::Settings& settings) override { return shortcuts::apply(*bindings_, settings); }
  Status ensure_bubble() override { return chat::ensure(app_.shell()); }
  void follow_switches(const companion::Settings& settings) override {
    if (!(settings.enabled && settings.translation)) selection::void_pending_reads();
    if (program_.translation) program_.translation->settings_changed(settings);
    if (!(settings.enabled && settings.vision) && program_.snips) (void)program_.snips->clear_and_take_target();
  }
  void switched_off() override { chat::put_bubble_away(app_.shell(), program_.chat.get()); }
  void set_limits(std::uint64_t tokens, std::uint64_t searches) override {
    allowance_->tokens.store(tokens, std::memory_order_release);
    allowance_->searches.store(searches, std::memory_order_release);
  }
  Status switch_reminders(bool on) override { return reminder_switch_->set(on); }
  void switch_memory(bool on) override { memory_state_->on.store(on, std::memory_order_release); }

 private:
  app::App& app_;
  const app::Program& program_;
  const std::shared_ptr<shortcuts::Bindings> bindings_;
  const std::shared_ptr<usage::Allowance> allowance_;
  const std::shared_ptr<reminders::Switch> reminder_switch_;
  const std::shared_ptr<memory::Live> memory_state_;
};

}  // namespace

void manage_handles(app::App& app, const std::shared_ptr<companion::runtime::Companion>& companion) {
  app.manage(companion->folder());
  app.manage<host::BrainCalls>(companion);
  app.manage<companion::SettingsView>(companion);
  if (companion->secrets()) app.manage(companion->secrets());
}

Status plug_companion(app::App& app, app::Program& program, companion::runtime::Companion& companion) {
  const std::shared_ptr<host::Host>& host = companion.host();
  platform::Shell& shell = app.shell();
  // Each feature's state of the companion's switches, registered for its rows.
  auto allowance = std::make_shared<usage::Allowance>();
  auto memory_state = std::make_shared<memory::Live>();
  auto reminder_switch = std::make_shared<reminders::Switch>(
      app.clock(), companion.dir(),
      std::make_unique<reminders::delivery::Delivery>(shell, app.clock(), companion.dir(),
                                                      std::make_unique<ReminderSurroundings>(app, program)),
      std::make_unique<ReminderTasks>(app, program));
  program.reminder_switch = reminder_switch;
  app.manage(memory_state);
  app.manage(reminder_switch);
  QUIMBLY_TRY(usage::add_host_methods(host->methods, companion.dir(), allowance->limits(), app.clock()));
  QUIMBLY_TRY(history::add_host_methods(host->methods, companion.dir(), memory_state->on));
  QUIMBLY_TRY(memory::add_host_methods(host->methods, {.companion_dir = companion.dir(),
                                                       .memory = memory_state->on,
                                                       .recent_write_mutex = memory_state->last_write_mutex,
                                                       .recent_write = memory_state->last_write,
                                                       .clock = app.clock()}));
  QUIMBLY_TRY(external::add_host_methods(host->methods, host->external(),
                                         tool_cards::connection_for(host->library_dir(), companion.secrets())));
  QUIMBLY_TRY(tool_cards::add_host_methods(host->methods, host->library_dir()));
  QUIMBLY_TRY(documents::add_host_methods(host->methods, host->library_dir()));
  QUIMBLY_TRY(todo::add_host_methods(
      host->methods, {.todos = [&app] { return app.state<todo::Todos>(); }, .clock = app.clock(), .pages = shell}));
  // A round the brain starts on a to-do makes it the focused one first.
  if (!program.focus) return fail("the focus timer is not made");
  QUIMBLY_TRY(focus::add_host_methods(host->methods, program.focus,
                                      [&app](std::int64_t id) -> Status {
                                        auto todos = QUIMBLY_TRY(app.state<todo::Todos>());
                                        return todo::focus_on(app.clock(), app.shell(), *todos, id);
                                      }));
  QUIMBLY_TRY(reminders::add_host_methods(host->methods, {.companion_dir = companion.dir(),
                                                          .reminders = reminder_switch->on,
                                                          .alarm = reminder_switch->alarm,
                                                          .clock = app.clock()}));
  if (!program.bindings) return fail("the shortcuts' bindings are not made");
  auto notices = QUIMBLY_TRY(notifications(app, program, memory_state));
  companion.plug(shell, app.clock(),
                 std::make_shared<CompanionFeatures>(app, program, program.bindings, std::move(allowance),
                                                     std::move(reminder_switch), std::move(memory_state)),
                 std::move(notices));
  return ok();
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

std::vector<inbox::Kind> delivery_kinds() {
  return {tool_cards::delivery(), library::pet_delivery(), teaching::delivery(), library::outfit_delivery()};
}

bool DeliveryReceiver::make_active(const std::string& pet_id) const {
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
