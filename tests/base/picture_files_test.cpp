// Picture files of every kind the decoders read, as a user might paste or pick them: each decoded to
// its pixels or refused with its text, and a huge claim refused from the header before any memory is
// taken. The files are made here with the formats' own encoders (or written byte by byte where the
// header is the point), stored under their names and read back through the one file module.
#include <gif_lib.h>
#include <sys/resource.h>

#include <zlib.h>

#include <variant>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/image.h"
#include "testing/jpeg.h"
#include "testing/temp_dir.h"
#include "testing/webp.h"

namespace quimbly::image {
namespace {

using namespace std::string_literals;

// Four colours in a pattern that tells rows and columns apart; index 3 is the GIF's transparent one.
constexpr std::uint8_t kColours[4][3] = {{200, 30, 40}, {20, 180, 60}, {10, 40, 220}, {250, 250, 250}};

std::uint32_t colour_index(std::uint32_t x, std::uint32_t y, unsigned colours) { return (x + 2 * y) % colours; }

Picture indexed(std::uint32_t width, std::uint32_t height, unsigned colours) {
  Picture picture = Picture::blank(width, height);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const auto& c = kColours[colour_index(x, y, colours)];
      std::uint8_t* p = picture.pixel(x, y);
      p[0] = c[0], p[1] = c[1], p[2] = c[2], p[3] = 255;
    }
  }
  return picture;
}

// Smooth and opaque, which JPEG keeps within a few levels.
Picture smooth(std::uint32_t width, std::uint32_t height) {
  Picture picture = Picture::blank(width, height);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = picture.pixel(x, y);
      p[0] = static_cast<std::uint8_t>(40 + x * 8), p[1] = static_cast<std::uint8_t>(60 + y * 6);
      p[2] = 128, p[3] = 255;
    }
  }
  return picture;
}

Picture with_alpha(Picture picture) {
  for (std::uint32_t y = 0; y < picture.height; ++y) {
    for (std::uint32_t x = 0; x < picture.width; ++x) picture.pixel(x, y)[3] = static_cast<std::uint8_t>(40 * x + y + 1);
  }
  return picture;
}

Picture grey_of(Picture picture) {
  for (std::size_t i = 0; i < picture.rgba.size(); i += 4) {
    std::uint8_t* p = picture.rgba.data() + i;
    p[0] = p[1] = p[2] = static_cast<std::uint8_t>((299 * p[0] + 587 * p[1] + 114 * p[2] + 500) / 1000);
  }
  return picture;
}

void put16(std::string& out, std::uint32_t v) { out += static_cast<char>(v & 0xff), out += static_cast<char>(v >> 8 & 0xff); }
void put32(std::string& out, std::uint32_t v) { put16(out, v & 0xffff), put16(out, v >> 16); }

// ---- GIF --------------------------------------------------------------------------------------------

int gif_write(GifFileType* gif, const GifByteType* data, int length) {
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data), length);
  return length;
}

struct GifFrame {
  int left, top, width, height;
  int transparent;        // -1: none
  std::uint8_t shift;     // index = (x + 2y + shift) % 4
  bool interlaced;
};

std::string gif(int screen_width, int screen_height, const std::vector<GifFrame>& frames) {
  std::string out;
  int error = 0;
  GifFileType* file = EGifOpen(&out, gif_write, &error);
  GifColorType colours[4];
  for (int i = 0; i < 4; ++i) colours[i] = {kColours[i][0], kColours[i][1], kColours[i][2]};
  ColorMapObject* map = GifMakeMapObject(4, colours);
  EGifSetGifVersion(file, true);
  EGifPutScreenDesc(file, screen_width, screen_height, 2, 0, map);
  for (const GifFrame& frame : frames) {
    if (frame.transparent >= 0) {
      GraphicsControlBlock control{DISPOSAL_UNSPECIFIED, false, 10, frame.transparent};
      GifByteType extension[4];
      const std::size_t length = EGifGCBToExtension(&control, extension);
      EGifPutExtension(file, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(length), extension);
    }
    EGifPutImageDesc(file, frame.left, frame.top, frame.width, frame.height, frame.interlaced, nullptr);
    std::vector<int> order;
    if (frame.interlaced) {
      for (auto [start, step] : {std::pair{0, 8}, {4, 8}, {2, 4}, {1, 2}}) {
        for (int y = start; y < frame.height; y += step) order.push_back(y);
      }
    } else {
      for (int y = 0; y < frame.height; ++y) order.push_back(y);
    }
    for (int y : order) {
      std::vector<GifPixelType> line(frame.width);
      for (int x = 0; x < frame.width; ++x) line[x] = static_cast<GifPixelType>((x + 2 * y + frame.shift) % 4);
      EGifPutLine(file, line.data(), frame.width);
    }
  }
  EGifCloseFile(file, &error);
  GifFreeMapObject(map);
  return out;
}

