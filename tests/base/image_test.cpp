/*
 * Checks the picture reader, writer, crop and resize by comparing pixels byte for byte wherever
 * the result is exact, and within a stated tolerance where rounding enters. Test pictures come
 * from a computed gradient, from hand-assembled PNG bytes, or from libpng's writer driven by a
 * table of flavours. For a flavour, one sample list feeds two independent paths: it is packed into
 * a PNG and decoded, and it is converted straight to the expected RGBA, so both must agree. The
 * writer's callbacks and the writing function share state through libpng's io pointer and a setjmp
 * buffer, which restricts what they may hold on the stack.
 */
#include "base/image.h"

#include <png.h>
#include <webp/decode.h>
#include <zlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/png_chunks.h"
#include "testing/tiff.h"
#include "testing/webp.h"

namespace quimbly::image {
namespace {

using ::testing::HasSubstr;
using namespace std::string_literals;
using quimbly::testing::png_chunk;
using quimbly::testing::put_u32;
using ::testing::StartsWith;

// A picture whose every pixel differs, with a range of alpha values.
Picture gradient(std::uint32_t width, std::uint32_t height) {
  // Alpha drops by 3 per column and 1 per row from 255, so it stays above zero while 3x + y is
  // below 255. The largest gradient here, 41 × 27, bottoms out at 255 - (120 + 26) = 109. Tests
  // that divide by alpha, or that must tell a real pixel from a zeroed one, depend on this.
  Picture picture = Picture::blank(width, height);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = picture.pixel(x, y);
      p[0] = static_cast<std::uint8_t>(x * 7);
      p[1] = static_cast<std::uint8_t>(y * 13);
      p[2] = static_cast<std::uint8_t>(x + y);
      p[3] = static_cast<std::uint8_t>(255 - (x * 3 + y) % 256);
    }
  }
  return picture;
}

// A well-formed PNG header claiming `width` × `height` RGBA pixels, followed by a token IDAT.
std::string png_claiming(std::uint32_t width, std::uint32_t height) {
  // IHDR is the two sizes in four bytes each, then depth 8, colour type 6 (RGBA) and zeros for
  // compression, filter and interlacing. The explicit length 5 is needed because those zeros would
  // end a plain C string early.
  std::string ihdr;
  put_u32(ihdr, width);
  put_u32(ihdr, height);
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);
  // The IDAT holds just the two-byte zlib header and no compressed data, so the sizes can be read
  // but decoding the pixels must fail.
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) + png_chunk("IDAT", std::string("\x78\x01", 2)) +
         png_chunk("IEND", "");
}

// The byte strings carry the `s` suffix because several contain NUL bytes, which would otherwise
// cut them short. The near misses matter most: a RIFF container that holds WAVE, one that stops a
// byte before the end of "WEBP", and a PNG signature with seven of its eight bytes.
TEST(ImageTest, DetectsFormatsBySignatureOnly) {
  struct Case {
    std::string bytes;
    std::optional<Format> expected;
  };
  const Case cases[] = {
      {"\x89PNG\r\n\x1a\n"s, Format::png},
      {"RIFF\x10\0\0\0WEBPVP8L"s, Format::webp},
      {"\xff\xd8\xff\xe0\0\x10JFIF"s, std::nullopt},  // JPEG
      {"GIF89a\x01\0\x01\0"s, std::nullopt},
      {"RIFF\x10\0\0\0WAVEfmt "s, std::nullopt},
      {"RIFF\0\0\0\0WEB"s, std::nullopt},  // too short
      {"\x89PNG\r\n\x1a"s, std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detect(c.bytes), c.expected) << c.bytes;
}

// The WebP bytes come from the test helper rather than from the library's own encoder, so this
// checks decoding apart from `encode_webp_lossless`, which has its own test below. Different width
// and height make swapped dimensions show.
TEST(ImageTest, PngAndWebpRoundTripPixelsExactly) {
  const Picture original = gradient(37, 23);
  auto png = encode_png(original);
  ASSERT_TRUE(png) << png.error();
  for (const std::string& bytes : {*png, testing::lossless_webp(original)}) {
    auto size = dimensions(bytes);
    ASSERT_TRUE(size) << size.error();
    EXPECT_EQ(*size, (Size{37, 23}));
    auto decoded = decode(bytes);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->width, 37u);
    EXPECT_EQ(decoded->height, 23u);
    EXPECT_EQ(decoded->rgba, original.rgba);
  }
}

