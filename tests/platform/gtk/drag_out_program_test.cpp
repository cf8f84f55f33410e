// A held file dragged out of the whole program on an X server of its own: the pet holds a file beside
// it, the user (XTest) presses on its card and carries it onto another program (a small GTK drop
// target), which receives the file's URI. The pet page starts the drag itself, so a second drag after
// the first shows the page still takes presses on its piles once a drag has held the pointer; between
// the two, the pile that opened under the pointer closes again, though the pointer left it while the
// drag held it. A stack opened in the panel gives each of its files a handle of its own: one file
// dragged out of it arrives alone.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/printed_lines.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

// Last: Xlib's macros (None, Status, Bool, ...) would hide the names of the headers above.
#include "platform/gtk/screen_helpers.h"
#include <X11/extensions/XTest.h>
#undef Status

namespace quimbly::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kTargetX = 80, kTargetY = 80;

using Printed = PrintedLines;

// The small GTK drop target at (kTargetX, kTargetY) on the test's X server, printing "ready", "over" and
// what is dropped on it; ended when the test ends, before its output's reader, whose end comes with it.
class DropTarget {
 public:
  explicit DropTarget(const std::map<std::string, std::string>& environment) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = spawn_with({DROP_TARGET, std::to_string(kTargetX), std::to_string(kTargetY)}, environment, out[1]);
    ::close(out[1]);
    printed_.emplace(out[0]);
  }
  DropTarget(const DropTarget&) = delete;
  DropTarget& operator=(const DropTarget&) = delete;
  ~DropTarget() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    wait_child(pid_);
  }

  bool started() const { return pid_ > 0 && printed_.has_value(); }
  Printed& printed() { return *printed_; }

 private:
  pid_t pid_ = -1;
  std::optional<Printed> printed_;
};

// The colour of a text file's glyph on its card, and the size of the picture the drag carries under
// the pointer.
constexpr std::uint8_t kTextGlyph[3] = {0x3d, 0x74, 0xd0};
constexpr int kDragPicture = 48;

// A window straight under the root, shown on the screen.
struct Shown {
  ::Window window = 0;
  Box box;
  bool override_redirect = false;  // the window manager is not to handle it
};

// The windows shown at (`x`, `y`), the topmost first: what a drag let go there would find.
std::vector<Shown> shown_at(::Display* x, int at_x, int at_y) {
  std::vector<Shown> found;
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count)) return found;
  for (unsigned int i = count; i-- > 0;) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(x, children[i], &attributes) || attributes.map_state != IsViewable) continue;
    const Box box = box_of(x, children[i]);
    if (at_x < box.x || at_x >= box.x + box.width || at_y < box.y || at_y >= box.y + box.height) continue;
    found.push_back({children[i], box, attributes.override_redirect != 0});
  }
  if (children) XFree(children);
  return found;
}

// Whether the picture of a drag under way shows at (`x`, `y`): a window of its size that the window
// manager is not to handle.
bool drag_picture_at(::Display* x, int at_x, int at_y) {
  return std::ranges::any_of(shown_at(x, at_x, at_y), [](const Shown& w) {
    return w.override_redirect && w.box.width == kDragPicture && w.box.height == kDragPicture;
  });
}

// Where the pointer is, and the window straight under the root that holds it.
std::string pointer_at(::Display* x) {
  ::Window root = 0, child = 0;
  int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
  unsigned int mask = 0;
  if (!XQueryPointer(x, DefaultRootWindow(x), &root, &child, &root_x, &root_y, &win_x, &win_y, &mask)) {
    return "no pointer";
  }
  return fmt::format("the pointer at {},{} over {:#x}, buttons {:#x}", root_x, root_y, child, mask);
}

