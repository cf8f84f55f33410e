// Held files dragged out of the pet window, called as the pet page calls "lab_drag": through the
// dispatcher of an App on the sim desktop and the test clock, with the holding area in a real folder. The
// desktop's drag is the stand-in's, which the test ends as the user would.
#include "file_transfer/outgoing.h"

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "base/files.h"
#include "core/app.h"
#include "core/commands.h"
#include "file_transfer/lab_commands.h"
#include "file_transfer/scene_fixture.h"
#include "testing/page_call.h"

namespace quimbly::file_transfer::outgoing {
namespace {

namespace fs = std::filesystem;
using platform::FileDragEnd;

// The pet window's frame in points: (200, 100) at scale 1, 160 × 173.
constexpr std::int32_t kPetX = 200;
constexpr std::int32_t kPetY = 100;

class OutgoingTest : public testing_support::SceneTest {
 protected:
  void SetUp() override {
    SceneTest::SetUp();
    ASSERT_TRUE(desktop.shell.set_outer_position("pet", {kPetX, kPetY}));
    ASSERT_TRUE(desktop.shell.show("pet"));
    commands::Table table;
    ASSERT_TRUE(lab_commands::add_rows(table, app, desktop.shell, desktop.session.pointer));
    commands::install(desktop.shell, std::make_shared<commands::Dispatcher>(app, std::move(table)));
    ASSERT_TRUE(app.manage(lab));
    preview = lab->dir() / lab_commands::kPreviewName;
    ASSERT_TRUE(files::write_atomic(preview, "a picture", files::Permissions{}));
    held = dir / "held file #1 100%.txt";
    ASSERT_TRUE(files::write_atomic(held, "held", files::Permissions{}));
    press();
  }
  void TearDown() override { desktop.shell.set_command_handler({}); }

  void press(double x = 260, double y = 180) { desktop.session.pointer.set_pointer({.x = x, .y = y, .left_pressed = true}); }
  void release_at(double x, double y) { desktop.session.pointer.set_pointer({.x = x, .y = y, .left_pressed = false}); }

