// The desktop shell in process, on an X server of the test's own, with pages of the test served beside
// the packed bridge: commands from a page reach the handler with the window of the web view that sent
// them and their answers reach the page; events reach the page's listeners; a page can fetch nothing
// from outside the page set; the desktop's own moves and close requests reach the window-event handler;
// what the user does on a window with a backdrop before its page listens reaches the page once it does,
// and its backdrop shows dimmed until its page draws its own shade.
#include "platform/gtk/shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <stdlib.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>

#include "platform/gtk/watchdog.h"
#include "platform/gtk/x_server.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

// Last: Xlib's macros (None, Status, Bool, ...) would hide the names of the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status
#include "platform/gtk/x_window.h"

namespace quimbly::platform::gtk {
namespace {

using testing::XServer;

// The probe page: calls, events and attempts to reach outside, each reported back by a command. Its
// script is a file of its own: the pages' policy refuses inline scripts.
constexpr char kProbePage[] = R"(<!doctype html>
<html><head><link rel="stylesheet" href="probe.css"></head><body><p id="text">probe</p>
<script>window.inlineRan = true;</script>
<script type="module" src="probe.js"></script></body></html>)";

constexpr char kProbeScript[] = R"(
import { invoke, emit, listen, windowLabel } from "./assets/bridge.js";
const echoed = await invoke("echo", { text: "hé" });
let missing = null;
try { await invoke("no_such_command"); } catch (error) { missing = error; }
// The page names another window: the shell does not listen. (The command answers at once, so the reply
// holds the answer.)
const claimed = await window.webkit.messageHandlers.quimbly.postMessage(
    { kind: "invoke", command: "whoami", args: {}, id: "claim", window: "quimbly", label: "quimbly" });
// A message without an id cannot be answered later: it is refused.
const unnamed = await window.webkit.messageHandlers.quimbly.postMessage({ kind: "invoke", command: "whoami", args: {} });
let fetched = "blocked";
try { await fetch(OUTSIDE + "fetch"); fetched = "fetched"; } catch { }
const picture = await new Promise((resolve) => {
  const img = new Image();
  img.onload = () => resolve("loaded");
  img.onerror = () => resolve("blocked");
  img.src = OUTSIDE + "picture.png";
});
listen("ping", ({ payload }) => invoke("pong", payload));
const inline = window.inlineRan === true;
const styled = getComputedStyle(document.getElementById("text")).color;
const types = {};
for (const path of TYPED) types[path] = (await fetch(path)).headers.get("content-type");
await invoke("report", { echoed, missing, claimed, unnamed, fetched, picture, windowLabel, inline, styled, types });
await emit("probe-ready", { from: "page" });
)";

constexpr char kProbeStyle[] = "#text { color: rgb(1, 2, 3); }";

// A page that asks for many large answers in turn, each with names of its own, and says how many came
// back other than they were sent.
constexpr char kAnswersPage[] = R"(<!doctype html>
<html><body><script type="module" src="answers.js"></script></body></html>)";
constexpr char kAnswersScript[] = R"(
import { invoke } from "./assets/bridge.js";
let wrong = 0;
for (let n = 0; n < ROUNDS; n++) {
  let got = null;
  try { got = await invoke("big", { n }); } catch (error) { got = { error: String(error) }; }
  const text = got?.text ?? "";
  if (got?.n !== n || got?.[`key${n}`] !== `value ${n} ✓` || text.length !== SIZE || text[SIZE - 1] !== text[0]) wrong++;
}
await invoke("done", { wrong });
)";

// A page whose first call is answered only after WebKit has let its idle JavaScript context go and made
// another for the page's next message: the answer must still reach the page whole.
constexpr char kLateAnswerPage[] = R"(<!doctype html>
<html><body><script type="module" src="late.js"></script></body></html>)";
constexpr char kLateAnswerScript[] = R"(
import { invoke, listen } from "./assets/bridge.js";
const held = invoke("hold");
listen("poke", async () => {
  const poked = await invoke("poked", { text: "poked ✓" });
  let got = null;
  try { got = await held; } catch (error) { got = { error: String(error) }; }
  await invoke("done", { got, poked });
});
await invoke("ready");
)";

// A page that listens late: its handlers come only once its first call is answered, which the test
// does after it has typed on the page's window. It reports the keys it then hears.
constexpr char kLatePage[] = R"(<!doctype html>
<html><body style="margin: 0"><script type="module" src="listens-late.js"></script></body></html>)";
constexpr char kListensLateScript[] = R"(
import { invoke, listening } from "./assets/bridge.js";
await invoke("user-done");
const heard = [];
document.addEventListener("keydown", (event) => {
  heard.push(event.key);
  if (event.key === "Escape") void invoke("heard", { heard });
});
await listening();
)";

