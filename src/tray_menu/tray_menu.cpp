/*
 * Draws the tray icon, puts it up with its localized menu, and carries out what the user picks
 * there. `install` gives the tray a handler that passes the chosen id to `choose`, which compares
 * it with the ids in `kItems`; a new item needs a branch there too, or picking it does nothing.
 * The texts are looked up when the menu or the titles are built, so `relabel` has to build them
 * again after a language change.
 */
#include "tray_menu/tray_menu.h"

#include <algorithm>
#include <cmath>

#include "locale/locale.h"
#include "platform/window_labels.h"

namespace quimbly::tray_menu {
namespace {

struct Item {
  std::string_view id;
  std::string_view key;
};

constexpr Item kItems[] = {
    {"quimbly", "host.trayOpen"}, {"toggle", "host.trayToggle"}, {"recall", "host.trayRecall"},
    {"files", "host.trayFiles"},  {"quit", "host.trayQuit"},
};

// ---- The icon: a cat's head, its eyes cut out ----

double distance_to_segment(double px, double py, double ax, double ay, double bx, double by) {
  // The clamp keeps the nearest point on the segment, so a stroke drawn from this distance gets
  // round ends. The two ends must differ, or the division is by zero.
  double dx = bx - ax, dy = by - ay;
  double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

// `v` holds x, y pairs, and `side` takes the index of an x. A point is inside when it lies on the
// same side of all three edges. Both signs count because the mirrored ears run in opposite
// directions.
bool in_triangle(double px, double py, const double (&v)[6]) {
  auto side = [&](int a, int b) {
    return (v[b] - v[a]) * (py - v[a + 1]) - (v[b + 1] - v[a + 1]) * (px - v[a]);
  };
  double s0 = side(0, 2), s1 = side(2, 4), s2 = side(4, 0);
  return (s0 >= 0 && s1 >= 0 && s2 >= 0) || (s0 <= 0 && s1 <= 0 && s2 <= 0);
}

// Coordinates are icon pixels with y downwards, mirrored about x = 24, so the shapes fit only a
// `kIconSize` of 48.
bool covered(double x, double y) {
  static constexpr double kLeftEar[6] = {8, 22, 11, 4, 23, 13};
  static constexpr double kRightEar[6] = {40, 22, 37, 4, 25, 13};
  auto in_ellipse = [](double px, double py, double cx, double cy, double rx, double ry) {
    double u = (px - cx) / rx, v = (py - cy) / ry;
    return u * u + v * v <= 1.0;
  };
  bool head = in_ellipse(x, y, 24, 28, 18, 16) || in_triangle(x, y, kLeftEar) || in_triangle(x, y, kRightEar);
  bool eye = in_ellipse(x, y, 17.5, 27, 2.6, 3.6) || in_ellipse(x, y, 30.5, 27, 2.6, 3.6);
  // A small smile under the eyes, cut out as well.
  bool mouth = distance_to_segment(x, y, 20.5, 34.5, 24, 36.5) < 1.1 || distance_to_segment(x, y, 24, 36.5, 27.5, 34.5) < 1.1;
  return head && !eye && !mouth;
}

}  // namespace

void refresh_window_titles(platform::Windows& windows) {
  // The program's windows with a title, each from its one entry in the program's window list.
  std::vector<std::string> texts;
  // An untitled window still gets an empty text, which keeps `texts` in step with the list's
  // indexes.
  for (const auto& window : window_labels::kProgramWindows) {
    texts.push_back(window.title_key.empty() ? std::string() : locale::t(window.title_key));
  }
  for (std::size_t i = 0; i < std::size(window_labels::kProgramWindows); ++i) {
    const auto& window = window_labels::kProgramWindows[i];
    if (!window.title_key.empty() && windows.has_window(window.label)) (void)windows.set_title(window.label, texts[i]);
  }
}

std::vector<platform::TrayItem> items() {
  std::vector<platform::TrayItem> menu;
  for (const auto& item : kItems) menu.push_back({std::string(item.id), locale::t(item.key)});
  return menu;
}

std::vector<std::uint8_t> picture() {
  constexpr int kSamples = 4;  // per axis, for smooth edges
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(kIconSize) * kIconSize * 4, 0);
  for (std::uint32_t y = 0; y < kIconSize; ++y) {
    for (std::uint32_t x = 0; x < kIconSize; ++x) {
      int hits = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          // Samples lie at 0.125, 0.375, 0.625 and 0.875 of the pixel on each axis; 8 hits of 16
          // give alpha 127, all 16 give 255.
          hits += covered(x + (sx + 0.5) / kSamples, y + (sy + 0.5) / kSamples) ? 1 : 0;
        }
      }
      // Black, with the coverage as alpha.
      rgba[(static_cast<std::size_t>(y) * kIconSize + x) * 4 + 3] =
          static_cast<std::uint8_t>(hits * 255 / (kSamples * kSamples));
    }
  }
  return rgba;
}

Status install(platform::Tray& tray, platform::Shell& shell, quimbly_window::Quimbly& quimbly, State& state,
               std::shared_ptr<Pet> pet) {
  // Set before the icon goes up, so that its menu never shows without a handler.
  tray.set_menu_handler([&shell, &quimbly, &state, pet = std::move(pet)](const std::string& id) {
    choose(shell, quimbly, state, *pet, id);
  });
  platform::TrayIcon icon;
  icon.id = kTrayId;
  icon.rgba = picture();
  icon.width = icon.height = kIconSize;
  icon.is_template = true;
  icon.tooltip = locale::t("app.name");
  icon.menu = items();
  return tray.install(icon);
}

void choose(platform::Shell& shell, quimbly_window::Quimbly& quimbly, State& state, Pet& pet, std::string_view id) {
  if (id == "quimbly") {
    (void)quimbly_window::open(quimbly);
  } else if (id == "toggle") {
    // Turned over inside the update, on the settings it hands in, not on a copy read earlier.
    auto changed = state.update_settings([](Settings& settings) { settings.visible = !settings.visible; });
    if (!changed) {
      quimbly_window::settings_failed(quimbly, changed.error());
      return;
    }
    (void)pet.refresh();
  } else if (id == "recall") {
    if (auto recalled = pet.recall(); !recalled) quimbly_window::settings_failed(quimbly, recalled.error());
  } else if (id == "files") {
    // A pet on the screen takes the keyboard too: the open panel is used with Tab, Enter, Delete and
    // Escape. A hidden pet stays hidden (taking the focus would show it).
    const bool sent = shell.emit_to(window_labels::kPet, kLabExpandEvent, json::Record(true)).has_value();
    // A visibility query that fails counts as hidden.
    if (sent && shell.is_visible(window_labels::kPet).value_or(false)) (void)shell.set_focus(window_labels::kPet);
  } else if (id == "quit") {
    shell.exit(0);
  }
}

// Text and visibility are functions, so both follow the language and the tray's state at the time
// they are called.
std::vector<pet_menu::Entry> pet_menu_entries(const platform::Tray& tray) {
  return {{.text = [] { return locale::t("host.trayQuit"); },
           .command = "quit_app",
           .shown = [&tray] { return !tray.has_host(); }}};
}

// Each step runs even if the one before failed. The item ids stay the same, so the installed
// handler keeps working.
void relabel(platform::Tray& tray, platform::Windows& windows) {
  (void)tray.set_menu(items());
  (void)tray.set_tooltip(locale::t("app.name"));
  refresh_window_titles(windows);
}

}  // namespace quimbly::tray_menu
