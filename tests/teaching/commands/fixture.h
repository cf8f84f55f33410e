// What the teaching command tests share: the answers of a page's call, real PNG pictures of a pet's sheet
// and of action strips, and a program in memory (a sim desktop, a test clock, the root state) whose pages
// reach the teaching rows through the real dispatcher.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/image.h"
#include "base/json.h"
#include "base/json_files.h"
#include "base/result.h"
#include "core/app.h"
#include "core/commands.h"
#include "core/state.h"
#include "library/atlas.h"
#include "library/pets.h"
#include "platform/sim/services.h"
#include "teaching/commands/commands.h"
#include "testing/english.h"
#include "testing/page_call.h"
#include "testing/page_events.h"
#include "testing/temp_dir.h"

namespace quimbly::teaching::command_tests {

using Outcome = Result<json::Record>;

inline Outcome failure(std::string text) { return std::unexpected(std::move(text)); }
inline const Outcome kNull = json::Record(nullptr);

// The clock time of the tests that date what they store, in Unix seconds as the records keep it.
inline constexpr std::uint64_t kNow = 1'700'000'000;

inline std::string png_of(const image::Picture& picture) {
  auto bytes = image::encode_png(picture);
  EXPECT_TRUE(bytes) << bytes.error();
  return bytes ? *bytes : std::string();
}

// A version 1 sheet (1536 × 1872) with one visible pixel in every used cell, each row in its own colour.
inline const std::string& sheet_png() {
  static const std::string bytes = [] {
    image::Picture picture = image::Picture::blank(library::ATLAS_WIDTH, library::ATLAS_HEIGHT_V1);
    for (std::uint32_t row = 0; row < library::BASE_ACTIONS.size(); ++row) {
      for (std::uint32_t cell = 0; cell < library::USED_CELLS[row]; ++cell) {
        std::uint8_t* p = picture.pixel(cell * library::CELL_WIDTH + 96, row * library::CELL_HEIGHT + 104);
        p[0] = static_cast<std::uint8_t>(20 * row), p[1] = 120, p[2] = 40, p[3] = 255;
      }
    }
    return png_of(picture);
  }();
  return bytes;
}

// A strip of `frames` cells in one row, a visible pixel in each; `shade` tells strips apart.
inline std::string strip_png(std::uint32_t frames, std::uint8_t shade) {
  image::Picture picture = image::Picture::blank(frames * library::CELL_WIDTH, library::CELL_HEIGHT);
  for (std::uint32_t frame = 0; frame < frames; ++frame) {
    std::uint8_t* p = picture.pixel(frame * library::CELL_WIDTH + 10, 100);
    p[0] = shade, p[3] = 255;
  }
  return png_of(picture);
}

// The teaching rows installed on a program in memory whose data directory is `data_dir()`. Each refresh is
// counted, and counted apart when it comes while the lock it must come after is still held.
class TeachingCommandsTest : public quimbly::testing::EnglishTest {
 protected:
  // Installs the rows. `lock_is_free` answers, at each refresh, whether the lock that the refresh must
  // wait for has been let go.
  void install(std::function<bool()> lock_is_free) {
    std::filesystem::create_directories(data_dir() / "pets");
    state = std::make_shared<State>(data_dir(), Settings{});
    app.manage(state);
    quimbly::commands::Table table;
    ASSERT_TRUE(commands::add_rows(table, {.refresh = [this, lock_is_free](State&) -> Status {
                                             if (!lock_is_free()) ++refreshes_under_lock;
                                             ++refreshes;
                                             return ok();
                                           }}));
    quimbly::commands::install(desktop.shell, std::make_shared<quimbly::commands::Dispatcher>(app, std::move(table)));
  }

  Outcome call(std::string command, json::Value args) {
    return quimbly::testing::page_call(desktop.shell, "quimbly", std::move(command), std::move(args));
  }

  std::filesystem::path data_dir() const { return dir / "data"; }

  // The pet `id`, its sheet a real PNG.
  void add_pet(const std::string& id, const std::string& display_name) {
    library::Pet pet;
    pet.id = id;
    pet.displayName = display_name;
    pet.spritesheetPath = "spritesheet.png";
    quimbly::testing::write_file(data_dir() / "pets" / id / "spritesheet.png", sheet_png());
    ASSERT_TRUE(json_files::write_json(data_dir() / "pets" / id / "pet.json", pet));
  }

  quimbly::testing::TempDir dir;
  quimbly::testing::SimDesktop desktop{platform::Folders{dir / "data", dir / "cache", std::nullopt, std::nullopt}};
  clock::TestClock clock;
  app::App app{desktop.services(), clock, 2};
  std::shared_ptr<State> state;
  int refreshes = 0;
  int refreshes_under_lock = 0;
};

}  // namespace quimbly::teaching::command_tests
