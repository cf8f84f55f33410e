// What the teaching command tests answer and draw: the answers of a page's call, and real PNG pictures of
// a pet's sheet and of action strips.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/image.h"
#include "base/json.h"
#include "base/result.h"
#include "library/atlas.h"

namespace quimbly::teaching::test_pictures {

using Outcome = Result<json::Record>;

inline Outcome failure(std::string text) { return std::unexpected(std::move(text)); }
inline const Outcome kNull = json::Record(nullptr);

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

}  // namespace quimbly::teaching::test_pictures
