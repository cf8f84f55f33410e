// The `quimbly` executable: chooses the desktop's backends and hands over to the runtime.
//
// With a display that can be opened the windows are GTK windows on the screen; with none, or with
// "--headless" among the arguments, the in-process shell runs the program without windows. In both the
// loopback page server opens every window's page to a browser.
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "app/app_runtime.h"
#include "app/app_setup.h"
#include "base/json.h"
#include "base/clock.h"
#include "core/window_configuration.h"
#include "locale/locale.h"
#include "platform/first_use_keychain.h"
#include "platform/linux/desktop_access.h"
#include "platform/linux/environment.h"
#include "platform/linux/kernel_keychain.h"
#include "platform/linux/languages.h"
#include "platform/linux/plugin_recognition.h"
#include "platform/linux/process.h"
#include "platform/linux/programs.h"
#include "platform/linux/session_bus.h"
#include "platform/linux/user_temp.h"
#include "platform/linux/xdg_autostart.h"
#include "platform/loopback/page_bridge.h"
#include "platform/recognition_plugin.h"
#ifdef QUIMBLY_SECRET_SERVICE
#include "platform/secret/secret_service_keychain.h"
#endif
#include "platform/sim/services.h"
#ifdef QUIMBLY_X11_SESSION
#include "platform/x11/screen_capture.h"
#include "platform/x11/session.h"
#endif
#include "platform/linux/system_clock.h"
#include "platform/linux/trash.h"
#include "platform/thread_name.h"
#include "platform/window_labels.h"
#if QUIMBLY_DESKTOP_GTK
#include "platform/gtk/file_dialogs.h"
#include "platform/gtk/global_shortcuts.h"
#include "platform/gtk/one_instance.h"
#include "platform/gtk/shell.h"
#include "platform/gtk/tray.h"
#endif

