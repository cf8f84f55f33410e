// Ordering and joining of recognized pieces given by hand: rows by overlap with the last row, the
// reading order, the space rules for each class of character; and a picture's result (errors, pieces
// left out, the result's JSON for the pages, no recognizer). Real pictures read by Tesseract:
// tests/platform/tesseract.
#include "ocr/ocr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>

#include "base/image.h"
#include "base/json.h"
#include "testing/scripted_engine.h"

namespace quimbly::ocr {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

using Line = platform::TextLine;

// Pieces side by side in one row, left to right.
std::vector<Line> in_a_row(const std::vector<std::string>& pieces) {
  std::vector<Line> lines;
  double x = 0.05;
  for (const std::string& piece : pieces) {
    lines.push_back({piece, x, 0.1, 0.08, 0.05});
    x += 0.1;
  }
  return lines;
}

std::string joined(const std::vector<std::string>& pieces) { return layout(in_a_row(pieces)).text; }

std::vector<std::uint32_t> rows_of(const Recognized& recognized) {
  std::vector<std::uint32_t> rows;
  for (const Placed& placed : recognized.lines) rows.push_back(placed.row);
  return rows;
}

TEST(OcrJoin, PiecesOfARowBySpaceRules) {
  struct Case {
    std::vector<std::string> pieces;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"Hello", "world"}, "Hello world"},
      {{"2024", "06"}, "2024 06"},
      {{"你好", "世界"}, "你好世界"},
      {{"こんにちは", "世界"}, "こんにちは世界"},
      {{"你好", "2024"}, "你好 2024"},
      {{"2024", "年"}, "2024 年"},
      {{"東京", "Tokyo"}, "東京 Tokyo"},
      {{"안녕하세요", "세계"}, "안녕하세요 세계"},
      {{"안녕", "你好"}, "안녕 你好"},
      {{"ㅋㅋ", "ok"}, "ㅋㅋ ok"},        // compatibility jamo
      {{"\u1100\u1161", "ok"}, "\u1100\u1161 ok"},  // conjoining jamo
      {{"(", "你好"}, "(你好"},
      {{"(", "note", ")"}, "(note)"},
      {{"f", "(x)"}, "f (x)"},          // an opening mark after a letter gets its space
      {{"你好", "(注)"}, "你好(注)"},
      {{"Name", ": value"}, "Name: value"},
      {{"end", "。"}, "end。"},
      {{"你好，", "world"}, "你好，world"},  // wide punctuation before a letter: none
      {{"OK", "！"}, "OK！"},
      {{"“", "Quoted", "”"}, "“Quoted”"},
      {{"Ünïcode", "naïve"}, "Ünïcode naïve"},  // the last and first letters are ASCII
      {{"café", "éclair"}, "cafééclair"},         // é is no spaced letter
      {{"😀", "😀"}, "😀😀"},
      {{"  spaced  ", "\tout\n"}, "spaced out"},  // pieces are trimmed before joining
  };
  for (const Case& c : cases) EXPECT_EQ(joined(c.pieces), c.text) << c.pieces[0] << " | " << c.pieces[1];
}

TEST(OcrJoin, EveryMarkOfEachClass) {
  // Opening marks: no space after them.
  for (std::string mark : {"(", "[", "{", "（", "【", "《", "「", "『", "“", "‘", "<"})
    EXPECT_EQ(joined({"a", mark, "b"}), "a " + mark + "b") << mark;
  // Closing marks and trailing punctuation: no space before them (and a letter after them gets one).
  for (std::string mark : {")", "]", "}", "）", "】", "》", "」", "』", "”", "’", ">", ",", ".", ":", ";", "!", "?", "%", "…", "‥"})
    EXPECT_EQ(joined({"a", mark, "b"}), "a" + mark + " b") << mark;
  // Wide punctuation: no space on either side.
  for (std::string mark : {"、", "。", "・", "！", "％", "，", "．", "：", "；", "？", "｡", "､", "･"})
    EXPECT_EQ(joined({"a", mark, "b"}), "a" + mark + "b") << mark;
  // Characters of no class next to each other: none.
  EXPECT_EQ(joined({"-", "*"}), "-*");
  EXPECT_EQ(joined({"→", "é"}), "→é");
}