// A page that draws nothing (transparent) until its first call is answered, then says it shades the
// picture beneath it and does, whole, with half-transparent black.
constexpr char kShadesLatePage[] = R"(<!doctype html>
<html><body style="margin: 0; height: 100vh"><script type="module" src="shades-late.js"></script></body></html>)";
constexpr char kShadesLateScript[] = R"js(
import { invoke, shaded } from "./assets/bridge.js";
await invoke("may-shade");
await shaded();
document.body.style.background = "rgba(0, 0, 0, 0.5)";
)js";

constexpr int kAnswerRounds = 200;
constexpr int kAnswerSize = 48 * 1024;

// Files of each kind the page set holds, each served with its own media type.
const std::vector<std::pair<std::string, std::string>> kTypedFiles = {
    {"quimbly.html", "text/html; charset=utf-8"},
    {"probe.css", "text/css; charset=utf-8"},
    {"assets/bridge.js", "text/javascript; charset=utf-8"},
    {"assets/sprite-atlas.json", "application/json"},
    {"assets/icon.png", "image/png"},
    {"locales/en.json", "application/json"},
};

struct Fixture {
  XServer server;
  testing::TempDir home;
  std::unique_ptr<Shell> shell;
  std::string outside;  // a loopback HTTP server the page must not reach

  explicit Fixture(std::string outside_address) : outside(std::move(outside_address)) {
    if (!server.started()) return;
    for (const auto& [name, value] : testing::webkit_in_x_server_environment()) ::setenv(name.c_str(), value.c_str(), 1);
    ::setenv("DISPLAY", server.display().c_str(), 1);
    std::string probe = kProbeScript;
    probe.replace(probe.find("OUTSIDE + \"fetch\""), 7, "\"" + outside + "\"");
    probe.replace(probe.find("OUTSIDE + \"picture"), 7, "\"" + outside + "\"");
    json::Value typed = json::Value::array();
    for (const auto& [path, type] : kTypedFiles) typed.push_back(path);
    probe.replace(probe.find("TYPED"), 5, json::compact(typed));
    auto packed = packed_pages();
    auto opened = Shell::open({.data_home = home.path()}, [packed, probe](std::string_view path) -> std::optional<std::string> {
      if (path == "probe.html") return std::string(kProbePage);
      if (path == "probe.js") return probe;
      if (path == "probe.css") return std::string(kProbeStyle);
      if (path == "clear.html") return std::string("<!doctype html><html><body></body></html>");
      if (path == "late.html") return std::string(kLateAnswerPage);
      if (path == "late.js") return std::string(kLateAnswerScript);
      if (path == "listens-late.html") return std::string(kLatePage);
      if (path == "listens-late.js") return std::string(kListensLateScript);
      if (path == "shades-late.html") return std::string(kShadesLatePage);
      if (path == "shades-late.js") return std::string(kShadesLateScript);
      if (path == "answers.html") return std::string(kAnswersPage);
      if (path == "answers.js") {
        std::string script = kAnswersScript;
        script.replace(script.find("ROUNDS"), 6, std::to_string(kAnswerRounds));
        for (auto at = script.find("SIZE"); at != std::string::npos; at = script.find("SIZE")) {
          script.replace(at, 4, std::to_string(kAnswerSize));
        }
        return script;
      }
      return packed(path);
    });
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    if (opened) shell = std::move(*opened);
  }
};

WindowConfig probe_window() {
  WindowConfig config;
  config.label = "probe";
  config.url = "probe.html";
  config.title = "probe";
  config.size = {200, 150};
  config.transparent = true;
  config.decorations = false;
  config.always_on_top = true;
  config.focus = false;
  return config;
}

// The probe window at 300 × 200 over a backdrop of grey (level 0x80), its page `url`, made when asked for.
WindowConfig backdrop_window(std::string url) {
  WindowConfig config = probe_window();
  config.url = std::move(url);
  config.size = {300, 200};
  config.create_at_start = false;
  config.backdrop = Frame(image::Picture{.width = 300, .height = 200, .rgba = std::vector<std::uint8_t>(300 * 200 * 4, 0x80)});
  return config;
}

using testing::Watchdog;