  // The page's call, answered later: the drag runs until the test ends it.
  std::shared_future<Result<json::Record>> drag(std::string label, json::Value args) {
    auto answer = std::make_shared<std::promise<Result<json::Record>>>();
    std::shared_future<Result<json::Record>> answered = answer->get_future().share();
    desktop.shell.invoke(std::move(label), "lab_drag", std::move(args),
                         [answer](Result<json::Record> outcome) { answer->set_value(std::move(outcome)); });
    return answered;
  }
  std::shared_future<Result<json::Record>> drag_held() {
    return drag("pet", {{"paths", {held.string()}}, {"icon", preview.string()}});
  }
  // Runs the main thread's tasks until `done` holds (the start of a drag is posted there).
  void pump_until(const std::function<bool()>& done) {
    quimbly::testing::eventually([&] {
      desktop.shell.pump();
      return done();
    });
  }
  void wait_started(std::size_t count = 1) {
    pump_until([&] { return desktop.shell.file_drags().size() >= count; });
  }
  // The answer's text, or its error's.
  static std::string text_of(const std::shared_future<Result<json::Record>>& answer) {
    const Result<json::Record>& got = quimbly::testing::get(answer);
    if (!got) return "error: " + got.error();
    return got->is_string() ? got->get<std::string>() : json::compact(*got);
  }
  std::string answer_when_done(const std::shared_future<Result<json::Record>>& answer) {
    pump_until([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    return text_of(answer);
  }

  app::App app{desktop.services(), clock, 4};
  fs::path preview;
  fs::path held;
};

TEST_F(OutgoingTest, RequestsTheDesktopCannotDragAreRefusedBeforeAnyDragBegins) {
  const fs::path other_png = dir / "other.png";
  ASSERT_TRUE(files::write_atomic(other_png, "a picture", files::Permissions{}));
  const struct {
    const char* name;
    std::string window;
    json::Value args;
    bool preview_deleted;
    std::string error;
  } cases[] = {
      {"from the bubble", "bubble", {{"paths", {held.string()}}, {"icon", preview.string()}}, false,
       "file window required"},
      {"another picture", "pet", {{"paths", {held.string()}}, {"icon", other_png.string()}}, false, "invalid preview"},
      {"the preview path spelled longer", "pet",
       {{"paths", json::Value::array()}, {"icon", (lab->dir() / "." / "x" / ".." / lab_commands::kPreviewName).string()}},
       false, "invalid preview"},
      {"a relative path", "pet", {{"paths", {"notes.txt"}}, {"icon", preview.string()}}, false, "file missing"},
      {"a file gone", "pet", {{"paths", {held.string(), (dir / "gone.txt").string()}}, {"icon", preview.string()}},
       false, "file missing"},
      {"the preview deleted", "pet", {{"paths", {held.string()}}, {"icon", preview.string()}}, true, "file missing"},
      {"no icon", "pet", {{"paths", {held.string()}}}, false,
       "invalid args `icon` for command `lab_drag`: command lab_drag missing required key icon"},
      {"paths not a list", "pet", {{"paths", held.string()}, {"icon", preview.string()}}, false,
       "invalid args `paths`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.preview_deleted) fs::remove(preview);
    const std::string got = text_of(drag(c.window, c.args));
    EXPECT_EQ(got.rfind("error: " + c.error, 0), 0u) << got;
    if (c.preview_deleted) {
      ASSERT_TRUE(files::write_atomic(preview, "a picture", files::Permissions{}));
    }
  }
  desktop.shell.pump();
  EXPECT_TRUE(desktop.shell.file_drags().empty());
  EXPECT_FALSE(lab->dragging_out.load());
}

// Files that would be copied on a drop are opened to see whether the program may read them: a refusal
// for lack of permission has a text of its own, which makes the page ask for the user's leave. Checked
// as another user when the tests run as root, who may read anything.
TEST_F(OutgoingTest, AFileThatMayNotBeReadFromATemporaryFolderIsReportedAsUnreadable) {
  const fs::path tmp = dir / "tmp";
  fs::create_directories(tmp);
  const fs::path secret = tmp / "secret.txt";
  const fs::path open_file = tmp / "open.txt";
  ASSERT_TRUE(files::write_atomic(secret, "s", files::Permissions{}));
  ASSERT_TRUE(files::write_atomic(open_file, "o", files::Permissions{}));
  fs::permissions(secret, fs::perms::none);
  fs::permissions(open_file, fs::perms::all);
  // Not a temporary place: never opened, so the same denial does not matter there.
  const fs::path kept = dir / "kept.txt";
  ASSERT_TRUE(files::write_atomic(kept, "k", files::Permissions{}));
  fs::permissions(kept, fs::perms::none);
  for (const fs::path& open_to_all : {dir.path(), tmp, dir / "data", lab->dir()}) fs::permissions(open_to_all, fs::perms::all);
  fs::permissions(preview, fs::perms::all);
  state::Lab temporary_lab(lab->dir(), lab->staged_dir(), empty_document(), {0, 0, 1, 1}, 160,
                           staging::Places{.home = dir / "home", .cache_dir = dir / "cache", .temporary = {tmp}});

  const struct {
    std::vector<std::string> paths;
    std::string expected;
  } cases[] = {
      {{open_file.string(), kept.string()}, "ok"},
      {{kept.string(), secret.string()}, "file_unreadable"},
      {{(tmp / "missing.txt").string(), secret.string()}, "file missing"},
  };
  for (const auto& c : cases) {
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_ends[0]);
      if (::geteuid() == 0) {
        const passwd* nobody = ::getpwnam("nobody");
        if (nobody == nullptr || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(2);
      }
      const Status checked = check(temporary_lab, "pet", c.paths, preview.string());
      const std::string said = checked ? "ok" : checked.error();
      (void)!::write(pipe_ends[1], said.data(), said.size());
      ::_exit(0);
    }
    ::close(pipe_ends[1]);
    char buffer[128] = {};
    const ssize_t length = ::read(pipe_ends[0], buffer, sizeof buffer);
    ::close(pipe_ends[0]);
    ASSERT_EQ(quimbly::testing::wait_child(child), 0);
    EXPECT_EQ(std::string(buffer, length > 0 ? length : 0), c.expected);
  }
}

TEST_F(OutgoingTest, TheDragOffersTheFilesAndItsEndDecidesTheAnswer) {
  // The chat panel lies over the pet window's right part; the main window over its left part, hidden in
  // some cases.
  for (const char* label : {"chat", "quimbly"}) {
    platform::WindowConfig config;
    config.label = label;
    config.size = {100, 100};
    ASSERT_TRUE(desktop.shell.create_window(config));
  }
  ASSERT_TRUE(desktop.shell.set_outer_position("chat", {kPetX + 100, kPetY + 20}));
  ASSERT_TRUE(desktop.shell.set_outer_position("quimbly", {kPetX - 60, kPetY + 20}));
  const struct {
    const char* name;
    bool cancelled;
    double x, y;
    bool main_shown;
    std::string answer;
  } cases[] = {
      {"dropped elsewhere", false, 900, 600, true, "Dropped"},
      {"given up elsewhere", true, 900, 600, true, "Cancel"},
      {"back on the pet", false, kPetX + 50, kPetY + 150, true, "Cancel"},
      {"on the pet's very corner", false, kPetX + 160, kPetY + 173, true, "Cancel"},
      {"on the chat panel over the pet", false, kPetX + 120, kPetY + 50, true, "Dropped"},
      {"on the chat panel's far edge", false, kPetX + 200, kPetY + 120, true, "Dropped"},
      {"given up over the chat panel", true, kPetX + 120, kPetY + 50, true, "Cancel"},
      {"on the main window over the pet", false, kPetX + 20, kPetY + 50, true, "Dropped"},
      {"where the hidden main window lies over the pet", false, kPetX + 20, kPetY + 50, false, "Cancel"},
      {"where the hidden main window lies beside the pet", false, kPetX - 50, kPetY + 50, false, "Dropped"},
  };
  std::size_t started = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.main_shown ? desktop.shell.show("quimbly") : desktop.shell.hide("quimbly"));
    ASSERT_TRUE(desktop.shell.show("chat"));
    press();
    auto answer = drag_held();
    wait_started(++started);
    const auto offered = desktop.shell.file_drags().back();
    EXPECT_EQ(offered.label, "pet");
    EXPECT_EQ(offered.drag, (platform::FileDrag{{held.string()}, preview.string()}));
    EXPECT_TRUE(lab->dragging_out.load());
    release_at(c.x, c.y);
    ASSERT_TRUE(desktop.shell.user_ends_file_drag({.cancelled = c.cancelled}));
    EXPECT_EQ(answer_when_done(answer), c.answer);
    EXPECT_FALSE(lab->dragging_out.load());
  }
}

TEST_F(OutgoingTest, AButtonAlreadyUpOrADragAlreadyRunningRefusesTheDragAndLeavesTheRunningOne) {
  release_at(260, 180);
  EXPECT_EQ(answer_when_done(drag_held()), "error: drag gesture released");
  EXPECT_TRUE(desktop.shell.file_drags().empty());
  EXPECT_FALSE(lab->dragging_out.load());

  press();
  auto first = drag_held();
  wait_started();
  EXPECT_EQ(answer_when_done(drag_held()), "error: drag already active");
  EXPECT_EQ(desktop.shell.file_drags().size(), 1u);
  EXPECT_TRUE(lab->dragging_out.load()) << "the running drag keeps its mark";
  release_at(900, 600);
  ASSERT_TRUE(desktop.shell.user_ends_file_drag({.cancelled = false}));
  EXPECT_EQ(answer_when_done(first), "Dropped");
  EXPECT_FALSE(lab->dragging_out.load());

  // An empty list is a drag too; one the desktop cannot begin answers its text and leaves no mark.
  press();
  desktop.shell.refuse_next_file_drag("no drag for you");
  EXPECT_EQ(answer_when_done(drag("pet", {{"paths", json::Value::array()}, {"icon", preview.string()}})),
            "error: no drag for you");
  EXPECT_FALSE(lab->dragging_out.load());
  auto next = drag("pet", {{"paths", json::Value::array()}, {"icon", preview.string()}});
  wait_started(2);
  EXPECT_TRUE(desktop.shell.file_drags().back().drag.paths.empty());
  ASSERT_TRUE(desktop.shell.user_ends_file_drag({.cancelled = true}));
  EXPECT_EQ(answer_when_done(next), "Cancel");
}

TEST(ReleaseWatchTest, TheGraceTimeCountsFromTheFirstLookThatFindsTheButtonUp) {
  const struct {
    const char* name;
    std::vector<std::pair<bool, std::int64_t>> looks;  // pressed, at
    bool expired;                                     // after the last look
  } cases[] = {
      {"held for a minute", {{true, 0}, {true, 60'000}}, false},
      {"up just under the grace time", {{true, 0}, {false, 10}, {false, 10 + kReleasedGraceMs - 1}}, false},
      {"up exactly the grace time", {{true, 0}, {false, 10}, {false, 10 + kReleasedGraceMs}}, true},
      {"the hold before does not count", {{true, 0}, {true, 5'000}, {false, 5'000}, {false, 5'000 + kReleasedGraceMs - 1}}, false},
      {"pressed again starts over", {{false, 0}, {false, 2'000}, {true, 2'500}, {false, 2'600}, {false, 4'000}}, false},
      {"up from the first look", {{false, 100}, {false, 100 + kReleasedGraceMs}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseWatch watch;
    bool expired = false;
    for (const auto& [pressed, at] : c.looks) expired = watch.expired(pressed, at);
    EXPECT_EQ(expired, c.expired);
  }
}

// The desktop may never say how a drag ended (a target that stops answering, a lost grab). Once the
// button has been up a while the drag ends as given up, so the next one is not refused for good.
TEST_F(OutgoingTest, ADragWhoseEndNeverComesEndsAsCancelledOnceTheButtonHasBeenUpAWhile) {
  auto answer = drag_held();
  wait_started();
  const auto ready = [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  // Held down, however long: the drag goes on.
  for (int step = 0; step < 40; ++step) clock.advance(std::chrono::milliseconds(kWatchMs));
  EXPECT_TRUE(lab->dragging_out.load());
  const std::int64_t released = clock.now_ms();
  release_at(900, 600);
  quimbly::testing::eventually([&] {
    if (ready()) return true;
    clock.advance(std::chrono::milliseconds(kWatchMs));
    return false;
  });
  EXPECT_EQ(text_of(answer), "Cancel");
  EXPECT_GE(clock.now_ms() - released, kReleasedGraceMs);
  EXPECT_FALSE(lab->dragging_out.load());

  // The desktop's late word changes nothing, and the next drag begins.
  ASSERT_TRUE(desktop.shell.user_ends_file_drag({.cancelled = false}));
  desktop.shell.pump();
  EXPECT_FALSE(lab->dragging_out.load());
  press();
  auto next = drag_held();
  wait_started(2);
  release_at(900, 600);
  ASSERT_TRUE(desktop.shell.user_ends_file_drag({.cancelled = false}));
  EXPECT_EQ(answer_when_done(next), "Dropped");
}

}  // namespace
}  // namespace quimbly::file_transfer::outgoing
