// The strip check of taught actions and sleep animations, one case for each way a strip passes or is
// refused, including headers that claim pictures far larger than their files.
#include "library/teaching_strip.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/image.h"
#include "library/atlas.h"
#include "library/package_fixtures.h"
#include "testing/temp_dir.h"
#include "testing/webp.h"

namespace quimbly::library {
namespace {

// A strip of `frames` cells with one pixel of `alpha` in each, except in the cell `clear` (from 1).
image::Picture strip(std::uint32_t frames, std::uint8_t alpha = 255, std::uint32_t clear = 0,
                     std::uint32_t height = CELL_HEIGHT) {
  image::Picture picture = image::Picture::blank(frames * CELL_WIDTH, height);
  for (std::uint32_t frame = 1; frame <= frames; ++frame) {
    if (frame == clear) continue;
    std::uint8_t* p = picture.pixel((frame - 1) * CELL_WIDTH + CELL_WIDTH - 1, height - 1);
    p[0] = 90, p[3] = alpha;
  }
  return picture;
}

std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::string big_endian(std::uint32_t n) {
  return {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
}

std::string png_chunk(std::string_view type, std::string_view data) {
  const std::string body = std::string(type) + std::string(data);
  return big_endian(static_cast<std::uint32_t>(data.size())) + body + big_endian(crc32(body));
}

// A well-formed PNG header claiming an 8-bit RGBA picture of `width` × `height`, with one byte of pixel
// data behind it: only a decoder that allocates for the claim before reading the data finds out.
std::string png_claiming(std::uint32_t width, std::uint32_t height) {
  const std::string header = big_endian(width) + big_endian(height) + std::string("\x08\x06\x00\x00\x00", 5);
  // A zlib stream of one stored block holding one zero byte, with its Adler-32.
  const std::string data("\x78\x01\x01\x01\x00\xFE\xFF\x00\x00\x01\x00\x01", 12);
  return std::string("\x89PNG\r\n\x1A\n", 8) + png_chunk("IHDR", header) + png_chunk("IDAT", data) +
         png_chunk("IEND", "");
}

struct StripCase {
  const char* label;
  std::function<std::string()> bytes;
  std::uint32_t frames;
  std::string expected;  // "= <extension>" for a strip that passes, else the message
};

std::string outcome(const Result<std::string>& result) { return result ? "= " + *result : result.error(); }

const StripCase kStripCases[] = {
    {"Png", [] { return testing::png_of(strip(4)); }, 4, "= png"},
    {"WebP", [] { return testing::lossless_webp(strip(4)); }, 4, "= webp"},
    {"SleepStrip", [] { return testing::png_of(strip(library::kSleepFrames)); }, library::kSleepFrames, "= png"},
    {"GifByContent", [] { return std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14); }, 4,
     "The action image must be PNG or WebP"},
    {"TextNamedNothing", [] { return std::string("not a picture"); }, 4, "The action image must be PNG or WebP"},
    {"FewerFramesThanAsked", [] { return testing::png_of(strip(4)); }, 5,
     "5 帧的动作图应为 960 × 208，实际为 768 × 208"},
    {"MoreFramesThanAsked", [] { return testing::png_of(strip(4)); }, 3,
     "3 帧的动作图应为 576 × 208，实际为 768 × 208"},
    {"OneRowTooHigh", [] { return testing::png_of(strip(4, 255, 0, CELL_HEIGHT + 1)); }, 4,
     "4 帧的动作图应为 768 × 208，实际为 768 × 209"},
    {"TransparentThirdFrame", [] { return testing::png_of(strip(4, 255, 3)); }, 4, "Frame 3 is empty"},
    {"TransparentFirstFrameOfWebP", [] { return testing::lossless_webp(strip(4, 255, 1)); }, 4,
     "Frame 1 is empty"},
    {"AlphaOneIsVisible", [] { return testing::png_of(strip(4, 1)); }, 4, "= png"},
    // 100000 × 100000 in the header: refused by its size before any pixel is decoded.
    {"HugeHeaderOfTheWrongSize",
     [] { return testing::read_file(testing::package_fixtures() / "bad/huge-claim.png"); }, 4,
     "4 帧的动作图应为 768 × 208，实际为 100000 × 100000"},
    // The right size for 4000 frames, but 639 MB of pixels: past the 512 MiB budget.
    {"RightSizePastTheBudget", [] { return png_claiming(4000 * CELL_WIDTH, CELL_HEIGHT); }, 4000,
     "image of 768000 × 208 pixels exceeds the limit of 134217728 pixels"},
    // The right size within the budget, but the data does not hold the pixels.
    {"RightSizeMissingPixels", [] { return png_claiming(2 * CELL_WIDTH, CELL_HEIGHT); }, 2,
     "PNG: Not enough image data"},
};

class StripCheckTest : public testing::EnglishTest, public ::testing::WithParamInterface<StripCase> {};

TEST_P(StripCheckTest, AnswersTheExtensionOrTheFirstFault) {
  const StripCase& c = GetParam();
  EXPECT_EQ(outcome(library::validate_strip(c.bytes(), c.frames)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(StripCheck, StripCheckTest, ::testing::ValuesIn(kStripCases),
                         [](const ::testing::TestParamInfo<StripCase>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace quimbly::library