TEST(OcrLayout, RowsByOverlapWithTheLastRowOnly) {
  struct Case {
    const char* name;
    std::vector<Line> lines;
    std::string text;
    std::vector<std::uint32_t> rows;
  };
  const std::vector<Case> cases = {
      {"two words slightly apart in height form one row",
       {{"Hello", 0.1, 0.10, 0.2, 0.05}, {"world", 0.4, 0.11, 0.2, 0.05}}, "Hello world", {0, 0}},
      {"a row is read left to right whatever came first",
       {{"world", 0.4, 0.10, 0.2, 0.05}, {"Hello", 0.1, 0.11, 0.2, 0.05}}, "Hello world", {0, 0}},
      {"an overlap of exactly half the smaller height starts a new row",
       {{"upper", 0.1, 0.25, 0.2, 0.5}, {"lower", 0.1, 0.5, 0.2, 0.5}}, "upper\nlower", {0, 1}},
      {"a little more than half joins",
       {{"upper", 0.1, 0.25, 0.2, 0.5}, {"lower", 0.4, 0.49, 0.2, 0.5}}, "upper lower", {0, 0}},
      {"half of the smaller height, not of the row",
       {{"tall", 0.1, 0.0, 0.2, 0.5}, {"small", 0.4, 0.4, 0.2, 0.125}}, "tall small", {0, 0}},
      {"a line of height 0 never joins",
       {{"line", 0.1, 0.1, 0.2, 0.1}, {"flat", 0.4, 0.12, 0.2, 0.0}}, "line\nflat", {0, 1}},
      {"only the last row counts: a line over an earlier row but not the last starts its own",
       {{"first", 0.1, 0.1, 0.2, 0.1}, {"flat", 0.4, 0.12, 0.2, 0.0}, {"third", 0.6, 0.13, 0.2, 0.05}},
       "first\nflat\nthird", {0, 1, 2}},
      {"the row's extent is compared, not its last line",
       {{"a", 0.1, 0.10, 0.1, 0.20}, {"b", 0.3, 0.12, 0.1, 0.04}, {"c", 0.5, 0.24, 0.1, 0.10}}, "a b c", {0, 0, 0}},
      {"three rows, two line feeds",
       {{"three", 0.1, 0.7, 0.2, 0.05}, {"one", 0.1, 0.1, 0.2, 0.05}, {"two", 0.1, 0.4, 0.2, 0.05}},
       "one\ntwo\nthree", {0, 1, 2}},
      {"blank texts and boxes that are not finite are left out",
       {{"kept", 0.1, 0.1, 0.2, 0.05}, {" \u3000\n", 0.3, 0.1, 0.2, 0.05}, {"nan", kNaN, 0.1, 0.2, 0.05},
        {"inf", 0.5, 0.1, kInfinity, 0.05}, {"ninf", 0.5, -kInfinity, 0.1, 0.05}, {"nanh", 0.5, 0.1, 0.1, kNaN}},
       "kept", {0}},
  };
  for (const Case& c : cases) {
    const Recognized result = layout(c.lines);
    EXPECT_EQ(result.text, c.text) << c.name;
    EXPECT_EQ(rows_of(result), c.rows) << c.name;
    EXPECT_FALSE(result.error) << c.name;
  }
}

TEST(OcrLayout, StableInTheTotalOrderAndKeepsTheGivenText) {
  // Equal places keep their order; -0 comes before +0; the placed text is the untrimmed one.
  const Recognized result = layout({{" B ", 0.0, 0.1, 0.1, 0.05},
                                    {"C", 0.0, 0.1, 0.1, 0.05},
                                    {"A", -0.0, 0.1, 0.1, 0.05},
                                    {"D", 0.5, 0.09, 0.1, 0.05}});
  ASSERT_EQ(result.lines.size(), 4u);
  EXPECT_EQ(result.text, "A B C D");
  EXPECT_TRUE(std::signbit(result.lines[0].x));
  EXPECT_EQ(result.lines[1], (Placed{" B ", 0.0, 0.1, 0.1, 0.05, 0}));
}

TEST(OcrResult, JsonKeysInTheirDeclaredOrder) {
  Recognized result = layout({{"你好", 0.5, 0.25, 0.25, 0.125}});
  EXPECT_EQ(json::compact(to_json(result)),
            R"({"lines":[{"t":"你好","x":0.5,"y":0.25,"w":0.25,"h":0.125,"row":0}],"text":"你好"})");
  EXPECT_EQ(json::compact(to_json(Recognized{.error = "recognize"})), R"({"lines":[],"text":"","error":"recognize"})");
}

