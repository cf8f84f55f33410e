#include "app/app_runtime.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "brain/probe.h"
#include "chat/chat.h"
#include "chat_window/chat_window.h"
#include "focus/focus.h"
#include "focus_clock/focus_clock.h"
#include "companion/credentials.h"
#include "companion/runtime/companion.h"
#include "reminders/switch.h"
#include "app/app_events_wiring.h"
#include "app/app_setup.h"
#include "app/program_table.h"
#include "autostart/autostart.h"
#include "keychain_watch/keychain_watch.h"
#include "library/file_commands.h"
#include "permissions/permissions.h"
#include "quimbly_window/quimbly_window.h"
#include "shortcuts/shortcuts.h"
#include "core/window_configuration.h"
#include "locale/locale.h"
#include "platform/linux/process.h"
#include "platform/sim/access.h"
#include "platform/sim/programs.h"
#include "platform/sim/screen_capture.h"
#include "app/phone_wiring.h"
#include "app/program.h"
#include "app/shortcuts_wiring.h"
#include "app/snip_wiring.h"
#include "platform/window_labels.h"

namespace quimbly::app_runtime {
namespace {

// The managed state of the start, in order; a null registration registers nothing.
struct Registration {
  std::string_view name;
  void (*run)(app::App& app);
  // Or: the member of the program made (or registered) then.
  void (*make)(app::App& app, app::Program& program) = nullptr;
};

// The Quimbly window's state, with the configuration's entry for the window it builds.
void make_quimbly_window(app::App& app, app::Program& program) {
  std::optional<platform::WindowConfig> entry;
  for (const auto& window : window_configuration::make().windows) {
    if (window.label == quimbly_window::kLabel) entry = window;
  }
  program.quimbly = std::make_shared<quimbly_window::Quimbly>(app.shell(), app, std::move(entry));
  app.manage(program.quimbly);
}

// The chat state; the history gives it its clipboard panel when it is set up (until then no panel is
// open).
void make_chat(app::App& app, app::Program& program) {
  program.chat = std::make_shared<chat::Chat>();
  app.manage(program.chat);
}

void make_chat_window(app::App& app, app::Program& program) {
  program.chat_window = std::make_shared<chat_window::ChatWindow>(app.shell(), app, program.chat);
  app.manage(program.chat_window);
}

// The focus timer, idle until the set-up gives it the companion folder (`focus::watch`).
void make_focus(app::App& app, app::Program& program) {
  program.focus = std::make_shared<focus::Focus>();
  app.manage(program.focus);
}

// The focus clock's anchor, open flag (with its animation) and full size; no row takes them.
void make_focus_clock(app::App& app, app::Program& program) {
  program.clock_head = std::make_shared<focus_clock::Head>();
  program.clock_peek = std::make_shared<focus_clock::Peek>(app.shell(), app.clock());
  program.clock_full = std::make_shared<focus_clock::Full>();
}

void make_permissions(app::App& app, app::Program& program) {
  program.permissions = std::make_shared<permissions::Permissions>();
  app.manage(program.permissions);
}

constexpr Registration kManagedAtStart[] = {
    {"chat::Chat", nullptr, &make_chat},
    {"chat_window::ChatWindow", nullptr, &make_chat_window},
    {"snip::Snips", nullptr, &snip_wiring::make_snips},
    {"snip_card::Cards", nullptr, &snip_wiring::register_cards},
    {"shortcuts::Bindings", nullptr, &shortcuts_wiring::make_bindings},
    {"focus::Focus", nullptr, &make_focus},
    {"focus_clock (head, peek, full)", nullptr, &make_focus_clock},
    {"quimbly_window::Quimbly", nullptr, &make_quimbly_window},
    {"phone::Phone", nullptr, &phone_wiring::make_phone},
    {"permissions::Permissions", nullptr, &make_permissions},
};

std::vector<std::string_view> registered_names() {
  std::vector<std::string_view> names;
  for (const auto& registration : kManagedAtStart) {
    if (registration.run != nullptr || registration.make != nullptr) names.push_back(registration.name);
  }
  return names;
}

// The keychain of the self-check, noting while one of its calls is under way: a check that runs out of
// time says whether the keychain kept it waiting.
class NotedKeychain final : public platform::Keychain {
 public:
  explicit NotedKeychain(platform::Keychain& keychain) : keychain_(keychain) {}

