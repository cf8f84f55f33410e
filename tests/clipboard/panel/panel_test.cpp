// The clipboard history panel on the desktop in memory, called through the dispatcher as the bubble page
// and the Quimbly window call it, over a real `clipboard.sqlite3`: the session that borrows the bubble
// and gives it back, the shortcut, every target a clip can go to and every outcome of a paste.
#include "clipboard/panel/panel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <source_location>
#include <string>
#include <vector>

#include "base/image.h"
#include "chat/bubble.h"
#include "clipboard/media.h"
#include "core/state.h"
#include "native/bridge.h"
#include "testing/page_events.h"
#include "testing/wait.h"
#include "permissions/permissions.h"
#include "platform/sim/services.h"
#include "platform/window_labels.h"
#include "testing/english.h"
#include "testing/page_call.h"
#include "testing/sim_bridge.h"
#include "testing/temp_dir.h"

namespace quimbly::clipboard::panel {
namespace {

using json::Value;
using platform::SyntheticKey;
namespace type = platform::board_type;

const std::string kFailed = "Could not read or save clipboard history";
constexpr platform::Pid kOwn = 4242;
constexpr platform::Pid kEditor = 501;
constexpr platform::Pid kTerminal = 502;

std::string png_bytes() { return *image::encode_png(image::Picture::blank(4, 3)); }

// The history's panel as the chat's bubble sees it, as the program gives it.
class HistoryPanel final : public chat::ClipboardPanel {
 public:
  explicit HistoryPanel(std::shared_ptr<Clipboard> history) : history_(std::move(history)) {}
  bool active() const override { return panel::active(*history_); }
  bool centered() const override { return panel::centered(*history_); }
  void keep_underlay(bool focusable) override { panel::keep_underlay(*history_, focusable); }

 private:
  std::shared_ptr<Clipboard> history_;
};

class PanelTest : public testing::EnglishTest {
 protected:
  void SetUp() override {
    EnglishTest::SetUp();
    ASSERT_TRUE(app.manage(clipboard));
    ASSERT_TRUE(app.manage(chat));
    ASSERT_TRUE(app.manage(std::make_shared<permissions::Permissions>()));
    ASSERT_TRUE(app.manage(std::make_shared<State>(dir.path(), Settings{})));
    // As the program gives it: the bubble asks the panel.
    chat->attach_panel(std::make_shared<HistoryPanel>(clipboard));
    quimbly::commands::Table table;
    ASSERT_TRUE(add_rows(table));
    quimbly::commands::install(shell(), std::make_shared<quimbly::commands::Dispatcher>(app, std::move(table)));

    for (const char* label : {"quimbly", "chat", "pet"})
      ASSERT_TRUE(shell().create_window({.label = label, .url = "x.html", .title = label, .size = {192, 208}}));
    ASSERT_TRUE(shell().set_outer_position("pet", {864, 436}));
    ASSERT_TRUE(shell().hide("quimbly"));
    ASSERT_TRUE(shell().hide("chat"));
    ASSERT_TRUE(chat::ensure(shell()));

    session().applications.launch({.pid = kEditor, .id = "org.gnome.TextEditor"});
    session().applications.launch({.pid = kTerminal, .id = "org.gnome.Terminal", .terminal = true});
    bridge.companion_watch_apps();
    // The user worked in the editor, then came to the program.
    session().applications.bring_forward(kEditor);
    session().applications.bring_forward(kOwn);
  }
  void TearDown() override {
    shell().set_command_handler({});
    EnglishTest::TearDown();
  }

  platform::sim::Shell& shell() { return desktop.shell; }
  platform::sim::Session& session() { return desktop.session; }