TEST(GtkShellTest, PagesCallCommandsAsTheirOwnWindowAndHearEvents) {
  std::atomic<int> outside_requests = 0;
  httplib::Server outside;
  outside.Get(".*", [&](const httplib::Request&, httplib::Response& response) {
    ++outside_requests;
    response.set_content("{}", "application/json");
  });
  const int port = outside.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { outside.listen_after_bind(); });
  Fixture fixture(fmt::format("http://127.0.0.1:{}/", port));
  ASSERT_TRUE(fixture.shell);
  Shell& shell = *fixture.shell;

  std::vector<std::string> calls;  // "<window>:<command>"
  json::Value report, pong;
  std::vector<PageEvent> page_events;
  shell.set_command_handler([&](Invocation& call) {
    calls.push_back(call.window + ":" + call.command);
    if (call.command == "echo") {
      call.answer.succeed(json::Record{{"said", call.args["text"]}});
    } else if (call.command == "whoami") {
      call.answer.succeed(json::Record(call.window));
    } else if (call.command == "report") {
      report = call.args;
      call.answer.succeed(nullptr);
    } else if (call.command == "pong") {
      pong = call.args;
      call.answer.succeed(nullptr);
      shell.exit(0);
    } else {
      return false;
    }
    return true;
  });
  shell.listen("probe-ready", [&](const PageEvent& event) {
    page_events.push_back(event);
    // The event reaches only its window's listeners: a page elsewhere would not answer.
    EXPECT_TRUE(shell.emit_to("probe", "ping", json::Record{{"n", 1}, {"text", "</script>\"'"}}));
  });

  Context context{"app.quimbly.test", "Quimbly", {probe_window()}};
  Watchdog watchdog;
  auto ran = shell.run(context, [] { return ok(); });
  outside.stop();
  serving.join();
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(*ran, 0) << "the page never answered the ping";

  EXPECT_EQ(report["echoed"], (json::Value{{"said", "hé"}}));
  EXPECT_EQ(report["missing"], "Command no_such_command not found");
  EXPECT_EQ(report["claimed"], (json::Value{{"ok", "probe"}}));
  EXPECT_EQ(report["unnamed"], (json::Value{{"error", "bad message"}}));
  EXPECT_EQ(report["windowLabel"], "probe");
  EXPECT_EQ(report["fetched"], "blocked");
  EXPECT_EQ(report["picture"], "blocked");
  EXPECT_EQ(report["inline"], false);
  EXPECT_EQ(report["styled"], "rgb(1, 2, 3)") << "the page's stylesheet applies";
  for (const auto& [path, type] : kTypedFiles) EXPECT_EQ(report["types"][path], type) << path;
  EXPECT_EQ(outside_requests.load(), 0);
  ASSERT_EQ(page_events.size(), 1u);
  EXPECT_EQ(page_events[0].label, "probe");
  EXPECT_EQ(page_events[0].payload, (json::Value{{"from", "page"}}));
  EXPECT_EQ(pong, (json::Value{{"n", 1}, {"text", "</script>\"'"}}));
  for (const auto& call : calls) EXPECT_TRUE(call.starts_with("probe:")) << call;

  // WebKit's system-wide memory monitor, which would poll the system's memory every few seconds on a
  // thread of this process while the pet rests, was not started with the web context.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    EXPECT_NE(name, "PressureMonitor");
  }
}

// Tasks queued for when the loop is idle run one a turn, in order, after the loop's other work: what is
// posted, before them or by one of them, goes first.
TEST(GtkShellTest, IdleTasksRunInOrderAfterWhatIsPosted) {
  Fixture fixture("http://127.0.0.1:9/");
  ASSERT_TRUE(fixture.shell);
  Shell& shell = *fixture.shell;
  std::vector<std::string> ran;
  Context context{"app.quimbly.test", "Quimbly", {}};
  Watchdog watchdog;
  auto result = shell.run(context, [&] {
    EXPECT_TRUE(shell.post_when_idle([&] {
      ran.push_back("idle 1");
      EXPECT_TRUE(shell.post([&] { ran.push_back("posted by idle 1"); }));
    }));
    EXPECT_TRUE(shell.post_when_idle([&] {
      ran.push_back("idle 2");
      shell.exit(0);
    }));
    EXPECT_TRUE(shell.post([&] { ran.push_back("posted"); }));
    return ok();
  });
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(ran, (std::vector<std::string>{"posted", "idle 1", "posted by idle 1", "idle 2"}));
}