TEST(ImageTest, GreyAndOpaquePngsComeOutAsRgba) {
  // Written with libpng directly, as a one-channel picture: the reader must expand it.
  png_image grey;
  // The simplified libpng API expects a zeroed control structure with only the version and picture
  // fields filled in.
  std::memset(&grey, 0, sizeof grey);
  grey.version = PNG_IMAGE_VERSION;
  grey.width = 3;
  grey.height = 1;
  grey.format = PNG_FORMAT_GRAY;
  const std::uint8_t pixels[3] = {0, 128, 255};
  png_alloc_size_t size = 0;
  // With a null buffer libpng only reports the size it needs. The second call writes into a buffer
  // of that size and sets `size` to the bytes used, so the string is trimmed to it afterwards. A
  // row stride of 0 means tightly packed rows.
  ASSERT_TRUE(png_image_write_to_memory(&grey, nullptr, &size, 0, pixels, 0, nullptr));
  std::string bytes(size, '\0');
  ASSERT_TRUE(png_image_write_to_memory(&grey, bytes.data(), &size, 0, pixels, 0, nullptr));
  bytes.resize(size);

  auto decoded = decode(bytes);
  ASSERT_TRUE(decoded) << decoded.error();
  // Each grey value is repeated for red, green and blue and gets alpha 255, so 128 becomes 128,
  // 128, 128, 255.
  EXPECT_EQ(decoded->rgba, (std::vector<std::uint8_t>{0, 0, 0, 255, 128, 128, 128, 255, 255, 255, 255, 255}));
}

// ---- PNG flavours, written with libpng's own writer --------------------------------------------

// One kind of PNG: its colour type, depth and interlacing, its palette and tRNS, and the colour chunks
// written with it (each must come out ignored).
struct PngFlavour {
  // The table below fills these fields by position, so their order matters: an entry that sets a
  // late field must pass `{}` for those it skips.
  const char* name;
  int colour_type;
  int bit_depth;
  bool interlaced = false;
  std::vector<png_color> palette = {};
  std::vector<png_byte> palette_alpha = {};      // tRNS of a palette picture
  // Given at the picture's own bit depth, not scaled to 0..255, because tRNS keys are matched
  // against stored samples.
  std::optional<png_color_16> transparent = {};  // tRNS of a grey or RGB picture
  const char* chunk = nullptr;                   // the colour chunk `add_chunk` writes
  void (*add_chunk)(png_structp, png_infop) = nullptr;
};

constexpr std::uint32_t kFlavourWidth = 11;  // odd sizes, so Adam7's passes cover partial blocks
constexpr std::uint32_t kFlavourHeight = 9;

int channels_of(int colour_type) {
  switch (colour_type) {
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_RGBA: return 4;
    default: return 1;  // grey, palette
  }
}

// The samples of a flavour, row after row, channel after channel: palette indexes that walk the
// palette, otherwise values spread over the whole depth. A 16-bit sample's low byte differs from its
// high byte, often by more than half a step, so rounding instead of taking the high byte shows.
std::vector<std::uint16_t> flavour_samples(const PngFlavour& flavour) {
  const int channels = channels_of(flavour.colour_type);
  std::vector<std::uint16_t> samples;
  for (std::uint32_t y = 0; y < kFlavourHeight; ++y) {
    for (std::uint32_t x = 0; x < kFlavourWidth; ++x) {
      for (int c = 0; c < channels; ++c) {
        if (flavour.colour_type == PNG_COLOR_TYPE_PALETTE) {
          samples.push_back(static_cast<std::uint16_t>((x + 2 * y) % flavour.palette.size()));
          continue;
        }
        // The channel offset 101 keeps a pixel's channels apart: pixel (0, 0) has 0, 101 and 202,
        // which the RGB tRNS keys in the table are chosen to hit.
        const unsigned high = (x * 29 + y * 67 + static_cast<unsigned>(c) * 101) % 256;
        if (flavour.bit_depth == 16) {
          // A high byte of 0 gives 0x00ff: taking the high byte yields 0, while scaling with
          // rounding (255 / 257) yields 1.
          samples.push_back(static_cast<std::uint16_t>(high << 8 | (255 - high)));
        } else {
          // Keeps the top bits, so at depth 4 a value of 29 becomes 1 and the result always fits
          // the depth.
          samples.push_back(static_cast<std::uint16_t>(high >> (8 - flavour.bit_depth)));
        }
      }
    }
  }
  return samples;
}

