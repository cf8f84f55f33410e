// Held files dragged out of the pet window on a real X server of the test's own: the GTK shell with a pet
// window and a chat panel lying partly over it, the desktop's pointer read from the X11 session, and
// another program (a small GTK drop target) beside them. The user (XTest) presses on the pet, the pet
// page's call "lab_drag" begins the drag, and the pointer carries it away and lets go:
//   - on the other program: it receives the held file as its file URI, escaped, and the call answers
//     "Dropped";
//   - on the chat panel where it lies over the pet: "Dropped";
//   - back on the pet: "Cancel";
//   - on the bare desktop, where no program takes files: "Cancel" (the X server calls that a success).
// However it ends, the pet's page hears the button go up, and that the pointer has left it when it is
// elsewhere: the drag held the pointer meanwhile, so the page would otherwise go on as if still pressed
// or hovered.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "base/files.h"
#include "core/app.h"
#include "core/commands.h"
#include "file_transfer/lab.h"
#include "file_transfer/lab_commands.h"
#include "platform/gtk/shell.h"
#include "platform/gtk/x_server.h"
#include "platform/sim/services.h"
#include "platform/x11/session.h"
#include "testing/printed_lines.h"
#include "testing/processes.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

// Last: Xlib's macros (None, Status, Bool, ...) would hide the names of the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#undef Status

namespace quimbly::file_transfer {
namespace {

namespace fs = std::filesystem;
using quimbly::testing::eventually;
using quimbly::testing::kStartBound;

// Each window's page says when it is on the screen, when a drag first comes over it, and when the
// pointer's button goes up on it or the pointer leaves it.
constexpr char kPage[] = R"(<!doctype html>
<html><body style="margin:0;background:#8ac"><script type="module" src="ready.js"></script></body></html>)";
constexpr char kReadyScript[] = R"(import { invoke } from "./assets/bridge.js";
let seen = false;
document.addEventListener("dragover", () => { if (!seen) { seen = true; invoke("page_dragover"); } });
document.addEventListener("pointerup", () => invoke("page_pointer", { what: "up" }));
document.documentElement.addEventListener("pointerleave", () => invoke("page_pointer", { what: "left" }));
invoke("page_ready");)";

// Where things lie on the 1280 × 800 screen (no window manager: windows stay where they are put, and
// later ones lie over earlier ones).
constexpr int kPetX = 100, kPetY = 100, kPetWidth = 240, kPetHeight = 200;
constexpr int kChatX = 260, kChatY = 140, kChatWidth = 240, kChatHeight = 200;
constexpr int kTargetX = 700, kTargetY = 450;

platform::WindowConfig window(const char* label, int width, int height, bool drops) {
  platform::WindowConfig config;
  config.label = label;
  config.url = "page.html";
  config.title = label;
  config.size = {static_cast<double>(width), static_cast<double>(height)};
  config.decorations = false;
  config.focus = false;
  config.accept_file_drops = drops;
  return config;
}

using Lines = quimbly::testing::PrintedLines;

