// Selection translation and copy twice over a real X11 session: an Xvfb of the test's own with openbox,
// a D-Bus session with the accessibility bus in it, and real applications from Debian: Mousepad (a GTK
// text editor) whose selected text is read through AT-SPI, translated by the stand-in brain and pasted
// back over the selection, and the GTK entry helper's password field, which is never read. xdotool
// types and selects in the editor and copies there twice in a row for copy twice.
//
// The program's windows (the bubble) are the in-process shell's; the bridge works over the real
// session's parts on real time, the copy-twice watch on the test clock.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "chat/bubble.h"
#include "native/bridge.h"
#include "permissions/permissions.h"
#include "platform/linux/system_clock.h"
#include "platform/x11/processes.h"
#include "platform/x11/session.h"
#include "selection/selection.h"
#include "testing/companion.h"
#include "testing/page_events.h"
#include "translation/copy_twice.h"
#include "translation/translation.h"

namespace quimbly::translation {
namespace {

using json::Value;
using platform::x11_testing::Child;
using platform::x11_testing::kBusLauncher;
using platform::x11_testing::on_path;
using platform::x11_testing::hex;
using platform::x11_testing::Server;


class TranslateX11Test : public testing::CommandsFixture {
 protected:
  // One X server and one D-Bus session with its accessibility bus for the suite: AT-SPI's library
  // joins one accessibility bus for the life of the process.
  static void SetUpTestSuite() {
    if (::access(kBusLauncher, X_OK) != 0) {
      skip_reason_ = std::string("no accessibility bus launcher at ") + kBusLauncher;
      return;
    }
    for (const char* program : {"dbus-run-session", "gdbus", "openbox", "mousepad", "xdotool", "xclip"}) {
      if (!on_path(program)) {
        skip_reason_ = std::string(program) + " is not installed (scripts/bootstrap installs it)";
        return;
      }
    }
    runtime_ = new testing::TempDir();
    server_ = new Server({"-noreset"});
    auto session = platform::x11_testing::start_accessibility_session(environment({"DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS"}));
    bus_ = session.bus;
    if (session.address.empty()) {
      skip_reason_ = "no session bus with the accessibility bus launcher in it could be started";
      return;
    }
    address_ = session.address;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    ::setenv("DISPLAY", server_->display().c_str(), 1);
    ::unsetenv("AT_SPI_BUS_ADDRESS");
    window_manager_ = new Child(std::vector<std::string>{"openbox", "--sm-disable"}, environment({}), -1, true);
  }
  static void TearDownTestSuite() {
    delete window_manager_;
    delete bus_;
    delete server_;
    delete runtime_;
    window_manager_ = nullptr;
    bus_ = nullptr;
    server_ = nullptr;
    runtime_ = nullptr;
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("DISPLAY");
  }

  static std::vector<std::string> environment(std::vector<std::string> changes) {
    changes.push_back("DISPLAY=" + server_->display());
    changes.push_back("XDG_RUNTIME_DIR=" + runtime_->path().string());
    return changes;
  }

  // An application's environment: on the accessibility bus, with a home of its own.
  std::vector<std::string> application_environment() {
    return environment({"DBUS_SESSION_BUS_ADDRESS=" + address_, "AT_SPI_BUS_ADDRESS", "NO_AT_BRIDGE", "GTK_MODULES",
                        "GTK_A11Y", "HOME=" + home_.path().string(), "XDG_CONFIG_HOME=" + (home_ / "config").string(),
                        "XDG_DATA_HOME=" + (home_ / "data").string(), "GSETTINGS_BACKEND=memory"});
  }

  void SetUp() override {
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
    CommandsFixture::SetUp();
    auto opened = platform::x11::X11Session::open(server_->display());
    ASSERT_TRUE(opened) << opened.error();
    session_ = std::move(*opened);
    testing::eventually([&] { return session_->accessibility.accessibility_trusted(); }, testing::kStartBound);
    bridge_ = std::make_shared<native::Bridge>(
        native::BridgeParts{session_->applications, session_->accessibility, session_->clipboard,
                            session_->synthetic_keys, session_->pointer, session_->user_info},
        platform::linux_::system_clock());
    ASSERT_TRUE(app.manage(bridge_));
    ASSERT_TRUE(app.manage(permissions_));
    ASSERT_TRUE(desktop.shell.create_window({.label = "pet", .url = "x.html", .title = "pet", .size = {192, 208}}));
    ASSERT_TRUE(chat::ensure(desktop.shell));
    write_pet("mochi", "Mochi", "");
    quimbly::commands::Table table;
    ASSERT_TRUE(add_rows(table));
    scenario_.emplace(Value{{"translate", {{{"result", {{"text", "Good day"}, {"into", "en"}}}}}}}, record);
    serve(std::move(table), "mochi");
    ASSERT_NE(companion, nullptr);
    translation_ = std::make_shared<Translation>(app, desktop.shell, *bridge_, *companion, *companion->folder(),
                                                 *companion, *chat, tips_, *permissions_, *state, view_);
    ASSERT_TRUE(app.manage(translation_));
  }
  void TearDown() override {
    application_.reset();
    clipboard_owner_.reset();
    bridge_.reset();
    session_.reset();
    if (skip_reason_.empty()) CommandsFixture::TearDown();
  }

