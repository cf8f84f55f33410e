// The files held beside the pet in the whole program on a real X server without a tray (the test's
// session bus has no status area): a file a phone sends (played over loopback HTTP, as the phone's page
// sends it) is held while the pet is hidden, and is still held after a restart, drawn as a pile; a right
// click on the pile opens the held files and no other menu, also once the pet's own menu has been shown;
// once the last pile is removed, "Undo" waits on the pet and brings it back; at the screen's right edge,
// where a fresh home puts the pet, three held files are drawn as three whole cards on the pet's left.
// Screenshots of each step are kept in the build folder ("screenshots/") for a person to look at.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "testing/temp_dir.h"
#include "testing/wait.h"

// Last: Xlib's macros (None, Status, Bool, ...) would hide the names of the headers above.
#include "platform/gtk/screen_helpers.h"
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

namespace quimbly::testing {
namespace {

namespace fs = std::filesystem;

// The held items of files.json in `home`.
json::Value held_items(const TempDir& home) {
  const fs::path document = program_data(home) / "file-transfer" / "files.json";
  auto parsed = json::parse(fs::exists(document) ? read_file(document) : "{}");
  if (!parsed) return json::Value::array();
  return parsed->value("state", json::Value::object()).value("items", json::Value::array());
}

// The phone link's page address on loopback ("/t/<code>/"), the port found among the link's own.
struct PhoneLink {
  int port = 0;
  std::string prefix;
};
PhoneLink phone_link(const TempDir& home) {
  const auto settings = json::parse(read_file(program_data(home) / "brain" / "shared-v1" / "phone.json"));
  EXPECT_TRUE(settings);
  const std::string prefix = "/t/" + settings->value("code", "") + "/";
  for (int port = 53318; port <= 53327; ++port) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(std::chrono::seconds(2));
    if (auto answer = client.Get(prefix + "app.css"); answer && answer->status == 200) return {port, prefix};
  }
  ADD_FAILURE() << "no port of the phone link answers";
  return {};
}

// Where, in the pet window, the first pile's card stands (its middle), and "Undo" once no pile is
// left (near its left end), from the layout the program gives the pet page.
struct Places {
  int pile_x = 0, pile_y = 0, undo_x = 0, undo_y = 0;
};
Places places(PageCalls& calls) {
  const json::Value layout = calls.invoke("lab_geometry")["ok"];
  const double ox = layout["origin"]["x"], oy = layout["origin"]["y"];
  const double width = layout["pet"]["width"], height = layout["pet"]["height"];
  const json::Value& body = layout["pet"]["body"];
  // With nothing held (or before the layout has a point for it), the first pile hangs 24 points left of
  // the body's top right corner, or on the pet's left (its mirror image: 40 points left of the body's
  // top left corner). Its card reaches 8 left and 4 up of that, 80 × 86; "Undo" stands where it stood,
  // 30 high, in its middle.
  const bool left = layout.value("side", "") == "left";
  double hang_x = ox + (left ? width * body["x"].get<double>() - 40
                             : width * (body["x"].get<double>() + body["width"].get<double>()) - 24);
  double hang_y = oy + height * body["y"].get<double>();
  if (!layout["positions"].empty()) {
    const json::Value& first = layout["positions"].begin().value();
    hang_x = ox + first["x"].get<double>();
    hang_y = oy + first["y"].get<double>();
  }
  // ("Undo" is looked at and pressed 10 points in from its left end, clear of its label's letters.)
  return {static_cast<int>(hang_x - 8 + 40), static_cast<int>(hang_y - 4 + 43), static_cast<int>(hang_x - 8 + 10),
          static_cast<int>(hang_y - 4 + 43)};
}

// Whether the held files' panel is drawn in the pet window (`box`): its rows' light background over a
// good part of the window.
bool panel_drawn(::Display* x, ::Window pet, const Box& box) {
  const image::Picture shot = capture(x, pet, box.width, box.height);
  std::size_t light = 0;
  for (std::uint32_t y = 0; y < shot.height; y += 2) {
    for (std::uint32_t px = 0; px < shot.width; px += 2) light += shot.pixel(px, y)[3] != 0 && shot.pixel(px, y)[0] > 235;
  }
  return light * 4 * 4 > std::size_t{shot.width} * shot.height;
}

// Whether the first pile's white card is drawn where the layout hangs it; `at` and `box` are left as the
// places and the pet window's box of that look.
bool first_pile_drawn(::Display* x, ::Window pet, PageCalls& calls, Places& at, Box& box) {
  at = places(calls);
  box = box_of(x, pet);
  if (at.pile_x < 0 || at.pile_y + 30 < 0 || at.pile_x >= box.width || at.pile_y + 30 >= box.height) return false;
  const image::Picture shot = capture(x, pet, box.width, box.height);
  const std::uint8_t* p = shot.pixel(static_cast<std::uint32_t>(at.pile_x), static_cast<std::uint32_t>(at.pile_y + 30));
  return p[3] != 0 && p[0] > 230 && p[1] > 230 && p[2] > 230;
}

// A right click on the first pile (at `at` in the pet window at `box`, the held files shut) opens the
// held files beside it, drawn, and no menu over them; the screen is kept as `shot`.
void expect_the_held_files_alone(::Display* x, ::Display* user, ::Window pet, PageCalls& calls, Box box, Places at,
                                 const char* build_dir, const char* shot) {
  const auto area = [](const Box& b) { return static_cast<long>(b.width) * b.height; };
  const long before = area(box);
  right_click(user, box.x + at.pile_x, box.y + at.pile_y);
  // The panel beside the pile. On a busy machine the window may still be settling around the pet when
  // the pile was looked at, and the pile moves with it between the look and the click: a click that
  // opened nothing within a few seconds, where the pile no longer is, is made again where it is then,
  // as a user would. (A pile that stood still is not clicked again: a second click would shut it.)
  auto clicked_at = std::chrono::steady_clock::now();
  eventually([&] {
    if (area(box_of(x, pet)) > 2 * before) return true;
    if (std::chrono::steady_clock::now() - clicked_at > std::chrono::seconds(3)) {
      const Places now = places(calls);
      const Box now_box = box_of(x, pet);
      if (now_box.x + now.pile_x != box.x + at.pile_x || now_box.y + now.pile_y != box.y + at.pile_y) {
        at = now;
        box = now_box;
        right_click(user, box.x + at.pile_x, box.y + at.pile_y);
      }
      clicked_at = std::chrono::steady_clock::now();
    }
    return false;
  }, kStartBound, [&] {
    return fmt::format("the pile right-clicked at {}, {} of the pet window at {}, {}; the layout now: {}", at.pile_x,
                       at.pile_y, box.x, box.y, json::compact(calls.invoke("lab_geometry")));
  });
  box = box_of(x, pet);
  eventually([&] { return panel_drawn(x, pet, box); }, kStartBound);
  keep_screenshot(capture(x, DefaultRootWindow(x), 1280, 800), build_dir, shot);
  EXPECT_TRUE(popups(x, 60).empty()) << "a menu opened over the held files";
}

TEST(HeldOnScreenTest, APhonesFileIsHeldWhileThePetIsHiddenAndAfterARestartAndUndoWaitsOnThePet) {
  const char* build_dir = std::getenv("QUIMBLY_BUILD_DIR");
  ASSERT_NE(build_dir, nullptr);
  OnScreen on_screen;
  auto& [server, home, child, reap, x, pet] = on_screen;
  ASSERT_NO_FATAL_FAILURE(on_screen.start());
  (void)wait_pet_drawn(x, pet, on_screen.runtime());

  // The phone sends a file while the pet is hidden: the program holds it, with nobody on the pet page
  // to draw it.
  {
    PageCalls calls(on_screen.runtime(), "quimbly");
    ASSERT_EQ(calls.invoke("phone_start")["ok"]["running"], true);
    const PhoneLink link = phone_link(home);
    ASSERT_NE(link.port, 0);
    EXPECT_EQ(calls.invoke("hide_pet"), (json::Value{{"ok", nullptr}}));
    eventually([&] {
      const auto shown = program_windows(x);
      return std::ranges::find(shown, pet) == shown.end();
    }, kStartBound);
    httplib::Client phone("127.0.0.1", link.port);
    const std::string bytes(5000, 'p');
    const json::Value offer = {{"device", {{"id", "pixel"}, {"name", "Pixel"}}},
                               {"files", {{{"name", "beach.png"}, {"size", bytes.size()}}}}};
    auto offered = phone.Post(link.prefix + "offer", json::compact(offer), "application/json");
    ASSERT_TRUE(offered && offered->status == 200) << (offered ? offered->body : "no answer");
    const std::string id = json::parse(offered->body)->value("id", "");
    EXPECT_EQ(calls.invoke("phone_answer", {{"id", id}, {"answer", "accept"}}), (json::Value{{"ok", nullptr}}));
    auto uploaded = phone.Put(link.prefix + "file/" + id + "/0", bytes, "application/octet-stream");
    ASSERT_TRUE(uploaded && uploaded->status == 200) << (uploaded ? uploaded->body : "no answer");
    eventually([&] { return held_items(home).size() == 1; }, kStartBound);
    const json::Value item = held_items(home)[0];
    EXPECT_EQ(fs::path(item["paths"][0].get<std::string>()).filename(), "beach.png");
    EXPECT_EQ(item["phone"], true);
    // Shown again, so that the next start shows the pet; then the program ends.
    EXPECT_EQ(calls.invoke("show_pet"), (json::Value{{"ok", nullptr}}));
    expect_quits(calls, child);
  }
  XCloseDisplay(x);

  // After a restart the file is still held, drawn as a pile beside the pet: the window is wider than the
  // pet alone.
  // The first session ends for good before the next starts (its reaper holds `child`, which the next start sets).
  reap.reset();
  ASSERT_NO_FATAL_FAILURE(on_screen.start());
  ASSERT_EQ(held_items(home).size(), 1u);
  PageCalls calls(on_screen.runtime(), "pet");
  const json::Value settings = calls.invoke("get_state")["ok"]["settings"];
  // (A pile on the pet's left, where the screen's right edge puts it, widens the window less than one on
  // its right.)
  eventually([&] { return box_of(x, pet).width > settings.value("size", 160) + 20; }, kStartBound, [&] {
    keep_screenshot(capture(x, DefaultRootWindow(x), 1280, 800), build_dir, "held-no-pile-after-restart.png");
    return fmt::format("the pet window is {} wide; the layout: {}", box_of(x, pet).width,
                       json::compact(calls.invoke("lab_geometry")));
  });
  Box box = box_of(x, pet);
  // Drawn: the pile's white card where it hangs.
  Places at;
  const auto pile_drawn = [&] { return first_pile_drawn(x, pet, calls, at, box); };
  eventually(pile_drawn, kStartBound);
  keep_screenshot(capture(x, pet, box.width, box.height), build_dir, "held-after-restart.png");
  // The window with the pile shut: opened, the panel beside it more than doubles it.
  const long shut_area = static_cast<long>(box.width) * box.height;

  ::Display* user = XOpenDisplay(server.display().c_str());
  ASSERT_NE(user, nullptr);

  // The last pile removed: "Undo" waits on the pet where the pile was, and brings the file back.
  const std::string id = held_items(home)[0]["id"];
  EXPECT_EQ(calls.invoke("lab_remove", {{"ids", {id}}})["ok"]["document"]["state"]["items"], json::Value::array());
  // Where "Undo" is, read again at each look: the window gives up the pile's room after the removal,
  // and the layout's origin moves with it.
  Places after;
  eventually([&] {
    after = places(calls);
    box = box_of(x, pet);
    if (after.undo_x < 0 || after.undo_y < 0 || after.undo_x >= box.width || after.undo_y >= box.height) return false;
    const image::Picture shot = capture(x, pet, box.width, box.height);
    const std::uint8_t* p = shot.pixel(static_cast<std::uint32_t>(after.undo_x), static_cast<std::uint32_t>(after.undo_y));
    return p[3] != 0 && p[2] > 150 && p[0] < 120;  // the button's blue
  }, std::chrono::seconds(8), [&] {
    keep_screenshot(capture(x, pet, box.width, box.height), build_dir, "held-undo-missing.png");
    return fmt::format("no Undo at {}, {} of the pet window", after.undo_x, after.undo_y);
  });
  keep_screenshot(capture(x, pet, box.width, box.height), build_dir, "held-undo-on-pet.png");
  // The pointer on it first, until it shows it is under the pointer (its darker blue): the window lets
  // presses through where it shows nothing, and follows the pointer to know where that is.
  // (Put there again at each look, where the window and "Undo" are then.)
  eventually([&] {
    after = places(calls);
    box = box_of(x, pet);
    if (after.undo_x < 0 || after.undo_y < 0 || after.undo_x >= box.width || after.undo_y >= box.height) return false;
    XTestFakeMotionEvent(user, -1, box.x + after.undo_x, box.y + after.undo_y, CurrentTime);
    XSync(user, False);
    const image::Picture shot = capture(x, pet, box.width, box.height);
    const std::uint8_t* p = shot.pixel(static_cast<std::uint32_t>(after.undo_x), static_cast<std::uint32_t>(after.undo_y));
    return p[3] != 0 && p[2] > 150 && p[2] < 190 && p[0] < 70;
  }, std::chrono::seconds(8));
  // On a busy machine the window can still be settling around the pet after the removal (it gives up
  // the pile's room), and "Undo" moves with it between the look and the click: a click that brought
  // nothing back within a few seconds is made again where "Undo" is then, as a user would.
  click(user, box.x + after.undo_x, box.y + after.undo_y);
  auto clicked_at = std::chrono::steady_clock::now();
  eventually([&] {
    if (held_items(home).size() == 1 && held_items(home)[0]["id"] == id) return true;
    if (std::chrono::steady_clock::now() - clicked_at > std::chrono::seconds(3)) {
      after = places(calls);
      box = box_of(x, pet);
      click(user, box.x + after.undo_x, box.y + after.undo_y);
      clicked_at = std::chrono::steady_clock::now();
    }
    return false;
  }, kStartBound, [&] {
    keep_screenshot(capture(x, pet, box.width, box.height), build_dir, "held-undo-not-taken.png");
    return fmt::format("Undo clicked at {}, {} of the pet window at {}, {}; held now: {}", after.undo_x, after.undo_y,
                       box.x, box.y, json::compact(json::Value(held_items(home))));
  });

  // A right click on the pile opens the held files for good, and no menu of the pet over them. (The
  // pointer leaves first: resting on the pile that came back, it opens them, and they close a moment
  // after it left.)
  XTestFakeMotionEvent(user, -1, 5, 5, CurrentTime);
  XSync(user, False);
  eventually([&] { return pile_drawn() && static_cast<long>(box.width) * box.height < 2 * shut_area; }, kStartBound);
  expect_the_held_files_alone(x, user, pet, calls, box, at, build_dir, "held-right-click.png");
  XCloseDisplay(user);
  XCloseDisplay(x);
  expect_quits(calls, child);
}

// WebKit asks for a menu at every right click once it has shown one in the pet's window, an empty one
// when the page took the click for itself: the pet's own menu must not fill it over the held files.
TEST(HeldOnScreenTest, ARightClickOnAPileOpensNoMenuAfterThePetsOwnMenuWasShown) {
  const char* build_dir = std::getenv("QUIMBLY_BUILD_DIR");
  ASSERT_NE(build_dir, nullptr);
  OnScreen on_screen;
  auto& [server, home, child, reap, x, pet] = on_screen;
  no_bubbles(home);
  ASSERT_NO_FATAL_FAILURE(on_screen.start());
  (void)wait_pet_drawn(x, pet, on_screen.runtime());
  const fs::path held = home.path() / "report.pdf";
  write_file(held, "%PDF-1.4\n");
  PageCalls calls(on_screen.runtime(), "pet");
  ASSERT_EQ(calls.invoke("lab_hold", {{"paths", {held.string()}}})["ok"]["document"]["state"]["items"].size(), 1u);

  Box box;
  Places at;
  eventually([&] { return first_pile_drawn(x, pet, calls, at, box); }, kStartBound);
  ::Display* user = XOpenDisplay(server.display().c_str());
  ASSERT_NE(user, nullptr);

  // The pet's own menu, from a right click on the pet's lower left, clear of the pile; Escape closes it.
  const json::Value layout = calls.invoke("lab_geometry")["ok"];
  const int pet_x = box.x + static_cast<int>(layout["origin"]["x"].get<double>() + layout["pet"]["width"].get<double>() * 0.4);
  const int pet_y = box.y + static_cast<int>(layout["origin"]["y"].get<double>() + layout["pet"]["height"].get<double>() * 0.75);
  right_click(user, pet_x, pet_y);
  eventually([&] { return !popups(x, 60).empty(); }, kStartBound);
  press(user, {XK_Escape});
  eventually([&] { return popups(x, 60).empty(); }, kStartBound);

  // Then a right click on the pile: the held files open, and no menu over them.
  XTestFakeMotionEvent(user, -1, 5, 5, CurrentTime);
  XSync(user, False);
  expect_the_held_files_alone(x, user, pet, calls, box, at, build_dir, "held-right-click-after-pet-menu.png");
  XCloseDisplay(user);
  XCloseDisplay(x);
  expect_quits(calls, child);
}

TEST(HeldOnScreenTest, AtTheScreensRightEdgeThreePilesAreDrawnApartOnThePetsLeft) {
  const char* build_dir = std::getenv("QUIMBLY_BUILD_DIR");
  ASSERT_NE(build_dir, nullptr);
  OnScreen on_screen;
  auto& [server, home, child, reap, x, pet] = on_screen;
  no_bubbles(home);
  ASSERT_NO_FATAL_FAILURE(on_screen.start());
  (void)wait_pet_drawn(x, pet, on_screen.runtime());
  PageCalls calls(on_screen.runtime(), "pet");
  for (const char* name : {"report.pdf", "photo.png", "notes.txt"}) {
    const fs::path held = home.path() / name;
    write_file(held, "held");
    ASSERT_TRUE(calls.invoke("lab_hold", {{"paths", {held.string()}}})["ok"].is_object()) << name;
  }
  // Each card whole on the screen, apart from the others, its white drawn where the layout hangs it.
  std::vector<int> lefts;
  eventually([&] {
    const json::Value layout = calls.invoke("lab_geometry")["ok"];
    if (layout.value("side", "") != "left" || layout["positions"].size() != 3) return false;
    const Box box = box_of(x, pet);
    const image::Picture shot = capture(x, pet, box.width, box.height);
    lefts.clear();
    for (const auto& [id, at] : layout["positions"].items()) {
      const int left = static_cast<int>(layout["origin"]["x"].get<double>() + at["x"].get<double>() - 8);
      const int top = static_cast<int>(layout["origin"]["y"].get<double>() + at["y"].get<double>() - 4);
      if (left < 0 || top < 0 || left + 80 > box.width || top + 86 > box.height) return false;
      if (box.x + left < 0 || box.x + left + 80 > 1280) return false;
      const std::uint8_t* p = shot.pixel(static_cast<std::uint32_t>(left + 40), static_cast<std::uint32_t>(top + 73));
      if (p[3] == 0 || p[0] < 230 || p[1] < 230 || p[2] < 230) return false;
      lefts.push_back(box.x + left);
    }
    return true;
  }, kStartBound, [&] {
    const Box box = box_of(x, pet);
    keep_screenshot(capture(x, pet, box.width, box.height), build_dir, "held-piles-at-the-right-edge-missing.png");
    return std::string("the three piles are not drawn apart on the pet's left");
  });
  std::ranges::sort(lefts);
  EXPECT_GE(lefts[1] - lefts[0], 80);
  EXPECT_GE(lefts[2] - lefts[1], 80);
  keep_screenshot(capture(x, DefaultRootWindow(x), 1280, 800), build_dir, "held-piles-at-the-right-edge.png");
  XCloseDisplay(x);
  expect_quits(calls, child);
}

}  // namespace
}  // namespace quimbly::testing
