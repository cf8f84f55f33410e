// The pages' file dialogs on an X server of the test's own: a page asks for GTK's file chooser through
// the bridge; the user cancels it (with Escape, or by closing its window); the page receives null, as
// for any cancelled dialog, and no dialog is left behind, in the program or on the screen.
#include "platform/gtk/file_dialogs.h"

#include <stdlib.h>

#include <gtk/gtk.h>
#undef Status

#include <gtest/gtest.h>

#include "platform/gtk/watchdog.h"
#include "platform/gtk/x_server.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

// Last: Xlib's macros (None, Status, Bool, ...) would hide the names of the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "platform/gtk/x_window.h"
#undef Status

namespace quimbly::platform::gtk {
namespace {

using testing::Watchdog;
using testing::XServer;

// The first file chooser of a process loads GTK's file machinery; on a loaded machine it takes its time.
constexpr auto kDialogShows = std::chrono::seconds(40);

constexpr char kPage[] = R"(<!doctype html>
<html><body><script type="module" src="ask.js"></script></body></html>)";

// Two dialogs in turn, each reported before the next is asked.
constexpr char kScript[] = R"(
import { invoke, fileDialog } from "./assets/bridge.js";
for (const round of [1, 2]) {
  const chosen = await fileDialog({ kind: "open_file", title: "Choose a pet " + round,
                                    filters: [{ name: "Pets", extensions: ["zip"] }] });
  await invoke("report", { round, chosen });
}
)";

// The top-level window named `title` on the server (only a viewable one when `viewable`), or 0.
::Window window_titled(::Display* x, const std::string& title, bool viewable = true) {
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  ::Window found = 0;
  if (!XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count)) return 0;
  for (unsigned i = 0; i < count && found == 0; ++i) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(x, children[i], &attributes)) continue;
    if (viewable && attributes.map_state != IsViewable) continue;
    char* name = nullptr;
    if (XFetchName(x, children[i], &name) && name != nullptr) {
      if (title == name) found = children[i];
      XFree(name);
    }
  }
  if (children) XFree(children);
  return found;
}

// The program's file choosers still in existence (shown or not).
int file_choosers_alive() {
  int found = 0;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr; w = w->next) found += GTK_IS_FILE_CHOOSER_DIALOG(w->data) ? 1 : 0;
  g_list_free(windows);
  return found;
}

TEST(GtkFileDialogsTest, ACancelledDialogAnswersNullAndLeavesNothingBehind) {
  XServer server;
  ASSERT_TRUE(server.started());
  for (const auto& [name, value] : testing::webkit_in_x_server_environment()) ::setenv(name.c_str(), value.c_str(), 1);
  ::setenv("DISPLAY", server.display().c_str(), 1);
  // The file chooser keeps its own settings and recent files: here in memory and in the test's home,
  // never in the machine's. No session bus either (GIO would start one of its own for the X server).
  testing::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) ::unsetenv(name);
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  auto packed = packed_pages();
  auto opened = Shell::open({.data_home = home.path()}, [packed](std::string_view path) -> std::optional<std::string> {
    if (path == "ask.html") return std::string(kPage);
    if (path == "ask.js") return std::string(kScript);
    return packed(path);
  });
  ASSERT_TRUE(opened) << opened.error();
  Shell& shell = **opened;
  FileDialogs dialogs(shell);
  shell.set_file_dialogs(&dialogs);

  std::mutex mutex;
  std::vector<json::Value> reports;
  std::vector<int> choosers_at_report;
  shell.set_command_handler([&](Invocation& call) {
    if (call.command != "report") return false;
    std::lock_guard lock(mutex);
    reports.push_back(call.args);
    choosers_at_report.push_back(file_choosers_alive());
    call.answer.succeed(nullptr);
    return true;
  });
  auto reported = [&] {
    std::lock_guard lock(mutex);
    return reports.size();
  };

  WindowConfig page;
  page.label = "asker";
  page.url = "ask.html";
  page.size = {200, 150};
  page.focus = false;

  // The user: waits for each dialog on the screen and cancels it, once with Escape over it, once by
  // asking its window to close (as a title bar's close button does).
  ::Display* x = XOpenDisplay(server.display().c_str());
  ASSERT_NE(x, nullptr);
  XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
  Watchdog watchdog{2 * kDialogShows + 2 * testing::kStartBound};
  std::optional<testing::Thread> user;
  auto ran = shell.run({"app.quimbly.test", "Quimbly", {page}}, [&]() -> quimbly::Status {
    user.emplace([&] {
      ::Window dialog = 0;
      testing::eventually([&] { return (dialog = window_titled(x, "Choose a pet 1")) != 0; }, kDialogShows);
      // No window manager gives the dialog the keyboard: the pointer over it does.
      XWindowAttributes attributes;
      XGetWindowAttributes(x, dialog, &attributes);
      XWarpPointer(x, 0, dialog, 0, 0, 0, 0, attributes.width / 2, attributes.height / 2);
      XSync(x, False);
      const ::KeyCode escape = XKeysymToKeycode(x, XK_Escape);
      XTestFakeKeyEvent(x, escape, True, CurrentTime);
      XTestFakeKeyEvent(x, escape, False, CurrentTime);
      XSync(x, False);
      testing::eventually([&] { return reported() == 1; }, testing::kStartBound);

      testing::eventually([&] { return (dialog = window_titled(x, "Choose a pet 2")) != 0; }, kDialogShows);
      testing::ask_to_close(x, dialog);
      testing::eventually([&] { return reported() == 2; }, testing::kStartBound);
      // Gone from the screen too, not only hidden.
      testing::eventually([&] {
        return window_titled(x, "Choose a pet 1", false) == 0 && window_titled(x, "Choose a pet 2", false) == 0;
      }, testing::kStartBound);
      shell.exit(0);
    });
    return ok();
  });
  user->join();
  XCloseDisplay(x);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(*ran, 0);
  EXPECT_EQ(reports, (std::vector<json::Value>{json::Value{{"round", 1}, {"chosen", nullptr}},
                                                json::Value{{"round", 2}, {"chosen", nullptr}}}));
  EXPECT_EQ(choosers_at_report, (std::vector<int>{0, 0})) << "each dialog is destroyed once answered";
  EXPECT_FALSE(std::filesystem::exists(home / ".local" / "share" / "recently-used.xbel")) << "nothing was chosen";
}

}  // namespace
}  // namespace quimbly::platform::gtk
