// The in-process window shell and the answer handle of page calls.
#include "platform/sim/shell.h"

#include <cstdlib>
#include <future>
#include <limits>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/sim/services.h"
#include "testing/page_events.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quimbly::platform {
namespace {

// The third folder stays unset. The fourth, `bin`, comes back from resource_dir() as it stands,
// while the data and cache folders get the application identifier appended.
Folders folders_in(const std::filesystem::path& root) {
  return {root / "data", root / "cache", std::nullopt, root / "bin"};
}

// The identifier given here becomes the last component of the data and cache folders once a shell
// adopts the context.
Context context_with(std::vector<WindowConfig> windows) {
  return {"app.quimbly.desktop", "Quimbly", std::move(windows)};
}

// Builds a window of 192 by 208 logical pixels, so 192x208 physical at scale 1 and 384x416 at
// scale 2. `at_start` decides whether adopt() or run() makes the window or only create_window()
// does.
WindowConfig window_config(std::string label, bool at_start, bool visible) {
  WindowConfig config;
  // The Quimbly window shows its own page; the small windows show the pet's.
  config.url = label == "quimbly" ? "quimbly.html" : "pet.html";
  // Moved only after the comparison above has read the label; the other way round, the page would
  // be chosen from a moved-from string.
  config.label = std::move(label);
  config.size = {192, 208};
  config.create_at_start = at_start;
  config.visible = visible;
  // Focus follows visibility, so a window made hidden does not ask for the focus.
  config.focus = visible;
  return config;
}

// ---- Answer ---------------------------------------------------------------------------------------------

TEST(AnswerTest, AnswersExactlyOnceAndADroppedHandleAnswersAFailure) {
  // Both handles below report into this one list, so its length shows how many answers got through
  // and its order shows which came first.
  std::vector<Result<json::Record>> got;
  auto sink = [&](Result<json::Record> outcome) { got.push_back(std::move(outcome)); };
  {
    Answer answer("get_settings", sink);
    EXPECT_TRUE(answer.succeed(json::Record(1)));
    // The first answer settles the handle: later ones return false and never reach the sink,
    // whether they are failures or successes.
    EXPECT_FALSE(answer.fail("again"));
    EXPECT_FALSE(answer.succeed(json::Record(2)));
  }
  {
    Answer answer("import_pet", sink);
    Answer moved = std::move(answer);  // the moved-from handle must neither answer nor drop
  }
  // One entry per block. A third would mean that a refused answer, or the moved-from handle, had
  // reached the sink as well.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], json::Record(1));
  // Nobody answered `import_pet`, so this failure comes from the destruction of `moved` at the end
  // of its block; it names the command the handle was made for.
  EXPECT_EQ(got[1], std::unexpected(std::string("command `import_pet` ended without an answer")));
}

// ---- Windows --------------------------------------------------------------------------------------------

class SimShellTest : public ::testing::Test {
 protected:
  // The declaration order matters: the shell takes its folders from `dir` and the log is built on
  // the shell, so each must be constructed before the next one and outlive it.
  testing::TempDir dir;
  sim::Shell shell{folders_in(dir.path())};
  quimbly::testing::PageLog events{shell};
};

TEST_F(SimShellTest, KeepsWindowsAsRecordsInLogicalAndPhysicalPixels) {
  // Only "pet" is marked for creation at the start; the "quimbly" window stays a mere
  // configuration and is missing from the labels below.
  ASSERT_TRUE(shell.adopt(context_with({window_config("quimbly", false, false), window_config("pet", true, false)})));
  EXPECT_EQ(shell.window_labels(), std::vector<std::string>{"pet"});
  EXPECT_EQ(*shell.is_visible("pet"), false);

  auto displays = shell.displays();
  // displays() hands out a copy here, so the new scale takes effect through set_displays(). It has
  // to come before "bubble" is created, whose pixels are worked out from it: 192 * 2 = 384 and 208
  // * 2 = 416.
  displays[0].scale_factor = 2.0;
  shell.set_displays(displays);
  ASSERT_TRUE(shell.create_window(window_config("bubble", true, true)));
  EXPECT_EQ(shell.window("bubble")->size, (PhysicalSize{384, 416}));
  // A logical size is multiplied by the scale: 100.5 * 2 = 201 and 50 * 2 = 100.
  ASSERT_TRUE(shell.set_inner_size("bubble", {100.5, 50}));
  EXPECT_EQ(*shell.inner_size("bubble"), (PhysicalSize{201, 100}));
  ASSERT_TRUE(shell.set_outer_position("bubble", {40, 60}));
  // Positions are set in physical pixels and divided by the scale to become logical: 40 / 2 = 20
  // and 60 / 2 = 30.
  EXPECT_EQ(shell.window("bubble")->logical_position(), (LogicalPosition{20, 30}));
  EXPECT_EQ(*shell.scale_factor("bubble"), 2.0);

  EXPECT_EQ(shell.create_window(window_config("pet", true, false)).error(), "window `pet` already exists");
  ASSERT_TRUE(shell.show("pet"));
  ASSERT_TRUE(shell.set_focus("pet"));
  EXPECT_TRUE(shell.window("pet")->focused);
  // "bubble" was configured with focus; giving it to "pet" takes it away here, since one window
  // holds it at a time.
  EXPECT_FALSE(shell.window("bubble")->focused);
  ASSERT_TRUE(shell.set_title("pet", "Pimsy"));
  EXPECT_EQ(shell.window("pet")->title, "Pimsy");

  ASSERT_TRUE(shell.destroy("bubble"));
  EXPECT_FALSE(shell.has_window("bubble"));
  // The record outlives the window: has_window() denies the label while window() still returns its
  // last state, marked destroyed.
  EXPECT_TRUE(shell.window("bubble")->destroyed);
  // The list is built before the loop body runs, so all four calls are made first. They cover a
  // destroyed label as well as one that never existed.
  for (auto failed : {shell.show("bubble"), shell.hide("nope"), shell.set_title("bubble", "x"), shell.destroy("bubble")}) {
    EXPECT_TRUE(failed.error().starts_with("no window `")) << failed.error();
  }
  EXPECT_EQ(shell.is_visible("bubble").error(), "no window `bubble`");
  // A destroyed label may be made again.
  EXPECT_TRUE(shell.create_window(window_config("bubble", true, false)));
}

// Logical sizes become whole physical pixels; a size that is not a number reaches no window.
TEST_F(SimShellTest, APhysicalSizeIsWholeAndFinite_ElseRefused) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    double logical, scale;
    std::optional<std::uint32_t> pixels;  // none: refused
  };
  // Results are rounded, then held within 0 and 4294967295: 100.25 * 2 = 200.5 gives 201, and -5 *
  // 2 = -10 gives 0. Values that are not finite are refused rather than clamped, even zero at an
  // infinite scale, because 0 times infinity is NaN.
  const Case cases[] = {
      {"scaled and rounded half away from zero", 100.25, 2, 201},
      {"a fraction below one half", 0.4, 1, 0},
      {"below zero", -5, 2, 0},
      {"beyond 32 bits", 1e12, 1, 4294967295u},
      {"NaN", kNaN, 1, std::nullopt},
      {"-NaN", -kNaN, 1, std::nullopt},
      {"infinite", kInf, 1, std::nullopt},
      {"minus infinite", -kInf, 2, std::nullopt},
      {"a scale that is not a number", 100, kNaN, std::nullopt},
      {"an infinite scale", 100, kInf, std::nullopt},
      {"nothing at an infinite scale", 0, kInf, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = to_physical(c.logical, c.scale);
    if (c.pixels) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.pixels);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), "size is not a number");
    }
  }

  // A window keeps its size when asked for one that is not a number, and none is made with one.
  ASSERT_TRUE(shell.adopt(context_with({window_config("pet", true, false)})));
  ASSERT_TRUE(shell.set_inner_size("pet", {300, 200}));
  // One bad side is enough to refuse the whole size; the good side must not be applied alone,
  // which the unchanged 300x200 shows.
  for (LogicalSize size : {LogicalSize{kNaN, 200}, LogicalSize{300, kInf}, LogicalSize{-kInf, kNaN}}) {
    EXPECT_EQ(shell.set_inner_size("pet", size).error(), "size is not a number");
    EXPECT_EQ(*shell.inner_size("pet"), (PhysicalSize{300, 200}));
  }
  WindowConfig unsized = window_config("bubble", true, false);
  unsized.size = {kNaN, 100};
  EXPECT_EQ(shell.create_window(unsized).error(), "size is not a number");
  // A refused creation leaves no record at all, unlike a destroyed window, whose record stays.
  EXPECT_FALSE(shell.window("bubble"));
}

