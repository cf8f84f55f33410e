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
#include <functional>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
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

bool same_box(const Box& a, const Box& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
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
  no_bubbles(on_screen.home);
  // The drop target runs in the program's session: whatever ends the test ends it with the program, and
  // the X server, which ends with its last client, with them.
  const auto environment = program_environment(on_screen.server, on_screen.home);
  ASSERT_NO_FATAL_FAILURE(on_screen.start(environment));

  // Where the card's glyph is on the screen now (the card hangs 80 × 86 from 8 left of and 4 above its
  // pile's point in the layout; the glyph fills its upper middle), the pet window's box, and whether the
  // page shows the glyph there. Nothing is known before the page has told where the pet's body is.
  // The core grows and moves the window around the pet (whose place on the screen stays) as the pile
  // opens and closes, before the page has drawn itself for the new layout, which until then shows
  // shifted: the window and the layout read before the picture must still be those after it, or a
  // layout read just before a change, with the window read just after it, would place the glyph where
  // the page, not yet drawn anew, still shows it, and the hand would press beside the card.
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
    if (!same_box(box_of(on_screen.x, on_screen.pet), seen.window) || calls.invoke("lab_geometry")["ok"] != geometry) {
      return seen;
    }
    const int px = seen.x - seen.window.x, py = seen.y - seen.window.y;
    if (px < 0 || py < 0 || px >= static_cast<int>(shot.width) || py >= static_cast<int>(shot.height)) return seen;
    seen.shown = same_colour(&shot.rgba[(static_cast<std::size_t>(py) * shot.width + px) * 4], kTextGlyph);
    return seen;
  };
  Seen seen;
  eventually([&] { return (seen = look()).shown; }, kStartBound);
  // The window grows to hold the open pile's panel, downwards or, on the pet's left at the screen's right
  // edge, sideways: its area tells open from closed.
  const auto area = [](const Box& box) { return static_cast<long>(box.width) * box.height; };
  long closed_area = area(seen.window);

  DropTarget target(environment);
  ASSERT_TRUE(target.started());
  Printed& printed = target.printed();
  eventually([&] { return printed.count("ready") == 1; }, kStartBound);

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
    // where it was. A hand comes to rest on the card before it presses, never quite still: the page hears
    // the pointer come onto the pile only from a move, which a pile drawn anew under the pointer lacks.
    move(seen.x, seen.y);
    int rest = 0;
    eventually([&] {
      seen = look();
      if (seen.shown && area(seen.window) > closed_area) return true;
      // The card moved with the window: the hand follows it.
      if (seen.window.width > 0) move(seen.x + (++rest % 2), seen.y);
      return false;
    }, kStartBound, [&] { return moment(seen.x, seen.y); });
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
    }, kStartBound, [&] { return moment(from_x, from_y); });
    constexpr int kSteps = 30;
    for (int step = 1; step <= kSteps; ++step) {
      move(from_x + (to_x - from_x) * step / kSteps, from_y + (to_y - from_y) * step / kSteps);
    }
    int wiggle = 0;
    eventually([&] {
      move(to_x + (++wiggle % 2), to_y);
      return printed.count("over") == round;
    }, kStartBound, [&] { return moment(to_x, to_y); });
    XTestFakeButtonEvent(user, 1, False, CurrentTime);
    XSync(user, False);
    eventually([&] { return printed.count("uri " + uri) == round; }, kStartBound,
               [&] { return moment(to_x, to_y); });
    if (round == 2) break;
    // The answer reaches the page, which says so in its notice (a dark label at the window's bottom
    // left, beside the pet's feet), and the pile closes again once the pointer has left it: only then
    // does the next drag begin.
    // On a busy machine the pile may close (the window shrinks and the pet moves in it) before the notice
    // is drawn: it is looked for beside the pet's feet in the layout of the moment, and in the one before,
    // which the page shows until it has drawn itself anew.
    const long open_area = area(seen.window);
    eventually([&] {
      const json::Value geometry = calls.invoke("lab_geometry")["ok"];
      if (!geometry.is_object()) return false;
      const Box now = box_of(on_screen.x, on_screen.pet);
      const image::Picture shot = capture(on_screen.x, on_screen.pet, now.width, now.height);
      const int py = now.height - 6 - 5;
      for (const double origin_x : {geometry["origin"]["x"].get<double>(), seen.origin_x}) {
        const int px = static_cast<int>(origin_x) + 8 + 5;
        if (px < 0 || py < 0 || px >= static_cast<int>(shot.width) || py >= static_cast<int>(shot.height)) continue;
        const std::uint8_t* at = &shot.rgba[(static_cast<std::size_t>(py) * shot.width + px) * 4];
        if (at[3] > 0 && std::abs(at[0] - 28) < 16 && std::abs(at[1] - 32) < 16 && std::abs(at[2] - 43) < 16) return true;
      }
      return false;
    }, kStartBound, [&] { return moment(to_x, to_y); });
    eventually([&] {
      seen = look();
      return seen.shown && area(seen.window) < open_area;
    }, kStartBound, [&] {
      return fmt::format("pet window {}x{}, was {} pixels open; {}", seen.window.width, seen.window.height, open_area,
                         moment(to_x, to_y));
    });
    closed_area = area(seen.window);
  }
  XCloseDisplay(user);
  EXPECT_EQ(printed.count("dropped"), 2u);
}

