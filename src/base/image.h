// Pictures for the whole program: telling PNG, WebP, JPEG, GIF, BMP and TIFF apart by their bytes, reading
// dimensions from the header, decoding to 8-bit RGBA, encoding PNG and lossless WebP, cropping and resizing. Every module
// that looks at or makes a picture (sprite sheets, strips, thumbnails, clipboard and chat pictures,
// captures) goes through here, so the decoders' limits and error texts live in one place.
//
// Pictures from outside are untrusted. `dimensions` reads only the header; `decode` checks the header
// against a pixel budget before it allocates the output, so a small file claiming a huge picture is
// refused without the memory being taken (for GIF both the logical screen and the first frame are
// checked). No decoder ends the process or reads past the bytes it is given. Errors are plain English
// texts naming the format; they are what callers pass on as "the decoder's text".
//
// Callers say which formats they take (`Formats`): the program's own sheets and strips are PNG or
// WebP, and that is the default; pictures a user pastes or picks may be any of the first five. TIFF is
// read only where a caller names it (pictures other programs put on the clipboard).
//
// All functions are pure and thread-safe; a `Picture` is plain data.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quimbly::image {

enum class Format : std::uint8_t { png, webp, jpeg, gif, bmp, tiff };

// A set of formats a caller takes.
class Formats {
 public:
  constexpr Formats(std::initializer_list<Format> formats) {
    for (Format format : formats) bits_ |= 1u << static_cast<unsigned>(format);
  }
  constexpr bool has(Format format) const { return (bits_ & (1u << static_cast<unsigned>(format))) != 0; }
  friend constexpr bool operator==(Formats, Formats) = default;

 private:
  unsigned bits_ = 0;
};

// The formats of the program's own pictures (sprite sheets, strips, outfits).
inline constexpr Formats kPngOrWebp{Format::png, Format::webp};
// The formats of pictures from the user.
inline constexpr Formats kAnyFormat{Format::png, Format::webp, Format::jpeg, Format::gif, Format::bmp};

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

// The format the bytes are in, from their signature alone, when it is one of `accepted`: PNG's
// eight-byte signature; a RIFF container whose form type is "WEBP"; JPEG's start-of-image marker
// followed by a marker (FF D8 FF); "GIF87a" or "GIF89a"; "BM" followed by a file header and a known
// info-header size (12, 16, 40, 52, 56, 64, 108 or 124; the OS/2 sizes 16 and 64 are then refused);
// TIFF's byte order mark with its 42 (or BigTIFF's 43). Empty for anything else (text, too short, a
// format not accepted).
std::optional<Format> detect(std::string_view bytes, Formats accepted = kPngOrWebp);

// "png", "webp", "jpg", "gif", "bmp" or "tiff".
std::string_view extension(Format format);

// Width and height from the header, without decoding pixels (for GIF the logical screen). Errors:
//   "The image is neither PNG nor WebP"     bytes in none of the accepted formats (the text names
//                                           the accepted ones: "The image is not PNG, WebP, JPEG,
//                                           GIF or BMP" for kAnyFormat)
//   "PNG: <libpng's message>"               a PNG whose header cannot be read
//   "WebP: <reason>"                        a WebP whose header cannot be read
//   "JPEG: <libjpeg's message>"             a JPEG whose header cannot be read
//   "GIF: <giflib's message>"               a GIF whose header cannot be read
//   "BMP: <reason>"                         a BMP whose header cannot be read or that this reader
//                                           refuses (compressed, 16 bits per pixel, ...)
//   "TIFF: <libtiff's message>"             a TIFF whose header cannot be read
//   "image has a zero dimension"
Result<Size> dimensions(std::string_view bytes, Formats accepted = kPngOrWebp);

// The whole picture as RGBA.
// - PNG: every colour type, bit depth and interlacing: palette entries and a tRNS colour give their
//   alpha, grey is repeated into red, green and blue, low bit depths are stretched to 0..255, 16-bit
//   samples keep their high byte, and a picture without alpha is opaque.
// - WebP: still pictures; animated WebP is refused.
// - JPEG: grey, YCbCr/RGB and CMYK/YCCK (Adobe's inverted samples); opaque. A file that ends before
//   its last scan is refused, not filled in with grey.
// - GIF: the first image of the file only (an animation gives its first frame), drawn into the
//   logical screen on a transparent background; its transparent index is transparent.
// - BMP: uncompressed 1, 4 and 8 bits per pixel with a palette, 24 bits, and 32 bits (BI_RGB opaque,
//   or BI_BITFIELDS with their masks and, from the V3 header on, an alpha mask); top-down and
//   bottom-up. Run-length and other compressions, 16 bits per pixel and embedded JPEG/PNG are refused.
// - TIFF: the first picture of the file, in every layout libtiff turns into RGBA (compressions,
//   photometric interpretations, strips and tiles, either byte order); associated alpha is divided back
//   out. A file whose pixel data ends early or is damaged is refused.
// Sample values are taken as the colours meant: no gamma or colour profile is applied (gAMA, sRGB,
// iCCP, cHRM and ICC markers are ignored). Errors: those of `dimensions`, then
//   "image of <w> × <h> pixels exceeds the limit of <max_pixels> pixels"   (before any allocation)
//   "<format>: <reason>"                                                  when the data is damaged
Result<Picture> decode(std::string_view bytes, std::uint64_t max_pixels = DEFAULT_MAX_PIXELS,
                       Formats accepted = kPngOrWebp);

// As `decode`, but the picture may come out smaller than the file's, though never smaller than
// `at_least` on either side, where the format can reduce cheaply while decoding: a JPEG is decoded
// with its DCT scaled by 1/2, 1/4 or 1/8 (each output pixel then stands for the average of its block,
// so an area-averaging resize of the result looks as one of the full picture would). Other formats
// come at full size. The budget applies to the file's full size. For thumbnails.
Result<Picture> decode_reduced(std::string_view bytes, Size at_least, std::uint64_t max_pixels = DEFAULT_MAX_PIXELS,
                               Formats accepted = kPngOrWebp);

// PNG bytes of the picture: 8-bit RGBA, the encoder's fastest compression level, the filter chosen
// row by row. Error: "PNG: <libpng's message>" (also for a picture whose buffer does not match its size).
Result<std::string> encode_png(const Picture& picture);

// Lossless WebP bytes of the picture (libwebp's default effort): decoding them gives back every pixel
// whose alpha is not 0. Errors: "WebP: the pixel buffer does not match <w> × <h>", "WebP: <w> × <h>
// exceeds the format's 16383 pixels a side", "WebP: the encoder failed".
Result<std::string> encode_webp_lossless(const Picture& picture);

// The rectangle [x, x + width) × [y, y + height), clamped to the picture (it may come out smaller,
// or empty).
Picture crop(const Picture& picture, std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height);

// The picture scaled to `width` × `height` (each at least 1) with a triangle filter whose reach grows
// with the reduction, so that shrinking averages every source pixel it covers (no aliasing) and
// enlarging interpolates linearly. Colours are weighted by alpha, so fully transparent pixels do not
// bleed their (invisible) colour into visible ones. An empty source gives a blank picture.
Picture resize(const Picture& picture, std::uint32_t width, std::uint32_t height);

}  // namespace quimbly::image
