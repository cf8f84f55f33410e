// Selection translation on the in-process desktop, through the dispatcher as the bubble and the chat
// panel call it, with the companion and the stand-in brain as a child: each way a selection is read
// and each outcome the bubble is told, reads overtaken by newer ones, the brain's translation and its
// history in a real `history.sqlite3`, and the clipboard's writers with their marks.
#include "translation/translation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <source_location>
#include <string>
#include <vector>

#include "base/files.h"
#include "chat/bubble.h"
#include "chat_window/chat_window.h"
#include "history/translations.h"
#include "native/drive.h"
#include "permissions/permissions.h"
#include "platform/sim/access.h"
#include "selection/selection.h"
#include "testing/companion.h"
#include "testing/page_events.h"
#include "testing/sim_bridge.h"

namespace quimbly::translation {
namespace {

namespace type = platform::board_type;
using json::Value;
using platform::FocusedElement;
using platform::SyntheticKey;
using platform::sim::SimApplication;

// The expected payloads below spell this pid out as "target":501 inside raw strings, so a change
// here has to be made in those literals too.
constexpr platform::Pid kEditor = 501;
// Written out again as "at":1767225600000 in the expected JSON. SetUp puts the clock on it, and
// read() passes it as the moment the read began.
constexpr std::int64_t kAt = 1'767'225'600'000;

// The clipboard as the user left it. The tests compare the whole board with this after a read or a
// replacement, so a borrowed clipboard that was not put back shows up as a difference.
const platform::BoardContent kUserBoard = {platform::BoardItem{{{std::string(type::text), "the user's own"}}}};

// Sets up a desktop where the editor was in front just before the program, with the commands
// served through the dispatcher. Tests arrange what the simulated editor holds, start a read or a
// command, and then judge it by the events sent to the windows, the clipboard's content and the
// two marks the pasteboard keeps: program_copy() and own_write(). Translation is not switched on
// here, so a test that needs it calls switch_on() first.
class TranslationTest : public testing::CommandsFixture {
 protected:
  void SetUp() override {
    CommandsFixture::SetUp();
    clock.set(kAt);
    for (const char* label : {"pet", "chat"})
      ASSERT_TRUE(desktop.shell.create_window({.label = label, .url = "x.html", .title = label, .size = {192, 208}}));
    ASSERT_TRUE(desktop.shell.hide("chat"));
    ASSERT_TRUE(chat::ensure(desktop.shell));
    // Built over the fixture's session and test clock, so its waits end only when a test advances
    // that clock; see read() and driven().
    bridge = std::make_shared<native::Bridge>(testing::bridge_parts(desktop.session), clock);
    ASSERT_TRUE(app.manage(bridge));
    ASSERT_TRUE(app.manage(permission_switches));
    desktop.session.applications.launch({.pid = kEditor, .id = "org.gnome.TextEditor", .focused = FocusedElement{}});
    // Begun before the two changes of the front application below, so that both happen while the
    // applications are being watched.
    bridge->companion_watch_apps();
    // The user worked in the editor, then came to the program (the pet's menu).
    desktop.session.applications.bring_forward(kEditor);
    desktop.session.applications.bring_forward(desktop.session.applications.own_pid());
    desktop.session.clipboard.other_program_writes(kUserBoard);
    write_pet("mochi", "Mochi", "");
    quimbly::commands::Table table;
    ASSERT_TRUE(add_rows(table));
    serve(std::move(table), "mochi");
    // The constructor call below dereferences the companion several times, so a null one has to
    // end SetUp here.
    ASSERT_NE(companion, nullptr);
    translation = std::make_shared<Translation>(app, desktop.shell, *bridge, *companion, *companion->folder(), *companion,
                                                *chat, tips, *permission_switches, *state, view);
    ASSERT_TRUE(app.manage(translation));
  }