  Status set_password(std::string_view service, std::string_view account, std::string_view secret) override {
    Busy busy(in_call);
    return keychain_.set_password(service, account, secret);
  }
  Result<std::string> get_password(std::string_view service, std::string_view account) override {
    Busy busy(in_call);
    return keychain_.get_password(service, account);
  }
  Status delete_password(std::string_view service, std::string_view account) override {
    Busy busy(in_call);
    return keychain_.delete_password(service, account);
  }

  std::atomic<bool> in_call{false};

 private:
  struct Busy {
    explicit Busy(std::atomic<bool>& flag) : flag(flag) { flag = true; }
    ~Busy() { flag = false; }
    std::atomic<bool>& flag;
  };
  platform::Keychain& keychain_;
};

// What the self-check's thread and the exit signals tell the waiting main thread.
struct ProbeRun {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Status> result;
  bool stopped = false;
};

int brain_probe(const Options& options) {
  // The self-check reads no settings, so it speaks the session's language.
  locale::set("system");
  auto& err = options.err;
  auto failed = [&err](const std::string& error) {
    err << locale::tf("host.probeFailed", {{"error", error}}) << "\n" << std::flush;
    return 1;
  };
  if (options.keychain == nullptr) return failed("no keychain on this desktop");
  auto executable = platform::linux_::current_executable();
  if (!executable) return failed(executable.error());
  const std::filesystem::path brain_program = executable->parent_path() / kBrainProgram;

  auto run = std::make_shared<ProbeRun>();
  if (options.watch_exit_signals) {
    auto on_signal = [run] {
      std::lock_guard lock(run->mutex);
      run->stopped = true;
      run->changed.notify_all();
    };
    if (auto watching = options.watch_exit_signals(on_signal); !watching) return failed(watching.error());
  }
  // The check runs on a thread of its own, so that the main thread can give up on a step that waits
  // without end (a keychain whose prompt nobody answers): neither its keychain calls nor its brain can
  // be interrupted from outside.
  NotedKeychain keychain(*options.keychain);
  std::thread worker;
  try {
    worker = std::thread([&options, &keychain, brain_program, run] {
      Status checked = brain::probe(brain_program, keychain, options.out, options.clock, options.user_temp);
      std::lock_guard lock(run->mutex);
      run->result = std::move(checked);
      run->changed.notify_all();
    });
  } catch (const std::system_error&) {
    return failed("failed to spawn thread");
  }
  std::unique_lock lock(run->mutex);
  options.clock.wait_for(lock, run->changed, kProbeTimeLimit, [&run] { return run->result || run->stopped; });
  if (run->result) {
    const Status checked = *run->result;
    lock.unlock();
    worker.join();
    return checked ? 0 : failed(checked.error());
  }
  const bool stopped = run->stopped;
  lock.unlock();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(kProbeTimeLimit).count();
  failed(stopped           ? locale::t("host.probeStopped")
         : keychain.in_call ? locale::tf("host.probeKeychainSilent", {{"seconds", seconds}})
                            : locale::tf("host.probeTimedOut", {{"seconds", seconds}}));
  // The step under way goes on: the process ends as the program does on an exit signal, within the
  // bound that `bound_exit` sets, whatever that step is doing then.
  if (options.bound_exit) options.bound_exit(1);
  worker.join();
  return 1;
}

// The companion's key store on the program's keychain, watched for the pages; the watch lives as long
// as the store on it.
struct WatchedSecrets {
  WatchedSecrets(platform::Keychain& system, platform::PageChannel& pages) : keychain(system, pages) {}
  keychain_watch::Watched keychain;
  credentials::SystemSecrets secrets{keychain};
};

// The companion's keys come from the program's keychain; its brain is the program beside ours.
companion::runtime::Launch companion_launch(const Options& options, app::App& app) {
  companion::runtime::Launch launch;
  if (options.keychain != nullptr) {
    auto watched = std::make_shared<WatchedSecrets>(*options.keychain, app.shell());
    launch.secrets = std::shared_ptr<credentials::Secrets>(watched, &watched->secrets);
  }
  if (options.brain_program) {
    launch.brain_program = options.brain_program();
  } else if (auto executable = platform::linux_::current_executable()) {
    launch.brain_program = executable->parent_path() / kBrainProgram;
  } else {
    launch.brain_program = fail(executable.error());
  }
  return launch;
}

}  // namespace

Arguments read_arguments(std::span<const std::string> args) {
  Arguments arguments;
  if (args.size() > 1 && args[1] == "--brain-probe") arguments.brain_probe = true;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == autostart::kLoginArgument) arguments.autostart = true;
  }
  return arguments;
}

