/*
 * Checks that pictures with a side over 1568 pixels are shrunk to that limit in proportion, first
 * in fitted_size's arithmetic and then in the bytes png returns, and that a failed encode answers
 * with translated text.
 */
#include "capture_image/capture_image.h"

#include <gtest/gtest.h>

#include "locale/locale.h"

namespace quimbly::capture_image {
namespace {

TEST(CaptureImageTest, FittedSizes) {
  struct Case {
    std::uint32_t width, height, fitted_width, fitted_height;
  };
  // Fractions are dropped, but a side never falls below 1: 1964 × 1568 / 3024 = 1018.4 gives 1018,
  // 1568 × 1568 / 4000 = 614.7 gives 614, and 1 × 1568 / 2000 = 0.8 gives 1.
  const Case cases[] = {
      {3024, 1964, 1568, 1018}, {1568, 4000, 614, 1568}, {2000, 1, 1568, 1},   {1569, 1, 1568, 1},
      {10000, 3, 1568, 1},      {1568, 1568, 1568, 1568}, {800, 600, 800, 600}, {1, 100000, 1, 1568},
      // 64-bit intermediates: 4,000,000,000 × 1568 does not fit in 32 bits.
      {4000000000u, 4000000000u, 1568, 1568},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fitted_size(c.width, c.height), (image::Size{c.fitted_width, c.fitted_height})) << c.width << "x" << c.height;
  }
}

TEST(CaptureImageTest, LargeCapturesAreScaledBeforeEncoding) {
  struct Case {
    std::uint32_t width, height, encoded_width, encoded_height;
  };
  for (const Case& c : {Case{1568, 1568, 1568, 1568}, Case{10000, 3, 1568, 1}, Case{2000, 1, 1568, 1}}) {
    image::Picture picture = image::Picture::blank(c.width, c.height);
    for (std::size_t i = 3; i < picture.rgba.size(); i += 4) picture.rgba[i] = 255;
    auto bytes = png(std::move(picture));
    ASSERT_TRUE(bytes) << bytes.error();
    auto size = image::dimensions(*bytes);
    ASSERT_TRUE(size) << size.error();
    EXPECT_EQ(*size, (image::Size{c.encoded_width, c.encoded_height})) << c.width << "x" << c.height;
  }
}

TEST(CaptureImageTest, EncoderFailureIsTheLocalizedText) {
  image::Picture broken = image::Picture::blank(4, 4);
  // A 4 × 4 picture needs 64 bytes of RGBA; with three left the encoder has to fail.
  broken.rgba.resize(3);
  EXPECT_EQ(encode(broken).error(), locale::t("host.snipEncode"));
  EXPECT_NE(encode(broken).error(), "host.snipEncode");  // a real text, not the bare key
}

}  // namespace
}  // namespace quimbly::capture_image