  // The answer as JSON; an error as "error: <text>". A call that waits on the clock (a paste's
  // activation) is `driven`: the clock moves a millisecond at a time while the call waits on it, until
  // it is answered (bounded in real time). Calls are made from this thread, where the shell delivers
  // them at once.
  Value run(const std::string& from, const std::string& command, Value args = Value::object(), bool driven = false) {
    auto promise = std::make_shared<std::promise<Result<json::Record>>>();
    std::future<Result<json::Record>> answered = promise->get_future();
    shell().invoke(from, command, std::move(args), [promise](Result<json::Record> outcome) { promise->set_value(std::move(outcome)); });
    const auto give_up_at = std::chrono::steady_clock::now() + testing::kWaitBound;
    while (driven && answered.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > give_up_at) testing::give_up(command, testing::kWaitBound, std::source_location::current());
      if (clock.await_waiters(1, std::chrono::milliseconds(1))) clock.advance(std::chrono::milliseconds(1));
    }
    auto answer = testing::get(std::move(answered));
    if (!answer) return "error: " + answer.error();
    return Value::parse(answer->dump());
  }
  std::uint64_t open_panel() {
    EXPECT_EQ(run("bubble", "clip_open"), Value(nullptr));
    return run("bubble", "clip_session")["id"].get<std::uint64_t>();
  }
  Value paste(std::uint64_t id, std::int64_t clip) {
    return run("bubble", "clip_paste", {{"session", id}, {"id", clip}}, true);
  }

  // The events sent since the last look, "<target> <event> <payload>".
  std::vector<std::string> events() {
    std::vector<std::string> found;
    const auto all = desktop.events.all();
    for (std::size_t i = seen; i < all.size(); ++i)
      found.push_back(all[i].target + " " + all[i].event + " " + json::compact(all[i].payload));
    seen = all.size();
    return found;
  }
  bool heard(std::string_view line) {
    auto all = events();
    return std::find(all.begin(), all.end(), line) != all.end();
  }

  // Clips stored a minute ago, `at_ms` later: their order.
  std::int64_t add_text(const std::string& text, std::int64_t at_ms) {
    at_ms += clock.now_ms() - 60'000;
    auto db = store::open(db_path);
    EXPECT_TRUE(db);
    EXPECT_TRUE(store::insert(*db, text, "org.gnome.TextEditor", at_ms));
    return db->getLastInsertRowid();
  }
  std::int64_t add_image(std::int64_t at_ms) {
    at_ms += clock.now_ms() - 60'000;
    auto prepared = media::prepare_png(png_bytes());
    EXPECT_TRUE(prepared);
    const auto folder = clipboard->media_folder();
    EXPECT_TRUE(media::make_folder(folder));
    EXPECT_TRUE(media::write_atomic_if_missing(folder, prepared->png_name, prepared->png));
    EXPECT_TRUE(media::write_atomic_if_missing(folder, prepared->thumbnail_name, prepared->thumbnail));
    auto db = store::open(db_path);
    EXPECT_TRUE(db);
    auto inserted = store::insert_image(*db, *prepared, "org.gimp.GIMP", at_ms);
    EXPECT_TRUE(inserted);
    return inserted->id;
  }
  // The id of the newest clip (the one a copy or paste moved to the top).
  std::int64_t newest() {
    auto db = store::open(db_path);
    return db->execAndGet("SELECT id FROM clips ORDER BY at DESC, id DESC LIMIT 1").getInt64();
  }
  platform::WindowRecord bubble() { return *shell().window("bubble"); }