// What the picture is meant to show: the samples as stored, 16-bit ones by their high byte, low
// depths stretched to 0..255, with the palette's and tRNS's alpha.
std::vector<std::uint8_t> flavour_rgba(const PngFlavour& flavour, const std::vector<std::uint16_t>& samples) {
  const int channels = channels_of(flavour.colour_type);
  auto to_byte = [&](std::uint16_t v) {
    // The division is exact because 1, 3, 15 and 255 all divide 255: at depth 4 a sample of 1
    // becomes 17, at depth 2 it becomes 85.
    return static_cast<std::uint8_t>(flavour.bit_depth == 16 ? v >> 8 : v * 255 / ((1 << flavour.bit_depth) - 1));
  };
  std::vector<std::uint8_t> rgba;
  for (std::size_t i = 0; i < samples.size(); i += channels) {
    const std::uint16_t* s = samples.data() + i;
    // The key is compared with the raw samples, before `to_byte`. At 16 bits, two colours with
    // equal high bytes but different low bytes are different colours to tRNS, and comparing
    // reduced values would make too many pixels transparent.
    const auto& t = flavour.transparent;
    switch (flavour.colour_type) {
      case PNG_COLOR_TYPE_GRAY:
        rgba.insert(rgba.end(), {to_byte(s[0]), to_byte(s[0]), to_byte(s[0]),
                                 std::uint8_t(t && t->gray == s[0] ? 0 : 255)});
        break;
      case PNG_COLOR_TYPE_GRAY_ALPHA:
        rgba.insert(rgba.end(), {to_byte(s[0]), to_byte(s[0]), to_byte(s[0]), to_byte(s[1])});
        break;
      case PNG_COLOR_TYPE_RGB:
        rgba.insert(rgba.end(), {to_byte(s[0]), to_byte(s[1]), to_byte(s[2]),
                                 std::uint8_t(t && t->red == s[0] && t->green == s[1] && t->blue == s[2] ? 0 : 255)});
        break;
      case PNG_COLOR_TYPE_RGBA:
        rgba.insert(rgba.end(), {to_byte(s[0]), to_byte(s[1]), to_byte(s[2]), to_byte(s[3])});
        break;
      case PNG_COLOR_TYPE_PALETTE: {
        // tRNS may list fewer alphas than the palette has entries, and the rest are opaque: with
        // {0, 128, 255, 7}, index 3 gets alpha 7 and index 4 gets 255.
        const png_color& entry = flavour.palette[s[0]];
        rgba.insert(rgba.end(), {entry.red, entry.green, entry.blue,
                                 s[0] < flavour.palette_alpha.size() ? flavour.palette_alpha[s[0]] : png_byte{255}});
        break;
      }
    }
  }
  return rgba;
}

// Bundles plain pointers to what `flavour_png` owns, so `write_flavour` and the write callback can
// reach the vector and string without a destructor in the frame that longjmp may leave.
struct PngWriting {
  const PngFlavour* flavour;
  const std::vector<png_byte>* rows;  // one byte per sample below 16 bits (libpng packs them), else two
  std::string* out;
};

void append_png(png_structp png, png_bytep data, png_size_t length) {
  static_cast<PngWriting*>(png_get_io_ptr(png))->out->append(reinterpret_cast<const char*>(data), length);
}

// libpng requires its error handler not to return. This one records the failure, then jumps to the
// setjmp in `write_flavour`, which frees the structures and returns false; `flavour_png` turns
// that into an empty string. The message is streamed in a statement of its own, so its temporaries
// are gone before the jump.
void fail_png(png_structp png, png_const_charp message) {
  ADD_FAILURE() << "libpng: " << message;
  png_longjmp(png, 1);
}

