// Global shortcuts: reading and printing accelerators, the desired table and its checks, claiming and
// releasing on the stand-in service (which lets a test hold a combination "elsewhere" and press keys),
// presses, the pause of the shortcut recorder, and the rewrite of earlier defaults.
#include "shortcuts/shortcuts.h"

#include <gtest/gtest.h>

#include "locale/locale.h"
#include "platform/sim/services.h"
#include "testing/english.h"
#include "testing/temp_dir.h"

namespace quimbly::shortcuts {
namespace {

Settings companion_on() {
  Settings settings;
  settings.enabled = true;
  return settings;
}

// The desired table as "Combination=action" lines, in the table's order.
std::vector<std::string> lines(const Table& table) {
  std::vector<std::string> out;
  for (const auto& [accelerator, action] : table) out.push_back(print(accelerator) + "=" + action);
  std::ranges::sort(out);
  return out;
}

// The actions, each noting its name when pressed and the held combinations when told.
class Noted final : public Actions {
 public:
  Noted(std::vector<std::string>& ran, std::vector<json::Value>& told) : ran_(ran), told_(told) {}
  void chat() override { ran_.push_back("chat"); }
  void panel() override { ran_.push_back("panel"); }
  void panel_off() override { ran_.push_back("panel-off"); }
  void vision() override { ran_.push_back("vision"); }
  void chat_snip() override { ran_.push_back("chat-snip"); }
  void translate() override { ran_.push_back("translate"); }
  void clipboard() override { ran_.push_back("clipboard"); }
  void held_changed(const json::Value& held) override { told_.push_back(held); }

 private:
  std::vector<std::string>& ran_;
  std::vector<json::Value>& told_;
};

class ShortcutsTest : public testing::EnglishTest {
 protected:
  void SetUp() override {
    EnglishTest::SetUp();
    bindings = std::make_shared<Bindings>(desktop.global_shortcuts, std::make_shared<Noted>(ran, told));
    app.manage(bindings);
    install(*bindings);
  }

  platform::sim::GlobalShortcuts& service() { return desktop.global_shortcuts; }