  // The chat panel's translations view as the program hands it to translation, once a test made the
  // panel.
  struct PanelView final : TranslationsView {
    explicit PanelView(app::App& app) : app(app) {}
    Status open_translations() override {
      // Until a test sets `panel`, both calls report a failure instead of dereferencing a null
      // pointer.
      if (!panel) return fail("no panel");
      return chat_window::open_translations(*panel);
    }
    Status toggle_translations() override {
      if (!panel) return fail("no panel");
      return chat_window::toggle_translations(*panel);
    }
    app::App& app;
    std::shared_ptr<chat_window::ChatWindow> panel;
  };

  // The companion's switches without a brain (the reads need none).
  void switch_on(bool translation = true) {
    // Starts from the current settings and changes two fields, so whatever else a test has set
    // stays. Nothing is synced with a brain here, which is why replacing the settings is enough
    // for the reads.
    companion::Settings settings = companion->settings();
    settings.enabled = true;
    settings.translation = translation;
    companion->replace_settings(settings);
  }
  // Turns on `enabled` alone and leaves `translation` as it was, so a test that translates calls
  // switch_on() before this. It returns only after the brain's first "ready" event, so a command
  // sent next finds a brain that has started.
  void start_brain() {
    companion::Settings settings = companion->settings();
    settings.enabled = true;
    companion->replace_settings(settings);
    {
      // The configuration lock is held for the sync and released at the end of this block, before
      // the wait for the brain begins.
      std::lock_guard configuration(companion->configuration());
      ASSERT_TRUE(companion->sync(settings, ""));
    }
    wait_brain_event("ready", 1);
  }

  // Changes the simulated editor in place. A failed assertion in here leaves only this helper, not
  // the test that called it.
  void editor(const std::function<void(SimApplication&)>& change) {
    ASSERT_TRUE(desktop.session.applications.update(kEditor, change));
  }

  // A read as the menu's thread makes it, with the test clock moved while it waits.
  void read(std::uint64_t generation, platform::Pid target = kEditor) {
    testing::drive(clock, [&] {
      // The start time is fixed at kAt however far earlier reads have moved the clock, which lets
      // the expected payloads carry one constant "at".
      translation->read_selection(kAt, generation, target);
      return true;
    });
  }

  // The payloads the bubble was opened on since the last look; the last one says whether the bubble
  // takes the keyboard now (the bubble is made focusable exactly when it is opened focused).
  std::vector<std::string> bubble() {
    // Each call consumes what it looks at: `seen` is the index of the first event not yet
    // examined. Tests therefore also call this with the result ignored, to drop earlier openings
    // before the step they want to judge.
    std::vector<std::string> shown;
    const auto all = desktop.events.all();
    for (std::size_t i = seen; i < all.size(); ++i) {
      if (all[i].target != "bubble" || all[i].event != chat::kBubbleOpenEvent) continue;
      shown.push_back(json::compact(all[i].payload));
    }
    // Moves past all events, including those for other windows that the loop skipped.
    seen = all.size();
    // Focusability is read from the window as it is now, not from the event, so it can only speak
    // for the last opening. With two openings since the last look, the first never gets the "
    // focused" suffix.
    if (!shown.empty() && desktop.shell.window("bubble")->focusable) shown.back() += " focused";
    return shown;
  }

  // A call that waits on the test clock (a paste's activation and restore), from the bubble.
  Result<json::Record> driven(const std::string& command, Value args) {
    // A promise cannot be copied. Behind a shared pointer the callback holding it can be, and the
    // promise lives until the answer comes, even if that is on another thread.
    auto promise = std::make_shared<std::promise<Result<json::Record>>>();
    std::future<Result<json::Record>> answered = promise->get_future();
    desktop.shell.invoke("bubble", command, std::move(args),
                         [promise](Result<json::Record> outcome) { promise->set_value(std::move(outcome)); });
    // The bound runs on real time, because the test clock moves only when this loop moves it and
    // could never end a stuck wait.
    const auto give_up_at = std::chrono::steady_clock::now() + testing::kWaitBound;
    while (answered.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > give_up_at)
        testing::give_up(command, testing::kWaitBound, std::source_location::current());
      // Time advances one millisecond at a time, and only while something is waiting on the clock.
      // Advancing without a waiter would let the clock run ahead of a command that has yet to
      // begin its wait.
      if (clock.await_waiters(1, std::chrono::milliseconds(1))) clock.advance(std::chrono::milliseconds(1));
    }
    return testing::get(std::move(answered));
  }

