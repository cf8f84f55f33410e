// Tesseract behind the program's text recognition, on pictures drawn here: the languages in the user's
// order, words with their boxes, each of the five languages and a mixed row read back and joined in
// reading order (ocr/ocr.h), a blank picture, large pictures read in bands cut between lines of text,
// and the engine shared per language set and safe from several threads.
#include "platform/tesseract/tesseract_recognition.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <ranges>

#include "base/utf8.h"
#include "ocr/ocr.h"
#include "platform/sim/user_info.h"
#include "testing/temp_dir.h"
#include "testing/text_picture.h"
#include "testing/wait.h"

namespace quimbly::platform::tesseract {
namespace {

std::shared_ptr<TesseractRecognition> engine(const std::vector<std::string>& preferred = {}) {
  auto made = TesseractRecognition::shared(TesseractRecognition::installed_languages(preferred));
  EXPECT_TRUE(made) << made.error();
  return made ? *made : nullptr;
}

std::string png_of(const image::Picture& picture) { return *image::encode_png(picture); }

TEST(TesseractRecognition, InstalledLanguagesTheUsersFirst) {
  // scripts/bootstrap installs the data of all five.
  struct Case {
    std::vector<std::string> preferred;
    std::string languages;
  };
  const std::vector<Case> cases = {
      {{}, "chi_sim+chi_tra+eng+jpn+kor"},
      {{"en_US.UTF-8"}, "eng+chi_sim+chi_tra+jpn+kor"},
      {{"ja_JP", "en"}, "jpn+eng+chi_sim+chi_tra+kor"},
      {{"zh_TW"}, "chi_tra+chi_sim+eng+jpn+kor"},
      {{"zh-Hant-HK", "zh_CN"}, "chi_tra+chi_sim+eng+jpn+kor"},
      {{"zh"}, "chi_sim+chi_tra+eng+jpn+kor"},
      {{"fr_FR", "ko-KR", "ko", "de"}, "kor+chi_sim+chi_tra+eng+jpn"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TesseractRecognition::installed_languages(c.preferred), c.languages) << ::testing::PrintToString(c.preferred);
  }
  // Only what is installed, still in the user's order.
  testing::TempDir dir;
  for (const char* name : {"eng", "kor"}) std::ofstream(dir.path() / (std::string(name) + ".traineddata")) << "x";
  EXPECT_EQ(TesseractRecognition::installed_languages({"ko"}, dir.path()), "kor+eng");
  EXPECT_EQ(TesseractRecognition::installed_languages({"ko"}, dir.path() / "missing"), "");
}

TEST(TesseractRecognition, WordsWithTheirBoxesNormalizedToThePicture) {
  auto recognition = engine();
  ASSERT_TRUE(recognition);
  const std::string png = png_of(testing::text_picture(
      900, 420, {{"Quimbly reads text", 40, 30, 56}, {"from the screen", 40, 140, 56}, {"你好世界", 40, 270, 64}}));
  const auto found = ocr::pieces(*recognition, png);
  ASSERT_TRUE(found) << found.error();
  const std::vector<TextLine>& words = *found;
  ASSERT_GE(words.size(), 6u);
  EXPECT_EQ(words[0].text, "Quimbly");
  EXPECT_EQ(words[1].text, "reads");
  for (const TextLine& word : words) {
    EXPECT_GE(word.x, 0);
    EXPECT_GE(word.y, 0);
    EXPECT_GT(word.width, 0);
    EXPECT_GT(word.height, 0);
    EXPECT_LE(word.x + word.width, 1);
    EXPECT_LE(word.y + word.height, 1);
  }
  // The first word is drawn about 40 pixels from the left and the top.
  EXPECT_NEAR(words[0].x, 40.0 / 900, 0.03);
  EXPECT_NEAR(words[0].y, 40.0 / 420, 0.05);
  EXPECT_LT(words[0].x + words[0].width, words[1].x);

  const ocr::Recognized read = ocr::recognize(*recognition, png);
  EXPECT_FALSE(read.error);
  EXPECT_EQ(read.text, "Quimbly reads text\nfrom the screen\n你好世界");
}

TEST(TesseractRecognition, EachLanguageAndAMixedRowReadBackInReadingOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> user;  // the languages of a user who reads such text
    std::vector<testing::TextRun> runs;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"English", {"en_GB"}, {{"Meeting moved to Friday, 3 PM.", 40, 40, 48}, {"Bring the (draft) notes!", 40, 130, 48}},
       "Meeting moved to Friday, 3 PM.\nBring the (draft) notes!"},
      {"Simplified Chinese", {"zh_CN"}, {{"明天下午三点开会。", 40, 40, 56}, {"请准时参加", 40, 140, 56}},
       "明天下午三点开会。\n请准时参加"},
      {"Traditional Chinese", {"zh_TW"}, {{"歡迎來到臺灣", 40, 40, 56}, {"謝謝你的幫助", 40, 140, 56}},
       "歡迎來到臺灣\n謝謝你的幫助"},
      {"Japanese", {"ja_JP"}, {{"こんにちは、世界", 40, 40, 56}, {"東京へ行きます", 40, 140, 56}},
       "こんにちは、世界\n東京へ行きます"},
      {"Korean", {"ko_KR"}, {{"안녕하세요 여러분", 40, 40, 56}, {"감사합니다", 40, 140, 56}}, "안녕하세요 여러분\n감사합니다"},
      {"Chinese and Latin in one row", {"zh_CN"}, {{"版本", 40, 40, 56}, {"2024", 230, 40, 56}, {"Quimbly", 420, 40, 56}}, "版本 2024 Quimbly"},
  };
  for (const Case& c : cases) {
    sim::UserInfo user;
    user.set_languages(c.user);
    UserRecognition recognition(user);
    const ocr::Recognized read = ocr::recognize(recognition, png_of(testing::text_picture(1000, 260, c.runs)));
    EXPECT_FALSE(read.error) << c.name;
    EXPECT_EQ(read.text, c.text) << c.name;
  }
}

