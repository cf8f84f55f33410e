#include "window_material/window_material.h"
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
    double factor = scale && *scale > 0 ? *scale : 1.0;
    return platform::WindowEffects{{Effect::liquid_glass_clear, Effect::hud_window}, height / factor * 0.5};
  }
  if (label == window_labels::kChat || label == window_labels::kBubble || label == "clipboard") {
    return platform::WindowEffects{{Effect::liquid_glass_regular, Effect::popover}, kPanelRadius};
  }
  return std::nullopt;
}

bool window_material(platform::Shell& shell, std::string_view label, bool on, bool dark) {
  if (label == window_labels::kQuimbly) {
    (void)shell.set_title_bar_style(label, on ? platform::TitleBarStyle::overlay : platform::TitleBarStyle::visible);
  }
  // The clock's radius is measured only when the material is wanted.
  std::optional<platform::WindowEffects> material = on ? material_of(shell, label) : std::nullopt;
  if (material) {
    (void)shell.set_appearance(label, dark ? platform::Appearance::dark : platform::Appearance::light);
    return shell.set_effects(label, *material).has_value();
  }
  (void)shell.set_effects(label, platform::WindowEffects{});
  (void)shell.set_appearance(label, platform::Appearance::follow_system);
  return false;
}

Status add_rows(commands::Table& table) {
  using commands::key;
  return table.add(commands::row(
      "window_material", commands::Mode::sync,
      [](platform::Shell& shell, const commands::Window& window, bool on, bool dark) -> Result<bool> {
        return window_material(shell, window.label, on, dark);
      },
      commands::shell, commands::window, key<bool>("on"), key<bool>("dark")));
}

}  // namespace quimbly::window_material
