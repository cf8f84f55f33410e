#include "base/data_url.h"

#include <gtest/gtest.h>

#include "base/digest.h"
#include "testing/temp_dir.h"

namespace quimbly {
namespace {

using testing::write_file;

TEST(DataUrl, MediaTypeFollowsTheExactExtension) {
  testing::TempDir dir;
  struct Case {
    std::string name;
    std::string type;
  };
  const Case cases[] = {
      {"thumb.png", "image/png"}, {"sheet.webp", "image/webp"}, {"photo.PNG", "image/webp"}, {"noext", "image/webp"}};
  for (const auto& c : cases) {
    write_file(dir / c.name, "\x89PNG bytes?");
    EXPECT_EQ(data_url(dir / c.name), "data:" + c.type + ";base64," + digest::base64_encode("\x89PNG bytes?")) << c.name;
  }
  EXPECT_EQ(data_url(dir / "missing.png"), Result<std::string>(fail("No such file or directory (os error 2)")));
}

}  // namespace
}  // namespace quimbly
