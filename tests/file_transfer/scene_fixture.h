// A sim desktop with a pet window and an open holding area in a fresh folder, for the scene and drop
// tests.
#pragma once

#include <cmath>
#include <memory>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "file_transfer/lab.h"
#include "platform/sim/services.h"
#include "testing/page_events.h"
#include "testing/temp_dir.h"

namespace quimbly::file_transfer::testing_support {

// A display given in logical points; its physical frame is the points times its own scale.
inline platform::Display display(double x, double y, double width, double height, double scale, bool primary,
                                 double panel = 0) {
  auto px = [scale](double v) { return static_cast<std::int32_t>(std::lround(v * scale)); };
  auto size = [scale](double v) { return static_cast<std::uint32_t>(std::lround(v * scale)); };
  platform::Display d;
  d.name = primary ? "primary" : "other";
  d.position = {px(x), px(y)};
  d.size = {size(width), size(height)};
  d.work_position = {px(x), px(y + panel)};
  d.work_size = {size(width), size(height - panel)};
  d.scale_factor = scale;
  d.is_primary = primary;
  return d;
}

class SceneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop.shell.set_displays({display(0, 0, 1280, 800, 1, true, 30)});
    platform::WindowConfig pet;
    pet.label = "pet";
    pet.size = {160, 160 * 208.0 / 192.0};
    pet.transparent = true;
    ASSERT_TRUE(desktop.shell.create_window(pet));
    auto opened = file_transfer::open({.identifier = "app.quimbly.desktop",
                                       .data_dir = dir / "data",
                                       .cache_dir = dir / "cache",
                                       .pet_size = 160,
                                       .clock = clock});
    ASSERT_TRUE(opened) << opened.error();
    lab = *opened;
  }

  void hold(const char* items) {
    ASSERT_TRUE(lab->save(json::Value{{"state", {{"items", json::parse(items).value()}, {"lastRemoved", json::Value::array()}}}}));
  }
  platform::sim::Window pet() const { return *desktop.shell.window("pet"); }
  // The events sent so far with this name, in order.
  std::vector<platform::Emitted> emitted(std::string_view name) const {
    std::vector<platform::Emitted> out;
    for (auto& e : desktop.events.all()) {
      if (e.event == name) out.push_back(e);
    }
    return out;
  }

  quimbly::testing::TempDir dir;
  clock::TestClock clock;
  quimbly::testing::SimDesktop desktop{platform::Folders{dir / "xdg-data", dir / "xdg-cache", std::nullopt, std::nullopt}};
  std::shared_ptr<state::Lab> lab;
};

}  // namespace quimbly::file_transfer::testing_support
