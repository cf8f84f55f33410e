// The bridge over a scripted desktop in memory: activation, the selection read, the clipboard's readers
// and writers, pasting, the pointer and the languages.
#include "native/bridge.h"

#include <gtest/gtest.h>

#include "base/image.h"
#include "native/drive.h"
#include "platform/sim/session.h"
#include "testing/bmp.h"
#include "testing/jpeg.h"
#include "testing/tiff.h"

namespace quimbly::native {
namespace {

namespace type = platform::board_type;
using platform::BoardContent;
using platform::BoardItem;
using platform::FocusedElement;
using platform::SyntheticKey;
using platform::sim::SimApplication;

// The process ids stand for running applications in every test below. They differ from 0 and 999,
// which the tests pass where no application may be found.
constexpr platform::Pid kEditor = 501;
constexpr platform::Pid kTerminal = 502;

// Encodes the same blank 3 by 2 picture on each call, so two calls give equal bytes. Tests rely on
// this when they write one result and compare the clipboard with a second. The result of the
// encoder is dereferenced unchecked, so an encoder that fails here breaks the test itself.
std::string png_bytes() {
  image::Picture picture = image::Picture::blank(3, 2);
  return *image::encode_png(picture);
}

// The user's clipboard before the program acts: two items, several types each.
const BoardContent kUserBoard = {
    BoardItem{{{std::string(type::text), "user text"}, {std::string(type::source), "org.gnome.Evince"}}},
    BoardItem{{{std::string(type::png), "\x89PNG..."}, {"application/x-custom", std::string("a\0b", 3)}}},
};

// Each test gets a fresh desktop, clock and bridge. Neither application is brought forward in the
// setup, so a test that needs one in front says so itself or lets the bridge activate it.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An editor that exposes its selection, a terminal that only copies it.
    session.applications.launch({.pid = kEditor, .id = "org.gnome.TextEditor",
                                 .focused = FocusedElement{.selected_text = "from accessibility"}});
    // The focused element exists but exposes no selected text, so a read through accessibility
    // finds nothing and the bridge has to go on to other ways. The terminal flag decides which
    // copy and paste keys are sent.
    session.applications.launch({.pid = kTerminal, .id = "org.gnome.Terminal", .focused = FocusedElement{},
                                 .selection = "copied words", .terminal = true});
    // Written as another program, so the bridge starts without a write of its own: own_write() is
    // still 0 until it writes or restores something.
    session.clipboard.other_program_writes(kUserBoard);
  }

  // Simulated time since the fixture was built. Calls that have to wait are run through
  // testing::drive with this clock; calls made directly are expected to finish without waiting.
  std::int64_t elapsed_ms() const { return clock.now_ms() - start_ms; }

  platform::sim::Session session;
  clock::TestClock clock;
  // Must stay below the clock: members are initialized in the order of declaration, and this one
  // reads it.
  const std::int64_t start_ms = clock.now_ms();
  // Declared last because it is built from the session's parts and the clock, which must exist by
  // then. Destruction runs the other way round, so the bridge goes before what it was given.
  Bridge bridge{{session.applications, session.accessibility, session.clipboard, session.synthetic_keys,
                 session.pointer, session.user_info},
                clock};
};

// The sequence goes up when an application other than the program comes forward, and the previous
// target remembers the last such one. Here it runs 1 for the editor at the start, 2 for the
// terminal, still 2 for the program itself, then 3 for the editor.
TEST_F(BridgeTest, WatchCountsOtherApplicationsAndRemembersTheLastOne) {
  // Before the watch there is no application to remember, and 0 stands for none.
  EXPECT_EQ(bridge.companion_previous_target(), 0);
  session.applications.bring_forward(kEditor);  // before the watch: not counted
  bridge.companion_watch_apps();
  EXPECT_EQ(bridge.companion_other_sequence(), 1u);  // the one in front when the watch began
  bridge.companion_watch_apps();                      // installed once
  EXPECT_EQ(bridge.companion_other_sequence(), 1u);

  session.applications.bring_forward(kTerminal);
  session.applications.bring_forward(session.applications.own_pid());  // the program itself is not another application
  EXPECT_EQ(bridge.companion_other_sequence(), 2u);
  EXPECT_EQ(bridge.companion_target(), session.applications.own_pid());
  EXPECT_EQ(bridge.companion_previous_target(), kTerminal);
  // With true the program itself may be the answer when it is in front; with false the last other
  // application is given instead.
  EXPECT_EQ(bridge.companion_clip_target(true), session.applications.own_pid());
  EXPECT_EQ(bridge.companion_clip_target(false), kTerminal);
  // The editor was counted before and is counted again: the sequence tells changes of the front,
  // not how many different applications were seen.
  session.applications.bring_forward(kEditor);
  EXPECT_EQ(bridge.companion_previous_target(), kEditor);
  EXPECT_EQ(bridge.companion_other_sequence(), 3u);
}