// Every answer reaches its page whole, however many and however large, whichever thread gives it. (The
// shell once made answers in a JavaScript engine of its own beside WebKit's, on the same thread; strings
// passing between the two corrupted WebKit's tables, pages got answers that were no answers, and the
// program died when WebKit let its idle context go.)
TEST(GtkShellTest, ManyLargeAnswersReachThePageWhole) {
  Fixture fixture("http://127.0.0.1:9/");
  ASSERT_TRUE(fixture.shell);
  Shell& shell = *fixture.shell;
  std::optional<json::Value> wrong;
  int asked = 0;
  std::vector<std::thread> workers;
  shell.set_command_handler([&](Invocation& call) {
    if (call.command == "big") {
      const auto n = call.args.value("n", -1);
      json::Record answer = json::Record::object();
      answer["n"] = n;
      answer[fmt::format("key{}", n)] = fmt::format("value {} ✓", n);
      answer["text"] = std::string(kAnswerSize, static_cast<char>('a' + n % 26));
      // Half of the answers come from another thread, as a worker's do.
      if (++asked % 2 == 0) {
        workers.emplace_back([answer = std::move(call.answer), record = std::move(answer)]() mutable {
          answer.succeed(std::move(record));
        });
      } else {
        call.answer.succeed(std::move(answer));
      }
    } else if (call.command == "done") {
      wrong = call.args["wrong"];
      call.answer.succeed(nullptr);
      shell.exit(0);
    } else {
      return false;
    }
    return true;
  });
  WindowConfig config = probe_window();
  config.url = "answers.html";
  Context context{"app.quimbly.test", "Quimbly", {config}};
  // Some megabytes go each way: a loaded machine takes many times the few seconds of a quiet one, which
  // the watchdog's two minutes leave room for.
  Watchdog watchdog;
  auto ran = shell.run(context, [] { return ok(); });
  for (std::thread& worker : workers) worker.join();
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(*ran, 0) << "the page never finished";
  ASSERT_TRUE(wrong.has_value());
  EXPECT_EQ(*wrong, 0);
  EXPECT_EQ(asked, kAnswerRounds);
}


// What the late-answer test watches: whether WebKit's context has gone; once it has, the page is told
// to send its next message.
struct LateWatch {
  Shell* shell;
  bool gone = false;
};

void context_gone_of(gpointer data, GObject*) {
  auto* watch = static_cast<LateWatch*>(data);
  watch->gone = true;
  (void)watch->shell->emit_to("probe", "poke", json::Record{{"n", 1}});
}

// WebKit lends the shell the JavaScript context a page's message comes in only while it handles the
// message; it lets the context go once it has been idle a while, and makes another for the next message.
// An answer that comes later reaches the page as plain data, so the shell keeps no context of WebKit's
// alive past its own use of it: a context kept beyond WebKit's and let go later took strings still in
// use with it, and the program died in WebKit's allocator. The test waits, with a bound, until WebKit's
// idle context is gone (it watches the context WebKit hands back a script's result in), has the page
// send a message in a fresh one, then answers the page's first call from a worker.
TEST(GtkShellTest, AnAnswerGivenAfterWebKitLetItsContextGoReachesThePage) {
  Fixture fixture("http://127.0.0.1:9/");
  ASSERT_TRUE(fixture.shell);
  Shell& shell = *fixture.shell;
  std::optional<Answer> held;
  json::Value got, poked;
  std::vector<std::thread> workers;
  LateWatch watch{&shell};
  shell.set_command_handler([&](Invocation& call) {
    if (call.command == "hold") {
      held.emplace(std::move(call.answer));
    } else if (call.command == "ready") {
      call.answer.succeed(nullptr);
      // A script's result comes back in WebKit's shared context: the one the page's messages come in.
      GList* windows = gtk_window_list_toplevels();
      WebKitWebView* view = nullptr;
      for (GList* it = windows; it != nullptr && view == nullptr; it = it->next) {
        GtkWidget* child = GTK_IS_BIN(it->data) ? gtk_bin_get_child(GTK_BIN(it->data)) : nullptr;
        if (child != nullptr && GTK_IS_BIN(child) && !WEBKIT_IS_WEB_VIEW(child)) child = gtk_bin_get_child(GTK_BIN(child));
        if (child != nullptr && WEBKIT_IS_WEB_VIEW(child)) view = WEBKIT_WEB_VIEW(child);
      }
      g_list_free(windows);
      EXPECT_NE(view, nullptr);
      if (view == nullptr) return true;
      webkit_web_view_evaluate_javascript(
          view, "1", -1, nullptr, nullptr, nullptr,
          +[](GObject* source, GAsyncResult* result, gpointer data) {
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            if (value == nullptr) return;
            g_object_weak_ref(G_OBJECT(jsc_value_get_context(value)), &context_gone_of, data);
            g_object_unref(value);
          },
          &watch);
    } else if (call.command == "poked") {
      poked = call.args;
      call.answer.succeed(json::Record{{"echo", call.args["text"]}});
      json::Record answer = json::Record::object();
      answer["name"] = "held ✓ answer";
      answer["text"] = std::string(kAnswerSize, 'q');
      for (int i = 0; i < 100; ++i) answer[fmt::format("key{}", i)] = fmt::format("value {}", i);
      workers.emplace_back([late = std::move(*held), record = std::move(answer)]() mutable { late.succeed(std::move(record)); });
    } else if (call.command == "done") {
      got = call.args["got"];
      call.answer.succeed(nullptr);
      shell.exit(0);
    } else {
      return false;
    }
    return true;
  });
  WindowConfig config = probe_window();
  config.url = "late.html";
  Context context{"app.quimbly.test", "Quimbly", {config}};
  // WebKit lets its context go after some seconds idle; the watchdog's bound is far beyond that.
  Watchdog watchdog;
  auto ran = shell.run(context, [] { return ok(); });
  for (std::thread& worker : workers) worker.join();
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_TRUE(watch.gone) << "WebKit's idle context was never let go";
  EXPECT_EQ(*ran, 0) << "the page never finished";
  ASSERT_TRUE(got.is_object()) << json::compact(got);
  EXPECT_EQ(got.value("name", ""), "held ✓ answer");
  EXPECT_EQ(got.value("text", "").size(), static_cast<std::size_t>(kAnswerSize));
  EXPECT_EQ(got.value("key99", ""), "value 99");
}