  // Unlike bubble(), this has no cursor: it returns the kinds of all the pet's motions since the
  // test began.
  std::vector<std::string> motions() {
    std::vector<std::string> kinds;
    for (const auto& sent : desktop.events.all())
      if (sent.target == "pet" && sent.event == kMotionEvent) kinds.push_back(sent.payload["kind"].get<std::string>());
    return kinds;
  }

  std::shared_ptr<native::Bridge> bridge;
  std::shared_ptr<permissions::Permissions> permission_switches = std::make_shared<permissions::Permissions>();
  tips::Tips tips{data.path()};
  PanelView view{app};
  std::shared_ptr<Translation> translation;
  // Position in the desktop's event list up to which bubble() has looked.
  std::size_t seen = 0;
  // Filled by the tests that need scripted brain answers, before start_brain(). As a member it
  // outlives the test body and is still there during teardown.
  std::optional<testing::Scenario> scenario;
};

// The cases show the order of the sources by leaving the earlier ones empty: the focused element's
// selected text, then the primary selection, then a synthetic copy. Each read first tells the
// bubble "selecting" and then exactly one outcome.
TEST_F(TranslationTest, EachWayOfReadingTheSelectionAndWhatTheBubbleIsTold) {
  switch_on();
  const std::string selecting = R"({"at":1767225600000,"generation":G,"mode":"selecting"})";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string outcome;  // the payload after "selecting"; G stands for the read's generation
    std::string logged;   // the brain log's line, when one is written
    bool keys;            // a synthetic copy was sent
  };
  const Case cases[] = {
      {"accessibility",
       [this] {
         // The surrounding spaces and the line break come back unchanged in "source": the text is
         // not trimmed on its way to the bubble.
         editor([](SimApplication& a) { a.focused = FocusedElement{.selected_text = "  Guten Tag\n"}; });
       },
       R"({"at":1767225600000,"generation":G,"mode":"translate","source":"  Guten Tag\n","target":501})",
       "selection accessibility", false},
      {"the text the editor holds selected",
       [this] {
         // The primary text carries the same application id the editor was launched with, which
         // ties it to the application being read.
         desktop.session.clipboard.set_primary(platform::PrimaryText{"org.gnome.TextEditor", "Bonjour"});
       },
       R"({"at":1767225600000,"generation":G,"mode":"translate","source":"Bonjour","target":501})",
       "selection primary", false},
      {"a synthetic copy",
       [this] { editor([](SimApplication& a) { a.selection = "Hola"; }); },
       R"({"at":1767225600000,"generation":G,"mode":"translate","source":"Hola","target":501})", "selection copy", true},
      {"only white space selected",
       [this] { editor([](SimApplication& a) { a.focused = FocusedElement{.selected_text = " \n "}; }); },
       R"({"at":1767225600000,"mode":"translate-input"} focused)", "", false},
      {"a password field",
       [this] {
         // The password sits in all three places a read could take it from. The expected outcome
         // is the empty typing box with no key sent, so neither the primary selection nor a
         // synthetic copy may serve as a fallback for a password field.
         editor([](SimApplication& a) {
           a.focused = FocusedElement{.is_password = true, .selected_text = "hunter2"};
           a.selection = "hunter2";
         });
         desktop.session.clipboard.set_primary(platform::PrimaryText{"org.gnome.TextEditor", "hunter2"});
       },
       R"({"at":1767225600000,"mode":"translate-input"} focused)", "", false},
      {"no accessibility",
       [this] { desktop.session.accessibility.set_trusted(false); },
       R"({"at":1767225600000,"mode":"error","reason":"permission"})", "", false},
      {"the copy failed",
       [this] {
         editor([](SimApplication& a) { a.selection = "Hola"; });
         // With a selection that only a copy can reach, failing keys leave no other source, and
         // the bubble is told "clipboard" rather than being offered the typing box.
         desktop.session.synthetic_keys.set_keys_fail(true);
       },
       R"({"at":1767225600000,"mode":"error","reason":"clipboard"})", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one desktop, so every source, the accessibility trust and the key failure go
    // back to neutral before a case arranges its own. Otherwise the "Bonjour" of one case could
    // answer the read of the next.
    editor([](SimApplication& a) {
      a.focused = FocusedElement{};
      a.selection.clear();
    });
    desktop.session.clipboard.set_primary(std::nullopt);
    desktop.session.accessibility.set_trusted(true);
    desktop.session.synthetic_keys.set_keys_fail(false);
    desktop.session.applications.bring_forward(desktop.session.applications.own_pid());
    // Removed so that the log can hold only this case's line; the check below demands exactly one
    // line or none.
    std::filesystem::remove_all(companion->dir() / "logs");
    const std::size_t keys = desktop.session.synthetic_keys.keys().size();
    c.arrange();
    // The generation identifies this read. A later begin_read() or void_pending_reads() makes it
    // outdated, and an outdated read shows nothing more.
    const std::uint64_t generation = selection::begin_read();
    bubble();
    read(generation);
    auto with_generation = [&](std::string text) {
      // Only the first capital G is replaced. In the payloads that have a placeholder it comes
      // before the source text, so with generation 7 the text reads "generation":7 while the G of
      // "Guten Tag" stays.
      if (auto at = text.find('G'); at != std::string::npos) text.replace(at, 1, std::to_string(generation));
      return text;
    };
    EXPECT_EQ(bubble(), (std::vector<std::string>{with_generation(selecting), with_generation(c.outcome)}));
    // Sent keys accumulate over the cases, so a synthetic copy shows as growth over the number
    // taken before the read.
    EXPECT_EQ(desktop.session.synthetic_keys.keys().size() > keys, c.keys);
    // The user's clipboard is as it was, and the count after the read is the program's own.
    EXPECT_EQ(desktop.session.clipboard.board(), kUserBoard);
    EXPECT_EQ(bridge->pasteboard().program_copy(), desktop.session.clipboard.board_count());
    const auto log_file = companion->dir() / "logs" / "brain.log";
    const std::string log = std::filesystem::exists(log_file) ? testing::read_file(log_file) : "";
    if (c.logged.empty()) {
      EXPECT_EQ(log, "");
    } else {
      // One line: the time, then the way the text was read (never the text).
      EXPECT_TRUE(log.ends_with(" " + c.logged + "\n") && log.find('\n') == log.size() - 1) << log;
    }
  }
}

TEST_F(TranslationTest, NothingIsReadWithTheProgramsAccessibilitySwitchOffOrWithoutATarget) {
  switch_on();
  // A readable selection is there on purpose: the typing box must come from the missing target,
  // not from an empty selection.
  editor([](SimApplication& a) { a.focused = FocusedElement{.selected_text = "Hallo"}; });
  // No application came forward before the program: the user types the text instead.
  read(selection::begin_read(), 0);
  auto shown = bubble();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back(), R"({"at":1767225600000,"mode":"translate-input"} focused)");
  // Here the system still trusts the program and only the program's own switch is off, which the
  // bubble is told as "permissionOff". Missing system trust gives "permission" instead.
  platform::sim::Access sim_access;
  ASSERT_TRUE(permissions::set_permission_enabled(*permission_switches, state.get(), sim_access, desktop.shell,
                                                  "accessibility", false));
  // The user copies again: the count the read above left marked is behind.
  ASSERT_TRUE(desktop.session.clipboard.write_board(kUserBoard));
  const std::int64_t count = desktop.session.clipboard.board_count();
  const std::int64_t marked = bridge->pasteboard().program_copy();
  // A precondition for the last two checks. If mark and count were already equal, an unchanged
  // mark would not prove that the refused read left it alone.
  ASSERT_NE(marked, count);
  bubble();
  read(selection::begin_read());
  // Exactly one payload: with the switch off, the refusal comes without a "selecting" before it.
  EXPECT_EQ(bubble(), std::vector<std::string>{R"({"at":1767225600000,"mode":"error","reason":"permissionOff"})"});
  EXPECT_EQ(bridge->pasteboard().program_copy(), marked);
  EXPECT_EQ(desktop.session.clipboard.board_count(), count);
}

