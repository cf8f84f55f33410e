// What the tests of the whole program on an X server of their own share: the program started there on a
// fresh home, its windows found and read off the screen, its pages' commands called over its loopback
// bridge, a user's clicks, and the screenshots kept for a person to look at. Include it after the other
// headers but Xlib's own: Xlib's macros (None, Status, Bool, ...) would hide names of the others.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/image.h"
#include "base/json.h"
#include "base/result.h"
#include "platform/gtk/x_server.h"
#include "testing/temp_dir.h"

#include <X11/Xlib.h>

namespace httplib {
class Client;
}

namespace quimbly::testing {

// The `quimbly` of this build.
std::filesystem::path built_program();

// The variable that marks everything a test's program starts, and all that starts in turn.
inline constexpr char kSessionMark[] = "QUIMBLY_TEST_SESSION";

// The program's environment on `server` with a fresh `home` (its runtime folder, "run", inside): no
// session bus named, and a mark of its own (kSessionMark: the value QUIMBLY_TEST_SESSION_NAME gives, else a
// new one).
std::map<std::string, std::string> program_environment(const XServer& server, const TempDir& home);

// The program's data folder in `home`.
std::filesystem::path program_data(const TempDir& home);

// Starts the program with `environment`, on a session bus of its own (the tray speaks to one): the pid of
// the bus's runner, whose child the program is; -1 when it could not start. A keeper ends everything
// carrying the environment's mark once this process ends, however it ends (testing/processes.h).
// With `keyring`, the session bus runs an unlocked keyring first (gnome-keyring-daemon), so keys go to a
// real Secret Service that ends with the session.
struct ProgramStart {
  bool keyring = false;
};
pid_t start_program(const std::map<std::string, std::string>& environment, ProgramStart how = {});

// A connection to `server` for the test to look through. Windows come and go while the test looks
// (WebKit's own, GTK's): an error about one is no failure.
::Display* watch_screen(const XServer& server);

// When the test's scope ends, however it ends, ends the program started as `pid` and everything of its
// session (all that carries its mark: the bus, the daemons started on it, WebKit's helpers), and checks
// that nothing is left; a pid set to 0 or below has been reaped already.
struct Reap {
  explicit Reap(pid_t& started);
  ~Reap();
  Reap(const Reap&) = delete;
  Reap& operator=(const Reap&) = delete;

  pid_t& pid;
  std::string mark;  // "QUIMBLY_TEST_SESSION=...": what all of the session carries
  int keeper = -1;   // the keeper's end (start_keeper)
};

// The program on an X server of its own with a fresh home, its pet's window on the screen: how the tests
// of the whole program begin. Write what the test needs into `home` first, then `start`, under
// ASSERT_NO_FATAL_FAILURE. Going out of scope ends the program and its session (`Reap`), then removes the
// home and stops the X server.
struct OnScreen {
  OnScreen() = default;
  OnScreen(const OnScreen&) = delete;
  OnScreen& operator=(const OnScreen&) = delete;

  // Starts the program with `environment` (program_environment(server, home) when none) and waits for its
  // pet's window; a step that fails fails the test.
  void start(std::optional<std::map<std::string, std::string>> environment = std::nullopt, ProgramStart how = {});

  // The program's runtime folder in `home`.
  std::filesystem::path runtime() const { return home.path() / "run"; }

  XServer server;
  TempDir home;
  pid_t child = -1;
  std::optional<Reap> reap;
  ::Display* x = nullptr;
  ::Window pet = 0;
};

// The running program's loopback bridge, as the page of window `label` calls it.
class PageCalls {
 public:
  PageCalls(const std::filesystem::path& runtime, std::string_view label);
  ~PageCalls();

  // The call's reply ({"ok": ...} or {"error": ...}); null, with a failure, when the bridge could not be
  // read. The test ends when no answer comes within a process's start (kStartBound): a command may wait
  // for the X server or WebKit.
  json::Value invoke(std::string_view command, const json::Value& args = json::Value::object(),
                     std::source_location where = std::source_location::current());

  // The sheet the pet page draws, as the page loads it: the page file "pet-sheet".
  image::Picture pet_sheet();

