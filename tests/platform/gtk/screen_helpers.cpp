/*
 * Starts the built program on a test's own X server, plays the user and the program's pages
 * against it, and reads the outcome off the screen. OnScreen::start gives the order: an
 * environment, start_program, a Reap for the pid, a display connection, then the pet's window.
 * Between the start and the Reap, a map keyed by pid holds the session's mark and keeper.
 * PageCalls finds the port and secret in bridge.json under the runtime folder, so that file must
 * be there before one is made. Screen checks go through capture, and most waits poll with
 * eventually until kStartBound.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/digest.h"
#include "testing/processes.h"
#include "testing/wait.h"

#include "platform/gtk/screen_helpers.h"
#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace quimbly::testing {

namespace fs = std::filesystem;

fs::path built_program() {
  const char* build_dir = std::getenv("QUIMBLY_BUILD_DIR");
  // Without QUIMBLY_BUILD_DIR the path is relative, "./src/quimbly", and so depends on the folder
  // the tests are run from.
  return fs::path(build_dir != nullptr ? build_dir : ".") / "src" / "quimbly";
}

std::map<std::string, std::string> program_environment(const XServer& server, const TempDir& home) {
  const fs::path runtime = home.path() / "run";
  // The folder's mode is set after it is made because create_directories is subject to the umask,
  // and a runtime folder must be open to its owner alone.
  fs::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  auto environment = webkit_in_x_server_environment();
  environment["HOME"] = home.path().string();
  environment["XDG_RUNTIME_DIR"] = runtime.string();
  environment["DISPLAY"] = server.display();
  environment["PATH"] = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  // The counter goes up only when no name is given. In process 4120, the second such call with a
  // home folder "t-ab" yields the mark "4120-2-t-ab", so two sessions of one process stay apart.
  static int made = 0;
  const char* named = std::getenv("QUIMBLY_TEST_SESSION_NAME");
  environment[kSessionMark] = named != nullptr ? std::string(named)
                                               : std::to_string(::getpid()) + "-" + std::to_string(++made) + "-" +
                                                     home.path().filename().string();
  // Under the sanitizers, the program reports as the tests do (stack traces, the leaks kept for life).
  // Malloc=1 has WebKit use the system allocator, so that those tools see its frees too.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "Malloc"}) {
    // A variable that is unset here stays out of the map and is not passed on as an empty one.
    if (const char* value = std::getenv(name)) environment[name] = value;
  }
  return environment;
}

fs::path program_data(const TempDir& home) { return home.path() / ".local" / "share" / "app.quimbly.desktop"; }

namespace {

// The mark of each program started and not yet handed to its Reap, by its pid, and its keeper's end.
struct Session {
  std::string mark;  // "QUIMBLY_TEST_SESSION=..."
  int keeper = -1;
};
// start_program adds an entry and Reap's constructor removes it. Nothing locks the map, so
// starting and reaping belong on one thread.
std::map<pid_t, Session>& sessions() {
  static std::map<pid_t, Session> started;
  return started;
}

}  // namespace

pid_t start_program(const std::map<std::string, std::string>& environment, ProgramStart how) {
  Session session;
  // An environment without the mark gets no keeper and leaves the mark empty; its Reap then ends
  // only the process it was given.
  if (auto mark = environment.find(kSessionMark); mark != environment.end()) {
    session.mark = std::string(kSessionMark) + "=" + mark->second;
    // The keeper starts before the program, so there is no moment in which the session runs
    // without one.
    session.keeper = start_keeper(session.mark);
    EXPECT_GE(session.keeper, 0) << "no keeper for the program's session";
  }
  std::vector<std::string> argv = {"dbus-run-session", "--", built_program().string()};
  if (how.keyring) {
    // `sh -c` takes the argument after the script as $0, which is here the program's path. The
    // semicolon before `exec` lets the program start even if the keyring fails, and `exec` puts it
    // in the shell's place instead of beneath it.
    argv = {"dbus-run-session", "--", "sh", "-c",
            "cd \"$HOME\" && printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; exec \"$0\"",
            built_program().string()};
  }
  const pid_t pid = spawn_with(argv, environment);
  // From here the map entry owns the keeper's end until a Reap takes it. If the start failed no
  // Reap will come for it, so it is closed at once.
  if (pid > 0) {
    sessions()[pid] = std::move(session);
  } else if (session.keeper >= 0) {
    ::close(session.keeper);
  }
  return pid;
}

::Display* watch_screen(const XServer& server) {
  ::Display* x = XOpenDisplay(server.display().c_str());
  // Xlib has one error handler for the whole process, so this covers every connection, not just
  // `x`. The default handler would end the test process at the first error.
  XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
  return x;
}

void expect_quits(PageCalls& calls, pid_t& child) {
  EXPECT_EQ(calls.invoke("quit_app"), (json::Value{{"ok", nullptr}}));
  const int status = wait_child(child, std::chrono::seconds(30));
  // A Reap made from the same variable sees this through its reference and leaves the pid alone,
  // which the system may by then have given to another process.
  child = -1;
  // The message prints the raw wait status, not the exit code: on Linux, an exit with 1 shows as
  // 256.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

void OnScreen::start(std::optional<std::map<std::string, std::string>> environment, ProgramStart how) {
  ASSERT_TRUE(server.started());
  child = start_program(environment ? *environment : program_environment(server, home), how);
  ASSERT_GT(child, 0);
  // This comes straight after the start, so a failure in a later step still ends the session when
  // the OnScreen goes. It refers to `child`, so a later change to that member counts.
  reap.emplace(child);
  x = watch_screen(server);
  ASSERT_NE(x, nullptr);
  pet = wait_pet_window(x);
}

Reap::Reap(pid_t& started) : pid(started) {
  // Taking the entry out keeps a later process with the same pid from inheriting this mark. With
  // no entry, the mark stays empty and the keeper -1.
  if (auto found = sessions().find(started); found != sessions().end()) {
    mark = found->second.mark;
    keeper = found->second.keeper;
    sessions().erase(found);
  }
}

Reap::~Reap() {
  // The session is ended by its mark, even once the program has ended in order (`pid` then set to -1): a
  // daemon it started may have left its tree and outlived its bus.
  if (!mark.empty()) end_carrying(mark);
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  if (!mark.empty()) {
    const std::vector<pid_t> left = carrying(mark);
    EXPECT_TRUE(left.empty()) << left.size() << " processes of the test's session left running";
  }
  // The keeper's end is closed last, so it stays open while the session is being ended and
  // counted.
  if (keeper >= 0) ::close(keeper);
}

// If bridge.json cannot be parsed, the test is marked failed and client_ stays null, which invoke
// and pet_sheet both check first. The port and secret are read just this once.
PageCalls::PageCalls(const fs::path& runtime, std::string_view label) {
  auto bridge = json::parse(read_file(runtime / "app.quimbly.desktop" / "bridge.json"));
  EXPECT_TRUE(bridge) << bridge.error();
  if (!bridge) return;
  client_ = std::make_unique<httplib::Client>("127.0.0.1", (*bridge)["port"].get<int>());
  // A command may wait for the X server or WebKit (a window made and shown, the screen read): on a
  // loaded machine that is far beyond the client's own few seconds.
  const auto bound = std::chrono::duration_cast<std::chrono::seconds>(kStartBound);
  client_->set_connection_timeout(bound);
  client_->set_read_timeout(bound);
  client_->set_write_timeout(bound);
  secret_ = (*bridge)["secret"].get<std::string>();
  label_ = label;
}

// Defined here because the header only forward-declares httplib::Client, and unique_ptr needs the
// complete type to delete it.
PageCalls::~PageCalls() = default;

json::Value PageCalls::invoke(std::string_view command, const json::Value& args, std::source_location where) {
  if (!client_) return nullptr;
  auto answer = client_->Post("/ipc/invoke", {{"X-Quimbly-Secret", secret_}, {"X-Quimbly-Window", label_}},
                              json::compact(json::Value{{"command", command}, {"args", args}}), "application/json");
  // No answer within the bound: the test ends, as a wait that runs out does.
  if (!answer) {
    // The lines below use the answer without another check, so they rely on this call not
    // returning.
    give_up("an answer to " + std::string(command) + " (" + httplib::to_string(answer.error()) + ")", kStartBound,
            where);
  }
  EXPECT_EQ(answer->status, 200) << command;
  auto reply = json::parse(answer->body);
  EXPECT_TRUE(reply) << command;
  // A body that is not JSON gives null, on top of the failure recorded above.
  return reply.value_or(json::Value());
}

image::Picture PageCalls::pet_sheet() {
  if (!client_) return {};
  // The secret travels in the query here, whereas invoke sends it in a header.
  auto answer = client_->Get("/files/pet-sheet?secret=" + secret_);
  EXPECT_TRUE(answer && answer->status == 200);
  if (!answer || answer->status != 200) return {};
  auto sheet = image::decode(answer->body);
  EXPECT_TRUE(sheet) << sheet.error();
  return sheet.value_or(image::Picture{});
}

image::Picture capture(::Display* x, ::Window window, unsigned width, unsigned height) {
  image::Picture picture = image::Picture::blank(width, height);
  ::Window ignored = 0;
  int left = 0, top = 0;
  // The picture is taken from the root window, so the window's own origin is first turned into
  // root coordinates.
  XTranslateCoordinates(x, window, DefaultRootWindow(x), 0, 0, &left, &top, &ignored);
  XImage* shot = XGetImage(x, DefaultRootWindow(x), left, top, width, height, AllPlanes, ZPixmap);
  // XGetImage fails, for one, when the rectangle reaches beyond the screen; the caller then gets
  // the blank picture.
  if (shot == nullptr) return picture;
  for (unsigned y = 0; y < height; ++y) {
    for (unsigned px = 0; px < width; ++px) {
      unsigned long value = XGetPixel(shot, static_cast<int>(px), static_cast<int>(y));
      std::uint8_t* out = picture.pixel(px, y);
      // The pixel is read as 0xRRGGBB: 0x336699 gives 0x33, 0x66, 0x99 and alpha 255. Only exact
      // black becomes clear, so black that the page really painted reads as clear too, while
      // 0x000001 is opaque.
      out[0] = static_cast<std::uint8_t>(value >> 16);
      out[1] = static_cast<std::uint8_t>(value >> 8);
      out[2] = static_cast<std::uint8_t>(value);
      out[3] = (value & 0xffffff) == 0 ? 0 : 255;
    }
  }
  XDestroyImage(shot);
  return picture;
}

namespace {

// The root's viewable children that `keep` takes, bottom to top.
std::vector<::Window> viewable_top_levels(::Display* x,
                                          const std::function<bool(::Window, const XWindowAttributes&)>& keep) {
  ::Window root_return = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  std::vector<::Window> found;
  if (!XQueryTree(x, DefaultRootWindow(x), &root_return, &parent, &children, &count)) return found;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    // A window may go between the query and this call, which then returns 0, and the window is
    // skipped.
    if (XGetWindowAttributes(x, children[i], &attributes) && attributes.map_state == IsViewable &&
        keep(children[i], attributes)) {
      found.push_back(children[i]);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

}  // namespace

std::vector<::Window> program_windows(::Display* x) {
  return viewable_top_levels(x, [x](::Window window, const XWindowAttributes& attributes) {
    // Popups (a tooltip WebKit shows while the pointer rests on a page, a menu) are no windows of the
    // program's own: GTK makes them override-redirect, its windows never.
    if (attributes.override_redirect) return false;
    XClassHint hint{};
    if (!XGetClassHint(x, window, &hint)) return false;
    // This compares the instance part of WM_CLASS, and must do so before the two strings, which
    // Xlib allocated, are freed.
    const bool ours = hint.res_name != nullptr && std::string_view(hint.res_name) == "quimbly";
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return ours;
  });
}

::Window wait_pet_window(::Display* x, std::source_location where) {
  ::Window pet = 0;
  eventually(
      [&] {
        auto found = program_windows(x);
        // The list runs bottom to top, so front() is the lowest window: the pet's as long as no
        // other window of the program lies beneath it.
        pet = found.empty() ? 0 : found.front();
        return pet != 0;
      },
      kStartBound, where);
  return pet;
}

::Window wait_other_window(::Display* x, ::Window pet, std::source_location where) {
  ::Window other = 0;
  eventually(
      [&] {
        for (::Window w : program_windows(x)) {
          // The loop does not stop at a match, so with several other windows open the topmost is
          // returned.
          if (w != pet) other = w;
        }
        return other != 0;
      },
      kStartBound, where);
  return other;
}

Box box_of(::Display* x, ::Window window) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(x, window, &attributes)) return {};
  ::Window ignored = 0;
  // The attributes give a position relative to the parent, so only the size is taken from them;
  // the position on the screen comes from the translation below.
  Box box{0, 0, attributes.width, attributes.height};
  XTranslateCoordinates(x, window, DefaultRootWindow(x), 0, 0, &box.x, &box.y, &ignored);
  return box;
}

void keep_screenshot(const image::Picture& shot, const fs::path& build_dir, std::string_view name) {
  const fs::path folder = build_dir / "screenshots";
  fs::create_directories(folder);
  auto png = image::encode_png(shot);
  ASSERT_TRUE(png) << png.error();
  // The temporary stream closes at the end of this statement, so the file is complete before its
  // path is printed. `name` must bring its own extension.
  std::ofstream(folder / name, std::ios::binary) << *png;
  std::cout << "screenshot: " << (folder / name).string() << std::endl;
}

namespace {

// The sheet's cells are 192 × 208; the page draws one of them over the whole window.
constexpr std::uint32_t kCellWidth = 192;
constexpr std::uint32_t kCellHeight = 208;

}  // namespace

double distance_to_nearest_cell(const image::Picture& shot, const image::Picture& sheet) {
  // 255 is the largest mean difference there can be, so a sheet without a usable cell never counts
  // as a match.
  double nearest = 255;
  for (std::uint32_t top = 0; top + kCellHeight <= sheet.height; top += kCellHeight) {
    // Only whole cells are taken: a sheet 400 wide gives columns at 0 and 192, since one at 384
    // would end at 576.
    for (std::uint32_t left = 0; left + kCellWidth <= sheet.width; left += kCellWidth) {
      image::Picture cell = image::resize(image::crop(sheet, left, top, kCellWidth, kCellHeight), shot.width, shot.height);
      // Cells beyond an animation's last frame are empty: the pet is never drawn from them.
      std::size_t visible = 0;
      for (std::uint32_t y = 0; y < cell.height; ++y) {
        for (std::uint32_t px = 0; px < cell.width; ++px) visible += cell.pixel(px, y)[3] > 128;
      }
      // A cell needs about a tenth of its pixels visible: at 192 × 208 that is 3993 of 39936.
      // Without this, an empty cell, black once laid over black, would match a window that has
      // drawn nothing.
      if (visible < cell.width * cell.height / 10) continue;
      double sum = 0;
      for (std::uint32_t y = 0; y < shot.height; ++y) {
        for (std::uint32_t px = 0; px < shot.width; ++px) {
          const std::uint8_t* want = cell.pixel(px, y);
          const std::uint8_t* got = shot.pixel(px, y);
          // The cell is laid over black by its alpha before comparing: a sample of 200 at alpha
          // 128 is expected as about 100.4. The shot's own alpha plays no part.
          for (int c = 0; c < 3; ++c) sum += std::abs(want[c] * want[3] / 255.0 - got[c]);
        }
      }
      nearest = std::min(nearest, sum / (3.0 * shot.width * shot.height));
    }
  }
  return nearest;
}

Box wait_pet_drawn(::Display* x, ::Window pet, const fs::path& runtime, std::source_location where) {
  // The size and the returned position come from this one reading, whereas capture looks up the
  // window's place again at each try.
  const Box box = box_of(x, pet);
  const image::Picture sheet = PageCalls(runtime, "pet").pet_sheet();
  eventually([&] { return distance_to_nearest_cell(capture(x, pet, box.width, box.height), sheet) < kSameCell; },
             kStartBound, where);
  return box;
}

namespace {

void press(::Display* user, int x, int y, unsigned int button, int times = 1) {
  XTestFakeMotionEvent(user, -1, x, y, CurrentTime);
  for (int time = 0; time < times; ++time) {
    XTestFakeButtonEvent(user, button, True, CurrentTime);
    XTestFakeButtonEvent(user, button, False, CurrentTime);
  }
  // The events wait in Xlib's buffer until this call, which is how a double click arrives
  // together. It returns once the X server has handled them, which does not mean the program has.
  XSync(user, False);
}

}  // namespace

void click(::Display* user, int x, int y) { press(user, x, y, 1); }

void double_click(::Display* user, int x, int y) { press(user, x, y, 1, 2); }

void right_click(::Display* user, int x, int y) { press(user, x, y, 3); }

std::vector<::Window> popups(::Display* x, int min_height) {
  // The window's class is not looked at, so a popup of any client on the server counts.
  return viewable_top_levels(x, [min_height](::Window, const XWindowAttributes& attributes) {
    return attributes.override_redirect && attributes.width > 40 && attributes.height > min_height;
  });
}

void type_text(::Display* user, std::string_view text) {
  const KeyCode shift = XKeysymToKeycode(user, XK_Shift_L);
  for (char c : text) {
    // For printable ASCII the keysym equals the character code, so no table is needed.
    const KeySym wanted = static_cast<unsigned char>(c);
    const KeyCode key = XKeysymToKeycode(user, wanted);
    ASSERT_NE(key, 0) << "no key for '" << c << "'";
    // The key's unshifted symbol decides: for 'A' (0x41) the key gives 'a' (0x61), so Shift is
    // held; for 'a' the two agree and it is not.
    const bool shifted = XkbKeycodeToKeysym(user, key, 0, 0) != wanted;
    if (shifted) XTestFakeKeyEvent(user, shift, True, CurrentTime);
    XTestFakeKeyEvent(user, key, True, CurrentTime);
    XTestFakeKeyEvent(user, key, False, CurrentTime);
    if (shifted) XTestFakeKeyEvent(user, shift, False, CurrentTime);
  }
  XSync(user, False);
}

void press(::Display* user, std::initializer_list<unsigned long> keys) {
  // Modifiers must come first in `keys`, so that they are already down when the last key is
  // pressed.
  for (KeySym symbol : keys) XTestFakeKeyEvent(user, XKeysymToKeycode(user, symbol), True, CurrentTime);
  for (auto symbol = std::rbegin(keys); symbol != std::rend(keys); ++symbol) {
    XTestFakeKeyEvent(user, XKeysymToKeycode(user, *symbol), False, CurrentTime);
  }
  XSync(user, False);
}

bool shortcut_taken(::Display* user, unsigned long key) {
  // Taking a combination another client has taken on the same window fails with BadAccess. The try and
  // its undoing happen while the server serves no other client: a program taking its shortcuts just then
  // never finds the combination held by the test (it would go without its shortcuts for the run).
  // Letting go of a combination this client did not take changes nothing.
  static bool refused = false;
  // The flag is static because an Xlib error handler is a plain function and cannot capture; it is
  // cleared for each call.
  refused = false;
  // Errors from earlier requests are drawn out here, while the former handler is still in place,
  // so they cannot be mistaken for a refused grab.
  XSync(user, False);
  auto previous = XSetErrorHandler(+[](::Display*, XErrorEvent* error) {
    if (error->error_code == BadAccess) refused = true;
    return 0;
  });
  const ::Window root = DefaultRootWindow(user);
  const int code = XKeysymToKeycode(user, key);
  XGrabServer(user);
  XGrabKey(user, code, ControlMask | ShiftMask, root, False, GrabModeAsync, GrabModeAsync);
  XUngrabKey(user, code, ControlMask | ShiftMask, root);
  XUngrabServer(user);
  // Errors arrive later than the requests that cause them. This waits for the grab's, which would
  // otherwise reach the restored handler and leave `refused` false.
  XSync(user, False);
  XSetErrorHandler(previous);
  return refused;
}

bool has_focus(::Display* x, ::Window window) {
  ::Window focused = 0;
  int revert = 0;
  XGetInputFocus(x, &focused, &revert);
  // The focus may sit on a window nested inside the program's, so the walk climbs from parent to
  // parent. Zero and PointerRoot are special values, not windows, and reaching the root means
  // `window` was not on the way.
  while (focused != 0 && focused != PointerRoot && focused != DefaultRootWindow(x)) {
    if (focused == window) return true;
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(x, focused, &root, &parent, &children, &count)) return false;
    if (children) XFree(children);
    focused = parent;
  }
  return false;
}

bool same_colour(const std::uint8_t* a, const std::uint8_t* b) {
  // The three differences are added up: 4 + 4 + 3 = 11 still passes as the same colour, 4 + 4 + 4
  // = 12 does not.
  return std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2]) < 12;
}

void no_bubbles(const TempDir& home) {
  const fs::path companion = program_data(home) / "brain" / "shared-v1";
  write_file(companion / "migration.json", R"({"backup": "backup-v1-e2e", "overflow": 0, "version": 1})");
  write_file(companion / "tips.json", R"({"guideShown": true, "off": true})");
}

void companion_switched_on(const TempDir& home) {
  // The settings below go into the same folder as the two files this call writes.
  no_bubbles(home);
  write_file(program_data(home) / "brain" / "shared-v1" / "settings.json",
             R"({"credentialRef": "none", "enabled": true, "language": "en"})");
}

std::vector<json::Value> recorded(const fs::path& record) {
  std::vector<json::Value> lines;
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) {
    // A line that does not parse is skipped, not reported. The whole file is read again on each
    // call, so a line caught half written turns up in a later one.
    if (auto read = json::parse(line)) lines.push_back(std::move(*read));
  }
  return lines;
}

json::Value chat_call(const fs::path& record, std::source_location where) {
  json::Value asked;
  eventually([&] {
    for (const json::Value& line : recorded(record)) {
      // Later lines overwrite earlier ones, so the last chat call wins. Until there is one,
      // `asked` is no object and the wait goes on.
      if (line.value("method", "") == "chat") asked = line["params"];
    }
    return asked.is_object();
  }, kStartBound, where);
  return asked;
}

// Problems come back as an error result and fail no test by themselves, so the caller has to check
// it.
Result<image::Picture> chat_picture(const json::Value& params) {
  if (!params.contains("image")) return fail("no picture in the chat call");
  const auto bytes = digest::base64_decode(params["image"].value("data", ""));
  if (!bytes) return fail("the chat call's picture is not base64");
  return image::decode(*bytes);
}

}  // namespace quimbly::testing