// The windows at (`x`, `y`), the topmost first, with their names and boxes. Said when the test fails,
// so that a failure shows what was under the hand.
std::string windows_at(::Display* x, int at_x, int at_y) {
  std::string out = fmt::format("windows at {},{}, topmost first:", at_x, at_y);
  for (const Shown& w : shown_at(x, at_x, at_y)) {
    char* name = nullptr;
    XFetchName(x, w.window, &name);
    out += fmt::format("\n  {:#x} \"{}\" {}x{}+{}+{}{}", w.window, name != nullptr ? name : "", w.box.width,
                       w.box.height, w.box.x, w.box.y, w.override_redirect ? " override-redirect" : "");
    if (name != nullptr) XFree(name);
  }
  return out;
}

// Writes files.json in `home` holding one item, not locked, with no removal to undo.
void hold(const TempDir& home, const char* id, const char* kind, std::vector<std::string> paths, const char* name) {
  json::Value listed = json::Value::array();
  for (std::string& path : paths) listed.push_back(std::move(path));
  write_file(program_data(home) / "file-transfer" / "files.json",
             json::compact(json::Value{
                 {"layoutVersion", 4},
                 {"positions", json::Value::object()},
                 {"state",
                  {{"items",
                    {{{"id", id},
                      {"kind", kind},
                      {"paths", std::move(listed)},
                      {"name", name},
                      {"addedAt", 1},
                      {"locked", false},
                      {"snippet", false}}}},
                   {"lastRemoved", json::Value::array()}}}}));
}

