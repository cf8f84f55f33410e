/*
 * Runs percent-decoding and path-encoding over tables of inputs, and decodes each encoded path
 * again to show that nothing is lost.
 */
#include "base/percent.h"

#include <gtest/gtest.h>

namespace quimbly {
namespace {

TEST(PercentDecoded, DecodesEscapesAndLeavesMalformedOnesAsTheyAre) {
  struct Case {
    std::string_view text;
    // Applies to a literal plus only: in "a+b%2Bc" the escaped one must survive as a plus, so
    // pluses cannot be replaced after the escapes are decoded.
    bool plus_as_space;
    std::string expected;
  };
  const Case cases[] = {
      {"m%C3%BCnchen", false, "m\xC3\xBCnchen"},
      {"%41%62", false, "Ab"},
      {"100%", false, "100%"},
      {"%4", false, "%4"},
      {"%zz%2", false, "%zz%2"},
      {"a+b", false, "a+b"},
      {"a+b%2Bc", true, "a b+c"},
      {"", true, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percent::decoded(c.text, c.plus_as_space), c.expected) << c.text;
  }
}

TEST(PercentEncodedPath, KeepsUnreservedCharactersAndSlashesAndEscapesEveryOtherByte) {
  struct Case {
    std::string_view path;
    std::string_view expected;
  };
  // Escaping goes byte by byte with uppercase hex digits, so a byte that is not valid UTF-8, such
  // as FF, still becomes %FF.
  const Case cases[] = {
      {"/home/me/Notes-1_a.b~c", "/home/me/Notes-1_a.b~c"},
      {"/home/me/my file.txt", "/home/me/my%20file.txt"},
      {"/a/100%/b+c?d#e", "/a/100%25/b%2Bc%3Fd%23e"},
      {"/m\xC3\xBCnchen/\xE6\x97\xA5", "/m%C3%BCnchen/%E6%97%A5"},
      {"rel/\xFF\x01", "rel/%FF%01"},
      {"", ""},
  };
  for (const Case& c : cases) {
    const std::string encoded = percent::encoded_path(c.path);
    EXPECT_EQ(encoded, c.expected) << c.path;
    // This holds only because a literal percent sign is escaped too: a path containing "%41" left
    // bare would come back as "A".
    EXPECT_EQ(percent::decoded(encoded), c.path) << c.path;
  }
}

}  // namespace
}  // namespace quimbly