// What the first frame of `gif` gives: the frame's pixels in place, the rest of the screen transparent.
Picture gif_expected(int screen_width, int screen_height, const GifFrame& frame) {
  Picture picture = Picture::blank(screen_width, screen_height);
  for (int y = 0; y < frame.height; ++y) {
    for (int x = 0; x < frame.width; ++x) {
      const int index = (x + 2 * y + frame.shift) % 4;
      if (index == frame.transparent) continue;
      std::uint8_t* p = picture.pixel(frame.left + x, frame.top + y);
      p[0] = kColours[index][0], p[1] = kColours[index][1], p[2] = kColours[index][2], p[3] = 255;
    }
  }
  return picture;
}

// ---- BMP --------------------------------------------------------------------------------------------

// A BMP file: file header, an info header of `info_size` bytes (12 is the old core header), `extra`
// (masks or palette) and the pixel rows.
std::string bmp_file(std::uint32_t info_size, std::int32_t width, std::int32_t height, std::uint16_t bits,
                     std::uint32_t compression, const std::string& extra, const std::string& rows,
                     std::uint32_t colours_used = 0, const std::uint32_t* masks = nullptr) {
  std::string info;
  put32(info, info_size);
  if (info_size == 12) {
    put16(info, width), put16(info, height), put16(info, 1), put16(info, bits);
  } else {
    put32(info, width), put32(info, height), put16(info, 1), put16(info, bits), put32(info, compression);
    put32(info, static_cast<std::uint32_t>(rows.size())), put32(info, 2835), put32(info, 2835);
    put32(info, colours_used), put32(info, 0);
    for (int i = 0; masks && i < 4; ++i) put32(info, masks[i]);
    info.resize(info_size, '\0');
  }
  std::string out = "BM";
  put32(out, static_cast<std::uint32_t>(14 + info.size() + extra.size() + rows.size()));
  put32(out, 0);
  put32(out, static_cast<std::uint32_t>(14 + info.size() + extra.size()));
  return out + info + extra + rows;
}

// The rows of `picture` at `bits` per pixel, bottom-up unless `top_down`, each padded to four bytes.
// Palette depths store the picture's colour index; 32 bits store B, G, R, A.
std::string bmp_rows(const Picture& picture, unsigned bits, bool top_down, unsigned colours = 4) {
  std::string out;
  for (std::uint32_t row = 0; row < picture.height; ++row) {
    const std::uint32_t y = top_down ? row : picture.height - 1 - row;
    std::string line;
    if (bits <= 8) {
      line.assign((picture.width * bits + 7) / 8, '\0');
      for (std::uint32_t x = 0; x < picture.width; ++x) {
        const unsigned index = colour_index(x, y, colours);
        line[x * bits / 8] = static_cast<char>(line[x * bits / 8] | index << (8 - bits - x * bits % 8));
      }
    } else {
      for (std::uint32_t x = 0; x < picture.width; ++x) {
        const std::uint8_t* p = picture.pixel(x, y);
        line += static_cast<char>(p[2]), line += static_cast<char>(p[1]), line += static_cast<char>(p[0]);
        if (bits == 32) line += static_cast<char>(p[3]);
      }
    }
    line.resize((line.size() + 3) / 4 * 4, '\0');
    out += line;
  }
  return out;
}