// libpng longjmps on errors: this function holds nothing with a destructor.
bool write_flavour(const PngWriting* writing) {
  const PngFlavour& f = *writing->flavour;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, fail_png, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  // Output goes to `append_png`, which finds the string through the io pointer. No flush callback
  // is needed, as the bytes land directly in memory.
  png_set_write_fn(png, const_cast<PngWriting*>(writing), append_png, nullptr);
  png_set_IHDR(png, info, kFlavourWidth, kFlavourHeight, f.bit_depth, f.colour_type,
               f.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!f.palette.empty()) png_set_PLTE(png, info, f.palette.data(), static_cast<int>(f.palette.size()));
  if (!f.palette_alpha.empty()) {
    png_set_tRNS(png, info, f.palette_alpha.data(), static_cast<int>(f.palette_alpha.size()), nullptr);
  }
  if (f.transparent) png_set_tRNS(png, info, nullptr, 0, &*f.transparent);
  // Extra chunks must be set before `png_write_info`, which is what writes the chunks that precede
  // the pixel data.
  if (f.add_chunk != nullptr) f.add_chunk(png, info);
  png_write_info(png, info);
  // Rows hold one byte per sample, and packing makes libpng squeeze them to 1, 2 or 4 bits.
  // Without it, libpng would read the bytes as samples that are already packed.
  if (f.bit_depth < 8) png_set_packing(png);
  // Returns 7 for Adam7 and 1 otherwise. Every pass is given all the full rows, and libpng picks
  // the pixels that belong to it.
  const int passes = png_set_interlace_handling(png);
  // Bytes per unpacked row, for example 11 × 3 × 2 = 66 for 16-bit RGB. This relies on `rows`
  // holding exactly `kFlavourHeight` equal rows.
  const std::size_t stride = writing->rows->size() / kFlavourHeight;
  for (int pass = 0; pass < passes; ++pass) {
    for (std::uint32_t y = 0; y < kFlavourHeight; ++y) {
      png_write_row(png, writing->rows->data() + y * stride);
    }
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

std::string flavour_png(const PngFlavour& flavour, const std::vector<std::uint16_t>& samples) {
  std::vector<png_byte> rows;
  for (std::uint16_t sample : samples) {
    // High byte first, the order PNG stores and libpng expects by default, so no byte swapping is
    // set up in `write_flavour`.
    if (flavour.bit_depth == 16) rows.push_back(static_cast<png_byte>(sample >> 8));
    rows.push_back(static_cast<png_byte>(sample & 0xff));
  }
  std::string out;
  const PngWriting writing{&flavour, &rows, &out};
  return write_flavour(&writing) ? out : std::string();
}

// A well-formed monitor profile for RGB with no tags: enough for libpng to accept and write it.
std::string rgb_icc_profile() {
  // 132 bytes are the 128-byte ICC header and a four-byte tag count, left at zero. Numbers in a
  // profile are big-endian, which `put` takes care of.
  std::string profile(132, '\0');
  auto put = [&](std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) profile[at + i] = static_cast<char>(value >> (24 - 8 * i));
  };
  put(0, 132);          // size
  put(8, 0x02100000);   // version 2.1
  profile.replace(12, 4, "mntr");
  profile.replace(16, 4, "RGB ");
  profile.replace(20, 4, "XYZ ");
  profile.replace(36, 4, "acsp");
  put(68, 0x0000f6d6);  // the D50 illuminant
  put(72, 0x00010000);
  put(76, 0x0000d32d);
  return profile;
}

// The products wrap modulo 256, but the odd multipliers keep each channel distinct for up to 256
// entries, so a wrong index always shows as a wrong colour. Entry 1 is (60, 224, 97).
std::vector<png_color> palette_of(std::size_t size) {
  std::vector<png_color> palette;
  for (std::size_t i = 0; i < size; ++i) {
    palette.push_back({static_cast<png_byte>(i * 53 + 7), static_cast<png_byte>(255 - i * 31), static_cast<png_byte>(i * 97)});
  }
  return palette;
}

png_color_16 grey_key(std::uint16_t grey) {
  png_color_16 key{};
  key.gray = grey;
  return key;
}

png_color_16 rgb_key(std::uint16_t red, std::uint16_t green, std::uint16_t blue) {
  png_color_16 key{};
  key.red = red, key.green = green, key.blue = blue;
  return key;
}

// Sheets are drawn with the colours they store: a decoder that applies gamma or a profile (a sheet's
// (224, 144, 64) came out as (240, 197, 136)) or rounds 16-bit samples changes pixels here.
TEST(ImageTest, EveryPngFlavourDecodesToItsSamplesWithoutColourCorrection) {
  // The tRNS keys equal samples that `flavour_samples` really produces, so some pixels do turn
  // transparent: the RGB keys and grey 0 match pixel (0, 0), and grey 1 at depth 4 matches pixel
  // (1, 0), where 29 >> 4 = 1. A change to the sample formula must be carried over to these keys.
  const PngFlavour flavours[] = {
      {"RGB 8", PNG_COLOR_TYPE_RGB, 8},
      {"RGBA 8", PNG_COLOR_TYPE_RGBA, 8},
      {"RGB 16 without a colour chunk", PNG_COLOR_TYPE_RGB, 16},
      {"RGBA 16", PNG_COLOR_TYPE_RGBA, 16},
      {"grey 1", PNG_COLOR_TYPE_GRAY, 1},
      {"grey 2", PNG_COLOR_TYPE_GRAY, 2},
      {"grey 4", PNG_COLOR_TYPE_GRAY, 4},
      {"grey 8", PNG_COLOR_TYPE_GRAY, 8},
      {"grey 16", PNG_COLOR_TYPE_GRAY, 16},
      {"grey and alpha 8", PNG_COLOR_TYPE_GRAY_ALPHA, 8},
      {"grey and alpha 16", PNG_COLOR_TYPE_GRAY_ALPHA, 16},
      {"palette 8", PNG_COLOR_TYPE_PALETTE, 8, false, palette_of(200)},
      {"palette 1", PNG_COLOR_TYPE_PALETTE, 1, false, palette_of(2)},
      {"palette 4 with tRNS for some entries", PNG_COLOR_TYPE_PALETTE, 4, false, palette_of(13), {0, 128, 255, 7}},
      {"grey 8 with a tRNS key", PNG_COLOR_TYPE_GRAY, 8, false, {}, {}, grey_key(0)},
      {"grey 4 with a tRNS key", PNG_COLOR_TYPE_GRAY, 4, false, {}, {}, grey_key(1)},
      {"RGB 8 with a tRNS key", PNG_COLOR_TYPE_RGB, 8, false, {}, {}, rgb_key(0, 101, 202)},
      {"RGB 16 with a tRNS key", PNG_COLOR_TYPE_RGB, 16, false, {}, {}, rgb_key(0x00ff, 0x659a, 0xca35)},
      {"RGB 8 with gAMA 1.0", PNG_COLOR_TYPE_RGB, 8, false, {}, {}, {}, "gAMA",
       [](png_structp png, png_infop info) { png_set_gAMA(png, info, 1.0); }},
      {"RGBA 16 with gAMA 1/2.2", PNG_COLOR_TYPE_RGBA, 16, false, {}, {}, {}, "gAMA",
       [](png_structp png, png_infop info) { png_set_gAMA(png, info, 1 / 2.2); }},
      {"grey 8 with gAMA 2.0", PNG_COLOR_TYPE_GRAY, 8, false, {}, {}, {}, "gAMA",
       [](png_structp png, png_infop info) { png_set_gAMA(png, info, 2.0); }},
      {"RGBA 8 with sRGB", PNG_COLOR_TYPE_RGBA, 8, false, {}, {}, {}, "sRGB",
       [](png_structp png, png_infop info) { png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL); }},
      {"RGB 16 with sRGB", PNG_COLOR_TYPE_RGB, 16, false, {}, {}, {}, "sRGB",
       [](png_structp png, png_infop info) { png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL); }},
      {"RGBA 8 with iCCP", PNG_COLOR_TYPE_RGBA, 8, false, {}, {}, {}, "iCCP",
       [](png_structp png, png_infop info) {
         // Static, so no string destructor is pending in this frame if `png_set_iCCP` reports an
         // error and longjmps out of it.
         static const std::string profile = rgb_icc_profile();
         png_set_iCCP(png, info, "sheet", PNG_COMPRESSION_TYPE_BASE,
                      reinterpret_cast<png_const_bytep>(profile.data()), static_cast<png_uint_32>(profile.size()));
       }},
      {"RGB 8 with cHRM", PNG_COLOR_TYPE_RGB, 8, false, {}, {}, {}, "cHRM",
       [](png_structp png, png_infop info) {
         png_set_cHRM(png, info, 0.3127, 0.3290, 0.708, 0.292, 0.170, 0.797, 0.131, 0.046);
       }},
      {"RGBA 8 interlaced", PNG_COLOR_TYPE_RGBA, 8, true},
      {"grey 2 interlaced", PNG_COLOR_TYPE_GRAY, 2, true},
      {"palette 4 with tRNS, interlaced", PNG_COLOR_TYPE_PALETTE, 4, true, palette_of(16), {0, 64}},
      {"RGB 16 interlaced with gAMA", PNG_COLOR_TYPE_RGB, 16, true, {}, {}, {}, "gAMA",
       [](png_structp png, png_infop info) { png_set_gAMA(png, info, 1.0); }},
  };
  for (const auto& flavour : flavours) {
    SCOPED_TRACE(flavour.name);
    const std::vector<std::uint16_t> samples = flavour_samples(flavour);
    const std::string bytes = flavour_png(flavour, samples);
    ASSERT_FALSE(bytes.empty());
    // Proves that libpng really wrote the colour chunk. If it had been dropped, the case would
    // pass without testing that the reader ignores it.
    if (flavour.chunk != nullptr) {
      ASSERT_NE(bytes.find(flavour.chunk), std::string::npos);
    }
    auto decoded = decode(bytes);
    ASSERT_TRUE(decoded) << decoded.error();
    ASSERT_EQ(decoded->width, kFlavourWidth);
    ASSERT_EQ(decoded->height, kFlavourHeight);
    EXPECT_EQ(decoded->rgba, flavour_rgba(flavour, samples));
  }
}