TEST_F(SimShellTest, ResolvesTheApplicationFoldersFromTheIdentifier) {
  // The identifier reaches the shell through adopt(), so this must come before the folders are
  // asked for.
  ASSERT_TRUE(shell.adopt(context_with({})));
  EXPECT_EQ(*shell.app_data_dir(), dir / "data" / "app.quimbly.desktop");
  EXPECT_EQ(*shell.app_cache_dir(), dir / "cache" / "app.quimbly.desktop");
  EXPECT_EQ(*shell.resource_dir(), dir / "bin");

  // With no folders set, each lookup fails with an error naming the folder it wanted, instead of
  // returning a relative path.
  sim::Shell homeless{Folders{}};
  EXPECT_EQ(homeless.app_data_dir().error(), "no home folder for the application data");
  EXPECT_EQ(homeless.app_cache_dir().error(), "no home folder for the application cache");
}

TEST_F(SimShellTest, TheUsersActionsReachTheWindowEventHandlerAndAnUnrefusedCloseDestroys) {
  ASSERT_TRUE(shell.adopt(context_with({window_config("pet", true, true), window_config("chat", true, false)})));
  std::vector<std::string> heard;
  // The event is passed by reference because the handler answers through it: the shell reads
  // `refuse_close` after the call to decide whether the window goes.
  shell.set_window_event_handler([&](WindowEvent& event) {
    // Indexed by the numeric value of WindowEventKind, so the names must keep the order of the
    // enumerators.
    static constexpr const char* kNames[] = {"moved", "resized", "focus", "scale", "close", "destroyed"};
    std::string line = event.label + ":" + kNames[static_cast<int>(event.kind)];
    if (event.kind == WindowEventKind::focus_changed) line += event.focused ? "+" : "-";
    heard.push_back(line);
    if (event.kind == WindowEventKind::close_requested && event.label == "pet") event.refuse_close = true;
  });

  ASSERT_TRUE(shell.user_moves("pet", {10, 20}));
  ASSERT_TRUE(shell.user_resizes("chat", {300, 400}));
  ASSERT_TRUE(shell.set_focus("pet"));  // the program's own operation: no event
  // "pet" holds the focus from the call before, so this one action yields two events, the loss on
  // "pet" and then the gain on "chat".
  ASSERT_TRUE(shell.user_focuses("chat", true));
  ASSERT_TRUE(shell.display_rescales("pet", 2.0));
  // A refused close still succeeds as an operation; the refusal shows only in the window being
  // there afterwards.
  ASSERT_TRUE(shell.user_closes("pet"));
  ASSERT_TRUE(shell.user_closes("chat"));
  EXPECT_EQ(shell.user_moves("chat", {0, 0}).error(), "no window `chat`");

  // "pet:close" has no "destroyed" after it because the handler refused, while "chat" gets both in
  // that order. The program's own set_focus() left no entry.
  EXPECT_EQ(heard, (std::vector<std::string>{"pet:moved", "chat:resized", "pet:focus-", "chat:focus+", "pet:scale",
                                             "pet:close", "chat:close", "chat:destroyed"}));
  EXPECT_EQ(shell.window("pet")->position, (PhysicalPosition{10, 20}));
  EXPECT_EQ(shell.window("chat")->size, (PhysicalSize{300, 400}));
  EXPECT_EQ(*shell.scale_factor("pet"), 2.0);
  EXPECT_TRUE(shell.has_window("pet"));
  EXPECT_FALSE(shell.has_window("chat"));

  // Without a handler nothing refuses a close.
  shell.set_window_event_handler({});
  ASSERT_TRUE(shell.user_closes("pet"));
  EXPECT_FALSE(shell.has_window("pet"));
}

