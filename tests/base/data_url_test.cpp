/*
 * Checks that a file becomes a data URL with its media type and Base64 content, and that the
 * bounded form refuses what is too big or not a plain file.
 */
#include "base/data_url.h"

#include <gtest/gtest.h>

#include <filesystem>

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
  // Only a lower-case ".png" gives image/png; other names fall back to image/webp, although the
  // bytes written are the same in each case.
  const Case cases[] = {
      {"thumb.png", "image/png"}, {"sheet.webp", "image/webp"}, {"photo.PNG", "image/webp"}, {"noext", "image/webp"}};
  for (const auto& c : cases) {
    write_file(dir / c.name, "\x89PNG bytes?");
    EXPECT_EQ(data_url(dir / c.name), "data:" + c.type + ";base64," + digest::base64_encode("\x89PNG bytes?")) << c.name;
  }
  EXPECT_EQ(data_url(dir / "missing.png"), Result<std::string>(fail("No such file or directory (os error 2)")));
}

TEST(DataUrl, ABoundedReadTakesAFileUpToItsLimitAndRefusesTheRest) {
  testing::TempDir dir;
  write_file(dir / "strip.png", "12345");
  // The target is readable and within the limit, so a refusal here is due to the link itself.
  std::filesystem::create_symlink(dir / "strip.png", dir / "link.png");
  std::filesystem::create_directory(dir / "folder.png");
  // These words are the caller's own, while a missing file is still reported in the system's.
  const files::Refusals refusals{.not_file = "not a file", .too_big = "too big"};
  struct Case {
    std::string name;
    std::uint64_t limit;
    Result<std::string> expected;
  };
  const Case cases[] = {
      {"strip.png", 5, "data:image/png;base64," + digest::base64_encode("12345")},
      {"strip.png", 4, fail("too big")},
      {"link.png", 5, fail("not a file")},
      {"folder.png", 5, fail("not a file")},
      {"missing.png", 5, fail("No such file or directory (os error 2)")},
  };
  for (const auto& c : cases) EXPECT_EQ(data_url(dir / c.name, c.limit, refusals), c.expected) << c.name << " " << c.limit;
}

}  // namespace
}  // namespace quimbly