void apply_login_start(platform::Context& context) {
  for (auto& window : context.windows) {
    if (window.label == window_labels::kQuimbly) {
      window.visible = false;
      window.focus = false;
      return;
    }
  }
}

std::span<const std::string_view> managed_at_start() {
  static const std::vector<std::string_view> names = registered_names();
  return names;
}

platform::CallBoundsOf call_bounds(const app::Program& program) {
  if (!program.dispatcher) return {};
  return [dispatcher = program.dispatcher](std::string_view command) { return dispatcher->bounds(command); };
}

Status build(app::App& app, app::Program& program, const Services& services) {
  // The screen snips read the screen from the start; their card reads the text in its picture.
  program.screen_capture = services.screen_capture ? services.screen_capture : std::make_shared<platform::sim::ScreenCapture>();
  program.text_recognition = services.text_recognition;
  for (const auto& registration : kManagedAtStart) {
    if (registration.run != nullptr) registration.run(app);
    if (registration.make != nullptr) registration.make(app, program);
  }
  // Desktop services the commands reach through the registry: other programs, the file manager and the browser.
  // Where the desktop gives none, the in-process stand-ins take their place. (The user's idle time is
  // the desktop session's: one without an idle source reports none, never a made-up time.)
  auto programs = services.programs ? services.programs : std::make_shared<platform::sim::Programs>();
  app.manage<platform::Programs>(programs);
  program.file_manager = services.file_manager ? services.file_manager : std::make_shared<platform::sim::FileManager>();
  app.manage(program.file_manager);
  app.manage<platform::Browser>(services.browser ? services.browser : std::make_shared<platform::sim::Browser>());
  // Without the desktop's own answers, the stand-in's: no accessibility bus and no settings programs.
  app.manage<platform::Access>(services.access ? services.access : std::make_shared<platform::sim::Access>());
  // Where the desktop has no login start, its commands answer that the setting cannot be read or changed.
  if (services.login_start) app.manage<platform::LoginStart>(services.login_start);
  // The global-shortcut and file-dialog services come with the App's desktop; presses of the
  // shortcuts go to their bindings.
  shortcuts::install(*program.bindings);
  auto table = QUIMBLY_TRY(program_table::make(app, program));
  program.dispatcher = std::make_shared<commands::Dispatcher>(app, std::move(table));
  // A command that needs more than the pet's first frame does finishes the set-up first.
  app.shell().set_command_handler([&app, &program, dispatcher = program.dispatcher](platform::Invocation& call) {
    if (app_setup::answered_before_first_frame(call.command)) {
      app_setup::ready_for_first_frame(app, program);
    } else {
      app_setup::finish(app, program);
    }
    return dispatcher->dispatch(call);
  });
  // The pages' files (the pet's sheet) are read on the worker pool, as the asynchronous commands are.
  app.shell().set_file_handler([&app, &program](std::string name, platform::FileAnswer answer) {
    if (app.shell().is_main_thread()) app_setup::ready_for_first_frame(app, program);
    app.spawn([&program, name = std::move(name), answer = std::move(answer)] {
      auto root = program.root.lock();
      answer(root ? library::file_commands::page_file(*root, name) : fail("the root state is not made"));
    });
  });
  app_events_wiring::install(app, program);
  return ok();
}