  void start_brain() {
    companion::Settings settings = companion->settings();
    settings.enabled = true;
    settings.translation = true;
    companion->replace_settings(settings);
    {
      std::lock_guard configuration(companion->configuration());
      ASSERT_TRUE(companion->sync(settings, ""));
    }
    wait_brain_event("ready", 1);
  }

  // Starts `args` and waits until its window is in front; its process. `accessible` false keeps it off
  // the accessibility bus, as programs without accessibility are.
  platform::Pid start_application(const std::vector<std::string>& args, bool accessible = true) {
    auto environment = application_environment();
    if (!accessible) environment.push_back("NO_AT_BRIDGE=1");
    application_.emplace(args, environment, -1, true);
    platform::Pid pid = 0;
    testing::eventually([&] {
      auto front = session_->applications.frontmost();
      if (!front || front->pid == ::getpid()) return false;
      pid = front->pid;
      application_id_ = front->id;
      return true;
    }, testing::kStartBound);
    return pid;
  }

  // Another program owns the clipboard with `text` (xclip, serving it until someone else takes it).
  void user_copied(const std::string& text) {
    testing::write_file(home_ / "copied.txt", text);
    const std::int64_t before = session_->clipboard.board_count();
    clipboard_owner_.emplace(std::vector<std::string>{"xclip", "-quiet", "-selection", "clipboard", "-i",
                                                      (home_ / "copied.txt").string()},
                             environment({}));
    // The owner change is counted when its notice comes, which may be after the data can be read.
    testing::eventually([&] {
      return session_->clipboard.board_count() != before && session_->clipboard.board_data(platform::board_type::text) == text;
    }, testing::kStartBound);
  }

  void keys(const std::vector<std::string>& args) {
    std::vector<std::string> command = {"xdotool"};
    command.insert(command.end(), args.begin(), args.end());
    Child run(command, environment({}));
    int status = 0;
    testing::eventually([&] { return run.ended(status); }, testing::kStartBound);
  }

  // What the bubble was opened on, in order.
  std::vector<Value> bubble() {
    std::vector<Value> shown;
    for (const auto& sent : desktop.events.all())
      if (sent.target == "bubble" && sent.event == chat::kBubbleOpenEvent) shown.push_back(Value::parse(sent.payload.dump()));
    return shown;
  }

  static inline std::string skip_reason_;
  static inline testing::TempDir* runtime_ = nullptr;
  static inline Server* server_ = nullptr;
  static inline Child* bus_ = nullptr;
  static inline Child* window_manager_ = nullptr;
  static inline std::string address_;