TEST(DragOutProgramTest, AHeldFileDraggedFromItsCardReachesAnotherProgramTwiceInARow) {
  OnScreen on_screen;
  const fs::path held = on_screen.home / "held" / "plan 2027.txt";
  write_file(held, "plan");
  const std::string uri = "file://" + held.parent_path().string() + "/plan%202027.txt";
  hold(on_screen.home, "a", "file", {held.string()}, "plan 2027.txt");
  // The drop target runs in the program's session: whatever ends the test ends it with the program, and
  // the X server, which ends with its last client, with them.
  const auto environment = program_environment(on_screen.server, on_screen.home);
  ASSERT_NO_FATAL_FAILURE(on_screen.start(environment));

  // Where the card's glyph is on the screen now (the card hangs 80 × 86 from 8 left of and 4 above its
  // pile's point in the layout; the glyph fills its upper middle), the pet window's box, and whether the
  // page shows the glyph there. Nothing is known before the page has told where the pet's body is.
  PageCalls calls(on_screen.runtime(), "pet");
  struct Seen {
    Box window;
    int x = 0, y = 0;
    double origin_x = 0;
    bool shown = false;
  };
  auto look = [&] {
    Seen seen;
    const json::Value geometry = calls.invoke("lab_geometry")["ok"];
    if (!geometry.is_object() || !geometry["positions"].contains("a")) return seen;
    if (geometry["pet"]["body"]["width"].get<double>() >= 1) return seen;
    seen.window = box_of(on_screen.x, on_screen.pet);
    seen.origin_x = geometry["origin"]["x"].get<double>();
    seen.x = seen.window.x + static_cast<int>(seen.origin_x + geometry["positions"]["a"]["x"].get<double>()) - 8 + 40;
    seen.y = seen.window.y + static_cast<int>(geometry["origin"]["y"].get<double>() + geometry["positions"]["a"]["y"].get<double>()) - 4 + 24;
    const image::Picture shot = capture(on_screen.x, on_screen.pet, seen.window.width, seen.window.height);
    const int px = seen.x - seen.window.x, py = seen.y - seen.window.y;
    if (px < 0 || py < 0 || px >= static_cast<int>(shot.width) || py >= static_cast<int>(shot.height)) return seen;
    seen.shown = same_colour(&shot.rgba[(static_cast<std::size_t>(py) * shot.width + px) * 4], kTextGlyph);
    return seen;
  };
  Seen seen;
  eventually([&] { return (seen = look()).shown; }, std::chrono::seconds(30));
  int closed_height = seen.window.height;

  DropTarget target(environment);
  ASSERT_TRUE(target.started());
  Printed& printed = target.printed();
  eventually([&] { return printed.count("ready") == 1; });

  ::Display* user = XOpenDisplay(on_screen.server.display().c_str());
  ASSERT_NE(user, nullptr);
  auto move = [&](int x, int y) {
    XTestFakeMotionEvent(user, -1, x, y, CurrentTime);
    XSync(user, False);
  };
  const int to_x = kTargetX + 100, to_y = kTargetY + 100;
  // What a failed wait says: the windows at (`x`, `y`), the pointer, the page's geometry, and a kept
  // screenshot of the pet window (its notice says how the last drag ended).
  auto moment = [&](int x, int y) {
    const Box pet = box_of(on_screen.x, on_screen.pet);
    const char* build_dir = std::getenv("QUIMBLY_BUILD_DIR");
    if (build_dir != nullptr && pet.width > 0 && pet.height > 0) {
      keep_screenshot(capture(on_screen.x, on_screen.pet, pet.width, pet.height), build_dir, "drag-out-failed.png");
    }
    return fmt::format("{}; {}; the page's geometry {}", windows_at(on_screen.x, x, y), pointer_at(on_screen.x),
                       json::compact(calls.invoke("lab_geometry")));
  };
  for (std::size_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    // The pile opens while the pointer rests on it: the window grows to hold its panel, the card staying
    // where it was. A hand comes to rest on the card before it presses.
    move(seen.x, seen.y);
    eventually([&] {
      seen = look();
      if (seen.shown && seen.window.height > closed_height) return true;
      // The card moved with the window: the hand follows it.
      if (seen.window.width > 0) move(seen.x, seen.y);
      return false;
    }, std::chrono::seconds(20));
    XTestFakeButtonEvent(user, 1, True, CurrentTime);
    XSync(user, False);
    // A few small moves on the card, as a hand makes them: the page takes the press for a drag, and the
    // hand carries it off once its picture shows under the pointer.
    for (int step = 1; step <= 4; ++step) move(seen.x - 3 * step, seen.y - 2 * step);
    const int from_x = seen.x - 12, from_y = seen.y - 8;
    int jiggle = 0;
    eventually([&] {
      move(from_x + (++jiggle % 2), from_y);
      return drag_picture_at(on_screen.x, from_x, from_y);
    }, std::chrono::seconds(20), [&] { return moment(from_x, from_y); });
    constexpr int kSteps = 30;
    for (int step = 1; step <= kSteps; ++step) {
      move(from_x + (to_x - from_x) * step / kSteps, from_y + (to_y - from_y) * step / kSteps);
    }
    int wiggle = 0;
    eventually([&] {
      move(to_x + (++wiggle % 2), to_y);
      return printed.count("over") == round;
    }, std::chrono::seconds(20), [&] { return moment(to_x, to_y); });
    XTestFakeButtonEvent(user, 1, False, CurrentTime);
    XSync(user, False);
    eventually([&] { return printed.count("uri " + uri) == round; }, std::chrono::seconds(20),
               [&] { return moment(to_x, to_y); });
    if (round == 2) break;
    // The answer reaches the page, which says so in its notice (a dark label at the window's bottom
    // left, beside the pet's feet), and the pile closes again once the pointer has left it: only then
    // does the next drag begin.
    const int open_height = seen.window.height;
    eventually([&] {
      const Box now = box_of(on_screen.x, on_screen.pet);
      const image::Picture shot = capture(on_screen.x, on_screen.pet, now.width, now.height);
      const int px = static_cast<int>(seen.origin_x) + 8 + 5, py = now.height - 6 - 5;
      if (px < 0 || py < 0 || px >= static_cast<int>(shot.width) || py >= static_cast<int>(shot.height)) return false;
      const std::uint8_t* at = &shot.rgba[(static_cast<std::size_t>(py) * shot.width + px) * 4];
      return at[3] > 0 && std::abs(at[0] - 28) < 16 && std::abs(at[1] - 32) < 16 && std::abs(at[2] - 43) < 16;
    }, std::chrono::seconds(20));
    eventually([&] {
      seen = look();
      return seen.shown && seen.window.height < open_height;
    }, std::chrono::seconds(20), [&] {
      return fmt::format("pet window {} high, was {} high open; {}", seen.window.height, open_height,
                         moment(to_x, to_y));
    });
    closed_height = seen.window.height;
  }
  XCloseDisplay(user);
  EXPECT_EQ(printed.count("dropped"), 2u);
}

