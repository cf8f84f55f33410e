// The material behind a window's page: glass or a translucent effect with rounded corners, light or
// dark, chosen by the window's label. The page asks for it (command `window_material`) when its own
// look changes.
//
// Materials by label (one effect for newer desktops, then its fallback):
//   "quimbly"                       liquid glass (regular), else sidebar; no corner radius
//   "clock"                         liquid glass (clear), else HUD window; corners half the window's
//                                   logical height (inner physical height over the scale factor, times
//                                   0.5; 38 physical pixels when the height cannot be read, scale 1 when
//                                   the scale cannot be read)
//   "chat", "bubble", "clipboard"   liquid glass (regular), else popover; 16 logical pixels
//   any other                       none
//
// Threads: any thread; the shell carries out the requests.
#pragma once

#include <optional>
#include <string_view>

#include "base/result.h"
#include "core/commands.h"
#include "platform/windows.h"

namespace quimbly::window_material {

// The material of `label` when `on`; none for labels without one. Reads the window's height and scale
// for the clock only.
std::optional<platform::WindowEffects> material_of(const platform::Windows& windows, std::string_view label);

// For the window `label`: the Quimbly window first gets the overlay title bar when `on`, the ordinary one
// otherwise. Then, when `on` and the label has a material: appearance dark or light as `dark` says, and
// the effects; true when the effects were applied. Otherwise the effects are removed and the appearance
// follows the system again; false. Errors of the title bar, the appearance and the removal are
// ignored; a failure to apply the effects answers false.
bool window_material(platform::Windows& windows, std::string_view label, bool on, bool dark);

// The synchronous row "window_material" (`on`, `dark`), on the calling window. Errors: `Table::add`'s.
Status add_rows(commands::Table& table);

}  // namespace quimbly::window_material