  platform::sim::Desktop desktop{platform::Folders{}};
  clock::TestClock clock;
  app::App app{desktop.services(), clock, 1};
  std::shared_ptr<Bindings> bindings;
  std::vector<std::string> ran;
  std::vector<json::Value> told;  // each list of combinations held elsewhere, as the window hears it
};

json::Value held(std::initializer_list<std::pair<const char*, const char*>> list) {
  json::Value out = json::Value::array();
  for (const auto& [keys, action] : list) out.push_back({{"keys", keys}, {"action", action}});
  return out;
}

// ---- Accelerators ---------------------------------------------------------------------------------------

TEST(AcceleratorTest, ReadsEverySpellingOfACombinationAndPrintsOneForm) {
  struct Case {
    std::string_view text;
    std::string_view printed;  // empty: malformed
  };
  const Case cases[] = {
      {"Control+Shift+2", "Control+Shift+2"},
      {" shift + CTRL +digit2 ", "Control+Shift+2"},
      {"Super+Alt+Control+Shift+KeyS", "Control+Alt+Shift+Super+S"},
      {"Cmd+Option+space", "Alt+Super+Space"},
      {"Command+Up", "Super+ArrowUp"},
      {"CmdOrCtrl+F12", "Control+F12"},
      {"Control+Control+a", "Control+A"},
      {"alt+-", "Alt+Minus"},
      {"Alt+Num7", "Alt+Numpad7"},
      {"MediaPlayPause", "MediaPlayPause"},
      // Malformed.
      {"", ""},
      {"   ", ""},
      {"Control+", ""},
      {"+A", ""},
      {"Control++A", ""},
      {"Control+ +A", ""},
      {"Control+Shift", ""},  // modifiers only
      {"Shift", ""},
      {"A+Control", ""},  // a token after the main key
      {"Control+A+B", ""},
      {"Hyper+A", ""},
      {"Control+F25", ""},
      {"Control+Ä", ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.text);
    if (c.printed.empty()) {
      EXPECT_FALSE(parsed.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(print(*parsed), c.printed) << c.text;
    EXPECT_EQ(parse(print(*parsed)), parsed) << c.text;
  }
}

// ---- The desired table ------------------------------------------------------------------------------------

TEST(DesiredTest, TakesTheSwitchedOnShortcutsAndNamesTheFirstBadOne) {
  locale::set("en");
  struct Case {
    std::string_view name;
    std::function<void(Settings&)> change;
    std::vector<std::string> table;  // when it succeeds
    std::string_view error;          // else
  };
  const std::vector<std::string> all_defaults = {"Control+Shift+1=panel", "Control+Shift+2=clipboard",
                                                 "Control+Shift+3=translate", "Control+Shift+4=vision"};
  const Case cases[] = {
      {"companion off: the clipboard and the panel's, which says what it needs; a bad chat text unread",
       [](Settings& s) {
         s.enabled = false;
         s.chatShortcut = "Control+";
       },
       {"Control+Shift+1=panel-off", "Control+Shift+2=clipboard"}, ""},
      {"companion off with a malformed panel text: left out, no error",
       [](Settings& s) {
         s.enabled = false;
         s.panelShortcut = "Control+";
       },
       {"Control+Shift+2=clipboard"}, ""},
      {"companion off with the panel's text the clipboard's: the clipboard keeps it",
       [](Settings& s) {
         s.enabled = false;
         s.panelShortcut = "Shift+Control+2";
       },
       {"Control+Shift+2=clipboard"}, ""},
      {"companion on with the defaults", [](Settings&) {}, all_defaults, ""},
      {"chat and chat-snip set",
       [](Settings& s) {
         s.chatShortcut = "Alt+Space";
         s.chatSnipShortcut = "Alt+Shift+5";
       },
       {"Alt+Shift+5=chat-snip", "Alt+Space=chat", "Control+Shift+1=panel", "Control+Shift+2=clipboard",
        "Control+Shift+3=translate", "Control+Shift+4=vision"},
       ""},
      {"vision off: vision and chat-snip neither read nor taken",
       [](Settings& s) {
         s.vision = false;
         s.visionShortcut = "";
         s.chatSnipShortcut = "Bad+Key";
       },
       {"Control+Shift+1=panel", "Control+Shift+2=clipboard", "Control+Shift+3=translate"}, ""},
      {"translation off", [](Settings& s) { s.translation = false; },
       {"Control+Shift+1=panel", "Control+Shift+2=clipboard", "Control+Shift+4=vision"}, ""},
      {"blank chat", [](Settings& s) { s.chatShortcut = "  "; }, all_defaults, ""},
      {"malformed chat", [](Settings& s) { s.chatShortcut = "Control+Shift"; }, {}, "The chat shortcut is malformed"},
      {"empty panel", [](Settings& s) { s.panelShortcut = ""; }, {}, "The sidebar shortcut is malformed"},
      {"malformed vision", [](Settings& s) { s.visionShortcut = "4+Control"; }, {}, "The screenshot shortcut is malformed"},
      {"malformed chat-snip", [](Settings& s) { s.chatSnipShortcut = "Control++5"; }, {},
       "The screenshot shortcut is malformed"},
      {"blank translation", [](Settings& s) { s.translationShortcut = " "; }, {}, "The translation shortcut is malformed"},
      {"empty clipboard", [](Settings& s) { s.clipboardShortcut = ""; }, {}, "Invalid clipboard shortcut"},
      {"panel and clipboard the same", [](Settings& s) { s.clipboardShortcut = "Control+Shift+1"; }, {},
       "Two shortcuts are the same"},
      {"the same, written otherwise", [](Settings& s) { s.clipboardShortcut = "ctrl + shift + digit1"; }, {},
       "Two shortcuts are the same"},
      {"chat-snip the same as vision", [](Settings& s) { s.chatSnipShortcut = "Shift+Control+4"; }, {},
       "Two shortcuts are the same"},
      {"the first failure wins", [](Settings& s) {
         s.panelShortcut = "Control+Shift+3";  // the same as translation, checked later
         s.visionShortcut = "nonsense";
       },
       {}, "The screenshot shortcut is malformed"},
  };
  for (const auto& c : cases) {
    Settings settings = companion_on();
    c.change(settings);
    auto table = desired(settings);
    if (c.error.empty()) {
      ASSERT_TRUE(table.has_value()) << c.name << ": " << table.error();
      EXPECT_EQ(lines(*table), c.table) << c.name;
    } else {
      EXPECT_EQ(table, Result<Table>(fail(std::string(c.error)))) << c.name;
    }
  }
  // The texts are looked up when the failure happens.
  locale::set("zh");
  Settings bad = companion_on();
  bad.panelShortcut = "";
  EXPECT_EQ(desired(bad).error(), locale::t_in("zh", "host.panelKeyBad"));
}

// ---- Claiming and releasing -------------------------------------------------------------------------------

TEST_F(ShortcutsTest, ClaimsExactlyTheDesiredCombinationsAndLeavesUnchangedOnesAlone) {
  ASSERT_TRUE(apply(*bindings, Settings{}));
  EXPECT_EQ(service().registered(), (std::vector<std::string>{"Control+Shift+1", "Control+Shift+2"}));

  ASSERT_TRUE(apply(*bindings, companion_on()));
  EXPECT_EQ(service().registered(),
            (std::vector<std::string>{"Control+Shift+1", "Control+Shift+2", "Control+Shift+3", "Control+Shift+4"}));
  EXPECT_EQ(lines(bindings->table()), (std::vector<std::string>{"Control+Shift+1=panel", "Control+Shift+2=clipboard",
                                                                "Control+Shift+3=translate", "Control+Shift+4=vision"}));

  // The same settings again claim and release nothing.
  const auto calls = service().calls().size();
  ASSERT_TRUE(apply(*bindings, companion_on()));
  EXPECT_EQ(service().calls().size(), calls);

  // Swapping two texts keeps both claims; each combination starts the other action.
  Settings swapped = companion_on();
  std::swap(swapped.panelShortcut, swapped.translationShortcut);
  ASSERT_TRUE(apply(*bindings, swapped));
  EXPECT_EQ(service().calls().size(), calls);
  ASSERT_TRUE(service().press("Control+Shift+1"));
  ASSERT_TRUE(service().press("Control+Shift+3"));
  EXPECT_EQ(ran, (std::vector<std::string>{"translate", "panel"}));

  // Switching the companion off releases all but the clipboard and the panel's, which now says what the
  // panel needs.
  ASSERT_TRUE(apply(*bindings, Settings{}));
  EXPECT_EQ(service().registered(), (std::vector<std::string>{"Control+Shift+1", "Control+Shift+2"}));
  ASSERT_TRUE(service().press("Control+Shift+1"));
  EXPECT_EQ(ran, (std::vector<std::string>{"translate", "panel", "panel-off"}));
}

TEST_F(ShortcutsTest, ACombinationTakenElsewhereUndoesThePassExceptTheDefaultClipboard) {
  ASSERT_TRUE(apply(*bindings, Settings{}));
  service().hold_elsewhere("Alt+Shift+T");
  Settings taken = companion_on();
  taken.translationShortcut = "alt+shift+t";
  EXPECT_EQ(apply(*bindings, taken), Status(fail("That shortcut is taken. Please choose another")));
  // What this pass claimed went back; what was there before stays.
  EXPECT_EQ(service().registered(), (std::vector<std::string>{"Control+Shift+1", "Control+Shift+2"}));
  EXPECT_EQ(lines(bindings->table()), (std::vector<std::string>{"Control+Shift+1=panel-off", "Control+Shift+2=clipboard"}));

  // The default clipboard combination held by a clipboard manager: the program goes without it.
  platform::sim::Desktop other{platform::Folders{}};
  Bindings fresh{other.global_shortcuts};
  other.global_shortcuts.hold_elsewhere("Control+Shift+2");
  ASSERT_TRUE(apply(fresh, companion_on()));
  EXPECT_EQ(other.global_shortcuts.registered(),
            (std::vector<std::string>{"Control+Shift+1", "Control+Shift+3", "Control+Shift+4"}));
  EXPECT_EQ(fresh.table().size(), 3u);
  // The same combination written otherwise is the user's own choice: refused.
  Settings spelled = companion_on();
  spelled.clipboardShortcut = "Shift+Control+2";
  EXPECT_EQ(apply(fresh, spelled).error(), "That shortcut is taken. Please choose another");
  EXPECT_EQ(fresh.table().size(), 3u);

  // Switched off, the companion does not refuse its settings over the panel's combination held
  // elsewhere: the program goes without it.
  platform::sim::Desktop third{platform::Folders{}};
  Bindings off{third.global_shortcuts};
  third.global_shortcuts.hold_elsewhere("Alt+P");
  Settings held = Settings{};
  held.panelShortcut = "Alt+P";
  ASSERT_TRUE(apply(off, held));
  EXPECT_EQ(third.global_shortcuts.registered(), std::vector<std::string>{"Control+Shift+2"});
  EXPECT_EQ(lines(off.table()), std::vector<std::string>{"Control+Shift+2=clipboard"});
}

TEST_F(ShortcutsTest, AnOldCombinationThatCannotBeReleasedLeavesTheTableMirroringTheClaims) {
  ASSERT_TRUE(apply(*bindings, companion_on()));
  // Something released the vision combination behind the program's back; releasing it now fails.
  ASSERT_TRUE(service().unregister_shortcut("Control+Shift+4"));
  Settings moved = companion_on();
  moved.panelShortcut = "Alt+P";
  moved.visionShortcut = "Alt+V";
  EXPECT_EQ(apply(*bindings, moved), Status(fail("Couldn't release the shortcut")));
  // This pass's claims went back; the panel combination, released before the failure, left the table;
  // the rest stays as it was.
  EXPECT_EQ(service().registered(), (std::vector<std::string>{"Control+Shift+2", "Control+Shift+3"}));
  EXPECT_EQ(lines(bindings->table()), (std::vector<std::string>{"Control+Shift+2=clipboard",
                                                                "Control+Shift+3=translate", "Control+Shift+4=vision"}));
}

TEST_F(ShortcutsTest, APressRunsItsActionAndLettingGoDoesNothing) {
  Settings settings = companion_on();
  settings.chatShortcut = "Alt+Space";
  settings.chatSnipShortcut = "Alt+Shift+5";
  ASSERT_TRUE(apply(*bindings, settings));
  for (auto combination : {"Alt+Space", "Control+Shift+1", "Control+Shift+4", "Alt+Shift+5", "Control+Shift+3",
                           "Control+Shift+2"}) {
    ASSERT_TRUE(service().press(combination)) << combination;  // press and release
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"chat", "panel", "vision", "chat-snip", "translate", "clipboard"}));
  // A press of a combination the table does not hold does nothing.
  handle_press(*bindings, "Alt+Z", platform::KeyState::pressed);
  handle_press(*bindings, "not a combination", platform::KeyState::pressed);
  EXPECT_EQ(ran.size(), 6u);
}

TEST_F(ShortcutsTest, APauseReleasesEverythingUntilResumeClaimsTheCurrentSettingsAgain) {
  ASSERT_TRUE(apply(*bindings, companion_on()));
  // Resuming when not paused re-applies nothing.
  const auto calls = service().calls().size();
  ASSERT_TRUE(pause_shortcuts(*bindings, false));
  EXPECT_EQ(service().calls().size(), calls);

  ASSERT_TRUE(pause_shortcuts(*bindings, true));
  EXPECT_TRUE(bindings->is_paused());
  EXPECT_TRUE(service().registered().empty());
  EXPECT_TRUE(bindings->table().empty());
  EXPECT_FALSE(service().press("Control+Shift+2"));  // the recorder gets the keys
  handle_press(*bindings, "Control+Shift+2", platform::KeyState::pressed);
  EXPECT_TRUE(ran.empty());
  // A second pause releases nothing further.
  const auto paused_calls = service().calls().size();
  ASSERT_TRUE(pause_shortcuts(*bindings, true));
  EXPECT_EQ(service().calls().size(), paused_calls);

  // While paused, settings are still checked, and claimed only on resume.
  Settings bad = companion_on();
  bad.panelShortcut = "";
  EXPECT_EQ(apply(*bindings, bad).error(), "The sidebar shortcut is malformed");
  Settings changed = companion_on();
  changed.chatShortcut = "Alt+Space";
  ASSERT_TRUE(apply(*bindings, changed));
  EXPECT_TRUE(service().registered().empty());

  ASSERT_TRUE(resume(*bindings));
  EXPECT_FALSE(bindings->is_paused());
  EXPECT_EQ(service().registered(), (std::vector<std::string>{"Alt+Space", "Control+Shift+1", "Control+Shift+2",
                                                              "Control+Shift+3", "Control+Shift+4"}));
  ASSERT_TRUE(service().press("Alt+Space"));
  EXPECT_EQ(ran, std::vector<std::string>{"chat"});
}

// Keys another program holds when the program takes its keys back (the window lost focus after a
// recording) are left out rather than undoing the rest, and claimed by a later try once they are free;
// the default clipboard key held at the settings' first pass is tried again the same way. The window
// hears of each change in what is held, and a pause forgets what was held.
TEST_F(ShortcutsTest, KeysHeldElsewhereWhenTakenBackAreTriedAgainUntilClaimed) {
  Settings settings = companion_on();
  settings.chatShortcut = "Alt+Space";
  ASSERT_TRUE(apply(*bindings, settings));
  ASSERT_TRUE(pause_shortcuts(*bindings, true));
  service().hold_elsewhere("Alt+Space");
  service().hold_elsewhere("Control+Shift+2");
  ASSERT_TRUE(resume(*bindings));
  EXPECT_EQ(service().registered(),
            (std::vector<std::string>{"Control+Shift+1", "Control+Shift+3", "Control+Shift+4"}));
  const auto both = held({{"Alt+Space", "chat"}, {"Control+Shift+2", "clipboard"}});
  EXPECT_EQ(held_json(bindings->held()), both);
  EXPECT_EQ(told, std::vector<json::Value>{both});

  struct Step {
    const char* freed;  // what the other program let go before the try; null: nothing
    bool still_held;
    std::vector<std::string> registered;
    std::size_t told;
  };
  const Step steps[] = {
      {nullptr, true, {"Control+Shift+1", "Control+Shift+3", "Control+Shift+4"}, 1},
      {"Control+Shift+2", true, {"Control+Shift+1", "Control+Shift+2", "Control+Shift+3", "Control+Shift+4"}, 2},
      {"Alt+Space", false,
       {"Alt+Space", "Control+Shift+1", "Control+Shift+2", "Control+Shift+3", "Control+Shift+4"}, 3},
      {nullptr, false,
       {"Alt+Space", "Control+Shift+1", "Control+Shift+2", "Control+Shift+3", "Control+Shift+4"}, 3},
  };
  for (const Step& step : steps) {
    if (step.freed != nullptr) service().let_go_elsewhere(step.freed);
    EXPECT_EQ(retry(*bindings), step.still_held) << (step.freed ? step.freed : "nothing freed");
    EXPECT_EQ(service().registered(), step.registered);
    EXPECT_EQ(told.size(), step.told);
  }
  EXPECT_EQ(told[1], held({{"Alt+Space", "chat"}}));
  EXPECT_EQ(told[2], held({}));
  ASSERT_TRUE(service().press("Alt+Space"));
  ASSERT_TRUE(service().press("Control+Shift+2"));
  EXPECT_EQ(ran, (std::vector<std::string>{"chat", "clipboard"}));

  // The default clipboard key held when the settings are applied: left out, then claimed by a try.
  platform::sim::Desktop other{platform::Folders{}};
  std::vector<json::Value> heard;
  std::vector<std::string> pressed;
  Bindings fresh{other.global_shortcuts, std::make_shared<Noted>(pressed, heard)};
  other.global_shortcuts.hold_elsewhere("Control+Shift+2");
  ASSERT_TRUE(apply(fresh, companion_on()));
  EXPECT_EQ(heard, std::vector<json::Value>{held({{"Control+Shift+2", "clipboard"}})});
  // While paused nothing is tried, and nothing is held: every key was let go.
  ASSERT_TRUE(pause_shortcuts(fresh, true));
  EXPECT_TRUE(fresh.held().empty());
  other.global_shortcuts.let_go_elsewhere("Control+Shift+2");
  EXPECT_FALSE(retry(fresh));
  EXPECT_TRUE(other.global_shortcuts.registered().empty());
  ASSERT_TRUE(resume(fresh));
  EXPECT_EQ(other.global_shortcuts.registered().size(), 4u);
  EXPECT_EQ(heard.size(), 2u);  // held, then nothing held since the pause
}

TEST_F(ShortcutsTest, TheCommandPausesAndResumes) {
  ASSERT_TRUE(apply(*bindings, Settings{}));
  commands::Table table;
  ASSERT_TRUE(add_rows(table));
  commands::install(desktop.shell, std::make_shared<commands::Dispatcher>(app, std::move(table)));
  std::vector<Result<json::Record>> answers;
  auto record = [&](Result<json::Record> answer) { answers.push_back(std::move(answer)); };
  desktop.shell.invoke("quimbly", "pause_shortcuts", {{"paused", true}}, record);
  EXPECT_TRUE(service().registered().empty());
  desktop.shell.invoke("quimbly", "pause_shortcuts", {{"paused", false}}, record);
  EXPECT_EQ(service().registered(), (std::vector<std::string>{"Control+Shift+1", "Control+Shift+2"}));
  desktop.shell.invoke("quimbly", "pause_shortcuts", json::Value::object(), record);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0], json::Record(nullptr));
  EXPECT_EQ(answers[1], json::Record(nullptr));
  EXPECT_EQ(answers[2].error(),
            "invalid args `paused` for command `pause_shortcuts`: command pause_shortcuts missing required key paused");
  desktop.shell.set_command_handler({});
}