// Where in `shot` (the pet window, whose box is `window`) a block of kStep × kStep pixels of `colour`
// lies outside `outside` (window-local boxes): its centre in screen coordinates, or none.
std::optional<std::pair<int, int>> colour_block(const image::Picture& shot, const Box& window, const std::uint8_t* colour,
                                                 const std::vector<Box>& outside) {
  constexpr int kStep = 6;
  const auto matches = [&](int px, int py) {
    if (px < 0 || py < 0 || px >= static_cast<int>(shot.width) || py >= static_cast<int>(shot.height)) return false;
    const std::uint8_t* at = &shot.rgba[(static_cast<std::size_t>(py) * shot.width + px) * 4];
    return at[3] == 255 && same_colour(at, colour);
  };
  for (int py = 0; py + kStep < static_cast<int>(shot.height); ++py) {
    for (int px = 0; px + kStep < static_cast<int>(shot.width); ++px) {
      const int cx = px + kStep / 2, cy = py + kStep / 2;
      const bool excluded = std::ranges::any_of(outside, [&](const Box& b) {
        return cx >= b.x && cx < b.x + b.width && cy >= b.y && cy < b.y + b.height;
      });
      if (excluded) continue;
      bool all = true;
      for (int dy = 0; dy < kStep && all; ++dy) {
        for (int dx = 0; dx < kStep && all; ++dx) all = matches(px + dx, py + dy);
      }
      if (all) return std::make_pair(window.x + cx, window.y + cy);
    }
  }
  return std::nullopt;
}