  testing::TempDir dir;
  const std::filesystem::path db_path = dir.path() / "clipboard.sqlite3";
  clock::TestClock clock;
  quimbly::testing::SimDesktop desktop{platform::Folders{}};
  app::App app{desktop.services(), clock, 2};
  native::Bridge bridge{testing::bridge_parts(desktop.session), clock};
  std::shared_ptr<Clipboard> clipboard = std::make_shared<Clipboard>(
      db_path, Parts{.bridge = bridge, .clock = clock, .pages = desktop.shell}, Preferences{}, -1);
  std::shared_ptr<chat::Chat> chat = std::make_shared<chat::Chat>();
  std::size_t seen = 0;
};

TEST_F(PanelTest, OpeningBorrowsTheBubbleAndClosingGivesItBack) {
  const platform::PhysicalSize before = bubble().size;
  ASSERT_FALSE(bubble().visible);
  ASSERT_TRUE(shell().set_focusable("bubble", false));
  events();

  const std::uint64_t id = open_panel();
  EXPECT_EQ(bubble().size, (platform::PhysicalSize{448, 340}));
  EXPECT_TRUE(bubble().visible);
  EXPECT_TRUE(bubble().focused);
  EXPECT_TRUE(bubble().focusable);
  // Beside the pet, above it: centred on the pet's centre (960) and standing on its top edge.
  EXPECT_EQ(bubble().position, (platform::PhysicalPosition{736, 96}));
  EXPECT_TRUE(heard("bubble clip-open {\"id\":" + std::to_string(id) + "}"));

  // A second opening keeps the session; a stale number closes nothing.
  EXPECT_EQ(open_panel(), id);
  EXPECT_EQ(run("bubble", "clip_close", {{"session", id + 7}}), Value(nullptr));
  EXPECT_EQ(run("bubble", "clip_session"), Value({{"id", id}}));

  // The history's events reach the bubble only while the panel is open.
  events();
  clipboard->announce(kClipUpdated, nullptr);
  EXPECT_EQ(events(), (std::vector<std::string>{"bubble clip-updated null", "quimbly clip-updated null"}));

  EXPECT_EQ(run("bubble", "clip_close", {{"session", id}}), Value(nullptr));
  EXPECT_EQ(bubble().size, before);
  EXPECT_FALSE(bubble().visible);  // hidden before, hidden again
  EXPECT_FALSE(bubble().focusable);
  EXPECT_TRUE(heard("bubble clip-closed {\"id\":" + std::to_string(id) + "}"));
  EXPECT_EQ(run("bubble", "clip_session"), Value(nullptr));
  clipboard->announce(kClipUpdated, nullptr);
  EXPECT_EQ(events(), std::vector<std::string>{"quimbly clip-updated null"});

  // Numbers are never reused.
  EXPECT_GT(open_panel(), id);
}

TEST_F(PanelTest, WithThePetHiddenThePanelIsCentredOnTheDisplayUnderThePointer) {
  platform::Display left{.name = "left", .position = {0, 0}, .size = {1920, 1080}, .work_position = {0, 0},
                         .work_size = {1920, 1080}, .scale_factor = 1.0, .is_primary = true};
  platform::Display right{.name = "right", .position = {1920, 0}, .size = {2560, 1440}, .work_position = {1920, 0},
                          .work_size = {2560, 1440}, .scale_factor = 2.0};
  shell().set_displays({left, right});
  ASSERT_TRUE(shell().hide("pet"));
  struct Case {
    platform::PhysicalPosition pointer;
    platform::PhysicalPosition expected;
  };
  const Case cases[] = {
      {{100, 100}, {736, 247}},     // (1920 − 448) / 2, (1080 − 340) / 3
      {{3000, 700}, {2752, 253}},   // 1920 + (2560 − 896) / 2, (1440 − 680) / 3
      {{9000, 9000}, {736, 247}},   // under no display: the primary
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pointer.x);
    shell().set_pointer(c.pointer);
    const std::uint64_t id = open_panel();
    EXPECT_EQ(bubble().position, c.expected);
    // Placing the bubble beside the pet leaves a centred panel where it is.
    ASSERT_TRUE(chat::bubble_position::place(shell(), chat::PanelNeighbours(*chat)));
    EXPECT_EQ(bubble().position, c.expected);
    EXPECT_EQ(run("bubble", "clip_close", {{"session", id}}), Value(nullptr));
  }
}

