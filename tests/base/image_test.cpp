#include "base/image.h"

#include <png.h>
#include <zlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/webp.h"

namespace quimbly::image {
namespace {

using ::testing::HasSubstr;
using namespace std::string_literals;
using ::testing::StartsWith;

// A picture whose every pixel differs, with a range of alpha values.
Picture gradient(std::uint32_t width, std::uint32_t height) {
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

void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

std::string png_chunk(std::string_view type, std::string_view data) {
  std::string chunk;
  put_u32(chunk, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type) + std::string(data);
  chunk += body;
  put_u32(chunk, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
  return chunk;
}

// A well-formed PNG header claiming `width` × `height` RGBA pixels, followed by a token IDAT.
std::string png_claiming(std::uint32_t width, std::uint32_t height) {
  std::string ihdr;
  put_u32(ihdr, width);
  put_u32(ihdr, height);
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) + png_chunk("IDAT", std::string("\x78\x01", 2)) +
         png_chunk("IEND", "");
}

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
  std::memset(&grey, 0, sizeof grey);
  grey.version = PNG_IMAGE_VERSION;
  grey.width = 3;
  grey.height = 1;
  grey.format = PNG_FORMAT_GRAY;
  const std::uint8_t pixels[3] = {0, 128, 255};
  png_alloc_size_t size = 0;
  ASSERT_TRUE(png_image_write_to_memory(&grey, nullptr, &size, 0, pixels, 0, nullptr));
  std::string bytes(size, '\0');
  ASSERT_TRUE(png_image_write_to_memory(&grey, bytes.data(), &size, 0, pixels, 0, nullptr));
  bytes.resize(size);

  auto decoded = decode(bytes);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->rgba, (std::vector<std::uint8_t>{0, 0, 0, 255, 128, 128, 128, 255, 255, 255, 255, 255}));
}

TEST(ImageTest, HugeClaimIsRefusedFromTheHeaderBeforeAllocating) {
  const std::string bytes = png_claiming(100000, 100000);
  auto size = dimensions(bytes);
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(*size, (Size{100000, 100000}));
  // 10^10 pixels would be 40 GB of RGBA: reaching the allocation would end the test run.
  auto decoded = decode(bytes);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error(), "image of 100000 × 100000 pixels exceeds the limit of 67108864 pixels");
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
      {std::string("\x89PNG\r\n\x1a\n", 8) + "not a chunk at all", "PNG: "},
      {"plain text", "The image is neither PNG nor WebP"},
  };
  for (const auto& c : cases) {
    auto size = dimensions(c.bytes);
    ASSERT_FALSE(size) << c.bytes;
    EXPECT_THAT(size.error(), StartsWith(c.prefix));
    EXPECT_THAT(decode(c.bytes).error(), StartsWith(c.prefix));
  }
}

TEST(ImageTest, EncodeRefusesABufferThatDoesNotMatchItsSize) {
  Picture broken = Picture::blank(4, 4);
  broken.rgba.resize(10);
  EXPECT_THAT(encode_png(broken).error(), HasSubstr("does not match 4 × 4"));
}

TEST(ImageTest, CropClampsToThePicture) {
  const Picture picture = gradient(10, 8);
  Picture inside = crop(picture, 2, 3, 4, 2);
  ASSERT_EQ(inside.width, 4u);
  ASSERT_EQ(inside.height, 2u);
  EXPECT_EQ(0, std::memcmp(inside.pixel(0, 1), picture.pixel(2, 4), 16));
  Picture edge = crop(picture, 8, 7, 5, 5);
  EXPECT_EQ(edge.width, 2u);
  EXPECT_EQ(edge.height, 1u);
  EXPECT_EQ(crop(picture, 11, 0, 5, 5).rgba.size(), 0u);
  EXPECT_EQ(crop(picture, 0, 8, 5, 5).rgba.size(), 0u);
  EXPECT_EQ(crop(Picture{}, 0, 0, 5, 5).rgba.size(), 0u);
}

TEST(ImageTest, ResizeKeepsFlatColoursAndAveragesWhenShrinking) {
  Picture flat = Picture::blank(300, 200);
  for (std::size_t i = 0; i < flat.rgba.size(); i += 4) {
    flat.rgba[i] = 10, flat.rgba[i + 1] = 200, flat.rgba[i + 2] = 77, flat.rgba[i + 3] = 255;
  }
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
  for (std::uint32_t x = 1; x < 7; ++x) EXPECT_NEAR(small.pixel(x, 0)[0], 128, 2) << x;
}

TEST(ImageTest, ResizeDoesNotBleedTheColourOfTransparentPixels) {
  Picture half = Picture::blank(2, 1);
  std::uint8_t* left = half.pixel(0, 0);
  left[0] = 255, left[3] = 255;                   // opaque red
  half.pixel(1, 0)[1] = 255;                       // transparent green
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
  EXPECT_EQ(reds, (std::vector<int>{0, 50, 150, 200}));
}

}  // namespace
}  // namespace quimbly::image
