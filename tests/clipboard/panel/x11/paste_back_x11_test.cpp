// A clip pasted back from the history panel into real applications over the X11 session: an Xvfb of
// the test's own with openbox as the window manager, and a window of this process standing for the
// program's own window in front. The panel's session targets the application the user came from;
// pasting brings it forward through the window manager and sends it the paste key through XTest; the
// application asks the program's clipboard for the text. Two applications from Debian:
//   - LXTerminal running a shell that writes what it receives to a file: a terminal, which takes
//     Control+Shift+V; the text is read back from the file;
//   - Mousepad, a GTK text editor, which takes Control+V; the text is read back by selecting all of its
//     document and copying it (xdotool), through the clipboard.
//
// The bubble's window is the in-process shell's (the panel only sizes and shows it), and accessibility
// is the in-process one, trusted: the paste needs no accessibility on X11, only the session's other
// parts, which are real here.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "chat/bubble.h"
#include "clipboard/panel/panel.h"
#include "native/bridge.h"
#include "native/drive.h"
#include "platform/sim/services.h"
#include "platform/x11/processes.h"
#include "platform/x11/session.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

// Last: Xlib's macros would rename the program's own types.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

#include "platform/gtk/x_window.h"

namespace quimbly::clipboard::panel {
namespace {

using platform::x11_testing::Child;
using platform::x11_testing::Server;

// The session's applications, with a request to come forward answered once the window manager did it
// (or gave up, bounded): the window manager acts in its own time, which the bridge's waits on the test
// clock cannot follow.
class SettledApplications final : public platform::Applications {
 public:
  explicit SettledApplications(platform::Applications& real) : real_(real) {}
  platform::Pid own_pid() const override { return real_.own_pid(); }
  std::optional<platform::Application> frontmost() const override { return real_.frontmost(); }
  bool is_running(platform::Pid pid) const override { return real_.is_running(pid); }
  bool request_activation(platform::Pid pid) override {
    if (!real_.request_activation(pid)) return false;
    testing::eventually([&] {
      auto front = real_.frontmost();
      return front && front->pid == pid;
    }, testing::kStartBound);
    return true;
  }
  void watch_activations(std::function<void(const platform::Application&)> notice) override {
    real_.watch_activations(std::move(notice));
  }

 private:
  platform::Applications& real_;
};

class PasteBackX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"openbox", "lxterminal", "mousepad", "xdotool"}) {
      if (!platform::x11_testing::on_path(program)) GTEST_SKIP() << program << " is not installed (scripts/bootstrap installs it)";
    }
    const char* path = std::getenv("PATH");
    env_ = {"DISPLAY=" + server_.display(), std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin"),
            "HOME=" + home_.path().string(), "XDG_CONFIG_HOME=" + home_.path().string(), "DBUS_SESSION_BUS_ADDRESS",
            "NO_AT_BRIDGE=1", "GSETTINGS_BACKEND=memory"};
    display_ = XOpenDisplay(server_.display().c_str());
    ASSERT_NE(display_, nullptr);
    window_manager_.emplace(std::vector<std::string>{"openbox", "--sm-disable"}, env_, -1, true);
    testing::eventually([&] { return has_window_manager(); }, testing::kStartBound);
    auto opened = platform::x11::X11Session::open(server_.display());
    ASSERT_TRUE(opened) << opened.error();
    session_ = std::move(*opened);
    applications_ = std::make_unique<SettledApplications>(session_->applications);
  }

  // Starts the application the user will come from and waits until it is in front; the bridge starts
  // watching then, as the program does from its start.
  void start_target(const std::vector<std::string>& args) {
    target_.emplace(args, env_, -1, true);
    testing::eventually([&] {
      auto front = session_->applications.frontmost();
      if (!front || front->pid == ::getpid()) return false;
      target_pid_ = front->pid;
      target_id_ = front->id;
      return true;
    }, testing::kStartBound);
    bridge_.emplace(native::BridgeParts{*applications_, accessibility_, session_->clipboard, session_->synthetic_keys,
                                        session_->pointer, session_->user_info},
                    clock_);
    bridge_->companion_watch_apps();
    clipboard_ = std::make_unique<Clipboard>(home_.path() / "clipboard.sqlite3",
                                             Parts{.bridge = *bridge_, .clock = clock_, .pages = desktop_.shell},
                                             Preferences{}, -1);
    ASSERT_TRUE(chat::ensure(desktop_.shell));
  }

  // The user came from the target and pressed the shortcut; the clip chosen in the panel is pasted.
  // `landed`: whether the paste has reached the target, which may end with it (a terminal whose command
  // ends once it has the clip closes, and its window stays in front no longer).
  void paste_back(const std::function<bool()>& landed = nullptr) {
    auto db = store::open(clipboard_->db());
    ASSERT_TRUE(db);
    ASSERT_TRUE(store::insert(*db, kClip, "org.gnome.TextEditor", clock_.now_ms() - 1000));
    const std::int64_t clip = db->getLastInsertRowid();
    own_window_in_front();
    const Stage stage{.desk = desktop_.shell, .clipboard = *clipboard_, .chat = chat_};
    ASSERT_TRUE(open(stage, true));
    std::uint64_t session = 0;
    {
      auto held = clipboard_->lock_panel();
      ASSERT_TRUE(*held);
      session = (*held)->id;
      EXPECT_EQ((*held)->pid, target_pid_);
    }
    quimbly::Status pasted = testing::drive(clock_, [&] { return paste(stage, session, clip, [] { return true; }); });
    ASSERT_TRUE(pasted) << pasted.error();
    EXPECT_FALSE(active(*clipboard_));
    // The target is in front once the window manager has settled (it may name no window in front for a
    // moment on a busy machine), unless the paste has reached it already and it has ended.
    std::optional<platform::Application> front;
    testing::eventually([&] {
      if ((front = session_->applications.frontmost()) && front->pid == target_pid_) return true;
      return landed && landed();
    }, testing::kStartBound, [&] {
      const std::string who = !front                    ? "nothing"
                              : front->pid == ::getpid() ? "the program's own window"
                                                         : "process " + std::to_string(front->pid);
      return fmt::format("in front: {}; the target ({}) {}", who, target_pid_,
                         session_->applications.is_running(target_pid_) ? "has a window" : "has no window");
    });
  }

  void TearDown() override {
    clipboard_.reset();
    bridge_.reset();
    session_.reset();
    target_.reset();
    window_manager_.reset();
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  bool has_window_manager() {
    return testing::items_of(display_, DefaultRootWindow(display_), "_NET_SUPPORTING_WM_CHECK").size() == 1;
  }

  // A window of this process (the program's own), brought to the front as the bubble would be.
  void own_window_in_front() {
    const Window window = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 200, 100, 0, 0, 0xffffff);
    XClassHint hint{const_cast<char*>("quimbly"), const_cast<char*>("Quimbly")};
    XSetClassHint(display_, window, &hint);
    const long pid = ::getpid();
    XChangeProperty(display_, window, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XMapWindow(display_, window);
    XSync(display_, False);
    testing::eventually([&] {
      auto front = session_->applications.frontmost();
      if (front && front->pid == ::getpid()) return true;
      (void)session_->applications.request_activation(::getpid());
      return false;
    }, testing::kStartBound);
  }

  // The titles of the target's windows that the window manager lists.
  std::vector<std::string> target_titles() {
    std::vector<std::string> titles;
    for (::Window window : testing::items_of(display_, DefaultRootWindow(display_), "_NET_CLIENT_LIST")) {
      const std::vector<unsigned long> pid = testing::items_of(display_, window, "_NET_WM_PID");
      if (pid.size() == 1 && pid[0] == static_cast<unsigned long>(target_pid_)) {
        titles.push_back(testing::title_of(display_, window));
      }
    }
    return titles;
  }

  std::string typed() {
    auto text = files::read(home_.path() / "typed");
    return text ? *text : "";
  }

  static inline const std::string kClip = "pasted back ünïcode";

  Server server_;
  testing::TempDir home_;
  ::Display* display_ = nullptr;
  std::optional<Child> window_manager_;
  std::optional<Child> target_;
  std::vector<std::string> env_;
  std::unique_ptr<platform::x11::X11Session> session_;
  std::unique_ptr<SettledApplications> applications_;
  platform::sim::Applications sim_applications_;
  platform::sim::Accessibility accessibility_{sim_applications_};
  chat::Chat chat_;
  clock::TestClock clock_;
  platform::sim::Desktop desktop_{platform::Folders{}};
  std::optional<native::Bridge> bridge_;
  std::unique_ptr<Clipboard> clipboard_;
  platform::Pid target_pid_ = 0;
  std::string target_id_;
};