// A palette of `colours` entries: the test colours first, black after them.
std::string bmp_palette(unsigned colours, unsigned entry_size = 4) {
  std::string out;
  for (unsigned i = 0; i < colours; ++i) {
    const unsigned char black[3] = {0, 0, 0};
    const unsigned char* colour = i < std::size(kColours) ? kColours[i] : black;
    out += static_cast<char>(colour[2]), out += static_cast<char>(colour[1]), out += static_cast<char>(colour[0]);
    if (entry_size == 4) out += '\0';
  }
  return out;
}

Picture opaque(Picture picture) {
  for (std::size_t i = 3; i < picture.rgba.size(); i += 4) picture.rgba[i] = 255;
  return picture;
}

// ---- JPEG -------------------------------------------------------------------------------------------

// The JPEG with its frame header's height and width replaced.
std::string jpeg_claiming(std::string bytes, std::uint16_t width, std::uint16_t height) {
  const std::size_t sof = bytes.find("\xff\xc0"s);
  bytes[sof + 5] = static_cast<char>(height >> 8), bytes[sof + 6] = static_cast<char>(height & 0xff);
  bytes[sof + 7] = static_cast<char>(width >> 8), bytes[sof + 8] = static_cast<char>(width & 0xff);
  return bytes;
}

std::string png_of(const Picture& picture) { return *encode_png(picture); }

std::string half(const std::string& bytes) { return bytes.substr(0, bytes.size() / 2); }

long peak_resident_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

struct Case {
  std::string name;  // the file's name: its extension is never what decides
  std::string bytes;
  std::variant<Picture, std::string> expected;  // the pixels, or the refusal's text
  int tolerance = 0;                             // per channel, for lossy formats
};