// Three outcomes with different costs in time: a target that cannot be activated fails at once,
// one that comes forward costs a short grace period, and one that never does costs the full number
// of checks.
TEST_F(BridgeTest, ActivationWaitsBoundedForTheApplicationToComeForward) {
  EXPECT_FALSE(bridge.activate_target(999));  // not running: at once
  EXPECT_FALSE(bridge.activate_target(0));
  EXPECT_EQ(elapsed_ms(), 0);

  EXPECT_TRUE(testing::drive(clock, [&] { return bridge.activate_target(kEditor); }));
  EXPECT_EQ(bridge.companion_target(), kEditor);
  EXPECT_GE(elapsed_ms(), kActivationGrace.count());  // time to take the keyboard

  // Also the starting point for the last check of this test. The call below takes no time, so the
  // value is still right when the terminal's wait begins.
  const std::int64_t before = clock.now_ms();
  EXPECT_TRUE(bridge.activate_target(kEditor));  // already in front: at once
  EXPECT_EQ(clock.now_ms(), before);

  // The terminal keeps running but ignores the request, so the wait can end only by running out of
  // checks. The bound is the number of checks times the step between them.
  session.applications.update(kTerminal, [](SimApplication& app) { app.comes_forward = false; });
  EXPECT_FALSE(testing::drive(clock, [&] { return bridge.activate_target(kTerminal); }));
  EXPECT_GE(clock.now_ms() - before, kActivationChecks * kPollStep.count());
}

// The read prefers accessibility because it needs neither a key nor the clipboard. The later steps
// take that answer away and show when the bridge may bring an application forward to copy from it.
TEST_F(BridgeTest, SelectionThroughAccessibilityLeavesTheClipboardAlone) {
  // The count is compared rather than the content: writing and then restoring would leave equal
  // content but a higher count.
  const std::int64_t count = session.clipboard.board_count();
  Selection read = bridge.companion_selection(kEditor);
  EXPECT_EQ(read.status, SelectionStatus::accessibility);
  EXPECT_EQ(read.text, "from accessibility");
  EXPECT_TRUE(session.synthetic_keys.keys().empty());
  EXPECT_EQ(session.clipboard.board_count(), count);

  // Accessibility reads an application in the back too.
  session.applications.bring_forward(kTerminal);
  EXPECT_EQ(bridge.companion_selection(kEditor).status, SelectionStatus::accessibility);

  // With nothing exposed, an application in the back is brought forward only from the program's own
  // front (then asked again, then copied from).
  session.applications.update(kEditor, [](SimApplication& app) {
    // An empty selected text counts as nothing exposed, so the read goes on as if the element had
    // no selection to tell.
    app.focused->selected_text = "";
    app.selection = "by copy";
  });
  // The terminal is in front here, so the editor is left in the back. Taking the front from an
  // application the user works in would disturb them, and the list of activation requests must
  // stay empty.
  read = bridge.companion_selection(kEditor);
  EXPECT_EQ(read.status, SelectionStatus::nothing);
  EXPECT_FALSE(read.text);
  EXPECT_TRUE(session.applications.activation_requests().empty());
  session.applications.bring_forward(session.applications.own_pid());
  // Run through drive since this read waits twice: for the editor to come forward and for its copy
  // to settle.
  read = testing::drive(clock, [&] { return bridge.companion_selection(kEditor); });
  EXPECT_EQ(read.status, SelectionStatus::copied);
  EXPECT_EQ(read.text, "by copy");
  EXPECT_EQ(session.applications.activation_requests(), std::vector<platform::Pid>{kEditor});
  EXPECT_EQ(session.clipboard.board(), kUserBoard);
}

// A read by copying saves the clipboard, sends the copy key, waits, takes the text and writes the
// saved content back. Nothing of this may show to the user afterwards, including types the bridge
// does not understand itself.
TEST_F(BridgeTest, SelectionByCopyGivesTheUsersClipboardBackWhole) {
  session.applications.bring_forward(kTerminal);
  Selection read = testing::drive(clock, [&] { return bridge.companion_selection(kTerminal); });
  EXPECT_EQ(read.status, SelectionStatus::copied);
  EXPECT_EQ(read.text, "copied words");
  // One key in all, and the terminal's own variant of copy, because the application is flagged as
  // a terminal.
  EXPECT_EQ(session.synthetic_keys.keys(),
            (std::vector<std::pair<platform::Pid, SyntheticKey>>{{kTerminal, SyntheticKey::terminal_copy}}));
  EXPECT_EQ(session.clipboard.board(), kUserBoard);  // every item and type
  // Giving the content back is a write too, and it is the last one. It has to be marked as the
  // program's own, or a reader of the clipboard would take it for a new copy by the user.
  EXPECT_EQ(bridge.pasteboard().own_write(), session.clipboard.board_count());
  // The copy was waited for until it settled: ten equal checks.
  EXPECT_GE(elapsed_ms(), (1 + kSettledInARow) * kPollStep.count());
}