 private:
  std::unique_ptr<httplib::Client> client_;
  std::string secret_;
  std::string label_;
};

// A page asks the program to quit: it answers, and ends with status 0 within 30 seconds. `child`
// (start_program's pid) is set to -1 once reaped.
void expect_quits(PageCalls& calls, pid_t& child);

// What the screen shows where `window` stands, `width` × `height` from its top left corner. WebKit may
// draw the page into a window of its own inside the program's, so the screen is read, not the window
// alone; with no compositing manager on the test server, the transparent parts show the root window's
// black, read here as clear (alpha 0).
image::Picture capture(::Display* x, ::Window window, unsigned width, unsigned height);

// The viewable top-level windows of the program's class ("quimbly"), its popups left out.
std::vector<::Window> program_windows(::Display* x);

// The waits below are for the X server and WebKit: each takes a process's start (kStartBound) and ends
// the test at `where` when what it waits for does not come.

// The program's first window, the pet's, once it is there.
::Window wait_pet_window(::Display* x, std::source_location where = std::source_location::current());

// The first viewable window of the program other than `pet` (the bubble, with nothing else open), once
// there is one.
::Window wait_other_window(::Display* x, ::Window pet, std::source_location where = std::source_location::current());

// The screen's rectangle of `window`.
struct Box {
  int x = 0, y = 0, width = 0, height = 0;
};
Box box_of(::Display* x, ::Window window);

// Keeps `shot` as "<build>/screenshots/<name>" and prints where.
void keep_screenshot(const image::Picture& shot, const std::filesystem::path& build_dir, std::string_view name);

// How far `shot` is from the nearest cell of the pet's `sheet` scaled to the shot's size and shown over
// the screen's black: the mean difference per colour sample (0..255). The page animates, so any cell
// that holds a picture may be the one on the screen.
double distance_to_nearest_cell(const image::Picture& shot, const image::Picture& sheet);

// Below this the shot shows the cell as the page scales it (the browser's filter and ours differ by a
// little); a cut or a scroll bar lies far above it.
inline constexpr double kSameCell = 8.0;

// Returns once the pet page has drawn the pet (it takes clicks once it has), with the pet's box.
Box wait_pet_drawn(::Display* x, ::Window pet, const std::filesystem::path& runtime,
                   std::source_location where = std::source_location::current());

// A user's left click at the screen's point (`x`, `y`), through the display `user`.
void click(::Display* user, int x, int y);
// A user's double-click there: both clicks reach the X server at once, as a hand's do, however long
// the test is kept from running between them on a busy machine.
void double_click(::Display* user, int x, int y);
// A user's right click there.
void right_click(::Display* user, int x, int y);

// The viewable popups (override-redirect windows wider than 40 and higher than `min_height`) on the
// screen: GTK's menus.
std::vector<::Window> popups(::Display* x, int min_height);

// The user types `text` (printable ASCII) on the keyboard: a key for each character, with Shift where the
// keyboard's layout puts the character on a shifted level.
void type_text(::Display* user, std::string_view text);

// The user presses `keys` in order and lets go of them in reverse, as a person types a combination.
void press(::Display* user, std::initializer_list<unsigned long> keys);

// Whether another client (the program) has taken Control+Shift+`key` on the screen: it takes its global
// shortcuts once the pet is drawn, and a combination pressed before that reaches no one.
bool shortcut_taken(::Display* user, unsigned long key);

// Whether the keyboard's focus is in `window` (itself or a window inside it).
bool has_focus(::Display* x, ::Window window);

// Whether two colours (RGB) look the same on the screen.
bool same_colour(const std::uint8_t* a, const std::uint8_t* b);

// Writes the companion's folder in `home` as an earlier run leaves it (already upgraded, the first
// start's greeting shown) with the feature tips switched off: no bubble comes up over the pet window
// and covers what the test looks at (on a fresh home the first start greets the user in a bubble over
// the pet's top, where the held files' panel opens too).
void no_bubbles(const TempDir& home);

// Writes the companion's folder in `home` as its settings page leaves it once set up and switched on
// (English, the folder already upgraded), with the feature tips switched off so that no tip comes
// between the test and what it looks at.
void companion_switched_on(const TempDir& home);

// The lines the stand-in brain recorded in `record` (the last may still be half written).
std::vector<json::Value> recorded(const std::filesystem::path& record);

// The parameters of the last "chat" call the stand-in brain recorded in `record`, once there is one
// (waited for within a bound), and the picture they carry ("image" → "data", base64 PNG).
json::Value chat_call(const std::filesystem::path& record, std::source_location where = std::source_location::current());
Result<image::Picture> chat_picture(const json::Value& params);

}  // namespace quimbly::testing
