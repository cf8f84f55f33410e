// The program's start: the command line, the window configuration, the application's managed state
// and command table, then the window shell's event loop with the setup hook (app_setup) first.
//
// Command line (the program path itself is never compared):
//   "--brain-probe"  only as the first argument: run the brain self-check and exit with 0 or 1;
//                    nothing else starts (no window, no state, no data directory). The check runs on a
//                    thread of its own; it fails when it has not ended within kProbeTimeLimit or when
//                    an exit signal comes, with "host.probeKeychainSilent" (a keychain call was still
//                    under way: a desktop prompt may be waiting for an answer), "host.probeTimedOut"
//                    or "host.probeStopped", and the process then ends through `bound_exit`.
//   "--autostart"    anywhere: a login start; the "quimbly" window entry is made not visible and not
//                    focused (it is neither already, so both starts look alike)
// Exit statuses and standard-error texts:
//   0    the event loop ended (`quit_app`, the tray's quit item, SIGINT or SIGTERM), or the
//        self-check passed
//   1    "host.probeFailed" with the error (the self-check failed; it reads no settings, so its texts
//        follow the session's languages), or
//        "Failed to setup app: error encountered during setup hook: <error>" (a setup step failed)
//   101  "unable to create thread with 8MiB stack", "quimbly: the window-shell context failed during
//        creation: <error>", or "Quimbly failed to start: <error>" (the shell could not run)
// Each text ends with a line end. No clean-up runs at exit beyond stopping the App's own threads.
//
// Threads: `run` is called once, on the thread that becomes the main thread.
#pragma once

#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "app/program.h"
#include "core/app.h"
#include "core/commands.h"
#include "platform/access.h"
#include "platform/desktop.h"
#include "platform/keychain.h"
#include "platform/login_start.h"
#include "platform/programs.h"
#include "platform/screen_capture.h"
#include "platform/text_recognition.h"
#include "platform/user_temp.h"

namespace quimbly::app_runtime {

// The brain program, in the folder of the running executable.
inline constexpr std::string_view kBrainProgram = "companion-brain";
inline constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
// How long the brain self-check may take in all, on the Options' clock. Its brain calls have limits of
// their own (70 s a ping); this one bounds what has none, such as a keychain waiting on a desktop prompt
// that nobody sees.
inline constexpr std::chrono::milliseconds kProbeTimeLimit = std::chrono::minutes(3);
inline constexpr int kSetupFailedStatus = 1;
inline constexpr int kShellFailedStatus = 101;

struct Arguments {
  bool brain_probe = false;
  bool autostart = false;
};

// Reads the command line; `args[0]` is the program path.
Arguments read_arguments(std::span<const std::string> args);

// A login start: the "quimbly" entry (label compared exactly) loses `visible` and `focus`. Nothing
// changes when there is no such entry.
void apply_login_start(platform::Context& context);

// Type names of the managed state registered before the event loop starts, in registration order
// (the ones whose subsystems exist register; the rest are skipped).
std::span<const std::string_view> managed_at_start();

// The desktop's services beyond the window shell; an empty one is replaced by its in-process stand-in.
struct Services {
  std::shared_ptr<platform::Programs> programs;
  std::shared_ptr<platform::FileManager> file_manager;
  std::shared_ptr<platform::Browser> browser;
  // What the desktop lets the program reach, and its settings programs.
  std::shared_ptr<platform::Access> access;
  // How the desktop starts the program at login; none: it cannot.
  std::shared_ptr<platform::LoginStart> login_start;
  // Reads the text in pictures; none: copied pictures get no recognised text.
  std::shared_ptr<platform::TextRecognition> text_recognition;
  // The screen's displays and pixels, for the screen snips.
  std::shared_ptr<platform::ScreenCapture> screen_capture;
};

// Builds the application on `app`: makes `program`'s first members and registers the managed state
// above in order and the desktop's `services`, then installs the command table's dispatcher as the
// shell's command handler (and keeps it as the program's member). Error: the table's own (a command name added twice).
Status build(app::App& app, app::Program& program, const Services& services = {});

// What each command's call needs of a transport that bounds calls, as the rows of the dispatcher that
// `build` installed state it (for the loopback page bridge). Before `build`: the defaults for every
// command.
platform::CallBoundsOf call_bounds(const app::Program& program);

struct Options {
  std::vector<std::string> args;  // the program path first
  platform::Desktop desktop;
  clock::Clock& clock;
  std::ostream& err;
  // Makes SIGINT and SIGTERM call the given function, those that came before too (main passes
  // platform::linux_::watch_exit_signals, once it has caught them); empty in tests.
  std::function<Status(std::function<void()>)> watch_exit_signals;
  // Called on the main thread once the setup hook has succeeded, before the loop runs (tests and
  // benchmarks watch start-up through it), with the App and the program object.
  std::function<void(app::App&, app::Program&)> on_ready;
  // Called with the exit status when the program starts to end (an exit signal, or the loop's end, or
  // a self-check given up while a step still runs), before anything is torn down; main arms a watchdog
  // there so that the end is bounded in time (platform::linux_::exit_after). Empty in tests, or one
  // that lets the given-up step end (the self-check then waits for it).
  std::function<void(int status)> bound_exit;
  Services services = {};
  // The keychain the brain self-check stores its test item in; none: the check fails.
  platform::Keychain* keychain = nullptr;
  // Where the companion's brain program is; empty: `kBrainProgram` beside the running executable.
  std::function<Result<std::filesystem::path>()> brain_program;
  // Where the self-check's success line goes.
  std::ostream& out = std::cout;
  // The temporary folder and user id the self-check's private log folder is made with; an empty folder
  // logs nothing.
  platform::UserTemp user_temp = {};
  // The set-up runs what the pet's first frame needs while the loop already runs, and the rest once the
  // pet's page has drawn it (`app_setup::start`); `on_ready` is then called between the two. Otherwise
  // all of it runs in the setup hook.
  bool wait_for_first_frame = false;
};

// Runs the program; returns the exit status (see above).
int run(const Options& options);

}  // namespace quimbly::app_runtime