TEST_F(BridgeTest, SelectionTakesTheSelectedTextTheApplicationInFrontHoldsBeforeCopying) {
  session.applications.bring_forward(kTerminal);
  // Taken once, before any case runs. It holds for the first case, which writes nothing; the
  // copying cases after it raise the count. A new case that expects the primary status must
  // therefore come before them, or the count must be taken inside the loop.
  const std::int64_t count = session.clipboard.board_count();
  struct Case {
    std::string name;
    std::optional<platform::PrimaryText> primary;
    SelectionStatus status;
    std::string text;
  };
  // The selected text is used when its owner is the application being read and the text is not
  // empty. In the other cases the bridge falls back to the copy key, which gives the terminal's
  // own selection and not the text held elsewhere.
  const Case cases[] = {
      {"held by the terminal", platform::PrimaryText{"org.gnome.Terminal", "selected words"}, SelectionStatus::primary,
       "selected words"},
      {"held by another application", platform::PrimaryText{"org.gnome.TextEditor", "elsewhere"}, SelectionStatus::copied,
       "copied words"},
      {"held but empty", platform::PrimaryText{"org.gnome.Terminal", ""}, SelectionStatus::copied, "copied words"},
      {"nothing selected anywhere", std::nullopt, SelectionStatus::copied, "copied words"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session.clipboard.set_primary(c.primary);
    // The list of keys grows over the whole test, so each case compares with its own start: no
    // more keys for the selected text, one more for a copy.
    const std::size_t keys = session.synthetic_keys.keys().size();
    Selection read = testing::drive(clock, [&] { return bridge.companion_selection(kTerminal); });
    EXPECT_EQ(read.status, c.status);
    EXPECT_EQ(read.text, c.text);
    // The selected text is read without a key or a write; a copy writes and gives the clipboard back.
    EXPECT_EQ(session.synthetic_keys.keys().size(), keys + (c.status == SelectionStatus::primary ? 0 : 1));
    if (c.status == SelectionStatus::primary) {
      EXPECT_EQ(session.clipboard.board_count(), count);
    }
    // This also shows that each case hands the next one the same starting clipboard.
    EXPECT_EQ(session.clipboard.board(), kUserBoard);
  }

  // Accessibility comes first; a password field stops the read before the selected text is looked at.
  session.clipboard.set_primary(platform::PrimaryText{"org.gnome.Terminal", "selected words"});
  // The selected text set above still belongs to the terminal, so this result shows which of the
  // two sources is asked first.
  session.applications.update(kTerminal, [](SimApplication& app) { app.focused = FocusedElement{.selected_text = "exposed"}; });
  EXPECT_EQ(bridge.companion_selection(kTerminal).status, SelectionStatus::accessibility);
  // The selected text is still there and readable, so getting nothing shows that the password
  // check ends the read and does not just skip the accessibility step.
  session.applications.update(kTerminal, [](SimApplication& app) { app.focused = FocusedElement{.is_password = true}; });
  Selection secret = bridge.companion_selection(kTerminal);
  EXPECT_EQ(secret.status, SelectionStatus::nothing);
  EXPECT_FALSE(secret.text);
  // An application in the back is not read this way: what is selected belongs to the one in front.
  session.applications.update(kTerminal, [](SimApplication& app) { app.focused = FocusedElement{}; });
  // The selected text still names the terminal as its owner, yet the editor in front is enough to
  // rule it out.
  session.applications.bring_forward(kEditor);
  EXPECT_EQ(bridge.companion_selection(kTerminal).status, SelectionStatus::nothing);
}

// The terminal still has a selection that a copy key would deliver. Nothing, no key and an
// unchanged count together show that the read stopped at the field, not that there was nothing to
// find.
TEST_F(BridgeTest, SelectionNeverReadsOrCopiesAPasswordField) {
  session.applications.update(kTerminal,
                              [](SimApplication& app) { app.focused = FocusedElement{.is_password = true}; });
  session.applications.bring_forward(kTerminal);
  const std::int64_t count = session.clipboard.board_count();
  Selection read = bridge.companion_selection(kTerminal);
  EXPECT_EQ(read.status, SelectionStatus::nothing);
  EXPECT_FALSE(read.text);
  EXPECT_TRUE(session.synthetic_keys.keys().empty());
  EXPECT_EQ(session.clipboard.board_count(), count);
}

// An empty selection and a slow application look alike at first, as neither changes the clipboard
// after the key. The bridge can tell them apart only by waiting out all its checks.
TEST_F(BridgeTest, SelectionWithNothingSelectedWaitsForTheCopyThenLeavesTheClipboard) {
  session.applications.update(kTerminal, [](SimApplication& app) { app.selection = ""; });
  session.applications.bring_forward(kTerminal);
  const std::int64_t count = session.clipboard.board_count();
  Selection read = testing::drive(clock, [&] { return bridge.companion_selection(kTerminal); });
  EXPECT_EQ(read.status, SelectionStatus::nothing);
  EXPECT_FALSE(read.text);
  // As no copy arrived there is nothing to undo. Writing the saved content back anyway would raise
  // the count and look like a change to other programs.
  EXPECT_EQ(session.clipboard.board_count(), count);
  EXPECT_EQ(session.clipboard.board(), kUserBoard);
  EXPECT_GE(elapsed_ms(), kCopyChecks * kPollStep.count());
  // Still 0, since neither the copy nor a restore wrote anything.
  EXPECT_EQ(bridge.pasteboard().own_write(), 0);
}

// Each refusal leaves the user's clipboard as it was. Missing trust has a status of its own, so
// the caller can tell it from an empty selection; failures on the way to a copy share copy_failed.
TEST_F(BridgeTest, SelectionRefusalsAndFailures) {
  session.applications.bring_forward(kTerminal);
  session.accessibility.set_trusted(false);
  EXPECT_EQ(bridge.companion_selection(kTerminal).status, SelectionStatus::not_trusted);
  session.accessibility.set_trusted(true);
  EXPECT_EQ(bridge.companion_selection(0).status, SelectionStatus::nothing);

  // The clipboard cannot be saved first: no copy is made.
  session.clipboard.set_board_unreadable(true);
  // The save comes before the key. In the other order a copy would replace content that could no
  // longer be given back.
  EXPECT_EQ(bridge.companion_selection(kTerminal).status, SelectionStatus::copy_failed);
  session.clipboard.set_board_unreadable(false);
  // Checked before keys are made to fail, so that an empty list here can only mean that no key was
  // tried for the unreadable clipboard.
  EXPECT_TRUE(session.synthetic_keys.keys().empty());

  session.synthetic_keys.set_keys_fail(true);
  EXPECT_EQ(bridge.companion_selection(kTerminal).status, SelectionStatus::copy_failed);
  session.synthetic_keys.set_keys_fail(false);
  EXPECT_EQ(session.clipboard.board(), kUserBoard);
}

// Two ways a copy can be disturbed, with opposite endings for the clipboard: a foreign write is
// kept, while a lost front leads to a restore. In both the text is dropped, since it may not be
// what the user had selected in the target.
TEST_F(BridgeTest, SelectionKeepsAnotherProgramsWriteAndDropsTheText) {
  session.applications.bring_forward(kTerminal);
  // Another program writes while the copied text is read: its content is the user's now.
  const BoardContent theirs = {BoardItem{{{std::string(type::text), "written meanwhile"}}}};
  session.clipboard.on_board_read([&](std::string_view) {
    session.clipboard.other_program_writes(theirs);
    // The hook removes itself on its first call, so the other program writes just once.
    session.clipboard.on_board_read({});
  });
  Selection read = testing::drive(clock, [&] { return bridge.companion_selection(kTerminal); });
  EXPECT_EQ(read.status, SelectionStatus::copy_failed);
  EXPECT_FALSE(read.text);
  // Not the content from the setup: restoring that would destroy what the other program wrote
  // after it.
  EXPECT_EQ(session.clipboard.board(), theirs);

  // The application loses the front while the copy settles: the text is dropped, the clipboard that
  // was there before the copy comes back.
  session.synthetic_keys.on_key([&](platform::Pid, SyntheticKey) {
    session.applications.bring_forward(kEditor);
    session.synthetic_keys.on_key({});
  });
  // The terminal is in front when this read starts, and the key hook moves the front to the editor
  // right after the copy key. The clipboard saved at the start of this read is the one from the
  // first half, so that is what must come back.
  read = testing::drive(clock, [&] { return bridge.companion_selection(kTerminal); });
  EXPECT_EQ(read.status, SelectionStatus::copy_failed);
  EXPECT_FALSE(read.text);
  EXPECT_EQ(session.clipboard.board(), theirs);
}

// A replacing paste saves the clipboard, writes the text, sends the key, waits and restores. The
// restore depends on the clipboard still holding the bridge's write; a paste from the history
// leaves its text there on purpose.
TEST_F(BridgeTest, PasteRestoresTheClipboardUnlessTheUserCopiedMeanwhile) {
  EXPECT_EQ(testing::drive(clock, [&] { return bridge.companion_replace(kEditor, "translated"); }), PasteStatus::pasted);
  // The editor got the new text although the clipboard ends up with the old content, so the
  // restore came after the paste.
  EXPECT_EQ(session.synthetic_keys.pasted(kEditor), std::vector<std::string>{"translated"});
  EXPECT_EQ(session.clipboard.board(), kUserBoard);
  EXPECT_EQ(bridge.pasteboard().own_write(), session.clipboard.board_count());
  // The application reads the clipboard some time after the key. A restore without this delay
  // could hand it the old content.
  EXPECT_GE(elapsed_ms(), kPasteRestoreDelay.count());

  // The user copies right after the paste key: their copy stays.
  const BoardContent copied = {BoardItem{{{std::string(type::text), "user copy"}}}};
  session.synthetic_keys.on_key([&](platform::Pid, SyntheticKey) { session.clipboard.other_program_writes(copied); });
  EXPECT_EQ(testing::drive(clock, [&] { return bridge.companion_replace(kEditor, "second"); }), PasteStatus::pasted);
  EXPECT_EQ(session.clipboard.board(), copied);
  // Without this the hook would overwrite the next paste as well, and the check for the kept text
  // would fail.
  session.synthetic_keys.on_key({});

  // Without the restore the pasted text stays.
  EXPECT_EQ(bridge.companion_history_paste(kEditor, "kept"), PasteStatus::pasted);
  EXPECT_EQ(bridge.companion_clipboard_text(), "kept");
  EXPECT_EQ(bridge.pasteboard().own_write(), session.clipboard.board_count());
}

TEST_F(BridgeTest, PasteFailures) {
  session.accessibility.set_trusted(false);
  EXPECT_EQ(bridge.companion_replace(kEditor, "x"), PasteStatus::not_trusted);
  EXPECT_EQ(bridge.companion_history_paste_image(kEditor, png_bytes()), PasteStatus::not_trusted);
  session.accessibility.set_trusted(true);
  // The byte 0xff never occurs in UTF-8, so the text is refused before it can reach the clipboard.
  EXPECT_EQ(bridge.companion_replace(kEditor, "bad \xff"), PasteStatus::failed);
  EXPECT_EQ(bridge.companion_history_paste(999, "x"), PasteStatus::failed);  // not running
  session.clipboard.set_board_unreadable(true);
  // A paste that has to restore needs a saved copy first. It fails before writing, which the
  // unchanged clipboard and the empty list of pastes below confirm for all the failures so far.
  EXPECT_EQ(bridge.companion_replace(kEditor, "x"), PasteStatus::failed);  // nothing to restore from
  session.clipboard.set_board_unreadable(false);
  EXPECT_EQ(session.clipboard.board(), kUserBoard);
  EXPECT_TRUE(session.synthetic_keys.pasted(kEditor).empty());

  // The first paste here that gets through. It needs drive because the editor has not been in
  // front yet.
  EXPECT_EQ(testing::drive(clock, [&] { return bridge.companion_history_paste_image(kEditor, png_bytes()); }),
            PasteStatus::pasted);
  EXPECT_EQ(session.clipboard.board_data(type::png), png_bytes());
  EXPECT_EQ(bridge.companion_history_paste_image(kEditor, ""), PasteStatus::failed);
}

// Two marks are kept apart by board count: own_write() for entries put back from the history,
// program_copy() for text or pictures the program produced. A write moves its own mark and leaves
// the other alone.
TEST_F(BridgeTest, EachWriteIsMarkedAsWhoseItIs) {
  ASSERT_TRUE(bridge.copy("history entry", Whose::history));
  const std::int64_t own = session.clipboard.board_count();
  EXPECT_EQ(bridge.pasteboard().own_write(), own);
  // No copy of this kind was made yet. The value -1 differs from the 0 that own_write() starts
  // with.
  EXPECT_EQ(bridge.pasteboard().program_copy(), -1);
  ASSERT_TRUE(bridge.copy("a translation", Whose::programs));  // the program's copy, not an own write
  EXPECT_EQ(bridge.pasteboard().own_write(), own);
  EXPECT_GT(bridge.pasteboard().change(), own);
  EXPECT_EQ(bridge.pasteboard().program_copy(), bridge.pasteboard().change());
  EXPECT_EQ(bridge.companion_clipboard_text(), "a translation");
  const std::int64_t copied = bridge.pasteboard().change();
  // The byte 0xc3 opens a two-byte character and nothing follows it, so the text is not valid
  // UTF-8. The earlier translation has to survive the refusal.
  EXPECT_FALSE(bridge.copy("bad \xc3", Whose::programs));
  EXPECT_EQ(bridge.companion_clipboard_text(), "a translation");

  // Images: bytes that are no picture never replace the user's clipboard, and mark nothing.
  for (Whose whose : {Whose::programs, Whose::history}) {
    const std::int64_t count = session.clipboard.board_count();
    EXPECT_FALSE(bridge.copy_png("not an image", whose));
    EXPECT_FALSE(bridge.copy_png("", whose));
    EXPECT_EQ(session.clipboard.board_count(), count);
  }
  // Refused pictures must not move the marks: a mark set without a write would point at someone
  // else's content.
  EXPECT_EQ(bridge.pasteboard().program_copy(), copied);
  EXPECT_EQ(bridge.pasteboard().own_write(), own);
  ASSERT_TRUE(bridge.copy_png(png_bytes(), Whose::programs));
  EXPECT_EQ(bridge.pasteboard().own_write(), own);
  EXPECT_EQ(bridge.pasteboard().program_copy(), session.clipboard.board_count());
  ASSERT_TRUE(bridge.copy_png(png_bytes(), Whose::history));
  EXPECT_EQ(bridge.pasteboard().own_write(), session.clipboard.board_count());
  EXPECT_EQ(bridge.clip_image(), png_bytes());

  session.clipboard.set_board_refuses_writes(true);
  EXPECT_FALSE(bridge.copy("refused", Whose::history));
  EXPECT_FALSE(bridge.copy("refused", Whose::programs));
  // Before the refusals the marks name two different writes. If a refused write set them to the
  // same count, one write would pass for both kinds.
  EXPECT_NE(bridge.pasteboard().program_copy(), bridge.pasteboard().own_write());
}

// The result is the id of the application the content came from, or nothing when the content must
// not be recorded. Both answers come from one call, so a caller needs no second check.
TEST_F(BridgeTest, ClipSourceSkipsContentThatMustNotBeRecorded) {
  auto item = [](std::vector<std::pair<std::string, std::string>> data) { return BoardContent{BoardItem{data}}; };
  const std::string text(type::text);
  const std::string uris(type::uri_list);
  struct Case {
    const char* name;
    BoardContent content;
    bool images;
    std::optional<std::string> source;
    std::optional<std::string> owner = std::nullopt;  // the application the desktop tells as the owner
  };
  // The name of the source is taken from the content first, then from the clipboard's owner, then
  // from the application in front; an empty name passes on to the next. Lists are accepted for
  // exactly one http or https link, with comment lines skipped, so a file, two links or an empty
  // list rule the content out even when text lies beside them. The marks for private content work
  // by being present, with empty data, while the password manager's hint counts by its value, with
  // a line end ignored.
  const std::vector<Case> cases = {
      {"text from the front application", item({{text, "t"}}), false, "org.gnome.Terminal"},
      {"the content names its source", item({{text, "t"}, {std::string(type::source), "org.keepassxc"}}), false,
       "org.keepassxc", "Other"},
      {"an empty source name", item({{text, "t"}, {std::string(type::source), ""}}), false, "org.gnome.Terminal"},
      {"the clipboard's owner", item({{text, "t"}}), false, "KeePassXC", "KeePassXC"},
      {"an empty owner", item({{text, "t"}}), false, "org.gnome.Terminal", ""},
      {"a web link", item({{uris, "https://example.org/a?b=c\r\n"}}), false, "org.gnome.Terminal"},
      {"a link with comments", item({{uris, "# the page\r\nhttp://example.org\r\n"}}), false, "org.gnome.Terminal"},
      {"a link beside text", item({{text, "x"}, {uris, "https://example.org"}}), false, "org.gnome.Terminal"},
      {"KDE's list of a link", item({{std::string(type::kde_uri_list), "https://kde.org\r\n"}}), false,
       "org.gnome.Terminal"},
      {"a file", item({{uris, "file:///home/u/a.txt\r\n"}, {text, "/home/u/a.txt"}}), false, std::nullopt},
      {"two links", item({{uris, "https://a.org\r\nhttps://b.org\r\n"}, {text, "x"}}), false, std::nullopt},
      {"another scheme", item({{uris, "ftp://a.org/f\r\n"}}), false, std::nullopt},
      {"an empty list", item({{uris, "# nothing\r\n"}, {text, "x"}}), false, std::nullopt},
      {"KDE's list of files", item({{std::string(type::kde_uri_list), "file:///a\r\n"}, {text, "x"}}), false,
       std::nullopt},
      {"GNOME's copied files", item({{std::string(type::gnome_copied_files), "copy\nfile:///a"}, {text, "/a"}}), true,
       std::nullopt},
      {"concealed", item({{text, "pw"}, {std::string(type::concealed), ""}}), false, std::nullopt},
      {"transient", item({{text, "t"}, {std::string(type::transient), ""}}), false, std::nullopt},
      {"generated", item({{text, "t"}, {std::string(type::auto_generated), ""}}), false, std::nullopt},
      {"a password manager", item({{text, "t"}, {std::string(type::password_manager), ""}}), false, std::nullopt},
      {"a password manager's secret", item({{text, "t"}, {std::string(type::password_manager_hint), "secret"}}), false,
       std::nullopt},
      {"a secret with a line end", item({{text, "t"}, {std::string(type::password_manager_hint), "secret\n"}}), false,
       std::nullopt},
      {"a password manager's other hint", item({{text, "t"}, {std::string(type::password_manager_hint), "username"}}),
       false, "org.gnome.Terminal"},
      {"an image, images not asked for", item({{std::string(type::png), "p"}}), false, std::nullopt},
      {"an image", item({{std::string(type::png), "p"}}), true, "org.gnome.Terminal"},
      {"a TIFF image", item({{std::string(type::tiff), "p"}}), true, "org.gnome.Terminal"},
      {"a JPEG image", item({{std::string(type::jpeg), "p"}}), true, "org.gnome.Terminal"},
      {"a BMP image", item({{std::string(type::x_bmp), "p"}}), true, "org.gnome.Terminal"},
      {"nothing", {}, true, std::nullopt},
  };
  // The terminal in front is the last resort for the source, which is why its id is the answer
  // wherever neither content nor owner names one.
  session.applications.bring_forward(kTerminal);
  for (const Case& c : cases) {
    session.clipboard.other_program_writes(c.content, c.owner);
    EXPECT_EQ(bridge.clip_source(c.images), c.source) << c.name;
  }
  // A hint that cannot be read counts as a secret.
  session.clipboard.other_program_writes(item({{text, "t"}, {std::string(type::password_manager_hint), "username"}}));
  // The same hint is accepted in the table above when it can be read. When it cannot, the bridge
  // must assume the worst, or a secret could be recorded because of a failed read.
  session.clipboard.set_board_unreadable(true);
  EXPECT_EQ(bridge.clip_source(false), std::nullopt);
  session.clipboard.set_board_unreadable(false);
  // Nothing names the source and nothing is in front.
  session.applications.quit(kTerminal);
  session.clipboard.other_program_writes(item({{text, "t"}}));
  EXPECT_EQ(bridge.clip_source(false), std::nullopt);
  // The copy key of an application: the desktop tells it as the owner, also once another is in front.
  session.applications.bring_forward(kEditor);
  session.applications.update(kEditor, [](SimApplication& app) { app.selection = "copied"; });
  // Copying through the simulated key sets the owner as a real copy would. The program then comes
  // forward, so an answer taken from the front would name the wrong application.
  ASSERT_TRUE(session.synthetic_keys.send_key(kEditor, SyntheticKey::copy));
  session.applications.bring_forward(session.applications.own_pid());
  EXPECT_EQ(bridge.clip_source(false), "org.gnome.TextEditor");
}

// Both limits are 65,536 and both are needed: units count UTF-16 code units, bytes count UTF-8.
// Plain letters reach both at once, other characters reach one sooner.
TEST_F(BridgeTest, ClipPlainTakesOneTo65536UnitsAndBytes) {
  const std::string text(type::text);
  // In 30,000 copies this makes 30,000 units, well inside the limit, but 90,000 bytes, so it is
  // the byte limit that refuses it.
  const std::string han = "\xe6\xb1\x89";          // 1 unit, 3 bytes
  const std::string face = "\xf0\x9f\x98\x80";     // 2 units, 4 bytes
  struct Case {
    const char* name;
    BoardContent content;
    std::optional<std::string> taken;
  };
  auto plain = [&](std::string value) { return BoardContent{BoardItem{{{text, std::move(value)}}}}; };
  // Offers a link list without any text beside it, so what is taken can come only from the list.
  auto uris = [&](std::string value) {
    return BoardContent{BoardItem{{{std::string(type::uri_list), std::move(value)}}}};
  };
  std::string many_han;
  for (int i = 0; i < 30'000; ++i) many_han += han;
  std::string faces;
  for (int i = 0; i < 16'384; ++i) faces += face;  // 32,768 units, 65,536 bytes
  const std::string longest(65'536, 'a');
  // The large cases sit exactly on a limit or past it: 65,536 letters pass and 65,537 do not. A
  // single web link stands in for missing text, without its comments, line end or closing NUL, and
  // its scheme is matched in either case. Text wins over a link even when the link is offered
  // first. The length 17 is given because the string holds a NUL that would otherwise end it.
  const std::vector<Case> cases = {
      {"empty", plain(""), std::nullopt},
      {"one character", plain("a"), "a"},
      {"65,536 characters", plain(longest), longest},
      {"65,537 characters", plain(std::string(65'537, 'a')), std::nullopt},
      {"30,000 characters over 65,536 bytes", plain(many_han), std::nullopt},
      {"four-byte characters at the byte limit", plain(faces), faces},
      {"invalid UTF-8", plain("a\xff"), std::nullopt},
      {"a web link without text", uris("# title\r\nhttps://q.org/x\r\n"), "https://q.org/x"},
      {"a link without its line end", uris("http://q.org"), "http://q.org"},
      {"a link ending in a NUL", uris(std::string("HTTPS://q.org/\r\n\0", 17)), "HTTPS://q.org/"},
      {"a link with a space", uris("https://q.org/a b"), std::nullopt},
      {"text before the link", BoardContent{BoardItem{{{std::string(type::uri_list), "https://q.org"}, {text, "words"}}}},
       "words"},
      {"a file", uris("file:///etc/passwd\r\n"), std::nullopt},
      {"no text", BoardContent{BoardItem{{{std::string(type::png), "p"}}}}, std::nullopt},
  };
  for (const Case& c : cases) {
    session.clipboard.other_program_writes(c.content);
    EXPECT_EQ(bridge.clip_plain(), c.taken) << c.name;
  }
}

// PNG data passes through untouched, other formats are decoded and encoded as PNG, and whatever is
// too large, damaged or mislabelled gives nothing.
TEST_F(BridgeTest, ClipImageGivesPngAndConvertsOtherPictures) {
  image::Picture picture = image::Picture::blank(32, 16);
  for (std::uint32_t y = 0; y < picture.height; ++y) {
    for (std::uint32_t x = 0; x < picture.width; ++x) {
      std::uint8_t* p = picture.pixel(x, y);
      // The picture is four flat areas that meet at column 16 and row 8, so swapped rows, columns
      // or color channels would change the pixels.
      p[0] = x < 16 ? 200 : 20;
      p[1] = y < 8 ? 40 : 160;
      p[2] = 90;
      // Fully opaque, because JPEG and the TIFF written without alpha cannot carry transparency
      // and would otherwise not give equal pixels.
      p[3] = 255;
    }
  }
  const std::string png = *image::encode_png(picture);
  auto offered = [](std::string_view kind, std::string bytes) {
    return BoardContent{BoardItem{{{std::string(kind), std::move(bytes)}}}};
  };
  // The PNG data is handed out as it is.
  session.clipboard.other_program_writes(offered(type::png, png));
  EXPECT_EQ(bridge.clip_image(), png);

  // The others come out as PNG of the same pixels: the picture itself, or for JPEG the pixels its
  // decoder gives.
  const std::string jpeg = testing::jpeg(picture, 90);
  struct Converted {
    std::string_view kind;
    std::string bytes;
    image::Picture pixels;
  };
  // The expected pixels of the JPEG are decoded from the same bytes, since its compression loses
  // detail and the original picture would not match. The second TIFF differs in byte order and has
  // no alpha.
  const std::vector<Converted> converted = {
      {type::tiff, testing::tiff(picture), picture},
      {type::tiff, testing::tiff(picture, {.alpha = false, .big_endian = true}), picture},
      {type::jpeg, jpeg, *image::decode(jpeg, image::DEFAULT_MAX_PIXELS, image::kAnyFormat)},
      {type::bmp, testing::bmp(picture), picture},
      {type::x_bmp, testing::bmp(picture), picture},
  };
  for (const Converted& c : converted) {
    session.clipboard.other_program_writes(offered(c.kind, c.bytes));
    auto out = bridge.clip_image();
    ASSERT_TRUE(out) << c.kind;
    // PNG is the one format allowed here, so handing out the original bytes unconverted would fail
    // to decode.
    auto decoded = image::decode(*out, image::DEFAULT_MAX_PIXELS, image::Formats{image::Format::png});
    ASSERT_TRUE(decoded) << c.kind;
    EXPECT_EQ(decoded->width, c.pixels.width);
    EXPECT_EQ(decoded->height, c.pixels.height);
    EXPECT_TRUE(decoded->rgba == c.pixels.rgba) << c.kind;
  }
  // PNG wins over the others; the first offered of the others is taken.
  session.clipboard.other_program_writes({BoardItem{{{std::string(type::jpeg), testing::jpeg(picture, 95)},
                                                     {std::string(type::png), png}}}});
  EXPECT_EQ(bridge.clip_image(), png);

  struct Refused {
    const char* name;
    BoardContent content;
  };
  // Holds a single pixel, while the TIFF made from it claims 5001 by 5000, which is 25,005,000.
  // The large size exists only as a claim in the data.
  image::Picture huge = image::Picture::blank(1, 1);
  // The sizes are tested before the content matters, with filler bytes in place of a picture. The
  // PNG offered as JPEG is a good picture under the wrong type: the offered type decides which
  // decoder may read it. The BMP is cut off after 80 bytes, long before its pixels end.
  const std::vector<Refused> refused = {
      {"a PNG over 15 MiB", offered(type::png, std::string(kPngMaxBytes + 1, 'x'))},
      {"an empty PNG", offered(type::png, "")},
      {"a TIFF over 32 MiB", offered(type::tiff, std::string(40 * 1024 * 1024, 'x'))},
      {"a TIFF that does not decode", offered(type::tiff, std::string("II*\0 not decodable", 19))},
      {"a TIFF over the pixel budget",
       offered(type::tiff, testing::tiff(huge, {.claimed_width = 5001, .claimed_height = 5000}))},
      {"a PNG offered as JPEG", offered(type::jpeg, png)},
      {"a damaged BMP", offered(type::bmp, testing::bmp(picture).substr(0, 80))},
      {"text", offered(type::text, "t")},
  };
  for (const Refused& c : refused) {
    session.clipboard.other_program_writes(c.content);
    EXPECT_EQ(bridge.clip_image(), std::nullopt) << c.name;
  }
}

TEST_F(BridgeTest, PointerAndPreferredLanguages) {
  session.pointer.set_pointer({.x = 10.5, .y = 20, .left_pressed = true});
  // Taken before the drag starts, as the check below asks for a change of the sequence and not for
  // a certain value.
  const std::int64_t drags = bridge.lab_pointer().drag_sequence;
  session.pointer.start_drag();
  platform::Pointer pointer = bridge.lab_pointer();
  EXPECT_EQ(pointer.x, 10.5);
  EXPECT_EQ(pointer.y, 20);
  EXPECT_TRUE(pointer.left_pressed);
  EXPECT_NE(pointer.drag_sequence, drags);

  struct Case {
    std::vector<std::string> languages;
    std::size_t size;
    std::string expected;
  };
  // The languages are joined with commas and cut to fit, with one place kept for the closing NUL.
  // Of "zh_CN,en" a buffer of 4 keeps "zh_" and a buffer of 1 keeps nothing but the NUL. The cut
  // may fall inside a language code, so callers need a buffer large enough.
  const std::vector<Case> cases = {
      {{"zh_CN", "en"}, 64, "zh_CN,en"},
      {{"zh_CN", "en"}, 4, "zh_"},
      {{"zh_CN", "en"}, 1, ""},
      {{}, 8, ""},
  };
  for (const Case& c : cases) {
    session.user_info.set_languages(c.languages);
    // Filled with a visible character, so the string read back ends where the bridge wrote its NUL
    // and not at a zero that was there already.
    std::vector<char> buffer(c.size, '#');
    bridge.companion_preferred_language(buffer);
    EXPECT_EQ(std::string(buffer.data()), c.expected);
  }
  bridge.companion_preferred_language(std::span<char>());  // nothing to write into
}

// The ids come in several shapes: reversed domain names, bare program names and mixed capitals. An
// empty id is not a terminal, so an application that tells no id gets the ordinary keys.
TEST(TerminalTest, TerminalsAreKnownByTheirIds) {
  for (const char* id : {"org.gnome.Terminal", "konsole", "XTerm", "Alacritty", "kitty", "Terminator", "com.gexperts.Tilix",
                         "org.wezfurlong.wezterm", "foot", "URxvt", "Lxterminal", "xfce4-terminal"}) {
    EXPECT_TRUE(is_terminal(id)) << id;
  }
  for (const char* id : {"org.gnome.TextEditor", "firefox", "Mousepad", "org.kde.kate", ""}) EXPECT_FALSE(is_terminal(id)) << id;
}

// The paste key follows the target of each call. A terminal and an editor are pasted into one
// after the other, so a key remembered from the first would show up in the second.
TEST_F(BridgeTest, ATerminalIsSentItsOwnPasteKey) {
  session.applications.update(kTerminal, [](SimApplication& app) { app.terminal = true; });
  EXPECT_EQ(testing::drive(clock, [&] { return bridge.companion_history_paste(kTerminal, "ls -l"); }), PasteStatus::pasted);
  // Looks at the last key sent rather than the whole list, so the check holds however many keys
  // came before.
  EXPECT_EQ(session.synthetic_keys.keys().back(), (std::pair{kTerminal, SyntheticKey::terminal_paste}));
  EXPECT_EQ(session.synthetic_keys.pasted(kTerminal), std::vector<std::string>{"ls -l"});
  EXPECT_EQ(testing::drive(clock, [&] { return bridge.companion_history_paste(kEditor, "text"); }), PasteStatus::pasted);
  EXPECT_EQ(session.synthetic_keys.keys().back(), (std::pair{kEditor, SyntheticKey::paste}));
}

}  // namespace
}  // namespace quimbly::native
