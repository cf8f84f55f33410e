// A data directory with one pet and the means to fill its archive: real PNG and WebP strips, stored
// drafts, and an archive file written by the archive itself.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/digest.h"
#include "base/image.h"
#include "base/json.h"
#include "teaching/archive/archive.h"
#include "teaching/folders.h"
#include "testing/english.h"
#include "testing/temp_dir.h"
#include "testing/webp.h"

namespace quimbly::teaching::archive::testing {

namespace fs = std::filesystem;
using quimbly::testing::read_file;
using quimbly::testing::write_file;

inline constexpr std::string_view kPet = "momo";

// The first 16 hex digits of the SHA-256 of `bytes`: the name the archive stores a picture under.
inline std::string hash16(std::string_view bytes) {
  return digest::sha256_hex(bytes).substr(0, 16);
}

// A strip of `frames` cells of 192 × 208 with one visible pixel in each cell; `shade` makes strips of
// the same length differ.
inline image::Picture strip_picture(std::uint32_t frames, std::uint8_t shade) {
  image::Picture picture = image::Picture::blank(frames * 192, 208);
  for (std::uint32_t frame = 0; frame < frames; ++frame) {
    std::uint8_t* pixel = picture.pixel(frame * 192 + 10, 20);
    pixel[0] = shade;
    pixel[1] = static_cast<std::uint8_t>(frame);
    pixel[2] = 200;
    pixel[3] = 255;
  }
  return picture;
}

inline std::string png_strip(std::uint32_t frames, std::uint8_t shade = 1) {
  auto bytes = image::encode_png(strip_picture(frames, shade));
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or("");
}

inline std::string webp_strip(std::uint32_t frames, std::uint8_t shade = 1) {
  return quimbly::testing::lossless_webp(strip_picture(frames, shade));
}

// An action of `frames` frames of 100 ms, its strip at `image`.
inline CustomAction action_of(std::string label, std::string image, std::size_t frames = 2) {
  return CustomAction{std::move(label), std::move(image), std::vector<std::uint32_t>(frames, 100), std::nullopt};
}

class ArchiveTest : public quimbly::testing::EnglishTest {
 protected:
  void SetUp() override {
    EnglishTest::SetUp();
    write_pet(kPet);
  }

  const fs::path& data() const { return data_; }
  fs::path custom(std::string_view pet = kPet) const { return custom_dir(data_, pet); }
  fs::path archive_file(std::string_view pet = kPet) const { return file_path(data_, pet); }

  // pets/<id>/pet.json: all the loader reads of a pet before the archive file.
  void write_pet(std::string_view id) {
    write_file(data_ / "pets" / id / "pet.json",
               fmt::format(R"({{"id": "{}", "displayName": "Momo", "spritesheetPath": "sheet.webp"}})", id));
  }

  // A stored draft `drafts/<id>/` of `pet` holding each action with its strip under actions/.
  struct DraftAction {
    std::string name;
    CustomAction action;  // its image "actions/<name>.<ext>"
    std::string bytes;
  };
  void write_draft(std::string_view id, std::string_view pet, std::string_view summary, std::uint64_t received_at,
                   const std::vector<DraftAction>& actions) {
    const fs::path folder = data_ / "drafts" / id;
    Teaching manifest{.kind = "pet-teaching", .schema_version = 1, .pet_id = std::string(pet),
                      .summary = std::string(summary)};
    for (const DraftAction& a : actions) {
      manifest.actions[a.name] = a.action;
      write_file(folder / a.action.image, a.bytes);
    }
    write_file(folder / "teaching.json", json::pretty(to_json(manifest)));
    write_file(folder / "received.json", fmt::format(R"({{"receivedAt": {}}})", received_at));
  }

  // The stored collection, read as the archive reads it; an empty one when it cannot be read.
  Collection stored(std::string_view pet = kPet) const {
    auto collection = read_json<Collection>(archive_file(pet));
    EXPECT_TRUE(collection.has_value()) << collection.error();
    return collection.value_or(Collection{});
  }

  // Writes `collection` as the pet's archive, through the archive's own writer.
  void store(const Collection& collection, std::string_view pet = kPet) {
    auto written = write(data_, pet, collection);
    ASSERT_TRUE(written.has_value()) << written.error();
  }

  // Puts the strip `bytes` into the custom folder at `image` (for layers saved from there).
  void put_custom(std::string_view image, std::string_view bytes) { write_file(custom() / image, bytes); }

  // The files under the custom folder's assets/, by name.
  std::vector<std::string> assets(std::string_view pet = kPet) const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(custom(pet) / kAssetsFolder, error)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  clock::TestClock clock_{1'767'225'600'000};  // 2026-01-01T00:00:00Z
  static constexpr std::uint64_t kNow = 1'767'225'600;

 private:
  quimbly::testing::TempDir temp_;
  fs::path data_ = temp_.path() / "data";
};

}  // namespace quimbly::teaching::archive::testing