// Disabled: on some runs the stack's row is never found on the screen although the kept screenshot
// shows it, in the colour looked for, outside the boxes left out (two of four full runs here, one of them
// on two cores); until the search is understood it would fail the suite at random. Run it with
// --gtest_also_run_disabled_tests.
TEST(DragOutProgramTest, DISABLED_OneFileDraggedOutOfAnOpenedStackArrivesAlone) {
  OnScreen on_screen;
  const fs::path plan = on_screen.home / "held" / "plan.txt";
  const fs::path budget = on_screen.home / "held" / "budget 2027.pdf";
  write_file(plan, "plan");
  write_file(budget, "%PDF-1.4");
  const std::string budget_uri = "file://" + budget.parent_path().string() + "/budget%202027.pdf";
  const std::string plan_uri = "file://" + plan.string();
  hold(on_screen.home, "s", "stack", {plan.string(), budget.string()}, "2 items");
  const auto environment = program_environment(on_screen.server, on_screen.home);
  ASSERT_NO_FATAL_FAILURE(on_screen.start(environment));
  PageCalls calls(on_screen.runtime(), "pet");

  // What the pet window shows now, and the boxes (window-local) a row of the panel is not in: the pet's
  // cell and the collapsed stack's card.
  struct Look {
    Box window;
    image::Picture shot;
    std::vector<Box> not_panel;
  };
  auto look = [&]() -> std::optional<Look> {
    const json::Value geometry = calls.invoke("lab_geometry")["ok"];
    if (!geometry.is_object() || !geometry["positions"].contains("s")) return std::nullopt;
    if (geometry["pet"]["body"]["width"].get<double>() >= 1) return std::nullopt;  // the pet not measured yet
    Look seen;
    seen.window = box_of(on_screen.x, on_screen.pet);
    seen.shot = capture(on_screen.x, on_screen.pet, seen.window.width, seen.window.height);
    const int ox = static_cast<int>(geometry["origin"]["x"].get<double>());
    const int oy = static_cast<int>(geometry["origin"]["y"].get<double>());
    seen.not_panel = {
        {ox, oy, static_cast<int>(geometry["pet"]["width"].get<double>()), static_cast<int>(geometry["pet"]["height"].get<double>())},
        {ox + static_cast<int>(geometry["positions"]["s"]["x"].get<double>()) - 8 - 4,
         oy + static_cast<int>(geometry["positions"]["s"]["y"].get<double>()) - 4 - 4, 80 + 8, 86 + 8}};
    return seen;
  };
  // The stack's glyph in its row of the panel (as the tray's "Show held files" opens it): a click opens
  // the stack into its files.
  constexpr std::uint8_t kStackGlyph[3] = {0x5b, 0x64, 0x75};
  constexpr std::uint8_t kPdfGlyph[3] = {0xd2, 0x49, 0x3f};
  // What a failed search says: the page's geometry, and a kept screenshot of the pet window.
  std::optional<Look> last;
  auto explain = [&] {
    const char* build_dir = std::getenv("QUIMBLY_BUILD_DIR");
    if (build_dir != nullptr && last) keep_screenshot(last->shot, build_dir, "stack-drag-failed.png");
    return fmt::format("the page's geometry {}", json::compact(calls.invoke("lab_geometry")));
  };
  auto find = [&](const std::uint8_t* colour) {
    std::optional<std::pair<int, int>> at;
    eventually([&] {
      (void)calls.invoke("lab_expand");
      last = look();
      at = last ? colour_block(last->shot, last->window, colour, last->not_panel) : std::nullopt;
      return at.has_value();
    }, std::chrono::seconds(30), explain);
    return at;
  };
  ::Display* user = XOpenDisplay(on_screen.server.display().c_str());
  ASSERT_NE(user, nullptr);
  auto row = find(kStackGlyph);
  ASSERT_TRUE(row);
  click(user, row->first, row->second);
  auto file = find(kPdfGlyph);
  ASSERT_TRUE(file);

  DropTarget target(environment);
  ASSERT_TRUE(target.started());
  Printed& printed = target.printed();
  eventually([&] { return printed.count("ready") == 1; });

  auto move = [&](int x, int y) {
    XTestFakeMotionEvent(user, -1, x, y, CurrentTime);
    XSync(user, False);
  };
  // The target may have covered the panel: the file's row is found again where it is now.
  file = find(kPdfGlyph);
  ASSERT_TRUE(file);
  auto moment = [&](int x, int y) { return fmt::format("{}; {}", windows_at(on_screen.x, x, y), pointer_at(on_screen.x)); };
  move(file->first, file->second);
  XTestFakeButtonEvent(user, 1, True, CurrentTime);
  XSync(user, False);
  for (int step = 1; step <= 4; ++step) move(file->first + 3 * step, file->second + 2 * step);
  const int from_x = file->first + 12, from_y = file->second + 8;
  int jiggle = 0;
  eventually([&] {
    move(from_x + (++jiggle % 2), from_y);
    return drag_picture_at(on_screen.x, from_x, from_y);
  }, std::chrono::seconds(20), [&] { return moment(from_x, from_y); });
  const int to_x = kTargetX + 100, to_y = kTargetY + 100;
  constexpr int kSteps = 30;
  for (int step = 1; step <= kSteps; ++step) {
    move(from_x + (to_x - from_x) * step / kSteps, from_y + (to_y - from_y) * step / kSteps);
  }
  int wiggle = 0;
  eventually([&] {
    move(to_x + (++wiggle % 2), to_y);
    return printed.count("over") == 1;
  }, std::chrono::seconds(20), [&] { return moment(to_x, to_y); });
  XTestFakeButtonEvent(user, 1, False, CurrentTime);
  XSync(user, False);
  eventually([&] { return printed.count("dropped") == 1; }, std::chrono::seconds(20), [&] { return moment(to_x, to_y); });
  eventually([&] { return printed.count("uri " + budget_uri) == 1; }, std::chrono::seconds(20));
  EXPECT_EQ(printed.count("uri " + plan_uri), 0u);
  XCloseDisplay(user);
}

}  // namespace
}  // namespace quimbly::testing