// ---- Pages ----------------------------------------------------------------------------------------------

TEST_F(SimShellTest, EventsReachPagesByLabelOrAllAndPageEventsReachListeners) {
  ASSERT_TRUE(shell.adopt(context_with({window_config("pet", true, false)})));
  std::vector<std::string> sunk;
  shell.add_page_sink([&](const sim::Emitted& e) { sunk.push_back(e.target + ":" + e.event); });

  ASSERT_TRUE(shell.emit_to("pet", "play-action", json::Record("wave")));
  // Success here does not mean delivery: an event for a label without a window is dropped and
  // still returns ok.
  ASSERT_TRUE(shell.emit_to("chat", "chat-updated", json::Record(nullptr)));  // no such window: dropped
  ASSERT_TRUE(shell.emit_all("library-changed", json::Record::object()));
  // An event for all pages reaches the sink once, with "*" as its target, not once per window.
  EXPECT_EQ(sunk, (std::vector<std::string>{"pet:play-action", "*:library-changed"}));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events.all()[0].payload, json::Record("wave"));

  std::vector<std::string> heard;
  // The id is the only way to take this listener off again, so it is kept; the one below stays for
  // the whole test.
  ListenerId id = shell.listen("quimbly-block", [&](const PageEvent& e) { heard.push_back(e.label + ":" + e.payload.dump()); });
  shell.listen("guide-open", [&](const PageEvent& e) { heard.push_back("guide:" + e.label); });
  // A page event reaches listeners by event name. No window called "quimbly" exists here, and the
  // event is heard all the same.
  shell.page_emit("quimbly", "quimbly-block", "memory");
  shell.page_emit("pet", "guide-open", nullptr);
  shell.unlisten(id);
  shell.page_emit("quimbly", "quimbly-block", "pet");
  // dump() writes JSON, hence the quotes around memory. The "pet" payload sent after unlisten() is
  // missing.
  EXPECT_EQ(heard, (std::vector<std::string>{"quimbly:\"memory\"", "guide:pet"}));
}

