// The tray: the program's permanent handle in the desktop's status area, and the localized titles of
// its windows. Both are made once at start-up and take the new language's texts when the user
// changes it (`relabel`).
//
// The icon "main": the program's 48 × 48 picture, drawn in the desktop's own colour where it can
// (a template image), with the tooltip "app.name" and this menu, in order; a click opens the menu:
//   "quimbly"  "host.trayOpen"    quimbly_window::open (its error dropped)
//   "toggle"   "host.trayToggle"  State::update_settings turning `visible` over; on success `Pet::refresh`
//                                 (error ignored), which shows or hides the pet; on failure
//                                 settings_failed with the error
//   "recall"   "host.trayRecall"  `Pet::recall` (the pet back onto the screen); on failure settings_failed
//   "files"    "host.trayFiles"   "lab-expand" with true to the pet window (the pet spreads out what it
//                                 holds), which then takes the keyboard's focus; errors ignored
//   "quit"     "host.trayQuit"    the event loop ends with status 0
// Any other id does nothing.
//
// Window titles, each the current locale's text of the title key of its entry in the program's window
// list (`window_labels::kProgramWindows`): "quimbly" "host.quimblyTitle", "pet" "app.name", "bubble"
// "host.titleChat", "chat" "host.titleChatWindow", "snipcard" "host.titleSnipCard". A window without a
// title key (the clock) and the windows not listed keep the titles they were made with.
//
// A desktop without a status area (`Tray::has_host` false) never shows the icon, and so never its menu:
// there the pet's own menu offers "quit" (`pet_menu_entries`) and the Quimbly window offers showing a
// hidden pet (its page, on the settings' `visible`).
//
// The menu works on the shell, the Quimbly window's state and the root state, handed over at start-up,
// and asks the program around the pet window (`Pet`) for the rest.
//
// Threads: `install` and the menu handler run on the main thread; `relabel` and
// `refresh_window_titles` may run on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/state.h"
#include "pet_menu/pet_menu.h"
#include "platform/shell.h"
#include "platform/tray.h"
#include "quimbly_window/quimbly_window.h"

namespace quimbly::tray_menu {

// Sets the title of each window of the table above that exists, in the table's order. A missing window
// is skipped; errors are ignored.
void refresh_window_titles(platform::Windows& windows);

// The event that asks the pet window to open the holding area for files.
inline constexpr std::string_view kLabExpandEvent = "lab-expand";

inline constexpr std::string_view kTrayId = "main";
inline constexpr std::uint32_t kIconSize = 48;

// What the menu asks of the program around the pet window.
class Pet {
 public:
  virtual ~Pet() = default;
  // The root state's refresh: shows or hides the pet as the settings say and tells the pages.
  virtual Status refresh() = 0;
  // Puts the pet back onto the screen under the pointer and shows it.
  virtual Status recall() = 0;
};

// The five menu items with the current locale's texts, in menu order.
std::vector<platform::TrayItem> items();

// The icon's picture: kIconSize × kIconSize RGBA pixels, dark where opaque (the desktop tints it).
std::vector<std::uint8_t> picture();

// Installs the menu handler on `tray`, then the icon with its tooltip and menu. `shell`, `quimbly` and
// `state` outlive the tray's use of the handler, which keeps `pet` (never null). Error: the tray's own text (for
// example when the desktop has no status area); start-up then stops.
Status install(platform::Tray& tray, platform::Shell& shell, quimbly_window::Quimbly& quimbly, State& state,
               std::shared_ptr<Pet> pet);

// The menu handler: does what item `id` stands for (table above).
void choose(platform::Shell& shell, quimbly_window::Quimbly& quimbly, State& state, Pet& pet, std::string_view id);

// The pet's menu entry the tray's menu stands in for where the desktop shows no status icons:
// "host.trayQuit", calling "quit_app", offered while `tray.has_host()` is false when the menu opens.
// `tray` outlives the menu.
std::vector<pet_menu::Entry> pet_menu_entries(const platform::Tray& tray);

// After a language change: the tray's menu and tooltip take the current locale's texts (a failure
// leaves the old ones; no tray changes nothing), then `refresh_window_titles`.
void relabel(platform::Tray& tray, platform::Windows& windows);

}  // namespace quimbly::tray_menu