int run(const Options& options) {
  Arguments arguments = read_arguments(options.args);
  if (arguments.brain_probe) return brain_probe(options);

  // The shell's context is made on a thread with a large stack, as a real shell's generated context
  // needs; the main thread waits for it.
  platform::Context context;
  std::string context_failure;
  auto made = platform::linux_::run_with_stack(kContextStackBytes, [&] {
    try {
      context = window_configuration::make();
    } catch (const std::exception& failure) {
      context_failure = failure.what();
    }
  });
  if (!made) {
    options.err << "unable to create thread with 8MiB stack\n" << std::flush;
    return kShellFailedStatus;
  }
  if (!context_failure.empty()) {
    options.err << "quimbly: the window-shell context failed during creation: " << context_failure << "\n"
                << std::flush;
    return kShellFailedStatus;
  }
  if (arguments.autostart) apply_login_start(context);

  platform::Shell& shell = options.desktop.shell;
  // A signal that came before the shell existed ends the program as soon as it is watched.
  if (options.watch_exit_signals) {
    auto on_signal = [&shell, bound_exit = options.bound_exit] {
      if (bound_exit) bound_exit(0);
      shell.exit(0);
    };
    if (auto watching = options.watch_exit_signals(on_signal); !watching) {
      options.err << watching.error() << "\n" << std::flush;
      return kShellFailedStatus;
    }
  }

  // The program's members borrow the App and are used by its threads: the program ends after it.
  app::Program program;
  app::App app(options.desktop, options.clock);
  // The handlers borrow the App, which ends with this function: the desktop forgets them first.
  struct Forget {
    const platform::Desktop& desktop;
    ~Forget() {
      desktop.shell.set_command_handler({});
      desktop.shell.set_file_handler({});
      desktop.shell.set_window_event_handler({});
      desktop.tray.set_menu_handler({});
      desktop.global_shortcuts.set_handler({});
    }
  } forget{options.desktop};
  if (auto built = build(app, program, options.services); !built) {
    options.err << "Quimbly failed to start: " << built.error() << "\n" << std::flush;
    return kShellFailedStatus;
  }

  std::optional<std::string> setup_failure;
  auto ran = shell.run(context, [&]() -> Status {
    auto failed = [&shell, &setup_failure](std::string error) {
      setup_failure = std::move(error);
      shell.exit(kSetupFailedStatus);
    };
    if (options.wait_for_first_frame) {
      app_setup::start(app, program, companion_launch(options, app),
                       [&] { if (options.on_ready) options.on_ready(app, program); },
                       failed);
      return ok();
    }
    auto setup = app_setup::run(app, program, companion_launch(options, app));
    if (!setup) {
      setup_failure = setup.error();
      return setup;
    }
    if (options.on_ready) options.on_ready(app, program);
    return ok();
  });
  // A turn or a memory review still waiting for the brain holds a worker or a thread of the App; with
  // the brain gone their calls end, and the App can join them.
  // The reminder clock delivers through the windows: it stops with them.
  if (program.reminder_switch) program.reminder_switch->stop();
  if (auto companion = program.companion.lock()) companion->stop_brain();
  phone_wiring::end_with_app(program);
  // The set-up is over: what it holds ends before the App it borrows.
  program.setup.reset();
  const int status = [&] {
    if (setup_failure) {
      options.err << "Failed to setup app: error encountered during setup hook: " << *setup_failure << "\n"
                  << std::flush;
      return kSetupFailedStatus;
    }
    if (!ran) {
      options.err << "Quimbly failed to start: " << ran.error() << "\n" << std::flush;
      return kShellFailedStatus;
    }
    return *ran;
  }();
  // The App's workers and threads are joined on the way out; a stuck one must not keep the program up.
  if (options.bound_exit) options.bound_exit(status);
  return status;
}

}  // namespace quimbly::app_runtime