TEST(GtkShellTest, TheDesktopsMovesAndCloseRequestsReachTheHandler) {
  Fixture fixture("http://127.0.0.1:9/");
  ASSERT_TRUE(fixture.shell);
  Shell& shell = *fixture.shell;
  std::vector<std::string> events;
  std::atomic<int> close_requests = 0;
  shell.set_window_event_handler([&](WindowEvent& event) {
    switch (event.kind) {
      case WindowEventKind::moved: events.push_back("moved"); break;
      case WindowEventKind::close_requested:
        events.push_back("close_requested");
        // The first request is refused (the window stays); the second is let through.
        event.refuse_close = ++close_requests == 1;
        break;
      case WindowEventKind::destroyed:
        events.push_back("destroyed");
        shell.exit(0);
        break;
      default: break;
    }
  });
  WindowConfig config = probe_window();
  config.url = "plain.html";
  Context context{"app.quimbly.test", "Quimbly", {config}};

  // Another X client plays the window manager and the user: it moves the window, then asks twice to
  // close it, as a title-bar button would.
  ::Display* x = XOpenDisplay(fixture.server.display().c_str());
  ASSERT_NE(x, nullptr);
  // The test's own connection: an error about a window that went meanwhile is no failure.
  XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
  Watchdog watchdog;
  std::optional<testing::Thread> desktop;
  auto ran = shell.run(context, [&]() -> quimbly::Status {
    // The program's own move is no event of the user's.
    QUIMBLY_TRY(shell.set_outer_position("probe", {10, 20}));
    desktop.emplace([&] {
      ::Window window = 0;
      testing::eventually([&] {
        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count);
        for (unsigned i = 0; i < count; ++i) {
          XWindowAttributes attributes;
          if (XGetWindowAttributes(x, children[i], &attributes) && attributes.map_state == IsViewable &&
              attributes.width == 200) {
            window = children[i];
          }
        }
        if (children) XFree(children);
        return window != 0;
      }, testing::kStartBound);
      XMoveWindow(x, window, 300, 200);
      XSync(x, False);
      testing::eventually(
          [&] { return shell.outer_position("probe").value_or(PhysicalPosition{}) == PhysicalPosition{300, 200}; },
          testing::kStartBound);
      for (int i = 0; i < 2; ++i) {
        testing::ask_to_close(x, window);
        if (i == 0) testing::eventually([&] { return close_requests == 1; }, testing::kStartBound);
      }
    });
    return ok();
  });
  desktop->join();
  XCloseDisplay(x);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(*ran, 0);
  EXPECT_EQ(events, (std::vector<std::string>{"moved", "close_requested", "close_requested", "destroyed"}));
  EXPECT_FALSE(shell.has_window("probe"));
  EXPECT_EQ(shell.outer_position("probe").error(), "no window `probe`");
}

