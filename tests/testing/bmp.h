// BMP bytes of a picture as image programs put it on the clipboard: a 40-byte info header, 24 bits a
// pixel, rows bottom-up and padded to four bytes (alpha dropped).
#pragma once

#include <cstdint>
#include <string>

#include "base/image.h"

namespace quimbly::testing {

inline std::string bmp(const image::Picture& picture) {
  const std::uint32_t stride = (picture.width * 3 + 3) / 4 * 4;
  const std::uint32_t data_size = stride * picture.height;
  std::string out = "BM";
  auto put16 = [&](std::uint16_t value) {
    out += static_cast<char>(value & 0xff);
    out += static_cast<char>(value >> 8);
  };
  auto put32 = [&](std::uint32_t value) {
    put16(static_cast<std::uint16_t>(value & 0xffff));
    put16(static_cast<std::uint16_t>(value >> 16));
  };
  put32(14 + 40 + data_size);  // file size
  put32(0);                    // reserved
  put32(14 + 40);              // pixel data offset
  put32(40);                   // info header size
  put32(picture.width);
  put32(picture.height);       // positive: bottom-up
  put16(1);                    // planes
  put16(24);                   // bits per pixel
  put32(0);                    // no compression
  put32(data_size);
  put32(2835);                 // 72 dpi
  put32(2835);
  put32(0);                    // colours used
  put32(0);                    // important colours
  for (std::uint32_t row = picture.height; row-- > 0;) {
    for (std::uint32_t x = 0; x < picture.width; ++x) {
      const std::uint8_t* p = picture.pixel(x, row);
      out += static_cast<char>(p[2]);
      out += static_cast<char>(p[1]);
      out += static_cast<char>(p[0]);
    }
    out.append(stride - picture.width * 3, '\0');
  }
  return out;
}

}  // namespace quimbly::testing
