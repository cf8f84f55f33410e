/*
 * Checks how attached texts are cut to fit and how one attached file is read from JSON. Lengths
 * are counted in characters, and most sample text is Chinese so that a byte count would give
 * different results. Each text is first shortened on its own by losing its middle, and the
 * shortened form, note included, is what counts towards the total for the whole list.
 */
#include "attachments/attachments.h"

#include <gtest/gtest.h>

#include "base/utf8.h"

namespace quimbly::attachments {
namespace {

// The default character takes three bytes in UTF-8, so 12,000 of them are 36,000 bytes.
std::string chars(std::size_t count, std::string_view one = "字") {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += one;
  return out;
}

TEST(BoundText, KeepsUpToTheLimitAndCutsTheMiddleBeyondIt) {
  EXPECT_EQ(bound_text(chars(12'000), 12'000), chars(12'000));
  // Head 8,000 and tail 4,000 characters around the note, counted in characters, not bytes.
  std::string text = chars(8'000, "a") + "MIDDLE" + chars(3'995, "z");
  ASSERT_EQ(utf8::count(text), 12'001u);
  EXPECT_EQ(bound_text(text, 12'000),
            chars(8'000, "a") + "\n……（文档较长，中间省略 1 字）……\n" + "IDDLE" + chars(3'995, "z"));
  // Two thirds of the limit go to the head: of 3, two characters stay in front and one behind, and
  // 10 - 3 = 7 are reported as left out.
  EXPECT_EQ(bound_text("abcdefghij", 3), "ab\n……（文档较长，中间省略 7 字）……\nj");
}

TEST(Bounded, CleansNamesAndDropsBlankTexts) {
  auto out = bounded({{"tab\there\nnl", "x"},
                      {"blank.txt", " \n\t\u3000 "},
                      {"c1\u0085del\x7f" + std::string("\0", 1) + "end", "y"},
                      {chars(200, "名"), "z"},
                      {"../x", "w"}});
  // Five go in and four come out: a text of white space alone, U+3000 included, drops its file.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], (AttachedFile{"tab here nl", "x"}));
  EXPECT_EQ(out[1].name, "c1 del  end");
  EXPECT_EQ(out[2].name, chars(120, "名"));
  // A name is a label, never a path: it is kept as written.
  EXPECT_EQ(out[3], (AttachedFile{"../x", "w"}));
}

TEST(Bounded, KeepsTheTotalWithinBudgetAndLetsALaterSmallFileIn) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;             // characters of each file's text
    std::vector<std::size_t> kept_characters;   // characters of each returned text
  };
  // This is 12,000 plus the note's own length, so two cut texts exceed the total of 24,000 that
  // the last case fills exactly.
  const std::size_t cut = utf8::count(bound_text(chars(20'000), 12'000));
  const Case cases[] = {
      {"three full files: the third is emptied", {12'000, 12'000, 12'000}, {12'000, 12'000, 0}},
      {"two cut files: the notes push the second out", {20'000, 20'000}, {cut, 0}},
      {"a later small file still fits", {12'000, 11'000, 12'000, 1'000}, {12'000, 11'000, 0, 1'000}},
      {"a cut file and the next leave too little room", {20'000, 11'500, 500}, {cut, 11'500, 0}},
      {"exactly the budget", {12'000, 11'999, 1}, {12'000, 11'999, 1}},
  };
  for (const Case& c : cases) {
    std::vector<AttachedFile> files;
    for (std::size_t size : c.sizes) files.push_back({"f" + std::to_string(files.size()), chars(size)});
    auto out = bounded(files);
    // A file without room keeps its place and name with an empty text, unlike a blank one, so
    // indexes still match the input.
    ASSERT_EQ(out.size(), c.kept_characters.size()) << c.name;
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].name, "f" + std::to_string(i)) << c.name;
      EXPECT_EQ(utf8::count(out[i].text), c.kept_characters[i]) << c.name << " file " << i;
    }
  }
}

TEST(AttachedFile, ReadsBothKeysAndRefusesMissingOrRepeatedOnes) {
  auto file = json::read_text<AttachedFile>(R"({"name":"a.txt","text":"hi","size":3})");
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_EQ(*file, (AttachedFile{"a.txt", "hi"}));
  EXPECT_EQ(json::compact(to_json(*file)), R"({"name":"a.txt","text":"hi"})");
  // The column is that of the closing brace, where the key is known to be missing; a repeated key
  // is reported at its own end.
  EXPECT_EQ(json::read_text<AttachedFile>(R"({"name":"a.txt"})").error(), "missing field `text` at line 1 column 16");
  EXPECT_EQ(json::read_text<AttachedFile>(R"({"name":"a","text":"b","name":"c"})").error(),
            "duplicate field `name` at line 1 column 29");
}

}  // namespace
}  // namespace quimbly::attachments