TEST(ImageTest, WebpDecodesExactlyWhenLosslessAndAsLibwebpDoesWhenLossy) {
  const Picture original = gradient(41, 27);  // with alpha from 255 down
  Picture opaque = original;
  // The opaque copy covers lossy files without meaningful alpha, next to the original, whose alpha
  // varies.
  for (std::size_t i = 3; i < opaque.rgba.size(); i += 4) opaque.rgba[i] = 255;

  auto lossless = decode(testing::lossless_webp(original));
  ASSERT_TRUE(lossless) << lossless.error();
  EXPECT_EQ(lossless->rgba, original.rgba);

  // The cast gives both list elements the same type, which the braced list needs for its element
  // type to be deduced.
  for (const Picture* picture : {&original, const_cast<const Picture*>(&opaque)}) {
    const std::string lossy = testing::lossy_webp(*picture, 75);
    auto decoded = decode(lossy);
    ASSERT_TRUE(decoded) << decoded.error();
    int width = 0;
    int height = 0;
    // Lossy pixels can't be compared with the source, so libwebp's own RGBA decoding of the same
    // bytes is the reference. Its buffer is copied before `WebPFree`, and the comparison uses the
    // copy.
    std::uint8_t* reference = WebPDecodeRGBA(reinterpret_cast<const std::uint8_t*>(lossy.data()), lossy.size(), &width, &height);
    ASSERT_NE(reference, nullptr);
    const std::vector<std::uint8_t> expected(reference, reference + std::size_t(width) * height * 4);
    WebPFree(reference);
    EXPECT_EQ(decoded->width, std::uint32_t(width));
    EXPECT_EQ(decoded->height, std::uint32_t(height));
    EXPECT_EQ(decoded->rgba, expected);
  }
}