// A stream of positions (the pointer) from another thread: one task on the main thread sends the newest
// of each stream; an event sent after a position never overtakes it, and nothing is sent twice.
TEST_F(SimShellTest, PositionsFromAnotherThreadAreSentNewestOnlyAndBeforeLaterEvents) {
  ASSERT_TRUE(shell.adopt(context_with({window_config("pet", true, false), window_config("clock", true, false)})));
  // Takes a fresh snapshot of the log at each call, as "target:event:payload" lines.
  auto sent = [&] {
    std::vector<std::string> names;
    for (const auto& e : events.all()) names.push_back(e.target + ":" + e.event + ":" + json::compact(e.payload));
    return names;
  };
  using Names = std::vector<std::string>;

  // Joined before anything is checked, so all four positions are waiting when the main thread
  // first pumps.
  testing::Thread([&] {
    ASSERT_TRUE(shell.emit_position("pet", "pet-cursor", 1, 2));
    ASSERT_TRUE(shell.emit_position("pet", "pet-cursor", 3, 4.5));
    ASSERT_TRUE(shell.emit_position("clock", "pet-cursor", 5, 6));
    ASSERT_TRUE(shell.emit_position("chat", "pet-cursor", 7, 8));  // no such window: dropped when sent
  }).join();
  EXPECT_EQ(sent(), Names{});
  // Four positions, one task: (1, 2) was replaced by (3, 4.5) in the same stream, "clock" has a
  // stream of its own under the same event name, and the one for "chat" is dropped.
  EXPECT_EQ(shell.pump(), 1u);
  EXPECT_EQ(sent(), (Names{R"(pet:pet-cursor:{"x":3.0,"y":4.5})", R"(clock:pet-cursor:{"x":5.0,"y":6.0})"}));

  testing::Thread([&] {
    ASSERT_TRUE(shell.emit_position("pet", "pet-cursor", 9, 10));
    ASSERT_TRUE(shell.emit_to("pet", "lab-pointer", json::Record("up")));
  }).join();
  EXPECT_EQ(shell.pump(), 1u);  // its position was sent ahead of the event
  const Names after{R"(pet:pet-cursor:{"x":3.0,"y":4.5})", R"(clock:pet-cursor:{"x":5.0,"y":6.0})",
                    R"(pet:pet-cursor:{"x":9.0,"y":10.0})", R"(pet:lab-pointer:"up")"};
  EXPECT_EQ(sent(), after);

  // On the main thread a position is sent at once.
  ASSERT_TRUE(shell.emit_position("pet", "pet-cursor", 11, 12));
  EXPECT_EQ(sent().size(), after.size() + 1);
  EXPECT_EQ(sent().back(), R"(pet:pet-cursor:{"x":11.0,"y":12.0})");
  // The direct send leaves no task behind that could send the position again.
  EXPECT_EQ(shell.pump(), 0u);
}