bool inside(const Box& b, int x, int y) { return x >= b.x && x < b.x + b.width && y >= b.y && y < b.y + b.height; }

// Where in `shot` (the pet window, whose box is `window`) a block of kStep × kStep pixels of `colour`
// lies with its centre (window-local) where `counts` says: its centre in screen coordinates, or none.
std::optional<std::pair<int, int>> colour_block(const image::Picture& shot, const Box& window, const std::uint8_t* colour,
                                                 const std::function<bool(int, int)>& counts) {
  constexpr int kStep = 6;
  const auto matches = [&](int px, int py) {
    if (px < 0 || py < 0 || px >= static_cast<int>(shot.width) || py >= static_cast<int>(shot.height)) return false;
    const std::uint8_t* at = &shot.rgba[(static_cast<std::size_t>(py) * shot.width + px) * 4];
    return at[3] == 255 && same_colour(at, colour);
  };
  for (int py = 0; py + kStep < static_cast<int>(shot.height); ++py) {
    for (int px = 0; px + kStep < static_cast<int>(shot.width); ++px) {
      const int cx = px + kStep / 2, cy = py + kStep / 2;
      if (!counts(cx, cy)) continue;
      bool all = true;
      for (int dy = 0; dy < kStep && all; ++dy) {
        for (int dx = 0; dx < kStep && all; ++dx) all = matches(px + dx, py + dy);
      }
      if (all) return std::make_pair(window.x + cx, window.y + cy);
    }
  }
  return std::nullopt;
}

