// The pieces of a picture over a scripted engine: trimming, the second attempt, failures, and pictures
// refused before they are decoded. (Tesseract itself: tests/platform/tesseract.)
#include <gtest/gtest.h>
#include <zlib.h>

#include <deque>

#include "ocr/ocr.h"
#include "testing/scripted_engine.h"

namespace quimbly::ocr {
namespace {

using platform::TextLine;
using testing::ScriptedEngine;

using Pieces = Result<std::vector<TextLine>>;

std::string small_png() { return *image::encode_png(image::Picture::blank(4, 4)); }

// A PNG whose header claims `width` × `height` pixels (with a correct checksum) and no pixel data.
std::string claimed_png(std::uint32_t width, std::uint32_t height) {
  std::string png = small_png();
  auto put = [&](std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<char>(value >> (24 - 8 * i));
  };
  put(16, width);  // IHDR data begins at 16: after the signature, the length and the type
  put(20, height);
  const auto crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17);
  put(29, static_cast<std::uint32_t>(crc));
  return png;
}

TEST(OcrPieces, LinesTrimmedWithEmptyOnesLeftOut) {
  ScriptedEngine engine;
  engine.answers.push_back(std::vector<TextLine>{
      {"  Hello world \n", 0.1, 0.0, 0.5, 0.2}, {" \n", 0.1, 0.3, 0.1, 0.1}, {"第二行", 0.2, 0.5, 0.3, 0.25}});
  EXPECT_EQ(pieces(engine, small_png()),
            Pieces(std::vector<TextLine>{{"Hello world", 0.1, 0.0, 0.5, 0.2}, {"第二行", 0.2, 0.5, 0.3, 0.25}}));
  EXPECT_EQ(engine.calls, 1);
}

TEST(OcrPieces, ASecondAttemptWhenTheFirstFindsNothing) {
  struct Case {
    const char* name;
    std::vector<Pieces> answers;
    Pieces expected;
  };
  const std::vector<TextLine> one = {{"x", 0, 0, 1, 1}};
  const std::vector<Case> cases = {
      {"nothing twice", {std::vector<TextLine>{}, std::vector<TextLine>{}}, std::vector<TextLine>{}},
      {"found the second time", {std::vector<TextLine>{}, one}, one},
      {"failed, then found", {fail("busy"), one}, one},
      {"failed twice", {fail("busy"), fail("engine down")}, fail("engine down")},
      {"failed twice without a text", {fail(""), fail("")}, fail("recognize")},
  };
  for (const Case& c : cases) {
    ScriptedEngine engine;
    engine.answers.assign(c.answers.begin(), c.answers.end());
    EXPECT_EQ(pieces(engine, small_png()), c.expected) << c.name;
    EXPECT_EQ(engine.calls, 2) << c.name;
  }
}

TEST(OcrPieces, PicturesRefusedBeforeTheEngineSeesThem) {
  ScriptedEngine engine;
  EXPECT_EQ(pieces(engine, ""), Pieces(std::vector<TextLine>{}));
  // A header claiming 8192 × 8192 pixels is refused from the header alone: nothing is allocated.
  EXPECT_EQ(pieces(engine, claimed_png(8192, 8192)),
            Pieces(fail("image of 8192 × 8192 pixels exceeds the limit of 33554432 pixels")));
  EXPECT_EQ(pieces(engine, std::string(kMaxBytes + 1, 'x')),
            Pieces(fail("image of 67108865 bytes exceeds the limit of 67108864 bytes")));
  EXPECT_EQ(pieces(engine, "not a picture"), Pieces(fail("The image is neither PNG nor WebP")));
  // Pixels the program holds: an empty picture has no text, one too large is refused by its size alone.
  EXPECT_EQ(pieces(engine, image::Picture{}), Pieces(std::vector<TextLine>{}));
  EXPECT_EQ(pieces(engine, image::Picture{.width = 8192, .height = 8192, .rgba = {}}),
            Pieces(fail("image of 8192 × 8192 pixels exceeds the limit of 33554432 pixels")));
  EXPECT_EQ(engine.calls, 0);
}

TEST(OcrPieces, APictureIsReadFromItsOwnPixelsAndAPngFromTheSameOnceDecoded) {
  // An engine that keeps what it was shown.
  class Seeing final : public platform::TextRecognition {
   public:
    Result<std::vector<TextLine>> recognize(const image::Picture& picture) override {
      seen.push_back(picture);
      return std::vector<TextLine>{{" seen ", 0, 0, 1, 1}};
    }
    std::vector<image::Picture> seen;
  };
  image::Picture picture = image::Picture::blank(3, 2);
  for (std::size_t i = 0; i < picture.rgba.size(); ++i) picture.rgba[i] = static_cast<std::uint8_t>(i * 11);
  for (std::size_t i = 3; i < picture.rgba.size(); i += 4) picture.rgba[i] = 255;  // opaque: PNG keeps it exactly
  Seeing engine;
  const Pieces expected = std::vector<TextLine>{{"seen", 0, 0, 1, 1}};
  EXPECT_EQ(pieces(engine, picture), expected);
  EXPECT_EQ(pieces(engine, *image::encode_png(picture)), expected);
  ASSERT_EQ(engine.seen.size(), 2u);
  EXPECT_EQ(engine.seen[0].rgba, picture.rgba);
  EXPECT_EQ(engine.seen[1].rgba, picture.rgba);
}

}  // namespace
}  // namespace quimbly::ocr