  testing::TempDir home_;
  std::unique_ptr<platform::x11::X11Session> session_;
  std::shared_ptr<native::Bridge> bridge_;
  // The chat panel is not in these tests.
  struct NoPanel final : TranslationsView {
    Status open_translations() override { return fail("no panel"); }
    Status toggle_translations() override { return fail("no panel"); }
  } view_;
  std::shared_ptr<permissions::Permissions> permissions_ = std::make_shared<permissions::Permissions>();
  tips::Tips tips_{data.path()};
  std::shared_ptr<Translation> translation_;
  std::optional<Child> application_;
  std::optional<Child> clipboard_owner_;
  std::optional<testing::Scenario> scenario_;
  std::string application_id_;
};

TEST_F(TranslateX11Test, TextSelectedInTheEditorIsTranslatedAndReplacedAndTheClipboardStaysTheUsers) {
  start_brain();
  const platform::Pid editor = start_application({"mousepad"});
  keys({"type", "--delay", "1", "Guten Tag"});
  keys({"key", "--clearmodifiers", "ctrl+a"});
  testing::eventually([&] { return bridge_->ax_text(editor).text == "Guten Tag"; }, testing::kStartBound);
  // The editor holds the selection as X11's selected text too.
  EXPECT_EQ(session_->clipboard.primary_text(), (platform::PrimaryText{application_id_, "Guten Tag"}));
  user_copied("the user's own words");
  const std::int64_t count = session_->clipboard.board_count();

  const std::uint64_t generation = selection::begin_read();
  translation_->read_selection(7, generation, editor);
  ASSERT_FALSE(bubble().empty());
  EXPECT_EQ(bubble().back(), Value({{"at", 7},
                                    {"generation", generation},
                                    {"mode", "translate"},
                                    {"source", "Guten Tag"},
                                    {"target", editor}}));
  EXPECT_EQ(session_->clipboard.board_count(), count);  // read without touching the clipboard

  auto translated = testing::page_call(desktop.shell, "bubble", "translate_selection", {{"text", "Guten Tag"}, {"token", "t1"}});
  ASSERT_TRUE(translated) << translated.error();
  EXPECT_EQ((*translated)["text"], "Good day");
  auto replaced = testing::page_call(desktop.shell, "bubble", "replace_with_translation", {{"text", "Good day"}, {"target", editor}});
  ASSERT_TRUE(replaced) << replaced.error();
  // The clipboard holds what the user had on it; the editor holds the translation where the selection was.
  EXPECT_EQ(session_->clipboard.board_data(platform::board_type::text), "the user's own words");
  EXPECT_EQ(bridge_->pasteboard().program_copy(), session_->clipboard.board_count());
  keys({"key", "--clearmodifiers", "ctrl+a"});
  testing::eventually([&] { return bridge_->ax_text(editor).text == "Good day"; }, testing::kStartBound);
  EXPECT_EQ(json::compact(*testing::page_call(desktop.shell, "bubble", "translation_history")),
            R"([{"id":1,"source":"Guten Tag","result":"Good day","at":)" + std::to_string(clock.now_ms()) + R"(,"into":"en"}])");
}

TEST_F(TranslateX11Test, AnEditorWithoutAccessibilityIsReadThroughTheTextItHoldsSelected) {
  companion::Settings settings = companion->settings();
  settings.enabled = true;
  companion->replace_settings(settings);
  const platform::Pid editor = start_application({"mousepad"}, false);
  keys({"type", "--delay", "1", "Buenos dias"});
  keys({"key", "--clearmodifiers", "ctrl+a"});
  testing::eventually([&] { return session_->clipboard.primary_text().has_value(); }, testing::kStartBound);
  EXPECT_FALSE(bridge_->ax_text(editor).text);
  user_copied("the user's own words");
  const std::int64_t count = session_->clipboard.board_count();

  const std::uint64_t generation = selection::begin_read();
  translation_->read_selection(7, generation, editor);
  ASSERT_FALSE(bubble().empty());
  EXPECT_EQ(bubble().back(), Value({{"at", 7},
                                    {"generation", generation},
                                    {"mode", "translate"},
                                    {"source", "Buenos dias"},
                                    {"target", editor}}));
  // No copy was made for it: the user's clipboard was never touched.
  EXPECT_EQ(session_->clipboard.board_count(), count);
  EXPECT_NE(testing::read_file(companion->dir() / "logs" / "brain.log").find(" selection primary\n"), std::string::npos);
}

TEST_F(TranslateX11Test, APasswordFieldsSelectionIsNeverRead) {
  if (std::string(ENTRY_HELPER).empty()) GTEST_SKIP() << "the GTK entry helper is not built (no GTK 3)";
  companion::Settings settings = companion->settings();
  settings.enabled = true;
  companion->replace_settings(settings);
  application_.emplace(std::vector<std::string>{ENTRY_HELPER}, application_environment(), -1, true);
  ASSERT_EQ(application_->line(), "ready");
  ASSERT_EQ(application_->ask("password " + hex("hunter2")), "focused");
  const platform::Pid helper = application_->pid();
  testing::eventually([&] { return bridge_->ax_text(helper).secure; }, testing::kStartBound);
  user_copied("the user's own words");
  const std::int64_t count = session_->clipboard.board_count();

  translation_->read_selection(7, selection::begin_read(), helper);
  ASSERT_FALSE(bubble().empty());
  EXPECT_EQ(bubble().back(), Value({{"at", 7}, {"mode", "translate-input"}}));
  // No copy was made: the clipboard was never touched.
  EXPECT_EQ(session_->clipboard.board_count(), count);
  EXPECT_EQ(session_->clipboard.board_data(platform::board_type::text), "the user's own words");
}

TEST_F(TranslateX11Test, TwoCopiesInARowInTheEditorOpenTheTranslation) {
  const platform::Pid editor = start_application({"mousepad"});
  keys({"type", "--delay", "1", "Zugzwang"});
  keys({"key", "--clearmodifiers", "ctrl+a"});
  testing::eventually([&] { return bridge_->ax_text(editor).text == "Zugzwang"; }, testing::kStartBound);
  struct Shown final : copy_twice::Bubble {
    bool copy_twice_on() const override { return true; }
    void show_copy(const Value& payload) override { shown.push_back(payload); }
    void copy_twice_used() override {}
    std::vector<Value> shown;
  } bubble;
  std::vector<Value>& shown = bubble.shown;
  copy_twice::Watch watch(*bridge_, clock, bubble);
  for (int copy = 0; copy < 2; ++copy) {
    const std::int64_t before = session_->clipboard.board_count();
    keys({"key", "--clearmodifiers", "ctrl+c"});
    testing::eventually([&] { return session_->clipboard.board_count() != before; }, testing::kStartBound);
    // The server's change notice itself asks the watch for a pass: nothing looks at the count.
    testing::eventually([&] { return watch.take_wake(); }, testing::kStartBound);
    watch.pass();
    clock.advance(std::chrono::milliseconds(300));
  }
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["source"], "Zugzwang");
  EXPECT_EQ(shown[0]["source_kind"], "copy");
  EXPECT_EQ(shown[0]["target"], editor);
}

}  // namespace
}  // namespace quimbly::translation
