/*
 * Picks a window's translucent backing from its label and applies or clears it through the shell,
 * with the command row passing a page's request to the same function that does both.
 */
#include "window_material/window_material.h"
#include "platform/window_labels.h"

namespace quimbly::window_material {
namespace {

// Physical like the measured height, so it goes through the same division by the scale: at scale 2
// it gives a radius of 38 / 2 * 0.5 = 9.5.
constexpr double kClockFallbackHeight = 38;  // physical pixels
constexpr double kPanelRadius = 16;          // logical pixels

}  // namespace

std::optional<platform::WindowEffects> material_of(const platform::Windows& windows, std::string_view label) {
  using platform::Effect;
  if (label == window_labels::kQuimbly) return platform::WindowEffects{{Effect::liquid_glass_regular, Effect::sidebar}, std::nullopt};
  if (label == window_labels::kClock) {
    auto size = windows.inner_size(label);
    double height = size ? size->height : kClockFallbackHeight;
    auto scale = windows.scale_factor(label);
    // A missing, zero or negative scale becomes 1, which keeps the division below finite.
    double factor = scale && *scale > 0 ? *scale : 1.0;
    // Half the logical height rounds the ends fully: 76 physical pixels at scale 2 are 38 logical,
    // so the radius is 19.
    return platform::WindowEffects{{Effect::liquid_glass_clear, Effect::hud_window}, height / factor * 0.5};
  }
  if (label == window_labels::kChat || label == window_labels::kBubble || label == "clipboard") {
    return platform::WindowEffects{{Effect::liquid_glass_regular, Effect::popover}, kPanelRadius};
  }
  return std::nullopt;
}

bool window_material(platform::Windows& windows, std::string_view label, bool on, bool dark) {
  if (label == window_labels::kQuimbly) {
    (void)windows.set_title_bar_style(label, on ? platform::TitleBarStyle::overlay : platform::TitleBarStyle::visible);
  }
  // The clock's radius is measured only when the material is wanted.
  std::optional<platform::WindowEffects> material = on ? material_of(windows, label) : std::nullopt;
  // Empty both when `on` is false and when the label has no material, so either case falls through
  // to the clearing below.
  if (material) {
    (void)windows.set_appearance(label, dark ? platform::Appearance::dark : platform::Appearance::light);
    // On failure the appearance set just above stays; nothing here rolls it back.
    return windows.set_effects(label, *material).has_value();
  }
  (void)windows.set_effects(label, platform::WindowEffects{});
  (void)windows.set_appearance(label, platform::Appearance::follow_system);
  return false;
}

Status add_rows(commands::Table& table) {
  using commands::key;
  return table.add(commands::row(
      "window_material", commands::Mode::sync,
      [](platform::Windows& windows, const commands::Window& window, bool on, bool dark) -> Result<bool> {
        // The label comes from the calling window, not from an argument, so a page changes only
        // its own window.
        return window_material(windows, window.label, on, dark);
      },
      commands::windows, commands::window, key<bool>("on"), key<bool>("dark")));
}

}  // namespace quimbly::window_material