TEST(GtkShellTest, WindowsComeOnTheScreenWithinTheWorkArea) {
  Fixture fixture("http://127.0.0.1:9/");
  ASSERT_TRUE(fixture.shell);
  Shell& shell = *fixture.shell;
  struct Case {
    WindowConfig config;
    std::optional<PhysicalPosition> placed;  // where the program puts it before showing it
    std::optional<PhysicalPosition> stays;   // where it must then be: only where it fits
    bool overlay = false;                    // made an overlay: it stays as placed, whole
  };
  auto window = [](std::string label, LogicalSize size, bool framed) {
    WindowConfig config = probe_window();
    config.label = config.title = std::move(label);
    config.url = "plain.html";
    config.size = size;
    config.visible = false;
    config.decorations = config.hidden_title = config.resizable = framed;
    if (framed) config.min_size = LogicalSize{860, 900};
    return config;
  };
  // The test's screen is 1280 × 800, all of it work area (no panels).
  const std::vector<Case> cases = {
      {window("taller than the screen, with a header bar", {1080, 840}, true), std::nullopt, std::nullopt},
      {window("wider and taller, placed beyond the corner", {1500, 1000}, true), PhysicalPosition{900, 700},
       std::nullopt},
      {window("frameless, placed off the screen", {200, 150}, false), PhysicalPosition{-500, 2000}, std::nullopt},
      {window("frameless, placed within the screen", {200, 150}, false), PhysicalPosition{100, 120},
       PhysicalPosition{100, 120}},
      {window("an overlay, placed beyond the corner", {1280, 800}, false), PhysicalPosition{100, 60},
       PhysicalPosition{100, 60}, true},
  };
  Context context{"app.quimbly.test", "Quimbly", {}};
  for (const auto& c : cases) context.windows.push_back(c.config);

  ::Display* x = XOpenDisplay(fixture.server.display().c_str());
  ASSERT_NE(x, nullptr);
  XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
  std::map<std::string, XWindowAttributes> seen;  // by title
  Watchdog watchdog;
  std::optional<testing::Thread> desktop;
  auto ran = shell.run(context, [&]() -> quimbly::Status {
    for (const auto& c : cases) {
      if (c.placed) QUIMBLY_TRY(shell.set_outer_position(c.config.label, *c.placed));
      if (c.overlay) QUIMBLY_TRY(shell.set_overlay(c.config.label));
      QUIMBLY_TRY(shell.show(c.config.label));
    }
    desktop.emplace([&] {
      testing::eventually([&] {
        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count);
        seen.clear();
        for (unsigned i = 0; i < count; ++i) {
          XWindowAttributes attributes;
          if (XGetWindowAttributes(x, children[i], &attributes) && attributes.map_state == IsViewable) {
            seen[testing::title_of(x, children[i])] = attributes;
          }
        }
        if (children) XFree(children);
        // Every window by its title: other windows (a web process's own, one not yet titled) may be viewable too.
        return std::ranges::all_of(cases, [&](const auto& c) { return seen.contains(c.config.label); });
      }, testing::kStartBound);
      shell.exit(0);
    });
    return ok();
  });
  desktop->join();
  XCloseDisplay(x);
  ASSERT_TRUE(ran) << ran.error();
  for (const auto& c : cases) {
    const std::string& label = c.config.label;
    ASSERT_TRUE(seen.contains(label)) << label << ": no window of that title";
    const XWindowAttributes& a = seen[label];
    if (c.overlay) {
      EXPECT_EQ((std::array{a.x, a.y, a.width, a.height}), (std::array{100, 60, 1280, 800})) << label;
      continue;
    }
    EXPECT_TRUE(a.x >= 0 && a.y >= 0 && a.x + a.width <= 1280 && a.y + a.height <= 800)
        << label << ": " << a.width << "x" << a.height << " at " << a.x << "," << a.y;
    if (c.stays) {
      EXPECT_EQ((PhysicalPosition{a.x, a.y}), *c.stays) << label;
      EXPECT_EQ(shell.outer_position(label).value_or(PhysicalPosition{}), *c.stays) << label;
    }
  }
}