TEST_F(PanelTest, TheShortcutTogglesAndChoosesTheFocusedWindowOfTheProgram) {
  const std::int64_t text = add_text("hello panel", 1000);
  const Stage parts{.desk = shell(), .clipboard = *clipboard, .chat = *chat};

  // Typing in the chat panel: the clip goes back into it, pasted.
  ASSERT_TRUE(shell().show("chat"));
  ASSERT_TRUE(shell().user_focuses("chat", true));
  ASSERT_TRUE(toggle(parts));
  const std::uint64_t id = run("bubble", "clip_session")["id"].get<std::uint64_t>();
  ASSERT_TRUE(shell().user_focuses("bubble", true));  // the user picks in the panel
  EXPECT_EQ(paste(id, text), Value(nullptr));
  EXPECT_TRUE(shell().window("chat")->focused);
  EXPECT_EQ(session().synthetic_keys.pasted(kOwn), std::vector<std::string>{"hello panel"});
  EXPECT_EQ(run("bubble", "clip_session"), Value(nullptr));  // pasted: the panel closed

  // A second press closes what the first opened.
  ASSERT_TRUE(toggle(parts));
  EXPECT_TRUE(active(*clipboard));
  ASSERT_TRUE(toggle(parts));
  EXPECT_FALSE(active(*clipboard));

  // The bubble's question box had the focus: a text goes into it, and the panel stays for the page.
  ASSERT_TRUE(chat::show(shell(), *chat, chat::payload(clock, "input"), true));
  ASSERT_TRUE(shell().user_focuses("bubble", true));
  ASSERT_TRUE(toggle(parts));
  const std::uint64_t second = run("bubble", "clip_session")["id"].get<std::uint64_t>();
  events();
  EXPECT_EQ(paste(second, text), Value(nullptr));
  EXPECT_EQ(events(), (std::vector<std::string>{"bubble clip-updated null", "quimbly clip-updated null",
                                                "bubble clip-insert {\"id\":" + std::to_string(text) + ",\"session\":" +
                                                    std::to_string(second) + ",\"text\":\"hello panel\"}"}));
  EXPECT_TRUE(active(*clipboard));
  // A picture cannot go into the box: it is copied, moves to the top, and the panel closes.
  const std::int64_t picture = add_image(500);
  EXPECT_EQ(paste(second, picture), Value(nullptr));
  EXPECT_EQ(session().clipboard.board_data(type::png), png_bytes());
  EXPECT_EQ(newest(), picture);
  EXPECT_FALSE(active(*clipboard));
  EXPECT_TRUE(bubble().visible);  // the question box it showed before is back
  EXPECT_TRUE(bubble().focusable);

  // The Quimbly window had the focus: pasted into it.
  ASSERT_TRUE(shell().show("quimbly"));
  ASSERT_TRUE(shell().user_focuses("quimbly", true));
  ASSERT_TRUE(toggle(parts));
  const std::uint64_t third = run("bubble", "clip_session")["id"].get<std::uint64_t>();
  EXPECT_EQ(paste(third, text), Value(nullptr));
  EXPECT_TRUE(shell().window("quimbly")->focused);
  EXPECT_EQ(session().synthetic_keys.pasted(kOwn).size(), 2u);
}

TEST_F(PanelTest, ClipsArePastedBackIntoTheApplicationTheUserCameFrom) {
  const std::int64_t text = add_text("for the editor", 1000);
  const std::int64_t older = add_text("older", 500);
  // Opened from the page, the panel never targets the program's own windows, even a focused one.
  ASSERT_TRUE(shell().show("chat"));
  ASSERT_TRUE(shell().user_focuses("chat", true));
  const std::uint64_t id = open_panel();
  EXPECT_EQ(paste(id, text), Value(nullptr));
  EXPECT_EQ(session().applications.frontmost()->pid, kEditor);
  EXPECT_EQ(session().synthetic_keys.pasted(kEditor), std::vector<std::string>{"for the editor"});
  EXPECT_EQ(session().synthetic_keys.keys().back(), (std::pair{kEditor, SyntheticKey::paste}));
  // The clip stays on the clipboard, as the program's own write the history does not record again.
  EXPECT_EQ(bridge.companion_clipboard_text(), "for the editor");
  EXPECT_EQ(bridge.pasteboard().own_write(), session().clipboard.board_count());
  EXPECT_FALSE(active(*clipboard));

  // Opened for the chat panel, then the user went to a terminal: the clip follows, with the terminal's
  // own paste key.
  session().applications.bring_forward(kOwn);
  ASSERT_TRUE(shell().user_focuses("chat", true));
  ASSERT_TRUE(toggle({.desk = shell(), .clipboard = *clipboard, .chat = *chat}));
  const std::uint64_t second = run("bubble", "clip_session")["id"].get<std::uint64_t>();
  session().applications.bring_forward(kTerminal);
  EXPECT_EQ(paste(second, older), Value(nullptr));
  EXPECT_EQ(session().synthetic_keys.keys().back(), (std::pair{kTerminal, SyntheticKey::terminal_paste}));
  EXPECT_EQ(session().synthetic_keys.pasted(kTerminal), std::vector<std::string>{"older"});
  EXPECT_EQ(newest(), older);

  // A picture goes the same way.
  const std::int64_t picture = add_image(2000);
  session().applications.bring_forward(kOwn);
  const std::uint64_t third = open_panel();
  EXPECT_EQ(paste(third, picture), Value(nullptr));
  EXPECT_EQ(session().synthetic_keys.keys().back(), (std::pair{kTerminal, SyntheticKey::terminal_paste}));
  EXPECT_EQ(session().clipboard.board_data(type::png), png_bytes());
}

