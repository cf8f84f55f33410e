#include "library/teaching_strip.h"

#include <algorithm>

#include "base/image.h"
#include "library/atlas.h"
#include "locale/locale.h"

namespace quimbly::library {
namespace {

// A strip's frames are the atlas's cells.
constexpr std::uint32_t kFrameWidth = library::CELL_WIDTH;
constexpr std::uint32_t kFrameHeight = library::CELL_HEIGHT;
// The most a strip's pixels may take once decoded: 512 MiB of RGBA.
constexpr std::uint64_t kMaxStripPixels = (std::uint64_t{512} << 20) / 4;

bool has_visible_pixel(const image::Picture& picture, std::uint32_t frame) {
  for (std::uint32_t y = 0; y < kFrameHeight; ++y) {
    const std::uint8_t* row = picture.pixel(frame * kFrameWidth, y);
    for (std::uint32_t x = 0; x < kFrameWidth; ++x) {
      if (row[x * 4 + 3] != 0) return true;
    }
  }
  return false;
}

}  // namespace

Result<std::string> validate_strip(std::string_view bytes, std::uint32_t frames) {
  auto format = image::detect(bytes);
  if (!format) return fail(locale::t("host.trickImageType"));
  const image::Size size = QUIMBLY_TRY(image::dimensions(bytes));
  const std::uint64_t width = std::uint64_t{frames} * kFrameWidth;
  if (size.width != width || size.height != kFrameHeight) {
    return fail("{} 帧的动作图应为 {} × {}，实际为 {} × {}", frames, width, kFrameHeight, size.width, size.height);
  }
  // The size is known to match, so the decoder may allocate exactly this much, and never more than the
  // strip budget however many frames the caller asks for.
  const image::Picture picture = QUIMBLY_TRY(image::decode(bytes, std::min(width * kFrameHeight, kMaxStripPixels)));
  for (std::uint32_t frame = 0; frame < frames; ++frame) {
    if (!has_visible_pixel(picture, frame)) return fail(locale::tf("host.trickEmptyFrame", {{"n", frame + 1}}));
  }
  return std::string(image::extension(*format));
}

}  // namespace quimbly::library