// A window with a placeholder shows it wherever its page has not drawn (here a page that never draws
// anything, transparent throughout): the side bar, its line and the background in the light colours,
// and in the dark ones once the appearance is dark, without a compositing manager.
TEST(GtkShellTest, AWindowShowsItsPlaceholderWhereItsPageHasNotDrawn) {
  Fixture fixture("http://127.0.0.1:9/");
  ASSERT_TRUE(fixture.shell);
  Shell& shell = *fixture.shell;
  ::Display* x = XOpenDisplay(fixture.server.display().c_str());
  ASSERT_NE(x, nullptr);
  XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
  WindowConfig config = probe_window();
  config.url = "clear.html";
  config.placeholder = Placeholder{.light = {.background = 0xf4f5f7, .side_bar = 0xffffff, .line = 0x102030},
                                   .dark = {.background = 0x1b1c1f, .side_bar = 0x25262b, .line = 0xa0b0c0},
                                   .side_bar_width = 60};
  Context context{"app.quimbly.test", "Quimbly", {config}};

  // The colours on the screen in the side bar, on its line and in the background, as 0xRRGGBB.
  ::Window window = 0;
  auto colours = [&] {
    std::array<unsigned long, 3> seen{};
    ::Window child = 0;
    int left = 0, top = 0;
    if (window == 0 || !XTranslateCoordinates(x, window, DefaultRootWindow(x), 0, 0, &left, &top, &child)) return seen;
    XImage* image = XGetImage(x, DefaultRootWindow(x), left, top, 200, 150, AllPlanes, ZPixmap);
    if (image == nullptr) return seen;
    seen = {XGetPixel(image, 20, 75) & 0xffffff, XGetPixel(image, 59, 75) & 0xffffff, XGetPixel(image, 150, 75) & 0xffffff};
    XDestroyImage(image);
    return seen;
  };
  using Seen = std::array<unsigned long, 3>;
  std::vector<Seen> seen;
  Watchdog watchdog;
  std::optional<testing::Thread> desktop;
  auto ran = shell.run(context, [&]() -> quimbly::Status {
    desktop.emplace([&] {
      testing::eventually([&] {
        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count);
        for (unsigned i = 0; i < count; ++i) {
          if (testing::title_of(x, children[i]) == "probe" && testing::is_viewable(x, children[i])) window = children[i];
        }
        if (children) XFree(children);
        return colours() == Seen{0xffffff, 0x102030, 0xf4f5f7};
      }, testing::kStartBound);
      seen.push_back(colours());
      EXPECT_TRUE(shell.set_appearance("probe", Appearance::dark));
      testing::eventually([&] { return colours() == Seen{0x25262b, 0xa0b0c0, 0x1b1c1f}; }, testing::kStartBound);
      seen.push_back(colours());
      shell.exit(0);
    });
    return ok();
  });
  desktop->join();
  XCloseDisplay(x);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(seen, (std::vector<Seen>{{0xffffff, 0x102030, 0xf4f5f7}, {0x25262b, 0xa0b0c0, 0x1b1c1f}}));
}

// A window with a backdrop is on the screen before its page could hear anything. Keys typed on it, and
// in GTK's hands, before its page has its handlers reach the page, in order, once the page says it
// listens, however late that is.
TEST(GtkShellTest, InputOnAWindowWithABackdropReachesItsPageOnceThePageListens) {
  Fixture fixture("http://127.0.0.1:9/");
  ASSERT_TRUE(fixture.shell);
  Shell& shell = *fixture.shell;
  ::Display* x = XOpenDisplay(fixture.server.display().c_str());
  ASSERT_NE(x, nullptr);
  XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
  WindowConfig config = backdrop_window("listens-late.html");
  config.focus = true;

  std::promise<void> user_done;
  std::optional<Answer> to_page;  // the page's first call, answered once the user is done
  json::Value heard;
  shell.set_command_handler([&](Invocation& call) {
    if (call.command == "user-done") {
      to_page = std::move(call.answer);
      user_done.set_value();
    } else if (call.command == "heard") {
      heard = call.args["heard"];
      call.answer.succeed(nullptr);
      shell.exit(0);
    } else {
      return false;
    }
    return true;
  });
  // GTK has read the last key the user lets go of: what the user typed is in the program's hands.
  static std::atomic<bool> typed;
  typed = false;
  Context context{"app.quimbly.test", "Quimbly", {}};
  Watchdog watchdog;
  std::optional<testing::Thread> user;
  auto ran = shell.run(context, [&]() -> quimbly::Status {
    gdk_event_handler_set(+[](GdkEvent* event, gpointer) {
      if (event->type == GDK_KEY_RELEASE && event->key.keyval == GDK_KEY_Escape) typed = true;
      gtk_main_do_event(event);
    }, nullptr, nullptr);
    EXPECT_TRUE(shell.create_window(config));
    EXPECT_TRUE(shell.show("probe"));
    user.emplace([&] {
      ::Window window = 0;
      testing::eventually([&] {
        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count);
        for (unsigned i = 0; i < count; ++i) {
          if (testing::title_of(x, children[i]) == "probe") window = children[i];
        }
        if (children) XFree(children);
        return window != 0 && testing::is_viewable(x, window);
      }, testing::kStartBound);
      int left = 0, top = 0;
      ::Window child = 0;
      XTranslateCoordinates(x, window, DefaultRootWindow(x), 0, 0, &left, &top, &child);
      // The page is still waiting for its first answer: it hears nothing of this yet.
      XTestFakeMotionEvent(x, -1, left + 20, top + 30, CurrentTime);
      for (KeySym key : {XK_a, XK_b, XK_Escape}) {
        XTestFakeKeyEvent(x, XKeysymToKeycode(x, key), True, CurrentTime);
        XTestFakeKeyEvent(x, XKeysymToKeycode(x, key), False, CurrentTime);
      }
      XSync(x, False);
      testing::wait(user_done.get_future(), testing::kStartBound);
      testing::eventually([&] { return typed.load(); }, testing::kStartBound);
      (void)shell.post([&] { to_page->succeed(nullptr); });
    });
    return ok();
  });
  user->join(testing::kStartBound);
  XCloseDisplay(x);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(*ran, 0) << "the page never heard Escape";
  EXPECT_EQ(heard, (json::Value{"a", "b", "Escape"}));
}