TEST(ImageTest, HugeClaimIsRefusedFromTheHeaderBeforeAllocating) {
  // `dimensions` still reports the size, because the pixel limit belongs to `decode`.
  const std::string bytes = png_claiming(100000, 100000);
  auto size = dimensions(bytes);
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(*size, (Size{100000, 100000}));
  // 10^10 pixels would be 40 GB of RGBA: reaching the allocation would end the test run.
  auto decoded = decode(bytes);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error(), "image of 100000 × 100000 pixels exceeds the limit of 67108864 pixels");
  // 20 × 10 is 200 pixels, one more than the limit passed here. The next test passes exactly 200
  // and gets as far as the decoder, which fixes the limit as inclusive.
  EXPECT_EQ(decode(png_claiming(20, 10), 199).error(), "image of 20 × 10 pixels exceeds the limit of 199 pixels");
}

TEST(ImageTest, SmallClaimWithoutPixelsFailsWithTheDecodersText) {
  auto decoded = decode(png_claiming(20, 10), 200);
  ASSERT_FALSE(decoded);
  EXPECT_THAT(decoded.error(), StartsWith("PNG: "));
}

// A cut file either fails or, when only trailing chunks after the pixel data are lost, gives exactly
// the original pixels: never a crash and never a half-filled picture.
TEST(ImageTest, EveryTruncationFailsOrKeepsEveryPixel) {
  const Picture original = gradient(16, 9);
  const std::string png = *encode_png(original);
  const std::string webp = testing::lossless_webp(original);
  for (const std::string* whole : {&png, &webp}) {
    // Starts with the empty input and stops one byte short of the whole file, so every proper
    // prefix is tried.
    for (std::size_t length = 0; length < whole->size(); ++length) {
      auto decoded = decode(std::string_view(*whole).substr(0, length));
      if (decoded) {
        EXPECT_EQ(decoded->rgba, original.rgba) << "length " << length << " of " << whole->size();
      }
    }
  }
}

TEST(ImageTest, DamagedFilesFailWithTheirFormatsText) {
  struct Case {
    std::string bytes;
    std::string prefix;
  };
  const Case cases[] = {
      {"RIFF\x20\0\0\0WEBPVP8 this is not a webp bitstream"s, "WebP: "},
      {"\x89PNG\r\n\x1a\nnot a chunk at all"s, "PNG: "},
      {"plain text", "The image is neither PNG nor WebP"},
  };
  // The first two inputs carry a valid signature and then rubbish, so they get past detection and
  // fail in their format's parser; the third fails in detection itself. `dimensions` and `decode`
  // must report the same prefix.
  for (const auto& c : cases) {
    auto size = dimensions(c.bytes);
    ASSERT_FALSE(size) << c.bytes;
    EXPECT_THAT(size.error(), StartsWith(c.prefix));
    EXPECT_THAT(decode(c.bytes).error(), StartsWith(c.prefix));
  }
}

