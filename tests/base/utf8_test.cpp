// Counting, slicing, checking and trimming UTF-8 text.
#include "base/utf8.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace quimbly {
namespace {

TEST(Utf8, CountsAndSlicesByCharacters) {
  EXPECT_EQ(utf8::count("abc"), 3u);
  EXPECT_EQ(utf8::count("小猫咪"), 3u);
  EXPECT_EQ(utf8::count("a😀b"), 3u);
  EXPECT_EQ(utf8::slice("小猫咪", 1, 1), "猫");
  EXPECT_EQ(utf8::slice("a😀b", 1), "😀b");
  EXPECT_EQ(utf8::slice("abc", 5, 2), "");
  EXPECT_EQ(utf8::truncate("小猫咪", 2), "小猫");
  // A broken sequence counts as one character per byte and is never split into nonsense.
  EXPECT_EQ(utf8::count("a\xFF" "b"), 3u);
  EXPECT_EQ(utf8::count("\xE5\xB0"), 2u);  // truncated 3-byte sequence
  EXPECT_FALSE(utf8::is_valid("\xED\xA0\x80"));  // a lone surrogate
  EXPECT_FALSE(utf8::is_valid("\xC0\xAF"));       // an overlong slash
  EXPECT_EQ(utf8::sanitize("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8::trim("\u3000 小猫 \n"), "小猫");
  EXPECT_EQ(utf8::trim("   "), "");
}

TEST(Utf8, SplitsWordsAtEveryKindOfSpace) {
  using Words = std::vector<std::string_view>;
  EXPECT_EQ(utf8::words("  天气\u3000下雨\ta\u00a0b\n"), (Words{"天气", "下雨", "a", "b"}));
  EXPECT_EQ(utf8::words("one"), (Words{"one"}));
  EXPECT_EQ(utf8::words(" \n\u2003 "), Words{});
  // A broken sequence stays inside its word.
  EXPECT_EQ(utf8::words("a\xFF b"), (Words{"a\xFF", "b"}));
}

TEST(Utf8, FindsReplacesAndDropsControlCharactersOnly) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::string dropped;
    std::string spaced;
  };
  const Case cases[] = {
      {"a\0b\tc\x1F\x7F" "d"s, "abcd", "a b c  d"},
      {"\xC2\x80x\xC2\x9F\xC2\xA0", "x\xC2\xA0", " x \xC2\xA0"},  // C1 goes, U+00A0 stays
      {"猫\xFF\xC2", "猫\xFF\xC2", "猫\xFF\xC2"},                     // broken sequences are kept as they are
      {"plain", "plain", "plain"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8::without_controls(c.text), c.dropped);
    EXPECT_EQ(utf8::replace_controls(c.text, " "), c.spaced);
    EXPECT_EQ(utf8::has_control(c.text), c.dropped != c.text);
  }
}

// Only the direction controls go, wherever they stand; their neighbours in the code table, letters of
// right-to-left scripts and bytes that are no character stay as they are.
TEST(Utf8, DropsTheDirectionControlsOnly) {
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"an override that turns a name around", "Invoice\u202Efdp.exe", "Invoicefdp.exe"},
      {"every mark, embedding, override and isolate",
       "a\u200Eb\u200Fc\u061Cd\u202Ae\u202Bf\u202Cg\u202Dh\u202Ei\u2066j\u2067k\u2068l\u2069m", "abcdefghijklm"},
      {"the neighbours stay", "\u200D\u2029\u202F\u2065\u206A\u061B\u061D", "\u200D\u2029\u202F\u2065\u206A\u061B\u061D"},
      {"right-to-left letters stay", "\u05E9\u05DC\u05D5\u05DD\u202C \u0645\u0631\u062D\u0628\u0627",
       "\u05E9\u05DC\u05D5\u05DD \u0645\u0631\u062D\u0628\u0627"},
      {"broken bytes stay, a whole control after them goes", "\xF0\xE2\x80\xAE!\xE2\x80", "\xF0!\xE2\x80"},
      {"a NUL and the rest after it", std::string("x\0\u202Ey", 6), std::string("x\0y", 3)},
      {"nothing", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8::without_direction_controls(c.text), c.shown);
  }
}

}  // namespace
}  // namespace quimbly
