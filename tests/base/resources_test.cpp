/*
 * Looks up packed files by path, where a folder or an outside path finds nothing, and lists them
 * by prefix in sorted order.
 */
#include "base/resources.h"

#include <gtest/gtest.h>

namespace quimbly::resources {
namespace {

TEST(Resources, FindsPackedFilesByPathAndNothingElse) {
  auto registry = find("apps/shared/locales/registry.json");
  ASSERT_TRUE(registry.has_value());
  EXPECT_TRUE(registry->starts_with("{"));
  EXPECT_FALSE(find("apps/shared/locales/").has_value());
  EXPECT_FALSE(find("../CMakeLists.txt").has_value());
  auto locales = list("apps/shared/locales/");
  // An empty list would also count as sorted.
  ASSERT_FALSE(locales.empty());
  EXPECT_TRUE(std::is_sorted(locales.begin(), locales.end()));
}

}  // namespace
}  // namespace quimbly::resources
