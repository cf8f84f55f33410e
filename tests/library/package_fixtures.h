// Helpers shared by the library tests: the committed fixture set, sheets and strips drawn on the
// spot, ZIP files written with libzip, and the English locale for whole-text assertions.
#pragma once

#include <zip.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/image.h"
#include "library/atlas.h"
#include "locale/locale.h"
#include "testing/english.h"

namespace quimbly::testing {

// tests/fixtures/packages, found from this file's own path (written by tests/fixtures/make-fixtures).
inline std::filesystem::path package_fixtures() {
  return std::filesystem::path(__FILE__).parent_path().parent_path() / "fixtures" / "packages";
}

// A sheet of `width` × `height` with one opaque pixel in the middle of every cell an animation uses.
inline image::Picture atlas_picture(std::uint32_t height = library::ATLAS_HEIGHT_V2,
                                    std::uint32_t width = library::ATLAS_WIDTH) {
  image::Picture picture = image::Picture::blank(width, height);
  for (std::uint32_t row = 0; row < height / library::CELL_HEIGHT && row < library::USED_CELLS.size(); ++row) {
    for (std::uint32_t column = 0; column < library::USED_CELLS[row]; ++column) {
      std::uint32_t x = column * library::CELL_WIDTH + library::CELL_WIDTH / 2;
      std::uint32_t y = row * library::CELL_HEIGHT + library::CELL_HEIGHT / 2;
      if (x >= width || y >= height) continue;
      std::uint8_t* p = picture.pixel(x, y);
      p[0] = 200, p[1] = 120, p[2] = 40, p[3] = 255;
    }
  }
  return picture;
}

// Clears one cell to full transparency.
inline void clear_cell(image::Picture& picture, std::uint32_t row, std::uint32_t column) {
  for (std::uint32_t y = row * library::CELL_HEIGHT; y < (row + 1) * library::CELL_HEIGHT; ++y) {
    std::fill_n(picture.pixel(column * library::CELL_WIDTH, y), library::CELL_WIDTH * 4, 0);
  }
}

inline std::string png_of(const image::Picture& picture) {
  auto bytes = image::encode_png(picture);
  EXPECT_TRUE(bytes) << bytes.error();
  return bytes ? *bytes : std::string();
}

// A version-2 sheet as a PNG, drawn once for the whole test program.
inline const std::string& sheet_png() {
  static const std::string bytes = png_of(atlas_picture());
  return bytes;
}

// A strip of `frames` cells as a PNG, with one opaque pixel in each cell whose red is `shade`.
inline std::string strip_png(std::uint32_t frames, std::uint8_t shade = 0) {
  using library::CELL_HEIGHT, library::CELL_WIDTH;
  image::Picture picture = image::Picture::blank(frames * CELL_WIDTH, CELL_HEIGHT);
  for (std::uint32_t frame = 0; frame < frames; ++frame) {
    std::uint8_t* p = picture.pixel(frame * CELL_WIDTH + 10, 100);
    p[0] = shade, p[3] = 255;
  }
  return png_of(picture);
}

// Writes a ZIP with the members in order, stored uncompressed (quick to write even for 32 MiB members;
// the committed fixtures cover deflated ones).
inline void write_zip(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& members) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr) << "zip_open " << error;
  for (const auto& [name, bytes] : members) {
    zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
    ASSERT_NE(source, nullptr);
    const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(index, 0) << zip_strerror(archive);
    ASSERT_EQ(zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0), 0);
  }
  ASSERT_EQ(zip_close(archive), 0) << zip_strerror(archive);
}

}  // namespace quimbly::testing
