// The text-recognition answer over a scripted engine: the JSON shape, trimming, the second attempt,
// failures, and pictures refused before they are decoded. (Tesseract itself: tests/platform/tesseract.)
#include "native/ocr.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <deque>

#include "base/json.h"
#include "testing/scripted_engine.h"

namespace quimbly::native {
namespace {

using testing::ScriptedEngine;

std::string small_png() { return *image::encode_png(image::Picture::blank(4, 4)); }

json::Value answer_of(const std::string& text) { return *json::parse(text); }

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

TEST(OcrAnswer, LinesTrimmedWithEmptyOnesLeftOut) {
  ScriptedEngine engine;
  engine.answers.push_back(std::vector<platform::TextLine>{
      {"  Hello world \n", 0.1, 0.0, 0.5, 0.2}, {" \n", 0.1, 0.3, 0.1, 0.1}, {"第二行", 0.2, 0.5, 0.3, 0.25}});
  const json::Value answer = answer_of(companion_ocr_png(engine, small_png()));
  EXPECT_EQ(answer, json::Value::parse(R"({"ok":true,"lines":[
      {"t":"Hello world","x":0.1,"y":0.0,"w":0.5,"h":0.2},
      {"t":"第二行","x":0.2,"y":0.5,"w":0.3,"h":0.25}]})"));
  EXPECT_EQ(engine.calls, 1);
}

TEST(OcrAnswer, ASecondAttemptWhenTheFirstFindsNothing) {
  struct Case {
    const char* name;
    std::vector<Result<std::vector<platform::TextLine>>> answers;
    std::string expected;
  };
  const std::vector<platform::TextLine> one = {{"x", 0, 0, 1, 1}};
  const std::vector<Case> cases = {
      {"nothing twice", {std::vector<platform::TextLine>{}, std::vector<platform::TextLine>{}}, R"({"ok":true,"lines":[]})"},
      {"found the second time", {std::vector<platform::TextLine>{}, one},
       R"({"ok":true,"lines":[{"t":"x","x":0,"y":0,"w":1,"h":1}]})"},
      {"failed, then found", {fail("busy"), one}, R"({"ok":true,"lines":[{"t":"x","x":0,"y":0,"w":1,"h":1}]})"},
      {"failed twice", {fail("busy"), fail("engine down")}, R"({"ok":false,"error":"engine down"})"},
      {"failed twice without a text", {fail(""), fail("")}, R"({"ok":false,"error":"recognize"})"},
  };
  for (const Case& c : cases) {
    ScriptedEngine engine;
    engine.answers.assign(c.answers.begin(), c.answers.end());
    EXPECT_EQ(answer_of(companion_ocr_png(engine, small_png())), json::Value::parse(c.expected)) << c.name;
    EXPECT_EQ(engine.calls, 2) << c.name;
  }
}

TEST(OcrAnswer, PicturesRefusedBeforeTheEngineSeesThem) {
  ScriptedEngine engine;
  EXPECT_EQ(answer_of(companion_ocr_png(engine, "")), json::Value::parse(R"({"ok":true,"lines":[]})"));
  // A header claiming 8192 × 8192 pixels is refused from the header alone: nothing is allocated.
  EXPECT_EQ(answer_of(companion_ocr_png(engine, claimed_png(8192, 8192))),
            json::Value::parse(R"({"ok":false,"error":"image of 8192 × 8192 pixels exceeds the limit of 33554432 pixels"})"));
  EXPECT_EQ(answer_of(companion_ocr_png(engine, std::string(kOcrMaxBytes + 1, 'x'))),
            json::Value::parse(R"({"ok":false,"error":"image of 67108865 bytes exceeds the limit of 67108864 bytes"})"));
  EXPECT_EQ(answer_of(companion_ocr_png(engine, "not a picture")),
            json::Value::parse(R"({"ok":false,"error":"The image is neither PNG nor WebP"})"));
  EXPECT_EQ(engine.calls, 0);
}

}  // namespace
}  // namespace quimbly::native