// TIFF is read only when asked for, in either byte order, with or without alpha; libtiff's
// premultiplied samples are divided back, so opaque pixels come out exactly and others within the
// rounding of the division.
TEST(ImageTest, TiffDecodesWhenAskedForWithinItsBudget) {
  constexpr Formats kTiff{Format::tiff};
  const Picture original = gradient(9, 5);
  struct Case {
    const char* name;
    testing::TiffLayout layout;
  };
  const Case cases[] = {
      {"little-endian RGBA", {.alpha = true}},
      {"big-endian RGBA", {.alpha = true, .big_endian = true}},
      {"big-endian RGB", {.alpha = false, .big_endian = true}},
  };
  for (const Case& c : cases) {
    const std::string bytes = testing::tiff(original, c.layout);
    EXPECT_EQ(detect(bytes, kTiff), Format::tiff) << c.name;
    // Despite its name, `kAnyFormat` does not include TIFF, so a caller must name TIFF explicitly.
    EXPECT_EQ(detect(bytes, kAnyFormat), std::nullopt) << c.name;
    EXPECT_EQ(dimensions(bytes, kTiff), (Size{9, 5})) << c.name;
    auto decoded = decode(bytes, DEFAULT_MAX_PIXELS, kTiff);
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error();
    ASSERT_EQ(decoded->rgba.size(), original.rgba.size());
    for (std::size_t i = 0; i < original.rgba.size(); i += 4) {
      const std::uint8_t alpha = c.layout.alpha ? original.rgba[i + 3] : 255;
      ASSERT_EQ(decoded->rgba[i + 3], alpha) << c.name << " pixel " << i / 4;
      // A colour premultiplied by alpha a and divided back is off by at most 255 / (2a), rounded up.
      const int slack = alpha == 255 ? 0 : 255 / (2 * alpha) + 1;
      for (std::size_t k = 0; k < 3; ++k)
        ASSERT_NEAR(decoded->rgba[i + k], original.rgba[i + k], slack) << c.name << " pixel " << i / 4;
    }
  }

  // A huge claim is refused from the header; a cut or damaged file fails with TIFF's text.
  const std::string huge = testing::tiff(Picture::blank(1, 1), {.claimed_width = 100000, .claimed_height = 100000});
  EXPECT_EQ(dimensions(huge, kTiff), (Size{100000, 100000}));
  EXPECT_EQ(decode(huge, DEFAULT_MAX_PIXELS, kTiff).error(),
            "image of 100000 × 100000 pixels exceeds the limit of 67108864 pixels");
  const std::string whole = testing::tiff(original);
  // The inputs are a file missing its last 7 bytes, one cut to 20 bytes, and a bare little-endian
  // header whose directory offset points far beyond its 8 bytes. The views borrow from `whole`,
  // which must outlive the loop.
  for (std::string_view damaged : {std::string_view(whole).substr(0, whole.size() - 7),
                                   std::string_view(whole).substr(0, 20), std::string_view("II*\0\xff\xff\xff\xff", 8)}) {
    auto decoded = decode(damaged, DEFAULT_MAX_PIXELS, kTiff);
    ASSERT_FALSE(decoded) << damaged.size();
    EXPECT_THAT(decoded.error(), StartsWith("TIFF: "));
  }
  // An intact TIFF is refused under the default formats, with the same text as an unknown file.
  EXPECT_EQ(decode(whole).error(), "The image is neither PNG nor WebP");
}

TEST(ImageTest, EncodeRefusesABufferThatDoesNotMatchItsSize) {
  Picture broken = Picture::blank(4, 4);
  // 4 × 4 RGBA needs 64 bytes, so an encoder that trusted the dimensions would read past these 10.
  broken.rgba.resize(10);
  EXPECT_THAT(encode_png(broken).error(), HasSubstr("does not match 4 × 4"));
}

TEST(ImageTest, LosslessWebpGivesBackEveryPixel) {
  const Picture original = gradient(33, 9);
  auto webp = encode_webp_lossless(original);
  ASSERT_TRUE(webp) << webp.error();
  EXPECT_EQ(detect(*webp), Format::webp);
  auto decoded = decode(*webp);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->width, 33u);
  EXPECT_EQ(decoded->height, 9u);
  EXPECT_EQ(decoded->rgba, original.rgba);
}

TEST(ImageTest, LosslessWebpRefusesWhatItCannotEncode) {
  Picture broken = Picture::blank(4, 4);
  broken.rgba.resize(10);
  EXPECT_EQ(encode_webp_lossless(broken).error(), "WebP: the pixel buffer does not match 4 × 4");
  // One pixel over the limit on one side only, so the check has to look at each side and not at
  // the area.
  EXPECT_EQ(encode_webp_lossless(Picture::blank(16384, 1)).error(),
            "WebP: 16384 × 1 exceeds the format's 16383 pixels a side");
}