TEST(PictureFilesTest, EachDecodesToItsPixelsOrIsRefusedWithItsText) {
  const Picture colours = indexed(7, 3, 4);
  const Picture two_colours = indexed(9, 2, 2);
  const Picture alpha = with_alpha(indexed(5, 4, 4));
  const Picture photo = smooth(24, 16);
  const std::uint32_t argb_masks[4] = {0x00ff0000, 0x0000ff00, 0x000000ff, 0xff000000};
  const GifFrame whole{0, 0, 6, 5, 3, 0, false};
  const GifFrame inset{2, 1, 3, 9, -1, 1, true};
  const std::string animated = gif(6, 5, {whole, {0, 0, 6, 5, -1, 2, false}});  // the second frame is ignored
  const Case cases[] = {
      {"alpha.png", png_of(alpha), alpha},
      {"alpha.webp", testing::lossless_webp(alpha), alpha},
      {"photo.jpg", testing::jpeg(photo, 95), photo, 6},
      {"grey.jpeg", testing::jpeg(photo, 95, true), grey_of(photo), 6},
      {"still.gif", gif(6, 5, {whole}), gif_expected(6, 5, whole)},
      {"animated.gif", animated, gif_expected(6, 5, whole)},
      {"inset-interlaced.gif", gif(8, 12, {inset}), gif_expected(8, 12, inset)},
      {"bottom-up-24.bmp", bmp_file(40, 7, 3, 24, 0, "", bmp_rows(colours, 24, false)), colours},
      {"top-down-24.bmp", bmp_file(40, 7, -3, 24, 0, "", bmp_rows(colours, 24, true)), colours},
      {"unused-fourth-byte-32.bmp", bmp_file(40, 5, 4, 32, 0, "", bmp_rows(alpha, 32, false)), opaque(alpha)},
      {"alpha-v5-32.bmp", bmp_file(124, 5, -4, 32, 3, "", bmp_rows(alpha, 32, true), 0, argb_masks), alpha},
      {"masks-after-header-32.bmp", bmp_file(40, 5, 4, 32, 3, "\0\0\xff\0\0\xff\0\0\xff\0\0\0"s, bmp_rows(alpha, 32, false)),
       opaque(alpha)},
      {"palette-8.bmp", bmp_file(40, 7, 3, 8, 0, bmp_palette(4), bmp_rows(colours, 8, false), 4), colours},
      {"palette-4.bmp", bmp_file(40, 7, 3, 4, 0, bmp_palette(16), bmp_rows(colours, 4, false)), colours},
      {"palette-1.bmp", bmp_file(40, 9, 2, 1, 0, bmp_palette(2), bmp_rows(two_colours, 1, false, 2)), two_colours},
      {"core-header-8.bmp", bmp_file(12, 7, 3, 8, 0, bmp_palette(256, 3).substr(0, 4 * 3) + std::string(252 * 3, '\0'),
                                     bmp_rows(colours, 8, false)),
       colours},
      // Named as another kind: the bytes decide.
      {"really-a-gif.png", gif(6, 5, {whole}), gif_expected(6, 5, whole)},
      {"really-a-jpeg.bmp", testing::jpeg(photo, 95), photo, 6},
      {"really-text.jpg", "just some words", "The image is not PNG, WebP, JPEG, GIF or BMP"s},
      // Cut short.
      {"truncated.png", half(png_of(alpha)), "PNG: read beyond end of data"s},
      {"truncated.webp", half(testing::lossless_webp(alpha)), "WebP: not enough data"s},
      {"truncated.jpg", half(testing::jpeg(photo, 95)), "JPEG: Premature end of JPEG file"s},
      {"truncated.gif", half(gif(6, 5, {whole})), "GIF: Failed to read from given file"s},
      {"truncated.bmp", half(bmp_file(40, 7, 3, 24, 0, "", bmp_rows(colours, 24, false))),
       "BMP: the pixel data is truncated"s},
      {"header-only.bmp", "BM\0\0\0\0\0\0\0\0\0\0\0\0\x28\0\0\0"s, "BMP: the header is truncated"s},
      // Nothing in them.
      {"empty.png", "", "The image is not PNG, WebP, JPEG, GIF or BMP"s},
      {"zero.gif", gif(0, 0, {}), "image has a zero dimension"s},
      {"zero.bmp", bmp_file(40, 0, 3, 24, 0, "", ""), "image has a zero dimension"s},
      {"zero.jpg", jpeg_claiming(testing::jpeg(photo, 95), 24, 0), "JPEG: Empty JPEG image (DNL not supported)"s},
      // Kinds this reader leaves alone.
      {"run-length.bmp", bmp_file(40, 7, 3, 8, 1, bmp_palette(4), "\0\0"s, 4),
       "BMP: run-length compressed pictures are not supported"s},
      {"os2-v2.bmp", bmp_file(64, 7, 3, 24, 0, "", bmp_rows(Picture::blank(7, 3), 24, false)),
       "BMP: an info header of 64 bytes is not supported"s},
      {"sixteen-bits.bmp", bmp_file(40, 7, 3, 16, 0, "", std::string(48, '\0')), "BMP: 16 bits per pixel are not supported"s},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(files::write_atomic(dir / c.name, c.bytes, {}).has_value());
    auto bytes = files::read(dir / c.name);
    ASSERT_TRUE(bytes) << bytes.error();
    auto decoded = decode(*bytes, DEFAULT_MAX_PIXELS, kAnyFormat);
    if (const auto* refusal = std::get_if<std::string>(&c.expected)) {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error(), *refusal);
      continue;
    }
    const Picture& expected = std::get<Picture>(c.expected);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*dimensions(*bytes, kAnyFormat), (Size{expected.width, expected.height}));
    ASSERT_EQ(decoded->width, expected.width);
    ASSERT_EQ(decoded->height, expected.height);
    int worst = 0;
    for (std::size_t i = 0; i < expected.rgba.size(); ++i) {
      worst = std::max(worst, std::abs(int{decoded->rgba[i]} - int{expected.rgba[i]}));
    }
    EXPECT_LE(worst, c.tolerance);
  }
}

