/*
 * Checks a sprite sheet from the cheapest test to the dearest: byte size, format, header
 * dimensions, then a full decode and a scan of the used cells. The first failure ends the check,
 * and a passing sheet yields its extension and first cell.
 */
#include "library/atlas.h"

#include "locale/locale.h"

namespace quimbly::library {
namespace {

// True when some pixel of the cell has a non-zero alpha; stops at the first one.
bool has_visible_pixel(const image::Picture& sheet, std::uint32_t row, std::uint32_t column) {
  const std::uint32_t left = column * CELL_WIDTH;
  const std::uint32_t top = row * CELL_HEIGHT;
  for (std::uint32_t y = top; y < top + CELL_HEIGHT; ++y) {
    // Alpha is the last of a pixel's four bytes, hence the offset of 3 and the step of 4. For row
    // 1, column 2 the scan starts at x 384, y 208.
    const std::uint8_t* alpha = sheet.pixel(left, y) + 3;
    for (std::uint32_t x = 0; x < CELL_WIDTH; ++x, alpha += 4) {
      if (*alpha != 0) return true;
    }
  }
  return false;
}

}  // namespace

std::uint32_t atlas_height(std::uint8_t sprite_version) {
  return sprite_version == 2 ? ATLAS_HEIGHT_V2 : ATLAS_HEIGHT_V1;
}

Result<CheckedSheet> validate(std::string_view bytes, std::uint8_t sprite_version) {
  if (bytes.empty() || bytes.size() > MAX_SHEET_BYTES) return fail(locale::t("host.pkgSheetSize"));
  auto format = image::detect(bytes);
  if (!format) return fail(locale::t("host.pkgSheetType"));

  const image::Size size = QUIMBLY_TRY(image::dimensions(bytes));
  const std::uint32_t expected_height = atlas_height(sprite_version);
  if (size.width != ATLAS_WIDTH || size.height != expected_height) {
    return fail("v{} 图集应为 1536 × {}，实际为 {} × {}", sprite_version, expected_height, size.width, size.height);
  }

  const image::Picture sheet = QUIMBLY_TRY(image::decode(bytes, std::uint64_t{ATLAS_WIDTH} * expected_height));
  const std::uint32_t rows = sheet.height / CELL_HEIGHT;
  // The height is already known to be exact, so a version 1 sheet gives 1872 / 208 = 9 rows and
  // the two gaze entries of USED_CELLS are not reached.
  for (std::uint32_t row = 0; row < rows && row < USED_CELLS.size(); ++row) {
    for (std::uint32_t column = 0; column < USED_CELLS[row]; ++column) {
      if (!has_visible_pixel(sheet, row, column)) {
        return fail(locale::tf("host.pkgEmptyFrame", {{"row", row + 1}, {"col", column + 1}}));
      }
    }
  }
  return CheckedSheet{std::string(image::extension(*format)), image::crop(sheet, 0, 0, CELL_WIDTH, CELL_HEIGHT)};
}

}  // namespace quimbly::library
