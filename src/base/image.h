// Pictures for the whole program: telling PNG and WebP apart by their bytes, reading dimensions from
// the header, decoding to 8-bit RGBA, encoding PNG, cropping and resizing. Every module that looks at
// or makes a picture (sprite sheets, strips, thumbnails, clipboard and chat pictures, captures) goes
// through here, so the decoders' limits and error texts live in one place.
//
// Pictures from outside are untrusted. `dimensions` reads only the header; `decode` checks the header
// against a pixel budget before it allocates the output, so a small file claiming a huge picture is
// refused without the memory being taken. Errors are plain English texts naming the format; they are
// what callers pass on as "the decoder's text".
//
// All functions are pure and thread-safe; a `Picture` is plain data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quimbly::image {

enum class Format { png, webp };

// An 8-bit RGBA picture: rows top to bottom, four bytes per pixel, no padding, straight (not
// premultiplied) alpha. `rgba.size()` is always width × height × 4.
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;

  // A fully transparent picture of the given size.
  static Picture blank(std::uint32_t width, std::uint32_t height);

  std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) { return rgba.data() + (std::size_t{y} * width + x) * 4; }
  const std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) const {
    return rgba.data() + (std::size_t{y} * width + x) * 4;
  }
};

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// The largest picture `decode` accepts by default: 64 Mi pixels (256 MiB of RGBA). Callers that know
// their pictures' size pass a tighter budget.
inline constexpr std::uint64_t DEFAULT_MAX_PIXELS = std::uint64_t{1} << 26;

// The format the bytes are in, from their signature alone: PNG's eight-byte signature, or a RIFF
// container whose form type is "WEBP". Empty for anything else (JPEG, GIF, text, too short).
std::optional<Format> detect(std::string_view bytes);

// "png" or "webp".
std::string_view extension(Format format);

// Width and height from the header, without decoding pixels. Errors:
//   "The image is neither PNG nor WebP"
//   "PNG: <libpng's message>"               a PNG whose header cannot be read
//   "WebP: <reason>"                        a WebP whose header cannot be read
//   "image has a zero dimension"
Result<Size> dimensions(std::string_view bytes);

// The whole picture as RGBA. Every PNG colour type, bit depth and interlacing is converted: palette
// entries and a tRNS colour give their alpha, grey is repeated into red, green and blue, low bit depths
// are stretched to 0..255, 16-bit samples keep their high byte, and a picture without alpha is opaque.
// Sample values are taken as the colours meant: no gamma or colour profile is applied (gAMA, sRGB,
// iCCP and cHRM are ignored). Animated WebP is refused. Errors: those of `dimensions`, then
//   "image of <w> × <h> pixels exceeds the limit of <max_pixels> pixels"   (before any allocation)
//   "PNG: <libpng's message>" / "WebP: <reason>"                         when the data is damaged
Result<Picture> decode(std::string_view bytes, std::uint64_t max_pixels = DEFAULT_MAX_PIXELS);

// PNG bytes of the picture: 8-bit RGBA, the encoder's fastest compression level, the filter chosen
// row by row. Error: "PNG: <libpng's message>" (also for a picture whose buffer does not match its size).
Result<std::string> encode_png(const Picture& picture);

// The rectangle [x, x + width) × [y, y + height), clamped to the picture (it may come out smaller,
// or empty).
Picture crop(const Picture& picture, std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height);

// The picture scaled to `width` × `height` (each at least 1) with a triangle filter whose reach grows
// with the reduction, so that shrinking averages every source pixel it covers (no aliasing) and
// enlarging interpolates linearly. Colours are weighted by alpha, so fully transparent pixels do not
// bleed their (invisible) colour into visible ones. An empty source gives a blank picture.
Picture resize(const Picture& picture, std::uint32_t width, std::uint32_t height);

}  // namespace quimbly::image