TEST(OcrResult, EnginesErrorsAndPiecesLeftOut) {
  const std::string png = *image::encode_png(image::Picture::blank(8, 8));
  struct Case {
    std::vector<Result<std::vector<Line>>> answers;
    const char* error;
  };
  const std::vector<Case> cases = {
      {{fail(""), fail("")}, "recognize"},
      {{fail(""), fail("engine down")}, "engine down"},
  };
  for (const Case& c : cases) {
    testing::ScriptedEngine engine;
    engine.answers.assign(c.answers.begin(), c.answers.end());
    const Recognized result = recognize(engine, png);
    EXPECT_EQ(result.error, std::optional<std::string>(c.error)) << c.error;
    EXPECT_TRUE(result.lines.empty() && result.text.empty()) << c.error;
  }
  // A box that is not a number leaves out its piece only; text that is not UTF-8 reads with U+FFFD.
  testing::ScriptedEngine engine;
  engine.answers = {std::vector<Line>{{"gone", kNaN, 0, 1, 1}, {"caf\xE9", 0, 0, 1, 1}}};
  const Recognized result = recognize(engine, png);
  EXPECT_FALSE(result.error);
  EXPECT_EQ(result.text, "caf\uFFFD");
  ASSERT_EQ(result.lines.size(), 1u);
  EXPECT_EQ(result.lines[0].t, "caf\uFFFD");
}

using testing::ScriptedEngine;

TEST(OcrRecognize, FromThePicture) {
  const std::string png = *image::encode_png(image::Picture::blank(8, 8));
  {
    ScriptedEngine engine;
    const Recognized result = recognize(engine, "");
    EXPECT_EQ(json::compact(to_json(result)), R"({"lines":[],"text":""})");
    EXPECT_EQ(engine.calls, 0);
  }
  {
    // The second attempt's pieces, a piece with a box that is not finite left out.
    ScriptedEngine engine;
    engine.answers = {std::vector<platform::TextLine>{},
                      std::vector<platform::TextLine>{{"world", 0.5, 0.1, 0.2, 0.1}, {"x", kNaN, 0.1, 0.1, 0.1},
                                                      {"Hello", 0.1, 0.12, 0.3, 0.1}}};
    const Recognized result = recognize(engine, png);
    EXPECT_EQ(result.text, "Hello world");
    EXPECT_EQ(rows_of(result), (std::vector<std::uint32_t>{0, 0}));
    EXPECT_EQ(engine.calls, 2);
  }
  {
    ScriptedEngine engine;
    engine.answers = {fail(""), fail("")};
    EXPECT_EQ(recognize(engine, png).error, "recognize");
    engine.answers = {fail("busy"), fail("engine down")};
    EXPECT_EQ(recognize(engine, png).error, "engine down");
    EXPECT_EQ(recognize(engine, "not a picture").error, "The image is neither PNG nor WebP");
  }
  {
    // The program's recognizer: the engine's text; without one, every picture fails, an empty one too.
    auto engine = std::make_shared<ScriptedEngine>();
    engine->answers = {std::vector<platform::TextLine>{{" 你好 ", 0.1, 0.1, 0.3, 0.1}}};
    const Recognizer recognizer(engine);
    EXPECT_TRUE(recognizer.available());
    const Recognized result = recognizer.read(png);
    EXPECT_EQ(result.lines, (std::vector<Placed>{{"你好", 0.1, 0.1, 0.3, 0.1, 0}}));
    EXPECT_EQ(result.text, "你好");
    // The same from the pixels, without a PNG.
    engine->answers = {std::vector<platform::TextLine>{{"Hi", 0.1, 0.1, 0.3, 0.1}}};
    EXPECT_EQ(recognizer.read(image::Picture::blank(4, 4)).text, "Hi");
    const Recognizer none;
    EXPECT_FALSE(none.available());
    EXPECT_EQ(none.read(png).error, "recognize");
    EXPECT_EQ(none.read("").error, "recognize");
    EXPECT_EQ(none.read(image::Picture::blank(4, 4)).error, "recognize");
  }
}

}  // namespace
}  // namespace quimbly::ocr