TEST(ImageTest, CropClampsToThePicture) {
  const Picture picture = gradient(10, 8);
  Picture inside = crop(picture, 2, 3, 4, 2);
  ASSERT_EQ(inside.width, 4u);
  ASSERT_EQ(inside.height, 2u);
  // Row 1 of a crop starting at (2, 3) is source row 4 from column 2. The 16 bytes are the crop's
  // full width, 4 pixels of 4 bytes.
  EXPECT_EQ(0, std::memcmp(inside.pixel(0, 1), picture.pixel(2, 4), 16));
  // Only 10 - 8 = 2 columns and 8 - 7 = 1 row remain, so the requested 5 × 5 shrinks to that.
  Picture edge = crop(picture, 8, 7, 5, 5);
  EXPECT_EQ(edge.width, 2u);
  EXPECT_EQ(edge.height, 1u);
  // A start beyond the right edge, a start exactly at the height and an empty source all give an
  // empty picture rather than an error.
  EXPECT_EQ(crop(picture, 11, 0, 5, 5).rgba.size(), 0u);
  EXPECT_EQ(crop(picture, 0, 8, 5, 5).rgba.size(), 0u);
  EXPECT_EQ(crop(Picture{}, 0, 0, 5, 5).rgba.size(), 0u);
}

TEST(ImageTest, ResizeKeepsFlatColoursAndAveragesWhenShrinking) {
  Picture flat = Picture::blank(300, 200);
  for (std::size_t i = 0; i < flat.rgba.size(); i += 4) {
    flat.rgba[i] = 10, flat.rgba[i + 1] = 200, flat.rgba[i + 2] = 77, flat.rgba[i + 3] = 255;
  }
  // Covers uneven shrinking, reduction to one pixel and enlarging. The exact comparison means the
  // filter weights must sum to one even at the borders; otherwise a flat colour would drift.
  for (auto [w, h] : {std::pair{157u, 13u}, std::pair{1u, 1u}, std::pair{611u, 401u}}) {
    Picture out = resize(flat, w, h);
    ASSERT_EQ(out.width, w);
    ASSERT_EQ(out.height, h);
    for (std::size_t i = 0; i < out.rgba.size(); i += 4) {
      ASSERT_EQ(out.rgba[i], 10);
      ASSERT_EQ(out.rgba[i + 1], 200);
      ASSERT_EQ(out.rgba[i + 2], 77);
      ASSERT_EQ(out.rgba[i + 3], 255);
    }
  }

  // One-pixel black and white stripes must shrink to grey, not to a sample of either stripe.
  Picture stripes = Picture::blank(64, 4);
  for (std::uint32_t y = 0; y < 4; ++y) {
    for (std::uint32_t x = 0; x < 64; ++x) {
      std::uint8_t v = x % 2 ? 255 : 0;
      std::uint8_t* p = stripes.pixel(x, y);
      p[0] = p[1] = p[2] = v;
      p[3] = 255;
    }
  }
  Picture small = resize(stripes, 8, 1);
  // Each output pixel spans 8 columns, four black and four white, averaging 127.5. Columns 0 and 7
  // are left out, so the test does not pin down how the borders are weighted.
  for (std::uint32_t x = 1; x < 7; ++x) EXPECT_NEAR(small.pixel(x, 0)[0], 128, 2) << x;
}

TEST(ImageTest, ResizeDoesNotBleedTheColourOfTransparentPixels) {
  Picture half = Picture::blank(2, 1);
  std::uint8_t* left = half.pixel(0, 0);
  left[0] = 255, left[3] = 255;                   // opaque red
  half.pixel(1, 0)[1] = 255;                       // transparent green
  // Colours must be weighted by alpha: red is (255 × 255 + 0 × 0) / 255 = 255 and green is (0 ×
  // 255 + 255 × 0) / 255 = 0, while alpha is the plain mean, 127.5. Averaging the channels
  // independently would give about 128 for both colours. The right pixel relies on `blank` leaving
  // alpha at zero.
  Picture one = resize(half, 1, 1);
  EXPECT_EQ(one.pixel(0, 0)[0], 255);
  EXPECT_EQ(one.pixel(0, 0)[1], 0);
  EXPECT_NEAR(one.pixel(0, 0)[3], 128, 1);
}

TEST(ImageTest, ResizeEnlargesByInterpolating) {
  Picture two = Picture::blank(2, 1);
  two.pixel(0, 0)[3] = 255;
  two.pixel(1, 0)[0] = 200;
  two.pixel(1, 0)[3] = 255;
  Picture four = resize(two, 4, 1);
  std::vector<int> reds;
  for (std::uint32_t x = 0; x < 4; ++x) reds.push_back(four.pixel(x, 0)[0]);
  // Output centres map to source positions (x + 0.5) / 2 - 0.5, that is -0.25, 0.25, 0.75 and
  // 1.25. The outer two clamp to the end pixels, 0 and 200, and the inner two interpolate to 50
  // and 150.
  EXPECT_EQ(reds, (std::vector<int>{0, 50, 150, 200}));
}

}  // namespace
}  // namespace quimbly::image