TEST_F(PanelTest, EachOutcomeOfAPasteIsSaid) {
  const std::int64_t text = add_text("the clip", 1000);
  struct Case {
    const char* name;
    std::function<void()> before;
    std::string answer;
    bool copied;     // the clip is on the clipboard afterwards
    bool stays_open;
  };
  const Case cases[] = {
      {"pasted", [] {}, "null", true, false},
      {"no accessibility", [&] { session().accessibility.set_trusted(false); },
       "error: Copied to clipboard. Allow Quimbly under Accessibility in System Settings for one-click paste.", true,
       true},
      {"does not come forward", [&] { session().applications.update(kEditor, [](auto& a) { a.comes_forward = false; }); },
       "error: " + locale::t("clip.copiedNotPasted"), true, true},
      {"keys refused", [&] { session().synthetic_keys.set_keys_fail(true); },
       "error: " + locale::t("clip.copiedNotPasted"), true, true},
      {"clipboard refuses", [&] { session().clipboard.set_board_refuses_writes(true); },
       "error: Could not paste. Click the intended input first.", false, true},
      {"no accessibility, clipboard refuses",
       [&] {
         session().accessibility.set_trusted(false);
         session().clipboard.set_board_refuses_writes(true);
       },
       "error: Copied to clipboard. Allow Quimbly under Accessibility in System Settings for one-click paste.", false,
       true},
      {"the application quit", [&] { session().applications.quit(kEditor); },
       "error: " + locale::t("clip.copiedNotPasted"), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session().clipboard.other_program_writes({platform::BoardItem{{{std::string(type::text), "theirs"}}}});
    session().applications.bring_forward(kOwn);
    const std::uint64_t id = open_panel();
    c.before();
    const Value answer = paste(id, text);
    EXPECT_EQ(answer.is_string() ? answer.get<std::string>() : answer.dump(), c.answer);
    EXPECT_EQ(bridge.companion_clipboard_text(), c.copied ? "the clip" : "theirs");
    EXPECT_EQ(active(*clipboard), c.stays_open);
    if (c.stays_open) {
      EXPECT_EQ(run("bubble", "clip_close", {{"session", id}}), Value(nullptr));
    }
    session().accessibility.set_trusted(true);
    session().synthetic_keys.set_keys_fail(false);
    session().clipboard.set_board_refuses_writes(false);
    session().applications.update(kEditor, [](auto& a) { a.comes_forward = true; });
  }
}

TEST_F(PanelTest, WithTheAccessibilitySwitchOffTheClipIsOnlyCopied) {
  testing::write_file(permissions::prefs_path(dir.path()), R"({"accessibility": false})");
  const std::int64_t text = add_text("copy me", 1000);
  const std::uint64_t id = open_panel();
  EXPECT_EQ(paste(id, text), Value("error: " + locale::t("clip.permissionOff")));
  EXPECT_EQ(bridge.companion_clipboard_text(), "copy me");
  EXPECT_TRUE(session().synthetic_keys.keys().empty());
  EXPECT_TRUE(active(*clipboard));
  // The copy itself failing is said as that, not as "copied".
  session().clipboard.set_board_refuses_writes(true);
  EXPECT_EQ(paste(id, text), Value("error: Can't write to the clipboard right now"));
  EXPECT_TRUE(active(*clipboard));
}

TEST_F(PanelTest, CopyingFromThePanelAndTheQuimblyWindow) {
  const std::int64_t first = add_text("first", 1000);
  const std::int64_t second = add_text("second", 2000);
  const std::uint64_t id = open_panel();
  struct Case {
    const char* from;
    Value session;
    std::int64_t clip;
    std::string answer;
  };
  const Case cases[] = {
      {"quimbly", Value(id), first, "error: " + kFailed},  // the main window has no session
      {"bubble", Value(nullptr), first, "error: " + kFailed},
      {"bubble", Value(id + 1), first, "error: " + kFailed},  // not the open session
      {"chat", Value(nullptr), first, "error: " + kFailed},
      {"bubble", Value(id), 999, "error: " + kFailed},  // no such clip
      {"quimbly", Value(nullptr), first, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " " + c.session.dump());
    const Value answer = run(c.from, "clip_copy", {{"session", c.session}, {"id", c.clip}});
    EXPECT_EQ(answer.is_string() ? answer.get<std::string>() : answer.dump(), c.answer);
  }
  EXPECT_EQ(bridge.companion_clipboard_text(), "first");
  EXPECT_EQ(newest(), first);
  EXPECT_TRUE(active(*clipboard));  // the main window's copy leaves the panel alone

  EXPECT_EQ(run("bubble", "clip_copy", {{"session", id}, {"id", second}}), Value(nullptr));
  EXPECT_EQ(bridge.companion_clipboard_text(), "second");
  EXPECT_EQ(bridge.pasteboard().own_write(), session().clipboard.board_count());
  EXPECT_FALSE(active(*clipboard));

  // A recognised text: copied, the history and the session left alone.
  EXPECT_EQ(run("bubble", "clip_copy_text", {{"text", "read in the picture"}}), Value(nullptr));
  EXPECT_EQ(bridge.companion_clipboard_text(), "read in the picture");
  EXPECT_EQ(run("bubble", "clip_copy_text", {{"text", std::string("a\0b", 3)}}), Value("error: " + kFailed));
  session().clipboard.set_board_refuses_writes(true);
  EXPECT_EQ(run("bubble", "clip_copy_text", {{"text", "x"}}), Value("error: Can't write to the clipboard right now"));
}

TEST_F(PanelTest, ATextWithANulCanBeNeitherCopiedNorPasted) {
  const std::int64_t text = add_text(std::string("before\0after", 12), 1000);
  const std::uint64_t id = open_panel();
  EXPECT_EQ(run("bubble", "clip_copy", {{"session", id}, {"id", text}}), Value("error: " + kFailed));
  EXPECT_EQ(paste(id, text), Value("error: Could not paste. Click the intended input first."));
  EXPECT_TRUE(session().synthetic_keys.keys().empty());
  EXPECT_TRUE(active(*clipboard));
}

TEST_F(PanelTest, ContentShownUnderThePanelStaysWhenItCloses) {
  const std::uint64_t id = open_panel();
  const platform::PhysicalPosition at = bubble().position;
  events();
  // Something opens the bubble meanwhile: it is not moved, only told.
  ASSERT_TRUE(chat::show(shell(), *chat, Value{{"mode", "translate-input"}}, true));
  EXPECT_EQ(bubble().position, at);
  EXPECT_EQ(bubble().size, (platform::PhysicalSize{448, 340}));
  EXPECT_EQ(events(), std::vector<std::string>{"bubble bubble-open {\"mode\":\"translate-input\"}"});
  EXPECT_EQ(run("bubble", "clip_close", {{"session", id}}), Value(nullptr));
  EXPECT_TRUE(bubble().visible);
  EXPECT_TRUE(bubble().focusable);
  // The page's size request while the panel held the bubble was not taken; now it is.
  ASSERT_TRUE(chat::size_bubble(shell(), *chat, 300, 200));
  EXPECT_EQ(bubble().size, (platform::PhysicalSize{300, 200}));
}

TEST_F(PanelTest, AFailureWhileOpeningEndsTheNewSession) {
  ASSERT_TRUE(shell().destroy("bubble"));
  EXPECT_EQ(run("bubble", "clip_open"), Value("error: " + kFailed));
  EXPECT_FALSE(active(*clipboard));
  EXPECT_EQ(run("bubble", "clip_paste", {{"session", 1}, {"id", 1}}), Value("error: " + kFailed));
}

}  // namespace
}  // namespace quimbly::clipboard::panel