TEST_F(TranslationTest, AReadOvertakenByANewerOneShowsNothingMore) {
  switch_on();
  // Only a synthetic copy can reach this selection, so each read has to send a key, and the key
  // hook below gets its chance to interrupt the read halfway.
  editor([](SimApplication& a) { a.selection = "Hola"; });
  desktop.session.applications.bring_forward(kEditor);
  struct Case {
    std::string name;
    std::function<void()> during_copy;  // while the copy key reaches the editor
  };
  // Hiding the bubble and opening the typing box come down to the same call, which outdates the
  // running read. The third case leaves the generation alone and switches translation off instead,
  // so the read has to look at the settings again after the copy.
  const Case cases[] = {{"the bubble hidden", [] { selection::void_pending_reads(); }},
                        {"the typing box opened", [] { selection::void_pending_reads(); }},
                        {"translation switched off", [this] { switch_on(false); }}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Repeated for each case because a case may switch translation off.
    switch_on();
    desktop.session.synthetic_keys.on_key([&](platform::Pid, SyntheticKey) { c.during_copy(); });
    const std::uint64_t generation = selection::begin_read();
    bubble();
    read(generation);
    const auto shown = bubble();
    // "selecting" went out before the key was sent. The outcome that would normally follow is
    // missing, yet the clipboard must still be given back.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(shown[0].find("selecting"), std::string::npos);
    EXPECT_EQ(desktop.session.clipboard.board(), kUserBoard);
  }
  // Without this, a later key would run the last case's step again and switch translation off.
  desktop.session.synthetic_keys.on_key({});

  // Two starts from the menu while a write holds the clipboard: the first read finds itself overtaken
  // when its turn comes, and only the second shows what it read.
  switch_on();
  editor([](SimApplication& a) { a.focused = FocusedElement{.selected_text = "zweimal"}; });
  bubble();
  // Both commands are called while this write holds the clipboard and must return without waiting
  // for their reads. The hold lasts until both have announced "selecting", so neither read can
  // finish before the second has begun.
  bridge->pasteboard().write([&] {
    ASSERT_TRUE(call("translate_selection_from_menu", Value::object()));
    ASSERT_TRUE(call("retry_selection", Value::object()));
    testing::eventually([&] {
      std::size_t selecting = 0;
      for (const auto& sent : desktop.events.all())
        if (sent.event == chat::kBubbleOpenEvent && sent.payload["mode"] == "selecting") ++selecting;
      // The events are counted from the start of the test: one "selecting" from each of the three
      // cases plus the two started here, five in all.
      return selecting >= 2 + 3;  // the cases above showed three
    });
  });
  // Taken after both starts, so it is the generation of the retry, the newer of the two reads.
  const std::uint64_t second = selection::generation();
  auto translated = [&] {
    std::vector<std::uint64_t> generations;
    for (const auto& sent : desktop.events.all())
      if (sent.event == chat::kBubbleOpenEvent && sent.payload["mode"] == "translate")
        generations.push_back(sent.payload["generation"].get<std::uint64_t>());
    return generations;
  };
  testing::eventually([&] { return !translated().empty(); });
  // The list covers the whole test, so this also confirms that none of the three interrupted reads
  // showed a translation.
  EXPECT_EQ(translated(), std::vector<std::uint64_t>{second});
}

