// Global shortcuts on an X server of the test's own: a registered combination typed on the keyboard
// (XTest plays the user, from a connection of its own) reaches the handler on the main loop, pressed and
// released, with NumLock off and on; a combination another program holds is refused.
#include "platform/gtk/global_shortcuts.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "platform/gtk/watchdog.h"
#include "platform/gtk/x_server.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

// Last: Xlib's macros (None, Status, Bool, ...) would hide the names of the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

namespace quimbly::platform::gtk {
namespace {

using testing::Watchdog;
using testing::XServer;

struct Desktop {
  XServer server;
  testing::TempDir home;
  std::unique_ptr<Shell> shell;
  std::unique_ptr<GlobalShortcuts> shortcuts;
  ::Display* user = nullptr;  // the keyboard, and any other program on the server

  Desktop() {
    if (!server.started()) return;
    for (const auto& [name, value] : testing::webkit_in_x_server_environment()) ::setenv(name.c_str(), value.c_str(), 1);
    ::setenv("DISPLAY", server.display().c_str(), 1);
    // No session bus: GIO would start one of its own for the X server, and leave it behind.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    auto opened = Shell::open({.data_home = home.path()});
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    if (!opened) return;
    shell = std::move(*opened);
    auto grabbing = GlobalShortcuts::open(*shell);
    EXPECT_TRUE(grabbing) << (grabbing ? "" : grabbing.error());
    if (grabbing) shortcuts = std::move(*grabbing);
    user = XOpenDisplay(server.display().c_str());
    EXPECT_NE(user, nullptr);
  }
  ~Desktop() {
    if (user != nullptr) XCloseDisplay(user);
  }
  bool ready() const { return shell && shortcuts && user != nullptr; }

  ::KeyCode key(::KeySym symbol) const { return XKeysymToKeycode(user, symbol); }

  // Presses the keys in order and releases them in reverse, as a person types a combination.
  void type(std::initializer_list<::KeySym> keys) const {
    std::vector<::KeySym> held(keys);
    for (::KeySym k : held) XTestFakeKeyEvent(user, key(k), True, CurrentTime);
    for (auto k = held.rbegin(); k != held.rend(); ++k) XTestFakeKeyEvent(user, key(*k), False, CurrentTime);
    XSync(user, False);
  }

  // The error code of another program's grab of the combination (0: it got it).
  int grab_error(::KeySym symbol, unsigned modifiers) const {
    static int last_error = 0;
    last_error = 0;
    auto* previous = XSetErrorHandler([](::Display*, XErrorEvent* error) {
      last_error = error->error_code;
      return 0;
    });
    XGrabKey(user, key(symbol), modifiers, DefaultRootWindow(user), True, GrabModeAsync, GrabModeAsync);
    XSync(user, False);
    XSetErrorHandler(previous);
    return last_error;
  }