// ---- Earlier defaults -------------------------------------------------------------------------------------

TEST(RefreshDefaultsTest, RewritesTextsOfEarlierReleasesOnly) {
  struct Case {
    std::string Settings::*field;
    std::string text;
    std::string after;
  };
  const Case cases[] = {
      {&Settings::chatShortcut, "Alt+Space", ""},
      {&Settings::chatShortcut, "Control+Alt+Space", ""},
      {&Settings::chatShortcut, "Control+Alt+Shift+Super+Space", ""},
      {&Settings::chatShortcut, "alt+space", "alt+space"},  // compared exactly
      {&Settings::panelShortcut, "Alt+Shift+Space", "Control+Shift+1"},
      {&Settings::panelShortcut, "Control+Alt+Shift+C", "Control+Shift+1"},
      {&Settings::panelShortcut, "Control+Alt+D", "Control+Alt+D"},
      {&Settings::visionShortcut, "Shift+Super+2", "Control+Shift+4"},
      {&Settings::visionShortcut, "Alt+Shift+S", "Control+Shift+4"},
      {&Settings::visionShortcut, "Control+Alt+Shift+S", "Control+Shift+4"},
      {&Settings::translationShortcut, "", "Control+Shift+3"},
      {&Settings::translationShortcut, "Control+Alt+T", "Control+Shift+3"},
      {&Settings::clipboardShortcut, "", "Control+Shift+2"},
      {&Settings::clipboardShortcut, "Alt+Shift+V", "Control+Shift+2"},
      {&Settings::clipboardShortcut, "Control+Alt+V", "Control+Alt+V"},  // no generated forms
      {&Settings::chatSnipShortcut, "Alt+Shift+S", "Alt+Shift+S"},       // never rewritten
  };
  for (const auto& c : cases) {
    Settings settings;
    settings.*c.field = c.text;
    Settings expected;
    expected.*c.field = c.after;
    EXPECT_EQ(refresh_defaults(settings), c.text != c.after) << c.text;
    EXPECT_EQ(settings, expected) << c.text;
  }
  Settings current;
  EXPECT_FALSE(refresh_defaults(current));
}

}  // namespace
}  // namespace quimbly::shortcuts