TEST_F(PasteBackX11Test, AClipPastedBackLandsInTheTerminalTheUserCameFrom) {
  // The shell in the terminal takes what is typed byte by byte, as it comes, and ends after the clip.
  // It says when its terminal reads raw: a paste that came before would wait in the terminal's line for
  // an end of line that never comes.
  const std::filesystem::path raw = home_.path() / "raw";
  const std::string command = "sh -c 'stty raw -echo; touch " + raw.string() + "; head -c " +
                              std::to_string(kClip.size()) + " > " + (home_.path() / "typed").string() + "'";
  start_target({"lxterminal", "--no-remote", "-e", command});
  ASSERT_TRUE(native::is_terminal(target_id_)) << target_id_;
  testing::eventually([&] { return std::filesystem::exists(raw); }, testing::kStartBound);
  paste_back([&] { return typed() == kClip; });
  testing::eventually([&] { return typed() == kClip; }, testing::kStartBound);
  // The clip stays on the clipboard, marked as the program's own write.
  EXPECT_EQ(bridge_->companion_clipboard_text(), kClip);
  EXPECT_EQ(bridge_->pasteboard().own_write(), bridge_->pasteboard().change());
}

TEST_F(PasteBackX11Test, AClipPastedBackLandsInTheEditorTheUserCameFrom) {
  start_target({"mousepad"});
  ASSERT_FALSE(native::is_terminal(target_id_)) << target_id_;
  paste_back();
  // The paste reaches the editor in its own time, after the program answered its request for the text:
  // keys sent before it landed would select and copy an empty document. The editor marks a changed
  // document with "*" at the start of its title.
  testing::eventually([&] {
    auto titles = target_titles();
    return std::any_of(titles.begin(), titles.end(), [](const std::string& title) { return title.starts_with('*'); });
  }, testing::kStartBound);
  // The editor's whole document, selected and copied by the editor itself.
  const std::int64_t ours = bridge_->pasteboard().change();
  Child keys({"xdotool", "key", "--clearmodifiers", "ctrl+a", "ctrl+c"}, env_);
  testing::eventually([&] { return bridge_->pasteboard().change() != ours; }, testing::kStartBound);
  testing::eventually([&] { return bridge_->companion_clipboard_text() == kClip; }, testing::kStartBound);
}

}  // namespace
}  // namespace quimbly::clipboard::panel