  bool num_lock_on() const {
    ::Window root = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(user, DefaultRootWindow(user), &root, &child, &x, &y, &wx, &wy, &mask);
    return (mask & Mod2Mask) != 0;
  }
};

// What the handler heard, as "<accelerator>:pressed" or ":released", read from the typing thread.
struct Heard {
  std::mutex mutex;
  std::vector<std::string> keys;
  void add(const std::string& accelerator, KeyState state) {
    std::lock_guard lock(mutex);
    keys.push_back(accelerator + (state == KeyState::pressed ? ":pressed" : ":released"));
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return keys.size();
  }
};

TEST(GtkGlobalShortcutsTest, ATypedCombinationReachesTheHandlerWithNumLockOffAndOn) {
  Desktop desktop;
  ASSERT_TRUE(desktop.ready());
  Shell& shell = *desktop.shell;
  Heard heard;
  std::thread::id handler_thread;
  desktop.shortcuts->set_handler([&](const std::string& accelerator, KeyState state) {
    handler_thread = std::this_thread::get_id();
    heard.add(accelerator, state);
  });

  Watchdog watchdog;
  std::optional<testing::Thread> typing;
  auto ran = shell.run({"app.quimbly.test", "Quimbly", {}}, [&]() -> quimbly::Status {
    QUIMBLY_TRY(desktop.shortcuts->register_shortcut("Control+Shift+2"));
    QUIMBLY_TRY(desktop.shortcuts->register_shortcut("Alt+F7"));
    typing.emplace([&] {
      desktop.type({XK_Control_L, XK_Shift_L, XK_2});
      testing::eventually([&] { return heard.count() == 2; }, testing::kStartBound);
      // Combinations nobody registered reach whoever has the focus, not the handler: had they reached
      // it, they would come before the next one.
      desktop.type({XK_Control_L, XK_2});
      desktop.type({XK_Shift_L, XK_2});
      desktop.type({XK_Control_L, XK_Shift_L, XK_Alt_L, XK_2});
      desktop.type({XK_Num_Lock});
      testing::eventually([&] { return desktop.num_lock_on(); }, testing::kStartBound);
      desktop.type({XK_Control_L, XK_Shift_L, XK_2});
      desktop.type({XK_Alt_L, XK_F7});
      testing::eventually([&] { return heard.count() == 6; }, testing::kStartBound);
      shell.exit(0);
    });
    return ok();
  });
  typing->join();
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(*ran, 0);
  EXPECT_EQ(heard.keys, (std::vector<std::string>{"Control+Shift+2:pressed", "Control+Shift+2:released",
                                                  "Control+Shift+2:pressed", "Control+Shift+2:released",
                                                  "Alt+F7:pressed", "Alt+F7:released"}));
  EXPECT_EQ(handler_thread, std::this_thread::get_id()) << "the handler runs on the main thread";
}

TEST(GtkGlobalShortcutsTest, ACombinationHeldElsewhereIsTakenAndOnlyRegisteredOnesAreReleased) {
  Desktop desktop;
  ASSERT_TRUE(desktop.ready());
  GlobalShortcuts& shortcuts = *desktop.shortcuts;
  // Another program holds Control+Alt+3 (with NumLock off only: any variant held is enough).
  XGrabKey(desktop.user, desktop.key(XK_3), ControlMask | Mod1Mask, DefaultRootWindow(desktop.user), True,
           GrabModeAsync, GrabModeAsync);
  XSync(desktop.user, False);

  struct Case {
    std::string accelerator;
    std::string error;  // empty: registered
  };
  const Case cases[] = {
      {"Control+Alt+3", "shortcut `Control+Alt+3` is taken"},
      {"Control+Alt+4", ""},
      {"Control+Alt+4", "shortcut `Control+Alt+4` is taken"},  // this program's own
      {"Super+Space", ""},
      {"Control+Hyper+5", "shortcut `Control+Hyper+5` has no key on this keyboard"},
      {"Control+NoSuchKey", "shortcut `Control+NoSuchKey` has no key on this keyboard"},
  };
  for (const auto& c : cases) {
    auto registered = shortcuts.register_shortcut(c.accelerator);
    EXPECT_EQ(registered ? "" : registered.error(), c.error) << c.accelerator;
  }
  EXPECT_FALSE(shortcuts.is_registered("Control+Alt+3"));
  EXPECT_TRUE(shortcuts.is_registered("Control+Alt+4"));

  // The refused registration left none of its variants behind; once the other program lets go, the
  // combination is this program's, in all its variants.
  // Releases are sent without waiting for the server, which may serve the other program first: its
  // grab succeeds once the server has caught up.
  testing::eventually([&] { return desktop.grab_error(XK_3, ControlMask | Mod1Mask | Mod2Mask) == 0; },
                      testing::kStartBound);
  XUngrabKey(desktop.user, desktop.key(XK_3), AnyModifier, DefaultRootWindow(desktop.user));
  XSync(desktop.user, False);
  EXPECT_TRUE(shortcuts.register_shortcut("Control+Alt+3"));
  EXPECT_EQ(desktop.grab_error(XK_3, ControlMask | Mod1Mask | Mod2Mask | LockMask), BadAccess);

  EXPECT_TRUE(shortcuts.unregister_shortcut("Control+Alt+4"));
  EXPECT_FALSE(shortcuts.is_registered("Control+Alt+4"));
  EXPECT_EQ(shortcuts.unregister_shortcut("Control+Alt+4").error(), "shortcut `Control+Alt+4` is not registered");
  // Released on the server too: another program may take it now.
  testing::eventually([&] { return desktop.grab_error(XK_4, ControlMask | Mod1Mask | LockMask) == 0; },
                      testing::kStartBound);
}

}  // namespace
}  // namespace quimbly::platform::gtk
