// The sprite atlas check: the gate every pet sheet passes before it is stored or shown.
//
// An atlas is one PNG or WebP picture cut into a grid of 192 × 208 cells, 8 columns wide, one row per
// animation: 9 rows (1536 × 1872) for a version 1 pet, 11 rows (1536 × 2288) for version 2, whose last
// two rows hold the 16 gaze directions. Each row uses a fixed number of cells from the left
// (USED_CELLS); every used cell must show at least one pixel that is not fully transparent. Cells past
// a row's count are never looked at.
//
// The byte size is checked before anything is parsed and the picture's size is read from its header
// before any pixel is decoded, so a sheet of the wrong size costs no decoding. Pure and thread-safe;
// reads no file and keeps no state.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/image.h"
#include "base/result.h"

namespace quimbly::library {

inline constexpr std::uint32_t CELL_WIDTH = 192;
inline constexpr std::uint32_t CELL_HEIGHT = 208;
inline constexpr std::uint32_t ATLAS_COLUMNS = 8;
inline constexpr std::uint32_t ATLAS_WIDTH = CELL_WIDTH * ATLAS_COLUMNS;  // 1536
inline constexpr std::uint32_t ATLAS_HEIGHT_V1 = 1872;                      // 9 rows
inline constexpr std::uint32_t ATLAS_HEIGHT_V2 = 2288;                      // 11 rows
inline constexpr std::size_t MAX_SHEET_BYTES = 33'554'432;                  // 32 MiB, inclusive

// The packed sprite-atlas contract (resources::find): under "animations", each base action's "label",
// its "row" on the sheet and its "durations" (milliseconds per frame; their number is its frame count).
inline constexpr std::string_view kAtlasContractPath = "frontend/assets/sprite-atlas.json";

// The pet's base actions, one per row from the top: the names the pet window plays and the teaching
// checks reserve. The packed sprite-atlas and teaching contracts list the same names, rows and frames.
inline constexpr std::array<std::string_view, 9> BASE_ACTIONS = {"idle",    "running-right", "running-left",
                                                                 "waving",  "jumping",       "failed",
                                                                 "waiting", "running",       "review"};

// Cells used by each row, from the left: the base actions (BASE_ACTIONS[row]; "running" is focused
// work), then the two gaze rows of version 2.
inline constexpr std::array<std::uint32_t, 11> USED_CELLS = {6, 8, 8, 4, 5, 8, 6, 6, 6, 8, 8};

// Whether `name` is one of BASE_ACTIONS, exactly.
constexpr bool is_base_action(std::string_view name) {
  return std::find(BASE_ACTIONS.begin(), BASE_ACTIONS.end(), name) != BASE_ACTIONS.end();
}

// What a passing sheet yields: the extension its content calls for ("png" or "webp", whatever its file
// name said), and its first cell (row 0, column 0; 192 × 208), which is the pet's thumbnail.
struct CheckedSheet {
  std::string extension;
  image::Picture thumbnail;
};

// The expected sheet height for a pet's `spriteVersionNumber`: 2288 for 2, 1872 for anything else.
std::uint32_t atlas_height(std::uint8_t sprite_version);

// Checks `bytes` as the sheet of a pet of `sprite_version`. Errors, the first that applies:
//   "host.pkgSheetSize"  (localized)   empty, or more than MAX_SHEET_BYTES
//   "host.pkgSheetType"  (localized)   neither PNG nor WebP by content
//   the decoder's text (image::dimensions) when the header cannot be read
//   "v<version> 图集应为 1536 × <expected height>，实际为 <width> × <height>"   (fixed text)
//   the decoder's text (image::decode) when the pixels cannot be decoded
//   "host.pkgEmptyFrame" (localized, {row} and {col} counted from 1)   the first used cell, rows from
//                                                                      the top, cells from the left,
//                                                                      without a visible pixel
// Texts are looked up in the current locale at the moment of failure.
Result<CheckedSheet> validate(std::string_view bytes, std::uint8_t sprite_version);

}  // namespace quimbly::library