TEST_F(TranslationTest, TheStartsAndTheTypingBoxWhileTranslationIsOff) {
  editor([](SimApplication& a) { a.focused = FocusedElement{.selected_text = "Hallo"}; });
  const std::uint64_t before = selection::generation();
  // The menu's start answers null and not an error while translation is off; the two commands
  // after it answer "disabled". None of them may take a new generation, which would overtake a
  // read for nothing.
  EXPECT_EQ(call("translate_selection_from_menu", Value::object()), Result<json::Record>(json::Record(nullptr)));
  EXPECT_EQ(call("open_translate_input", Value::object()).error(), "disabled");
  EXPECT_EQ(call("translate_selection", {{"text", "Hallo"}, {"token", "t1"}}).error(), "disabled");
  EXPECT_EQ(selection::generation(), before);
  EXPECT_TRUE(bubble().empty());

  switch_on();
  ASSERT_TRUE(call("open_translate_input", Value::object()));
  EXPECT_EQ(selection::generation(), before + 1);  // a read still running shows nothing
  EXPECT_EQ(bubble(), std::vector<std::string>{R"({"at":1767225600000,"mode":"translate-input"} focused)"});
}

TEST_F(TranslationTest, TranslationsWithTheActionTranslateGoIntoTheHistory) {
  // The number after # is the position of the call, so the order of the five translate_selection
  // calls below decides which answer each one gets.
  scenario.emplace(Value{{"translate#1", {{{"result", {{"text", "Good day"}, {"into", "en"}}}}}},
                         {"translate#2", {{{"result", {{"text", "Polished"}}}}}},
                         {"translate#3", {{{"result", {{"text", 42}}}}}},
                         {"translate#4", {{{"error", {{"code", 1}, {"message", "stopped"}}}}}},
                         {"translate#5", {{{"error", {{"code", 1}, {"message", "model down"}}}}}}},
                   record);
  // Has to come before start_brain(), which does not switch translation on itself.
  switch_on();
  start_brain();
  auto first = call("translate_selection", {{"text", " Guten Tag "}, {"token", "t1"}});
  ASSERT_TRUE(first) << first.error();
  // The chat panel hears of each translation that went into the history, and of nothing else.
  const auto told_panel = [&] {
    // Counts over the whole test, so the same total of 1 after all five calls means that only the
    // first one was announced.
    std::size_t count = 0;
    for (const auto& sent : desktop.events.all())
      count += sent.target == "chat" && sent.event == kHistoryChangedEvent && sent.payload.is_null() ? 1 : 0;
    return count;
  };
  EXPECT_EQ(told_panel(), 1u);
  EXPECT_EQ(Value::parse(first->dump()), Value({{"text", "Good day"}, {"into", "en"}}));
  auto polished = call("translate_selection", {{"text", "rough"}, {"token", "t2"}, {"action", "polish"}, {"tone", "formal"}});
  ASSERT_TRUE(polished) << polished.error();
  // The result's text is the number 42. The caller still gets the result, but without a string
  // there is nothing to store.
  EXPECT_TRUE(call("translate_selection", {{"text", "odd"}, {"token", "t3"}}));  // returned, not recorded
  EXPECT_EQ(call("translate_selection", {{"text", "x"}, {"token", "t4"}}).error(), "stopped");
  EXPECT_EQ(call("translate_selection", {{"text", "x"}, {"token", "t5"}}).error(), "model down");
  EXPECT_EQ(told_panel(), 1u);  // a polish, a result that is no text, a stop and a failure record nothing

  const auto sent = received("translate");
  ASSERT_EQ(sent.size(), 5u);
  // The call gave only text and token. The action "translate", the target "auto" and the null tone
  // are filled in before the request goes to the brain, and the text keeps its outer spaces.
  EXPECT_EQ(sent[0], Value({{"action", "translate"}, {"target", "auto"}, {"text", " Guten Tag "}, {"token", "t1"}, {"tone", nullptr}}));
  EXPECT_EQ(sent[1], Value({{"action", "polish"}, {"target", "auto"}, {"text", "rough"}, {"token", "t2"}, {"tone", "formal"}}));
  // One pair for each of the five calls. The stopped fourth call ends in "idle" like a success;
  // only the failing fifth ends in "error".
  EXPECT_EQ(motions(), (std::vector<std::string>{"thinking", "idle", "thinking", "idle", "thinking", "idle", "thinking", "idle",
                                                 "thinking", "error"}));

  auto history = call("translation_history", Value::object());
  ASSERT_TRUE(history) << history.error();
  EXPECT_EQ(json::compact(*history), R"([{"id":1,"source":" Guten Tag ","result":"Good day","at":1767225600000,"into":"en"}])");
  // No row has the id 7: deleting it succeeds and changes nothing. A null id, further down,
  // deletes every row.
  ASSERT_TRUE(call("delete_translation", {{"id", 7}}));
  EXPECT_EQ(call("translation_history", Value::object())->size(), 1u);
  ASSERT_TRUE(call("delete_translation", {{"id", nullptr}}));
  EXPECT_EQ(json::compact(*call("translation_history", Value::object())), "[]");

  // A history that cannot be read or written says so in the user's words.
  for (const char* name : {"history.sqlite3", "history.sqlite3-wal", "history.sqlite3-shm"})
    std::filesystem::remove(companion->dir() / name);
  // A directory under the database's name cannot be opened as a database file, so reading and
  // deleting both fail, whatever rights the test runs with.
  std::filesystem::create_directories(companion->dir() / "history.sqlite3");
  auto unreadable = call("translation_history", Value::object());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), "Couldn't read the translations");
  auto undeletable = call("delete_translation", {{"id", nullptr}});
  ASSERT_FALSE(undeletable);
  EXPECT_EQ(undeletable.error(), "Couldn't delete the translations");
}

