/*
 * Shrinks a picture whose longest side exceeds the limit, keeping its proportions, and encodes it
 * as PNG.
 */
#include "capture_image/capture_image.h"

#include <algorithm>

#include "locale/locale.h"

namespace quimbly::capture_image {

image::Size fitted_size(std::uint32_t width, std::uint32_t height) {
  const std::uint64_t longest = std::max(width, height);
  if (longest <= kMaxSide) return {width, height};
  auto scale = [&](std::uint32_t side) {
    // A 32-bit product would overflow for sides above about 2.7 million. The floor of 1 keeps a
    // very thin picture from losing a side.
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(std::uint64_t{side} * kMaxSide / longest, 1));
  };
  return {scale(width), scale(height)};
}

Result<std::string> png(image::Picture picture) {
  const image::Size size = fitted_size(picture.width, picture.height);
  // A picture that already fits skips the resize and keeps its pixels.
  if (size.width == picture.width && size.height == picture.height) return encode(picture);
  return encode(image::resize(picture, size.width, size.height));
}

Result<std::string> encode(const image::Picture& picture) {
  auto bytes = image::encode_png(picture);
  if (!bytes) return fail(locale::t("host.snipEncode"));
  return bytes;
}

}  // namespace quimbly::capture_image