TEST(TesseractRecognition, ABlankPictureHasNoLines) {
  auto recognition = engine();
  ASSERT_TRUE(recognition);
  const std::string png = png_of(testing::text_picture(640, 360, {}));
  EXPECT_EQ(ocr::pieces(*recognition, png), Result<std::vector<TextLine>>(std::vector<TextLine>{}));
  // A transparent picture reads as white, not as the black its pixels hold.
  EXPECT_EQ(ocr::pieces(*recognition, png_of(image::Picture::blank(320, 200))),
            Result<std::vector<TextLine>>(std::vector<TextLine>{}));
  // Nor does a screenful of it take several engines.
  EXPECT_EQ(ocr::recognize(*recognition, png_of(testing::text_picture(1920, 1080, {}))).text, "");
}

// A screen page: `rows` lines of 14-pixel text, numbered, one every 22 pixels from 20.
std::vector<testing::TextRun> page_lines(int rows) {
  static const char* kWords[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india"};
  std::vector<testing::TextRun> runs;
  for (int i = 0; i < rows; ++i) {
    std::string line = fmt::format("Line {}", i + 1);
    for (int k = 0; k < 22; ++k) line += fmt::format(" {}", kWords[(i + k * 4) % 9]);
    runs.push_back({line, 30, 20 + i * 22.0, 14});
  }
  return runs;
}

TEST(TesseractRecognition, PicturesWithMuchTextReadInBandsCutBetweenLines) {
  // Little text or none: whole, whatever the size.
  EXPECT_EQ(text_amount(testing::text_picture(1920, 1080, {})), 0);
  EXPECT_EQ(bands(testing::text_picture(1920, 1080, {}), 4), (std::vector<Band>{{0, 1080}}));
  EXPECT_EQ(bands(testing::text_picture(1920, 1080, page_lines(3)), 4), (std::vector<Band>{{0, 1080}}));
  // The amount counts the text, not its size: the same lines twice as large count about the same.
  const double small = text_amount(testing::text_picture(1280, 400, {{"Counted the same at any size", 20, 20, 20}}));
  const double large = text_amount(testing::text_picture(1280, 400, {{"Counted the same at any size", 20, 20, 40}}));
  EXPECT_NEAR(large / small, 1.0, 0.35);

  // A screenful: 36 lines, every gap between them a few rows, lines across most even places.
  const std::vector<testing::TextRun> runs = page_lines(35);
  const image::Picture page = testing::text_picture(1280, 800, runs);
  EXPECT_EQ(bands(page, 1), (std::vector<Band>{{0, 800}}));
  const std::vector<Band> cut = bands(page, 4);
  ASSERT_GE(cut.size(), 2u);
  EXPECT_EQ(cut.front().top, 0u);
  EXPECT_EQ(cut.back().top + cut.back().rows, 800u);
  for (std::size_t i = 1; i < cut.size(); ++i) {
    const std::uint32_t y = cut[i].top;
    EXPECT_EQ(cut[i - 1].top + cut[i - 1].rows, y);
    for (std::uint32_t x = 0; x < page.width; ++x) ASSERT_EQ(page.pixel(x, y)[0], 255) << "cut at " << y << " through ink";
  }

  // Read in bands, every line comes back once, in order.
  auto recognition = engine({"en"});
  ASSERT_TRUE(recognition);
  const ocr::Recognized read = ocr::recognize(*recognition, png_of(page));
  ASSERT_FALSE(read.error);
  std::vector<std::string> rows;
  for (std::string_view row : std::views::split(std::string_view(read.text), '\n') |
                                  std::views::transform([](auto r) { return std::string_view(r.begin(), r.end()); })) {
    rows.emplace_back(row);
  }
  ASSERT_EQ(rows.size(), runs.size()) << read.text;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_TRUE(rows[i].starts_with(fmt::format("Line {} ", i + 1))) << rows[i];
    EXPECT_EQ(utf8::words(rows[i]).size(), 24u) << rows[i];
  }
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
    auto words = (*first)->recognize(picture);
    std::string text;
    if (words) {
      for (const TextLine& word : *words) text += std::string(utf8::trim(word.text));
    }
    return text;
  };
  auto one = std::async(std::launch::async, read);
  auto two = std::async(std::launch::async, read);
  EXPECT_EQ(testing::get(one), "Sharedengine");
  EXPECT_EQ(testing::get(two), "Sharedengine");
}

TEST(TesseractRecognition, TheUsersEngineNeedsLanguageData) {
  sim::UserInfo user;
  testing::TempDir dir;
  UserRecognition recognition(user, dir.path());
  EXPECT_EQ(recognition.recognize(image::Picture::blank(8, 8)).error(),
            "text recognition has no language data in " + dir.path().string());
}

}  // namespace
}  // namespace quimbly::platform::tesseract