TEST(DragOutProgramTest, OneFileDraggedOutOfAnOpenedStackArrivesAlone) {
  OnScreen on_screen;
  const fs::path plan = on_screen.home / "held" / "plan.txt";
  const fs::path budget = on_screen.home / "held" / "budget 2027.pdf";
  write_file(plan, "plan");
  write_file(budget, "%PDF-1.4");
  const std::string budget_uri = "file://" + budget.parent_path().string() + "/budget%202027.pdf";
  const std::string plan_uri = "file://" + plan.string();
  hold(on_screen.home, "s", "stack", {plan.string(), budget.string()}, "2 items");
  no_bubbles(on_screen.home);
  const auto environment = program_environment(on_screen.server, on_screen.home);
  ASSERT_NO_FATAL_FAILURE(on_screen.start(environment));
  PageCalls calls(on_screen.runtime(), "pet");

  // The stack's glyph, on its collapsed card and in its row of the panel (as the tray's "Show held
  // files" opens it): a click on the row opens the stack into its files.
  constexpr std::uint8_t kStackGlyph[3] = {0x5b, 0x64, 0x75};
  constexpr std::uint8_t kPdfGlyph[3] = {0xd2, 0x49, 0x3f};

  // What the pet window shows now, and the boxes (window-local) a row of the panel is not in: the pet's
  // cell and the collapsed stack's card; or why it shows nothing to go by yet.
  //
  // The core grows and moves the window around the pet (whose place on the screen stays) before the page
  // has drawn itself for the new layout. Until it has, the window shows the page as drawn for the old
  // one, shifted on the screen: the collapsed card's glyph then lies outside the box where the layout
  // hangs the card, and looks just like the row's. A picture counts once the card's glyph shows where
  // the layout hangs the card (the page draws its piles and its panel in one go, so the panel is then
  // where the layout puts it too) and neither the window nor its layout changed while it was read.
  struct Look {
    Box window;
    image::Picture shot;
    std::vector<Box> not_panel;
    std::string not_yet;  // empty: the picture shows the window's layout
  };
  auto look = [&]() -> Look {
    Look seen;
    const json::Value geometry = calls.invoke("lab_geometry")["ok"];
    if (!geometry.is_object() || !geometry["positions"].contains("s")) return {.not_yet = "no layout yet"};
    if (geometry["pet"]["body"]["width"].get<double>() >= 1) return {.not_yet = "the pet not measured yet"};
    seen.window = box_of(on_screen.x, on_screen.pet);
    seen.shot = capture(on_screen.x, on_screen.pet, seen.window.width, seen.window.height);
    if (!same_box(box_of(on_screen.x, on_screen.pet), seen.window) || calls.invoke("lab_geometry")["ok"] != geometry) {
      seen.not_yet = "the window or its layout changed while it was read";
      return seen;
    }
    const int ox = static_cast<int>(geometry["origin"]["x"].get<double>());
    const int oy = static_cast<int>(geometry["origin"]["y"].get<double>());
    const int hang_x = ox + static_cast<int>(geometry["positions"]["s"]["x"].get<double>());
    const int hang_y = oy + static_cast<int>(geometry["positions"]["s"]["y"].get<double>());
    seen.not_panel = {
        {ox, oy, static_cast<int>(geometry["pet"]["width"].get<double>()), static_cast<int>(geometry["pet"]["height"].get<double>())},
        {hang_x - 8 - 4, hang_y - 4 - 4, 80 + 8, 86 + 8}};
    // The card's glyph, 34 × 40, has its middle 29 right of and 25 below the pile's point, its count in
    // white there: the four points 12 left and right of the middle and 15 above and below it all show
    // the glyph's colour only when the page is drawn no more than a few pixels from where the layout
    // hangs the card.
    constexpr std::pair<int, int> kOnGlyph[] = {{-12, 0}, {12, 0}, {0, -15}, {0, 15}};
    const bool card_in_place = std::ranges::all_of(kOnGlyph, [&](std::pair<int, int> d) {
      const int px = hang_x + 29 + d.first, py = hang_y + 25 + d.second;
      if (px < 0 || py < 0 || px >= static_cast<int>(seen.shot.width) || py >= static_cast<int>(seen.shot.height)) return false;
      const std::uint8_t* at = &seen.shot.rgba[(static_cast<std::size_t>(py) * seen.shot.width + px) * 4];
      return at[3] == 255 && same_colour(at, kStackGlyph);
    });
    if (!card_in_place) seen.not_yet = "the page not drawn yet for the window's layout: the stack's card is not where it hangs";
    return seen;
  };
  // What a failed search says: what it looked for, why the last picture did not count if it did not,
  // the page's geometry, and a kept screenshot of the pet window.
  std::optional<Look> last;
  auto explain = [&](std::string_view sought) {
    const char* build_dir = std::getenv("QUIMBLY_BUILD_DIR");
    if (build_dir != nullptr && last && last->shot.width > 0) keep_screenshot(last->shot, build_dir, "stack-drag-failed.png");
    return fmt::format("{} ({}); the page's geometry {}", sought,
                       !last ? "nothing looked at" : last->not_yet.empty() ? "not shown" : last->not_yet,
                       json::compact(calls.invoke("lab_geometry")));
  };
  // Where a glyph of `colour` shows in the panel, as the window shows the layout it has now.
  auto find = [&](const std::uint8_t* colour, std::string_view sought,
                  std::source_location where = std::source_location::current()) {
    std::optional<std::pair<int, int>> at;
    eventually([&] {
      (void)calls.invoke("lab_expand");
      last = look();
      at = last->not_yet.empty() ? colour_block(last->shot, last->window, colour, [&](int x, int y) {
        return std::ranges::none_of(last->not_panel, [&](const Box& b) { return inside(b, x, y); });
      }) : std::nullopt;
      return at.has_value();
    }, kStartBound, [&] { return explain(sought); }, where);
    return at;
  };
  ::Display* user = XOpenDisplay(on_screen.server.display().c_str());
  ASSERT_NE(user, nullptr);
  auto row = find(kStackGlyph, "the stack's row");
  ASSERT_TRUE(row);
  click(user, row->first, row->second);
  auto file = find(kPdfGlyph, "the PDF's row in the opened stack");
  ASSERT_TRUE(file);

  DropTarget target(environment);
  ASSERT_TRUE(target.started());
  Printed& printed = target.printed();
  eventually([&] { return printed.count("ready") == 1; }, kStartBound);

  auto move = [&](int x, int y) {
    XTestFakeMotionEvent(user, -1, x, y, CurrentTime);
    XSync(user, False);
  };
  // The target may have covered the panel: the file's row is found again where it is now.
  file = find(kPdfGlyph, "the PDF's row once the drop target shows");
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
  }, kStartBound, [&] { return moment(from_x, from_y); });
  const int to_x = kTargetX + 100, to_y = kTargetY + 100;
  constexpr int kSteps = 30;
  for (int step = 1; step <= kSteps; ++step) {
    move(from_x + (to_x - from_x) * step / kSteps, from_y + (to_y - from_y) * step / kSteps);
  }
  int wiggle = 0;
  eventually([&] {
    move(to_x + (++wiggle % 2), to_y);
    return printed.count("over") == 1;
  }, kStartBound, [&] { return moment(to_x, to_y); });
  XTestFakeButtonEvent(user, 1, False, CurrentTime);
  XSync(user, False);
  eventually([&] { return printed.count("dropped") == 1; }, kStartBound, [&] { return moment(to_x, to_y); });
  eventually([&] { return printed.count("uri " + budget_uri) == 1; }, kStartBound);
  EXPECT_EQ(printed.count("uri " + plan_uri), 0u);
  XCloseDisplay(user);
}

}  // namespace
}  // namespace quimbly::testing
