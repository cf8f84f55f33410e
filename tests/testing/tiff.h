// TIFF bytes of a picture, for tests that need TIFF input our own code does not write: written here by
// hand (one uncompressed strip of 8-bit RGB or RGBA samples), so the reader is checked against the
// format's layout, not against the library it uses.
#pragma once

#include <cstdint>
#include <string>

#include "base/image.h"

namespace quimbly::testing {

struct TiffLayout {
  bool alpha = true;        // RGBA with unassociated alpha; else RGB (alpha dropped)
  bool big_endian = false;  // "MM" byte order; else "II"
  // The size the header claims; 0: the picture's own.
  std::uint32_t claimed_width = 0;
  std::uint32_t claimed_height = 0;
};

inline std::string tiff(const image::Picture& picture, TiffLayout layout = {}) {
  const std::uint32_t width = layout.claimed_width != 0 ? layout.claimed_width : picture.width;
  const std::uint32_t height = layout.claimed_height != 0 ? layout.claimed_height : picture.height;
  const std::uint16_t samples = layout.alpha ? 4 : 3;
  std::string out;
  auto put16 = [&](std::uint16_t value) {
    if (layout.big_endian) {
      out += static_cast<char>(value >> 8);
      out += static_cast<char>(value & 0xff);
    } else {
      out += static_cast<char>(value & 0xff);
      out += static_cast<char>(value >> 8);
    }
  };
  auto put32 = [&](std::uint32_t value) {
    if (layout.big_endian) {
      put16(static_cast<std::uint16_t>(value >> 16));
      put16(static_cast<std::uint16_t>(value & 0xffff));
    } else {
      put16(static_cast<std::uint16_t>(value & 0xffff));
      put16(static_cast<std::uint16_t>(value >> 16));
    }
  };
  constexpr std::uint16_t kShort = 3;
  constexpr std::uint16_t kLong = 4;
  const std::uint16_t entries = layout.alpha ? 11 : 10;
  const std::uint32_t ifd_size = 2 + 12u * entries + 4;
  const std::uint32_t bits_at = 8 + ifd_size;
  const std::uint32_t pixels_at = bits_at + 2u * samples;
  const std::uint32_t pixel_bytes = picture.width * picture.height * samples;

  out += layout.big_endian ? "MM" : "II";
  put16(42);
  put32(8);
  put16(entries);
  auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
    put16(tag);
    put16(type);
    put32(count);
    if (type == kShort && count == 1) {  // a short is left-justified in the value's four bytes
      put16(static_cast<std::uint16_t>(value));
      put16(0);
    } else {
      put32(value);
    }
  };
  entry(256, kLong, 1, width);          // ImageWidth
  entry(257, kLong, 1, height);         // ImageLength
  entry(258, kShort, samples, bits_at); // BitsPerSample, one per sample (at an offset)
  entry(259, kShort, 1, 1);             // Compression: none
  entry(262, kShort, 1, 2);             // PhotometricInterpretation: RGB
  entry(273, kLong, 1, pixels_at);      // StripOffsets
  entry(277, kShort, 1, samples);       // SamplesPerPixel
  entry(278, kLong, 1, height);         // RowsPerStrip: one strip
  entry(279, kLong, 1, pixel_bytes);    // StripByteCounts
  entry(284, kShort, 1, 1);             // PlanarConfiguration: contiguous
  if (layout.alpha) entry(338, kShort, 1, 2);  // ExtraSamples: unassociated alpha
  put32(0);                             // no further directory
  for (std::uint16_t i = 0; i < samples; ++i) put16(8);
  for (std::size_t i = 0; i < picture.rgba.size(); i += 4) {
    out.append(reinterpret_cast<const char*>(picture.rgba.data() + i), samples);
  }
  return out;
}

}  // namespace quimbly::testing
