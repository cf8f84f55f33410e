#include "library/atlas.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "library/package_fixtures.h"
#include "testing/temp_dir.h"
#include "testing/webp.h"

namespace quimbly::library {
namespace {

using ::testing::StartsWith;
using testing::atlas_picture;
using testing::clear_cell;
using testing::png_of;

class AtlasTest : public testing::EnglishTest {};

TEST_F(AtlasTest, FullSheetsPassAndYieldTheirFormatAndFirstCell) {
  image::Picture sheet = atlas_picture();
  sheet.pixel(0, 0)[3] = 7;  // marks the thumbnail's corner
  for (const auto& [bytes, extension] : {std::pair{png_of(sheet), "png"}, std::pair{testing::lossless_webp(sheet), "webp"}}) {
    auto checked = validate(bytes, 2);
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(checked->extension, extension);
    EXPECT_EQ(checked->thumbnail.width, 192u);
    EXPECT_EQ(checked->thumbnail.height, 208u);
    EXPECT_EQ(checked->thumbnail.rgba, image::crop(sheet, 0, 0, 192, 208).rgba);
  }
}

TEST_F(AtlasTest, SizeAndTypeAreCheckedBeforeDecoding) {
  const std::string sheet = png_of(atlas_picture());
  // Trailing bytes after the PNG's end are ignored by the decoder: exactly the limit passes.
  const std::string at_limit = sheet + std::string(MAX_SHEET_BYTES - sheet.size(), '\0');
  auto passes = validate(at_limit, 2);
  EXPECT_TRUE(passes) << passes.error();

  struct Case {
    std::string bytes;
    std::string expected;
  };
  const Case cases[] = {
      {"", "Invalid sheet size"},
      {at_limit + "x", "Invalid sheet size"},
      {std::string("\xff\xd8\xff\xe0\0\x10JFIF\0", 11), "The sheet must be PNG or WebP"},
      {"GIF89a\x01\x00\x01\x00", "The sheet must be PNG or WebP"},
      {testing::read_file(testing::package_fixtures() / "bad/huge-claim.png"), "v2 图集应为 1536 × 2288，实际为 100000 × 100000"},
  };
  for (const auto& c : cases) EXPECT_EQ(validate(c.bytes, 2).error(), c.expected);

  // A WebP that is not one: the decoder's own text.
  EXPECT_THAT(validate(testing::read_file(testing::package_fixtures() / "bad/not-webp.webp"), 2).error(),
              StartsWith("WebP: "));
}

TEST_F(AtlasTest, DimensionsFollowTheSpriteVersion) {
  const std::string v1 = png_of(atlas_picture(ATLAS_HEIGHT_V1));
  EXPECT_EQ(validate(v1, 2).error(), "v2 图集应为 1536 × 2288，实际为 1536 × 1872");
  for (std::uint8_t version : {0, 1, 3}) EXPECT_TRUE(validate(v1, version)) << int(version);
  EXPECT_EQ(validate(png_of(atlas_picture()), 1).error(), "v1 图集应为 1536 × 1872，实际为 1536 × 2288");
  EXPECT_EQ(validate(png_of(atlas_picture(ATLAS_HEIGHT_V2, 1535)), 2).error(),
            "v2 图集应为 1536 × 2288，实际为 1535 × 2288");
}

TEST_F(AtlasTest, EveryUsedCellMustShowSomething) {
  struct Case {
    std::uint32_t row, column;
    std::string expected;  // empty: passes
  };
  const Case cases[] = {
      {3, 3, "Row 4, frame 4 is empty"},   // the waving row's last used cell
      {3, 4, ""},                          // past the waving row's four cells
      {10, 7, "Row 11, frame 8 is empty"},  // the last gaze cell
      {0, 0, "Row 1, frame 1 is empty"},
      {0, 6, ""},
  };
  for (const auto& c : cases) {
    image::Picture sheet = atlas_picture();
    clear_cell(sheet, c.row, c.column);
    auto checked = validate(png_of(sheet), 2);
    EXPECT_EQ(checked ? "" : checked.error(), c.expected) << c.row << "," << c.column;
  }

  // The first empty cell is named: rows from the top, cells from the left.
  image::Picture two_holes = atlas_picture();
  clear_cell(two_holes, 5, 2);
  clear_cell(two_holes, 2, 7);
  EXPECT_EQ(validate(png_of(two_holes), 2).error(), "Row 3, frame 8 is empty");

  // One barely visible pixel in the bottom-right corner of a cell is enough.
  image::Picture corner = atlas_picture();
  clear_cell(corner, 4, 4);
  corner.pixel(4 * 192 + 191, 4 * 208 + 207)[3] = 1;
  EXPECT_TRUE(validate(png_of(corner), 2));
}

TEST_F(AtlasTest, MessagesFollowTheCurrentLanguage) {
  locale::set("zh");
  EXPECT_EQ(validate("", 2).error(), locale::t_in("zh", "host.pkgSheetSize"));
  EXPECT_NE(validate("", 2).error(), "Invalid sheet size");
}

}  // namespace
}  // namespace quimbly::library
