#include "base/percent.h"

#include <gtest/gtest.h>

namespace quimbly {
namespace {

TEST(PercentDecoded, DecodesEscapesAndLeavesMalformedOnesAsTheyAre) {
  struct Case {
    std::string_view text;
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

}  // namespace
}  // namespace quimbly
