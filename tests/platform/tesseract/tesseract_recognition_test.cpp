// Tesseract behind the recognition answer, on pictures drawn here: English and Chinese lines in order
// with their boxes, a blank picture, the engine shared per language set and safe from several threads.
#include "platform/tesseract/tesseract_recognition.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "base/json.h"
#include "base/utf8.h"
#include "native/ocr.h"
#include "testing/text_picture.h"
#include "testing/wait.h"

namespace quimbly::platform::tesseract {
namespace {

std::string without_spaces(std::string text) {
  std::erase(text, ' ');
  return text;
}

std::shared_ptr<TesseractRecognition> engine() {
  auto made = TesseractRecognition::shared(TesseractRecognition::installed_languages());
  EXPECT_TRUE(made) << made.error();
  return made ? *made : nullptr;
}

TEST(TesseractRecognition, InstalledLanguagesInTheProgramsOrder) {
  // scripts/bootstrap installs the English and Simplified Chinese data.
  EXPECT_EQ(TesseractRecognition::installed_languages(), "chi_sim+eng");
}

TEST(TesseractRecognition, ReadsEnglishAndChineseLinesInOrderWithNormalizedBoxes) {
  auto recognition = engine();
  ASSERT_TRUE(recognition);
  const std::string png = *image::encode_png(testing::text_picture(
      900, 420, {{"Quimbly reads text", 40, 30, 56}, {"from the screen", 40, 140, 56}, {"你好世界", 40, 270, 64}}));
  const json::Value answer = *json::parse(native::companion_ocr_png(*recognition, png));
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  const json::Value& lines = answer["lines"];
  ASSERT_EQ(lines.size(), 3u) << answer.dump();
  EXPECT_EQ(lines[0]["t"], "Quimbly reads text");
  EXPECT_EQ(lines[1]["t"], "from the screen");
  // The engine may put spaces between Chinese characters.
  EXPECT_EQ(without_spaces(lines[2]["t"].get<std::string>()), "你好世界");
  double previous_y = -1;
  for (const json::Value& line : lines) {
    const double x = line["x"], y = line["y"], w = line["w"], h = line["h"];
    EXPECT_GE(x, 0);
    EXPECT_GE(y, 0);
    EXPECT_GT(w, 0);
    EXPECT_GT(h, 0);
    EXPECT_LE(x + w, 1);
    EXPECT_LE(y + h, 1);
    EXPECT_GT(y, previous_y);
    previous_y = y;
  }
  // The first line is drawn about 40 pixels from the left and the top.
  EXPECT_NEAR(lines[0]["x"].get<double>(), 40.0 / 900, 0.03);
  EXPECT_NEAR(lines[0]["y"].get<double>(), 40.0 / 420, 0.05);
}

TEST(TesseractRecognition, ABlankPictureHasNoLines) {
  auto recognition = engine();
  ASSERT_TRUE(recognition);
  const std::string png = *image::encode_png(testing::text_picture(640, 360, {}));
  EXPECT_EQ(*json::parse(native::companion_ocr_png(*recognition, png)),
            json::Value::parse(R"({"ok":true,"lines":[]})"));
  // A transparent picture reads as white, not as the black its pixels hold.
  EXPECT_EQ(*json::parse(native::companion_ocr_png(*recognition, *image::encode_png(image::Picture::blank(320, 200)))),
            json::Value::parse(R"({"ok":true,"lines":[]})"));
}

TEST(TesseractRecognition, OneEnginePerLanguageSetSharedBetweenThreads) {
  auto first = TesseractRecognition::shared("eng");
  auto again = TesseractRecognition::shared("eng");
  ASSERT_TRUE(first && again);
  EXPECT_EQ(first->get(), again->get());
  EXPECT_EQ(TesseractRecognition::shared("xyz").error(),
            "text recognition could not load the languages xyz from /usr/share/tesseract-ocr/5/tessdata");

  const image::Picture picture = testing::text_picture(520, 100, {{"Shared engine", 20, 20, 48}});
  auto read = [&] {
    auto lines = (*first)->recognize(picture);
    return lines && lines->size() == 1 ? std::string(utf8::trim(lines->front().text)) : std::string();
  };
  auto one = std::async(std::launch::async, read);
  auto two = std::async(std::launch::async, read);
  EXPECT_EQ(without_spaces(testing::get(one)), "Sharedengine");
  EXPECT_EQ(without_spaces(testing::get(two)), "Sharedengine");
}

}  // namespace
}  // namespace quimbly::platform::tesseract
