// Pictures with text drawn in them, for the text-recognition tests and benchmark: black text in the
// system's sans-serif faces (fontconfig picks one with Chinese glyphs for Chinese text) on white.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/image.h"

namespace quimbly::testing {

struct TextRun {
  std::string text;
  double x = 0;          // left, in pixels
  double y = 0;          // top, in pixels
  double size_px = 32;   // font size in pixels
};

// A `width` × `height` opaque white picture with each run drawn.
image::Picture text_picture(std::uint32_t width, std::uint32_t height, const std::vector<TextRun>& runs);

}  // namespace quimbly::testing