// Every cut of a JPEG, GIF or BMP file either fails or, where only what follows the first picture is
// lost, gives exactly the whole picture: never a crash, never a half-filled picture.
TEST(PictureFilesTest, EveryCutFailsOrKeepsEveryPixel) {
  const Picture colours = indexed(7, 3, 4);
  const GifFrame whole{0, 0, 6, 5, 3, 0, false};
  const std::string files[] = {testing::jpeg(smooth(24, 16), 95), gif(6, 5, {whole, {0, 0, 6, 5, -1, 2, false}}),
                               bmp_file(40, 7, 3, 24, 0, "", bmp_rows(colours, 24, false))};
  for (const std::string& file : files) {
    const Picture complete = *decode(file, DEFAULT_MAX_PIXELS, kAnyFormat);
    for (std::size_t length = 0; length < file.size(); ++length) {
      auto decoded = decode(std::string_view(file).substr(0, length), DEFAULT_MAX_PIXELS, kAnyFormat);
      if (decoded) {
        EXPECT_EQ(decoded->rgba, complete.rgba) << "length " << length << " of " << file.size();
      }
    }
  }
}

// 30,000 × 30,000 pixels would be 3.6 GB of RGBA: each kind is refused from its header (a GIF also
// from its first frame's descriptor, inside a small screen), and the process's peak resident memory
// stays where it was.
TEST(PictureFilesTest, HugeClaimsAreRefusedBeforeAllocating) {
  const Picture alpha = with_alpha(indexed(5, 4, 4));
  const GifFrame whole{0, 0, 6, 5, 3, 0, false};
  std::string gif_huge_screen = gif(6, 5, {whole});
  gif_huge_screen[6] = '\x30', gif_huge_screen[7] = '\x75', gif_huge_screen[8] = '\x30', gif_huge_screen[9] = '\x75';
  std::string small_gif_huge_frame = gif(30, 20, {whole});
  {  // the first image descriptor claims 30000 × 30000 inside a 30 × 20 screen
    const std::size_t descriptor = small_gif_huge_frame.find('\x2c', 13 + 12);
    small_gif_huge_frame[descriptor + 5] = '\x30', small_gif_huge_frame[descriptor + 6] = '\x75';
    small_gif_huge_frame[descriptor + 7] = '\x30', small_gif_huge_frame[descriptor + 8] = '\x75';
  }
  std::string webp_huge = testing::lossless_webp(alpha);
  {  // VP8L: 14 bits of width - 1, then 14 bits of height - 1, after the signature byte 0x2f
    const std::uint32_t bits = (16000 - 1) | (16000 - 1) << 14;
    const std::size_t at = webp_huge.find('\x2f', 20) + 1;
    for (int i = 0; i < 3; ++i) webp_huge[at + i] = static_cast<char>(bits >> (8 * i));
    webp_huge[at + 3] = static_cast<char>((webp_huge[at + 3] & 0xf0) | (bits >> 24));
  }

  std::string png_huge = png_of(alpha);
  {  // IHDR's width and height, then its CRC made right again
    for (int at : {16, 20}) png_huge.replace(at, 4, "\0\0\x75\x30"s);
    const std::uint32_t crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(png_huge.data() + 12), 17));
    for (int i = 0; i < 4; ++i) png_huge[29 + i] = static_cast<char>(crc >> (24 - 8 * i));
  }
  const std::string refused = "image of 30000 × 30000 pixels exceeds the limit of 67108864 pixels";
  const Case cases[] = {
      {"huge.png", png_huge, refused},
      {"huge.jpg", jpeg_claiming(testing::jpeg(smooth(24, 16), 95), 30000, 30000), refused},
      {"huge.gif", gif_huge_screen, refused},
      {"huge-frame.gif", small_gif_huge_frame, refused},
      {"huge.bmp", bmp_file(40, 30000, 30000, 24, 0, "", "tiny"), refused},
      {"huge.webp", webp_huge, "image of 16000 × 16000 pixels exceeds the limit of 67108864 pixels"s},
  };
  const long before = peak_resident_kib();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode(c.bytes, DEFAULT_MAX_PIXELS, kAnyFormat);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), std::get<std::string>(c.expected));
  }
  EXPECT_LT(peak_resident_kib() - before, 64 * 1024);
}

}  // namespace
}  // namespace quimbly::image