TEST_F(TranslationTest, TheTranslationReplacesTheSelectionAndTheClipboardComesBack) {
  switch_on();
  desktop.session.applications.bring_forward(kEditor);
  // Goes through driven() because the command waits on the test clock; a plain call would leave
  // nobody to advance it.
  auto replaced = driven("replace_with_translation", {{"text", "Good day"}, {"target", kEditor}});
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(desktop.session.synthetic_keys.pasted(kEditor), std::vector<std::string>{"Good day"});
  EXPECT_EQ(desktop.session.clipboard.board(), kUserBoard);
  // Giving the clipboard back is itself a write and raises the count. Both marks have to stand on
  // that last count, or the restored content would look like a new copy by the user.
  EXPECT_EQ(bridge->pasteboard().program_copy(), desktop.session.clipboard.board_count());
  EXPECT_EQ(bridge->pasteboard().own_write(), desktop.session.clipboard.board_count());

  struct Case {
    std::string name;
    std::string text;
    std::int64_t target;
    std::string error;
    bool marks;  // the count is marked as the program's own
  };
  // The two failures differ in their marks. Without a target the count still ends up marked as the
  // program's own; text with a NUL is turned away before the mark is touched. The length 3 is
  // given because a string built from the bare literal would end at the NUL and hold just "a".
  const Case cases[] = {{"no target", "Good day", 0, "Couldn't replace the selection", true},
                        {"a NUL", std::string("a\0b", 3), kEditor, "The translation contains invalid characters", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(desktop.session.clipboard.write_board(kUserBoard));  // the user copies again
    const std::int64_t marked = bridge->pasteboard().program_copy();
    // Ensures the mark starts out behind the count, so that the check after the call can tell a
    // fresh mark from an old one.
    ASSERT_NE(marked, desktop.session.clipboard.board_count());
    EXPECT_EQ(driven("replace_with_translation", {{"text", c.text}, {"target", c.target}}).error(), c.error);
    EXPECT_EQ(bridge->pasteboard().program_copy(), c.marks ? desktop.session.clipboard.board_count() : marked);
    EXPECT_EQ(desktop.session.clipboard.board(), kUserBoard);
  }
  desktop.session.accessibility.set_trusted(false);
  EXPECT_EQ(driven("replace_with_translation", {{"text", "x"}, {"target", kEditor}}).error(), "Couldn't replace the selection");
}

TEST_F(TranslationTest, CopyingAndReadingTheClipboard) {
  EXPECT_EQ(json::compact(*call("read_clipboard_text", Value::object())), R"("the user's own")");
  ASSERT_TRUE(call("copy_translation", {{"text", "Good day"}}));
  EXPECT_EQ(json::compact(*call("read_clipboard_text", Value::object())), R"("Good day")");
  EXPECT_EQ(bridge->pasteboard().program_copy(), desktop.session.clipboard.board_count());
  // Not one of the writes the history skips: the user copied it.
  EXPECT_NE(bridge->pasteboard().own_write(), desktop.session.clipboard.board_count());

  // The count of the successful copy above, on which the mark stands. Neither the NUL text nor the
  // refused write may move the mark away from it.
  const std::int64_t count = desktop.session.clipboard.board_count();
  EXPECT_EQ(call("copy_translation", {{"text", std::string("a\0b", 3)}}).error(), "The translation contains invalid characters");
  desktop.session.clipboard.set_board_refuses_writes(true);
  EXPECT_EQ(call("copy_translation", {{"text", "refused"}}).error(), "Can't write to the clipboard right now");
  EXPECT_EQ(bridge->pasteboard().program_copy(), count);
  desktop.session.clipboard.set_board_refuses_writes(false);
  // A board without any item reads as an empty string, not as an error.
  ASSERT_TRUE(desktop.session.clipboard.write_board({}));
  EXPECT_EQ(json::compact(*call("read_clipboard_text", Value::object())), R"("")");

  EXPECT_EQ(json::compact(*call("selection_access", Value::object())), "true");
  // Withdrawing the trust changes selection_access alone; copy_key_access still answers true.
  desktop.session.accessibility.set_trusted(false);
  EXPECT_EQ(json::compact(*call("selection_access", Value::object())), "false");
  EXPECT_EQ(json::compact(*call("copy_key_access", Value::object())), "true");
  EXPECT_EQ(json::compact(*call("copy_key_preferences", Value::object())), "null");
}

TEST_F(TranslationTest, TheTranslationsViewOpensFromThePagesAndTheShortcutTogglesIt) {
  auto panel = std::make_shared<chat_window::ChatWindow>(app.shell(), app, chat);
  ASSERT_TRUE(app.manage(panel));
  // From here on PanelView passes its calls to a real panel; before this they would fail with "no
  // panel".
  view.panel = panel;
  ASSERT_TRUE(desktop.shell.destroy("chat"));  // the panel makes its own window
  // Looks at the last event only. That is enough because each step below expects a different event
  // from the one before, so a shortcut that did nothing would leave the old name and fail the
  // check.
  auto last_to_panel = [&] {
    std::string last;
    for (const auto& sent : desktop.events.all())
      if (sent.target == "chat") last = sent.event;
    return last;
  };
  // With translation off the shortcut does nothing; the pages may still open the view.
  translation->translate_shortcut();
  // No window was created, which shows that the shortcut stopped before it reached the panel. The
  // next command opens the view with translation still off.
  EXPECT_FALSE(desktop.shell.has_window("chat"));
  ASSERT_TRUE(call("open_translations", Value::object()));
  ASSERT_TRUE(desktop.shell.has_window("chat"));
  EXPECT_TRUE(desktop.shell.window("chat")->visible);
  EXPECT_TRUE(panel->translations_view());
  EXPECT_EQ(last_to_panel(), "chat-translations");

  // The shortcut closes the view it shows with the focus, and opens it otherwise.
  switch_on();
  // Focus decides between the two outcomes of the shortcut: the view is already showing, and with
  // the focus on it the shortcut closes it. Once the focus is taken away below, the same shortcut
  // asks for the view again.
  ASSERT_TRUE(desktop.shell.user_focuses("chat", true));
  translation->translate_shortcut();
  EXPECT_EQ(last_to_panel(), "chat-window-close");
  ASSERT_TRUE(desktop.shell.user_focuses("chat", false));
  translation->translate_shortcut();
  EXPECT_EQ(last_to_panel(), "chat-translations");
}

}  // namespace
}  // namespace quimbly::translation