TEST_F(SimShellTest, AnswersUnknownCommandsAsNotFoundWithTheNameAsSent) {
  std::vector<Result<json::Record>> answers;
  auto sink = [&](Result<json::Record> outcome) { answers.push_back(std::move(outcome)); };
  shell.invoke("pet", "quit_app", json::Value::object(), sink);  // no handler installed yet
  // Returning false means the command is not this handler's, and the shell then answers "not
  // found" itself; returning true means the handler has taken charge of the answer.
  shell.set_command_handler([](Invocation& call) {
    if (call.command != "known") return false;
    call.answer.succeed(json::Record(call.window));
    return true;
  });
  shell.invoke("chat", "known", json::Value::object(), sink);
  // Names are compared exactly and echoed untouched: the capital and the trailing blank make this
  // another command, and the blank gives the two spaces in the message below.
  shell.invoke("chat", "Known ", json::Value::object(), sink);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0], std::unexpected(std::string("Command quit_app not found")));
  EXPECT_EQ(answers[1], json::Record("chat"));
  EXPECT_EQ(answers[2], std::unexpected(std::string("Command Known  not found")));
}

// ---- Event loop -----------------------------------------------------------------------------------------

TEST_F(SimShellTest, RunsTheReadyHookThenPostedTasksOnTheMainThreadUntilExit) {
  std::promise<std::thread::id> ready_thread;
  std::promise<bool> task_on_main;
  std::promise<Result<int>> outcome;
  // The thread that calls run() becomes the shell's main thread, so the test thread counts as a
  // foreign one from here on.
  testing::Thread loop([&] {
    outcome.set_value(shell.run(context_with({window_config("pet", true, false)}), [&]() -> Status {
      EXPECT_TRUE(shell.has_window("pet"));  // start windows exist before the hook
      ready_thread.set_value(std::this_thread::get_id());
      return ok();
    }));
  });
  // Waiting for the hook also orders the test: `main_id` is set before the task that compares it
  // is posted, and the loop is known to have started.
  auto main_id = testing::get(ready_thread.get_future());
  EXPECT_FALSE(shell.is_main_thread());
  ASSERT_TRUE(shell.post([&] { task_on_main.set_value(std::this_thread::get_id() == main_id && shell.is_main_thread()); }));
  EXPECT_TRUE(testing::get(task_on_main.get_future()));
  // The code given to exit() becomes the result of run(), here 7.
  ASSERT_TRUE(shell.post([&] { shell.exit(7); }));
  EXPECT_EQ(testing::get(outcome.get_future()), 7);
  loop.join();
  EXPECT_EQ(shell.post([] {}).error(), "event loop closed");
}

TEST_F(SimShellTest, AFailingReadyHookEndsTheRunAndAnEarlyExitEndsItRightAfterTheHook) {
  // The hook's error is returned in place of an exit code, and run() comes back without anybody
  // calling exit().
  EXPECT_EQ(shell.run(context_with({}), [] { return Status(fail("pets/ is a file")); }).error(), "pets/ is a file");

  sim::Shell other{folders_in(dir.path())};
  other.exit(0);  // a signal that arrived while the program was starting
  bool hook_ran = false;
  // The earlier exit(0) is remembered rather than lost: run() still calls the hook, then returns 0
  // instead of waiting for tasks.
  EXPECT_EQ(other.run(context_with({}), [&] {
    hook_ran = true;
    return ok();
  }), 0);
  EXPECT_TRUE(hook_ran);
}