namespace {

// How long the program may take to end once it is told to: what must be saved is written as it changes,
// so this only bounds the joining of workers and children.
constexpr std::chrono::milliseconds kExitGrace{3000};

// The headless program has no desktop to ask: its stand-in file dialogs answer, in order, with the
// paths of QUIMBLY_SIM_DIALOG_ANSWERS, a JSON array of answers: a path, an array of paths (several files
// chosen at once) or null (a cancelled dialog), so that a test can play the user. Without it every
// dialog is cancelled.
void script_dialogs(quimbly::platform::sim::FileDialogs& dialogs) {
  const char* script = std::getenv("QUIMBLY_SIM_DIALOG_ANSWERS");
  if (script == nullptr) return;
  auto answers = quimbly::json::parse(script);
  if (!answers || !answers->is_array()) {
    std::cerr << "QUIMBLY_SIM_DIALOG_ANSWERS: "
              << (answers ? std::string("not a JSON array of paths") : answers.error()) << std::endl;
    return;
  }
  for (const auto& answer : *answers) {
    if (answer.is_string()) {
      dialogs.answer_next(std::filesystem::path(answer.get<std::string>()));
    } else if (answer.is_array()) {
      std::vector<std::filesystem::path> chosen;
      for (const auto& path : answer) {
        if (path.is_string()) chosen.emplace_back(path.get<std::string>());
      }
      dialogs.answer_next(std::move(chosen));
    } else {
      dialogs.answer_next(std::nullopt);
    }
  }
}

// The desktop's Secret Service when one answers on the session bus; otherwise the kernel's key store,
// whose items are lost when the machine restarts. Asked at the keychain's first use (FirstUseKeychain).
quimbly::platform::Keychain& pick_keychain() {
#ifdef QUIMBLY_SECRET_SERVICE
  static quimbly::platform::secret::SecretServiceKeychain secret_service;
  if (quimbly::platform::secret::SecretServiceKeychain::answers()) return secret_service;
#endif
  return quimbly::platform::linux_::system_keychain();
}

#ifdef QUIMBLY_X11_SESSION
// With windows on the screen, the user's X11 session when the display opens; otherwise none, and the
// stand-in serves, which has no idle source (idle time unknown) and no other programs.
quimbly::platform::x11::X11Session* open_x11_session(bool on_screen) {
  if (!on_screen || std::getenv("DISPLAY") == nullptr) return nullptr;
  static auto opened = quimbly::platform::x11::X11Session::open("", &quimbly::platform::linux_::session_languages);
  if (opened) return opened->get();
  std::cerr << "desktop session unavailable: " << opened.error() << std::endl;
  return nullptr;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  using namespace quimbly;
  // Before this program starts threads of its own, which would carry its name until they name
  // themselves.
  platform::name_threads_started_before_main("webkit heap");
  // First of all, so that SIGINT or SIGTERM sent at once ends the program in order, not by default.
  if (auto caught = platform::linux_::catch_exit_signals(); !caught) {
    std::cerr << caught.error() << std::endl;
    return app_runtime::kShellFailedStatus;
  }
  // The local time zone is read here, before any thread starts: libzip reads it on the worker threads
  // that export, and the C library's first read of it must not happen on two threads at once.
  ::tzset();
  std::vector<std::string> args(argv, argv + argc);
  locale::set_preferred_languages_source(&platform::linux_::session_languages);
  const platform::Folders folders = platform::linux_::folders_from_environment();
  // The brain self-check starts nothing else, windows included.
  const bool headless = std::find(args.begin() + 1, args.end(), "--headless") != args.end() ||
                        (args.size() > 1 && args[1] == "--brain-probe");
  // The in-process desktop: the whole desktop when headless, and the session where no X11 backend is
  // built.
  platform::sim::Desktop sim(folders);
  script_dialogs(sim.file_dialogs);
  platform::Shell* shell = &sim.shell;
  platform::PageHost* page_host = &sim.shell;
  platform::Tray* tray = &sim.tray;
  platform::GlobalShortcuts* shortcuts = &sim.global_shortcuts;
  platform::FileDialogs* dialogs = &sim.file_dialogs;
#if QUIMBLY_DESKTOP_GTK
  std::unique_ptr<platform::gtk::Shell> gtk_shell;
  std::unique_ptr<platform::gtk::Tray> gtk_tray;
  std::unique_ptr<platform::gtk::FileDialogs> gtk_dialogs;
  std::unique_ptr<platform::gtk::GlobalShortcuts> gtk_shortcuts;
  std::unique_ptr<platform::gtk::OneInstance> instance;
  if (!headless && std::getenv("DISPLAY") != nullptr) {
    // With no session bus named, the desktop's libraries would launch one for the display that outlives
    // the program; a bus of the program's own ends with it.
    // Its address is kept in the runtime folder, so that a second start meets the first on that bus.
    std::optional<std::filesystem::path> record;
    if (folders.runtime_dir) record = *folders.runtime_dir / window_configuration::kIdentifier / "session-bus";
    if (auto started = platform::linux_::start_session_bus_unless_named(record); !started) {
      std::cerr << "session bus unavailable: " << started.error() << std::endl;
    }
    // One program per user session: a second start brings the running one forward and ends.
    auto claimed = platform::gtk::OneInstance::claim(window_configuration::kIdentifier);
    if (!claimed) {
      std::cerr << "cannot tell whether Quimbly already runs: " << claimed.error() << std::endl;
    } else if (!*claimed) {
      std::cout << locale::t_in(locale::resolve("system"), "host.runForwarded") << std::endl;
      return 0;
    } else {
      instance = std::move(*claimed);
    }
  }
  if (!headless) {
    if (auto opened = platform::gtk::Shell::open(folders)) gtk_shell = std::move(*opened);
  }
  if (gtk_shell) {
    shell = gtk_shell.get();
    page_host = gtk_shell.get();
    gtk_tray = std::make_unique<platform::gtk::Tray>(*gtk_shell, folders, std::string(window_configuration::kIdentifier));
    tray = gtk_tray.get();
    gtk_dialogs = std::make_unique<platform::gtk::FileDialogs>(*gtk_shell);
    dialogs = gtk_dialogs.get();
    gtk_shell->set_file_dialogs(dialogs);
    if (auto grabbing = platform::gtk::GlobalShortcuts::open(*gtk_shell)) {
      gtk_shortcuts = std::move(*grabbing);
      shortcuts = gtk_shortcuts.get();
    }
  }
#endif
  // The user's own trash even headless: the stand-in's would delete the files it is handed.
  platform::linux_::FreedesktopTrash trash(folders.data_home);
  // Each part of the desktop session from the X11 session where it opens, else from the stand-in.
  auto over = [&](auto& session) {
    return platform::Desktop{*shell, *tray, *shortcuts, *dialogs, session.applications, session.accessibility,
                             session.clipboard, session.synthetic_keys, session.pointer, session.user_info, trash};
  };
  platform::Desktop desktop = [&] {
#ifdef QUIMBLY_X11_SESSION
    if (auto* x11 = open_x11_session(shell != &sim.shell)) return over(*x11);
#endif
    return over(sim.session);
  }();
  // The screen's pixels for the snips, read from the X server the windows are on.
  std::shared_ptr<platform::ScreenCapture> screen_capture;
#ifdef QUIMBLY_X11_SESSION
  if (shell != &sim.shell) {
    const auto shown = shell->displays();
    const double scale = shown.empty() ? 1.0 : shown.front().scale_factor;
    if (auto opened = platform::x11::X11ScreenCapture::open("", scale)) {
      screen_capture = std::move(*opened);
    } else {
      std::cerr << "screen capture unavailable: " << opened.error() << std::endl;
    }
  }
#endif
  auto programs = std::make_shared<platform::linux_::SpawnedPrograms>();
  // Text in pictures, read in the user's languages, where Tesseract is built: by its plugin beside the
  // program, opened at the first picture read.
  std::shared_ptr<platform::TextRecognition> text_recognition;
#ifdef QUIMBLY_TESSERACT
  if (auto self = platform::linux_::current_executable()) {
    text_recognition = std::make_shared<platform::linux_::PluginRecognition>(
        desktop.user_info, self->parent_path() / platform::kRecognitionPluginFile);
  }
#endif
  std::unique_ptr<platform::loopback::PageBridge> bridge;
  auto open_pages = [&](app::App& app, app::Program& program) {
    auto started = platform::loopback::PageBridge::start(*page_host, folders, std::string(window_configuration::kIdentifier),
                                               platform::loopback::program_windows(), platform::linux_::system_clock(),
                                               &desktop.file_dialogs, app_runtime::call_bounds(program));
    if (started) {
      bridge = std::move(*started);
    } else {
      std::cerr << "pages unavailable: " << started.error() << std::endl;
    }
    // A terminal hint, in the session's language whatever the program's own setting: with windows on the
    // screen, how to open the Quimbly window, from the pet's menu while the pet shows, else from the tray
    // or at its address; without, that window's address.
    const auto language = locale::resolve("system");
#if QUIMBLY_DESKTOP_GTK
    if (instance) instance->set_handler([&app, &program] { app_setup::come_forward(app, program); });
#endif
    if (shell != &sim.shell) {
      const auto pet_shows = shell->is_visible(window_labels::kPet);
      // Without a status area the tray's menu is out of reach: the pet's menu quits, and a new start
      // brings the program back.
      const bool tray_shows = desktop.tray.has_host();
      if (pet_shows && *pet_shows) {
        std::cout << (tray_shows ? locale::t_in(language, "host.runHintDesktop") : locale::t_in(language, "host.runHintNoTray"))
                  << std::endl;
      } else {
        std::cout << (tray_shows ? locale::t_in(language, "host.runHintNoPet")
                                 : locale::t_in(language, "host.runHintNoPetNoTray"));
        if (bridge) std::cout << "\n" << bridge->url(window_labels::kQuimbly);
        std::cout << std::endl;
      }
    } else if (bridge) {
      std::cout << locale::t_in(language, "host.runHint") << "\n" << bridge->url(window_labels::kQuimbly) << std::endl;
    }
  };
  // Kept to the end of the process, as the keychains it chooses from are: threads still winding down
  // after the runtime returns may hold it.
  static platform::FirstUseKeychain keychain(&pick_keychain);
  return app_runtime::run({
      .args = std::move(args),
      .desktop = desktop,
      .clock = platform::linux_::system_clock(),
      .err = std::cerr,
      .watch_exit_signals = &platform::linux_::watch_exit_signals,
      .on_ready = open_pages,
      .bound_exit = [](int status) { platform::linux_::exit_after(kExitGrace, status); },
      .services = {.programs = programs,
                   .file_manager = std::make_shared<platform::linux_::XdgFileManager>(*programs),
                   .browser = std::make_shared<platform::linux_::XdgBrowser>(*programs),
                   .access = std::make_shared<platform::linux_::DesktopAccess>(platform::linux_::DesktopAccess::from_environment()),
                   .login_start = std::make_shared<platform::linux_::XdgAutostart>(
                       folders.config_home, std::string(window_configuration::kIdentifier),
                       std::string(window_configuration::kProductName), platform::linux_::current_executable()),
                   .text_recognition = text_recognition,
                   .screen_capture = screen_capture},
      .keychain = &keychain,
      .user_temp = platform::user_temp(),
      // On the screen the pet is drawn before the rest of the program sets up.
      .wait_for_first_frame = shell != &sim.shell,
  });
}
