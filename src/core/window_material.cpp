/*
 * Gives a window its glass material or takes it away. window_material asks material_of for the
 * effects that belong to the label. When the material is off or the label has none, both cases
 * take the same path, which clears the effects and lets the appearance follow the system.
 */
#include "core/window_material.h"
#include "platform/window_labels.h"

namespace quimbly::window_material {
namespace {

constexpr double kClockFallbackHeight = 38;  // physical pixels
constexpr double kPanelRadius = 16;          // logical pixels

}  // namespace

std::optional<platform::WindowEffects> material_of(const platform::Shell& shell, std::string_view label) {
  using platform::Effect;
  if (label == window_labels::kQuimbly) return platform::WindowEffects{{Effect::liquid_glass_regular, Effect::sidebar}, std::nullopt};
  if (label == window_labels::kClock) {
    auto size = shell.inner_size(label);
    double height = size ? size->height : kClockFallbackHeight;
    auto scale = shell.scale_factor(label);
    // A missing or zero scale counts as 1, which also keeps the division below from dividing by
    // zero.
    double factor = scale && *scale > 0 ? *scale : 1.0;
    // Half the logical height makes fully round ends: 38 physical pixels at scale 2 are 19
    // logical, so the radius is 9.5.
    return platform::WindowEffects{{Effect::liquid_glass_clear, Effect::hud_window}, height / factor * 0.5};
  }
  if (label == window_labels::kChat || label == window_labels::kBubble || label == "clipboard") {
    return platform::WindowEffects{{Effect::liquid_glass_regular, Effect::popover}, kPanelRadius};
  }
  return std::nullopt;
}

bool window_material(app::App& app, std::string_view label, bool on, bool dark) {
  auto& shell = app.shell();
  if (label == window_labels::kQuimbly) {
    (void)shell.set_title_bar_style(label, on ? platform::TitleBarStyle::overlay : platform::TitleBarStyle::visible);
  }
  // The clock's radius is measured only when the material is wanted.
  std::optional<platform::WindowEffects> material = on ? material_of(shell, label) : std::nullopt;
  if (material) {
    (void)shell.set_appearance(label, dark ? platform::Appearance::dark : platform::Appearance::light);
    // True only when the platform accepted the effects, not merely because they were asked for.
    return shell.set_effects(label, *material).has_value();
  }
  (void)shell.set_effects(label, platform::WindowEffects{});
  (void)shell.set_appearance(label, platform::Appearance::follow_system);
  // Also the answer for a label without a material, even when `on` is true.
  return false;
}

}  // namespace quimbly::window_material
