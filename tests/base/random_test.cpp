// Random names.
#include "base/random.h"

#include <cctype>
#include <set>

#include <gtest/gtest.h>

namespace quimbly {
namespace {

TEST(Random, AlphanumericNamesUseOnlyLettersAndDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto name = random::alphanumeric(6);
    ASSERT_EQ(name.size(), 6u);
    // std::isalnum is undefined for negative values, which a plain char may hold, hence the cast.
    for (char c : name) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
    seen.insert(name);
  }
  // A few repeats among the 200 names are tolerated.
  EXPECT_GT(seen.size(), 190u);
  EXPECT_EQ(random::hex(16).size(), 32u);
}

}  // namespace
}  // namespace quimbly