TEST(DragOutOnScreenTest, AHeldFileDraggedOutArrivesAsItsUriAndTheAnswerFollowsWhereItWasLetGo) {
  // All that the test starts, the X server, WebKit's processes, the session bus GTK launches for itself
  // and the drop target, carries a mark of its own, and a keeper ends them once this process ends
  // however it ends: one left over from a failed wait would keep the X server, and whatever reads the
  // test's output, waiting.
  const std::string mark = "drag-out-" + std::to_string(::getpid());
  ::setenv("QUIMBLY_TEST_SESSION", mark.c_str(), 1);
  ASSERT_GE(quimbly::testing::start_keeper("QUIMBLY_TEST_SESSION=" + mark), 0);
  quimbly::testing::XServer server;
  ASSERT_TRUE(server.started());
  for (const auto& [name, value] : quimbly::testing::webkit_in_x_server_environment()) {
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ::setenv("DISPLAY", server.display().c_str(), 1);
  quimbly::testing::TempDir home;

  // The held file's name needs escaping in a URI.
  const fs::path folder = home / "held";
  fs::create_directories(folder);
  const fs::path held = folder / "notes #1 100% é.txt";
  ASSERT_TRUE(files::write_atomic(held, "held", files::Permissions{}));
  const std::string expected_uri = "file://" + folder.string() + "/notes%20%231%20100%25%20%C3%A9.txt";

  auto packed = platform::gtk::packed_pages();
  auto opened = platform::gtk::Shell::open({.data_home = home / "data"}, [packed](std::string_view path) {
    if (path == "page.html") return std::optional<std::string>(kPage);
    if (path == "ready.js") return std::optional<std::string>(kReadyScript);
    return packed(path);
  });
  ASSERT_TRUE(opened) << opened.error();
  platform::gtk::Shell& shell = **opened;
  auto session = platform::x11::X11Session::open(server.display());
  ASSERT_TRUE(session) << session.error();
  platform::sim::Desktop sim{platform::Folders{}};
  platform::Desktop desktop{shell,
                            sim.tray,
                            sim.global_shortcuts,
                            sim.file_dialogs,
                            sim.session.applications,
                            sim.session.accessibility,
                            sim.session.clipboard,
                            sim.session.synthetic_keys,
                            (*session)->pointer,
                            sim.session.user_info,
                            sim.trash};
  clock::TestClock clock;
  app::App app(desktop, clock, 4);

  auto lab = open({.identifier = "app.quimbly.desktop",
                   .data_dir = home / "app-data",
                   .cache_dir = home / "cache",
                   .pet_size = 160,
                   .clock = clock});
  ASSERT_TRUE(lab) << lab.error();
  ASSERT_TRUE(app.manage(*lab));
  // The drag image, a real PNG as the page writes it.
  const fs::path preview = (*lab)->dir() / lab_commands::kPreviewName;
  GdkPixbuf* picture = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 48, 48);
  gdk_pixbuf_fill(picture, 0xd04020ff);
  ASSERT_TRUE(gdk_pixbuf_save(picture, preview.c_str(), "png", nullptr, nullptr));
  g_object_unref(picture);

  std::mutex ready_mutex;
  std::set<std::string> ready;
  std::atomic<int> over_chat = 0;
  commands::Table table;
  ASSERT_TRUE(lab_commands::add_rows(table, app, shell, (*session)->pointer));
  ASSERT_TRUE(table.add(commands::row(
      "page_ready", commands::Mode::sync,
      [&](const commands::Window& caller) -> Status {
        std::lock_guard lock(ready_mutex);
        ready.insert(caller.label);
        return ok();
      },
      commands::window)));
  ASSERT_TRUE(table.add(commands::row(
      "page_dragover", commands::Mode::sync,
      [&](const commands::Window& caller) -> Status {
        if (caller.label == "chat") ++over_chat;
        return ok();
      },
      commands::window)));
  std::atomic<int> pet_up = 0, pet_left = 0;
  ASSERT_TRUE(table.add(commands::row(
      "page_pointer", commands::Mode::sync,
      [&](const commands::Window& caller, std::string what) -> Status {
        if (caller.label == "pet") ++(what == "up" ? pet_up : pet_left);
        return ok();
      },
      commands::window, commands::key<std::string>("what"))));
  commands::install(shell, std::make_shared<commands::Dispatcher>(app, std::move(table)));
  // The pet window hears drags over it, as in the program.
  std::atomic<int> over_pet = 0;
  shell.set_window_event_handler([&](platform::WindowEvent& event) {
    if (event.label == "pet" && event.kind == platform::WindowEventKind::drag_entered) ++over_pet;
  });

  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  std::map<std::string, std::string> environment = quimbly::testing::webkit_in_x_server_environment();
  environment["DISPLAY"] = server.display();
  environment["HOME"] = home.path().string();
  environment["PATH"] = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  environment["QUIMBLY_TEST_SESSION"] = mark;
  const pid_t target = quimbly::testing::spawn_with({DROP_TARGET, std::to_string(kTargetX), std::to_string(kTargetY)},
                                                    environment, out[1]);
  ::close(out[1]);
  ASSERT_GT(target, 0);
  Lines printed(out[0]);

  ::Display* user = XOpenDisplay(server.display().c_str());
  ASSERT_NE(user, nullptr);
  auto move = [&](int x, int y) {
    XTestFakeMotionEvent(user, -1, x, y, CurrentTime);
    XSync(user, False);
  };
  // Press on the pet, call "lab_drag" as its page does, carry the drag to (x, y) in steps and let go
  // once `arrived` holds (the other side has seen the drag come), moving a pixel at a time meanwhile:
  // the drag protocol answers each move in turn. The call's answer, or its error.
  auto drag_to = [&](int x, int y, const std::function<bool()>& arrived) -> std::string {
    const int from_x = kPetX + 40, from_y = kPetY + 100;
    move(from_x, from_y);
    XTestFakeButtonEvent(user, 1, True, CurrentTime);
    XSync(user, False);
    eventually([&] { return (*session)->pointer.pointer().left_pressed; }, kStartBound);
    auto answer = std::make_shared<std::promise<Result<json::Record>>>();
    auto answered = answer->get_future();
    shell.invoke("pet", "lab_drag", {{"paths", {held.string()}}, {"icon", preview.string()}},
                 [answer](Result<json::Record> outcome) { answer->set_value(std::move(outcome)); });
    eventually([&] {
      return (*lab)->dragging_out.load() ||
             answered.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }, kStartBound);
    constexpr int kSteps = 20;
    for (int step = 1; step <= kSteps; ++step) {
      move(from_x + (x - from_x) * step / kSteps, from_y + (y - from_y) * step / kSteps);
    }
    int wiggle = 0;
    eventually([&] {
      move(x + (++wiggle % 2), y);
      return arrived();
    }, kStartBound);
    XTestFakeButtonEvent(user, 1, False, CurrentTime);
    XSync(user, False);
    auto got = quimbly::testing::get(std::move(answered), kStartBound);
    if (!got) return "error: " + got.error();
    return got->is_string() ? got->get<std::string>() : json::compact(*got);
  };

  std::string onto_other, onto_chat, onto_pet, onto_nothing;
  std::vector<std::string> uris;
  bool dragging_after = true;
  quimbly::testing::Thread user_thread;
  auto ran = shell.run({"app.quimbly.desktop", "Quimbly",
                        {window("pet", kPetWidth, kPetHeight, true), window("chat", kChatWidth, kChatHeight, false)}},
                       [&]() -> Status {
                         QUIMBLY_TRY(shell.set_outer_position("pet", {kPetX, kPetY}));
                         QUIMBLY_TRY(shell.set_outer_position("chat", {kChatX, kChatY}));
                         user_thread = quimbly::testing::Thread([&] {
                           eventually([&] {
                             std::lock_guard lock(ready_mutex);
                             return ready.size() == 2;
                           }, kStartBound);
                           eventually([&] { return printed.has("ready"); }, kStartBound);
                           onto_other = drag_to(kTargetX + 100, kTargetY + 100, [&] { return printed.has("over"); });
                           eventually([&] { return printed.has("dropped"); }, kStartBound);
                           uris = printed.starting("uri ");
                           // The pointer rests on the other program: the pet's page knows the press is over
                           // and the pointer gone.
                           eventually([&] { return pet_up.load() == 1 && pet_left.load() > 0; }, kStartBound);
                           // Where the chat panel lies over the pet window.
                           onto_chat = drag_to(kChatX + 40, kChatY + 60, [&, moves = 0]() mutable {
                             // A few more moves once the page has seen it, so the panel's answer is in.
                             return over_chat.load() > 0 && ++moves > 5;
                           });
                           const int before = over_pet.load();
                           onto_pet = drag_to(kPetX + 60, kPetY + 170, [&] { return over_pet.load() > before; });
                           onto_nothing = drag_to(1000, 120, [moves = 0]() mutable { return ++moves > 5; });
                           dragging_after = (*lab)->dragging_out.load();
                           shell.exit(0);
                         });
                         return ok();
                       });
  user_thread.join();
  XCloseDisplay(user);
  ::kill(target, SIGTERM);
  quimbly::testing::wait_child(target);
  shell.set_command_handler({});
  ASSERT_TRUE(ran) << ran.error();

  EXPECT_EQ(onto_other, "Dropped");
  EXPECT_EQ(uris, std::vector<std::string>{"uri " + expected_uri});
  EXPECT_EQ(onto_chat, "Dropped");
  EXPECT_EQ(onto_pet, "Cancel");
  EXPECT_EQ(onto_nothing, "Cancel");
  EXPECT_FALSE(dragging_after);
}

}  // namespace
}  // namespace quimbly::file_transfer