// A window whose backdrop is dimmed shows the picture dimmed from its first frame on, on a bare X server,
// while its page draws nothing; once the page says it shades the picture and does, the picture goes
// beneath its frame as it is, not dimmed twice.
TEST(GtkShellTest, ABackdropShowsDimmedUntilItsPageShadesIt) {
  Fixture fixture("http://127.0.0.1:9/");
  ASSERT_TRUE(fixture.shell);
  Shell& shell = *fixture.shell;
  ::Display* x = XOpenDisplay(fixture.server.display().c_str());
  ASSERT_NE(x, nullptr);
  XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
  // The grey of level 0x80: dimmed by a quarter 0x60; under the page's half shade 0x40, or 0x30 when the
  // window still dims it.
  WindowConfig config = backdrop_window("shades-late.html");
  config.backdrop_dim = 0.25;

  std::promise<void> asked;
  std::optional<Answer> may_shade;  // answered once the test has seen the dimmed picture
  shell.set_command_handler([&](Invocation& call) {
    if (call.command != "may-shade") return false;
    may_shade = std::move(call.answer);
    asked.set_value();
    return true;
  });
  ::Window window = 0;
  // The red level in the window's middle.
  auto level = [&]() -> int {
    ::Window child = 0;
    int left = 0, top = 0;
    if (window == 0 || !XTranslateCoordinates(x, window, DefaultRootWindow(x), 150, 100, &left, &top, &child)) return -1;
    XImage* image = XGetImage(x, DefaultRootWindow(x), left, top, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return -1;
    const int red = static_cast<int>((XGetPixel(image, 0, 0) >> 16) & 0xff);
    XDestroyImage(image);
    return red;
  };
  auto near = [](int seen, int wanted) { return std::abs(seen - wanted) <= 2; };
  std::vector<int> seen;
  Context context{"app.quimbly.test", "Quimbly", {}};
  Watchdog watchdog;
  std::optional<testing::Thread> desktop;
  auto ran = shell.run(context, [&]() -> quimbly::Status {
    EXPECT_TRUE(shell.create_window(config));
    EXPECT_TRUE(shell.show("probe"));
    desktop.emplace([&] {
      testing::eventually([&] {
        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count);
        for (unsigned i = 0; i < count; ++i) {
          if (testing::title_of(x, children[i]) == "probe" && testing::is_viewable(x, children[i])) window = children[i];
        }
        if (children) XFree(children);
        return near(level(), 0x60);
      }, testing::kStartBound);
      seen.push_back(level());
      // The page runs, loaded, and draws nothing yet: the picture stays dimmed.
      testing::wait(asked.get_future(), testing::kStartBound);
      seen.push_back(level());
      (void)shell.post([&] { may_shade->succeed(nullptr); });
      testing::eventually([&] { return near(level(), 0x40) || near(level(), 0x30); }, testing::kStartBound);
      seen.push_back(level());
      shell.exit(0);
    });
    return ok();
  });
  desktop->join();
  XCloseDisplay(x);
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(near(seen[0], 0x60) && near(seen[1], 0x60) && near(seen[2], 0x40)) << seen[0] << " " << seen[1] << " " << seen[2];
}

}  // namespace
}  // namespace quimbly::platform::gtk