TEST_F(SimShellTest, ACallWhoseLoopHasClosedIsStillAnswered) {
  // Exiting from inside the hook closes the loop, so the call below finds no main thread left to
  // run on.
  ASSERT_EQ(shell.run(context_with({}), [&] {
    shell.exit(0);
    return ok();
  }), 0);
  std::promise<Result<json::Record>> answer;
  testing::Thread([&] {
    // The caller gets the failure of a dropped answer handle instead of waiting forever. A second
    // answer would not go unnoticed, as set_value() throws when the promise is already satisfied.
    shell.invoke("pet", "get_settings", json::Value::object(), [&](Result<json::Record> r) { answer.set_value(r); });
  }).join();
  EXPECT_EQ(testing::get(answer.get_future()), std::unexpected(std::string("command `get_settings` ended without an answer")));
}

// ---- Services -------------------------------------------------------------------------------------------

TEST(SimServicesTest, RecordWhatTheyWereAskedAndPlayTheUser) {
  sim::Tray tray;
  std::vector<std::string> chosen;
  tray.set_menu_handler([&](const std::string& id) { chosen.push_back(id); });
  TrayIcon icon{"main", std::vector<std::uint8_t>(48 * 48 * 4), 48, 48, true, "Quimbly", {{"quit", "Quit"}}};
  // A 48x48 image needs 48 * 48 * 4 = 9216 bytes; with one removed the size no longer fits and the
  // icon is refused.
  icon.rgba.pop_back();
  EXPECT_EQ(tray.install(icon).error(), "bad tray image");
  icon.rgba.push_back(0);
  // The refused attempt did not occupy the label, so the same icon installs once its last byte is
  // back; only the next try meets an installed one.
  ASSERT_TRUE(tray.install(icon));
  EXPECT_EQ(tray.install(icon).error(), "tray icon `main` already installed");
  ASSERT_TRUE(tray.set_tooltip("Pimsy"));
  EXPECT_EQ(tray.icon()->tooltip, "Pimsy");
  EXPECT_TRUE(tray.choose("quit"));
  EXPECT_EQ(chosen, std::vector<std::string>{"quit"});

  sim::GlobalShortcuts keys;
  std::vector<std::string> presses;
  keys.set_handler([&](const std::string& a, KeyState s) { presses.push_back(a + (s == KeyState::pressed ? "+" : "-")); });
  // Marks the keys as held by another program, which makes registration fail and leaves press()
  // with no one to tell.
  keys.hold_elsewhere("Control+Shift+2");
  EXPECT_EQ(keys.register_shortcut("Control+Shift+2").error(), "shortcut `Control+Shift+2` is taken");
  ASSERT_TRUE(keys.register_shortcut("Alt+Space"));
  EXPECT_FALSE(keys.press("Control+Shift+2"));
  EXPECT_TRUE(keys.press("Alt+Space"));
  EXPECT_EQ(keys.unregister_shortcut("Alt+X").error(), "shortcut `Alt+X` is not registered");
  // One press() stands for the whole stroke: the handler hears it pressed, then released.
  EXPECT_EQ(presses, (std::vector<std::string>{"Alt+Space+", "Alt+Space-"}));
  // Calls are logged whether or not they succeed: the refused registration and the failed removal
  // are both here, while the user's presses are not.
  EXPECT_EQ(keys.calls(), (std::vector<std::string>{"+Control+Shift+2", "+Alt+Space", "-Alt+X"}));

  sim::FileDialogs dialogs;
  dialogs.answer_next(std::filesystem::path("/tmp/pet.zip"));
  DialogRequest request{DialogRequest::Kind::open_file, "Import", {{"Pet", {"zip"}}}, std::nullopt};
  // The queued answer is used up by this request, so the next one finds the queue empty and yields
  // an empty list, not an error.
  EXPECT_EQ(*dialogs.ask(request), std::vector<std::filesystem::path>{"/tmp/pet.zip"});
  EXPECT_TRUE(dialogs.ask(request)->empty());  // nothing queued: cancelled
  EXPECT_EQ(dialogs.requests().size(), 2u);
}

}  // namespace
}  // namespace quimbly::platform
