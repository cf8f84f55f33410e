// Captured screen pictures as PNG: reduced to at most 1568 pixels on their longest side, then encoded.
// Used by the screen snips, the snip card and the chat pictures. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/image.h"
#include "base/result.h"

namespace quimbly::capture_image {

// The longest side a capture keeps; larger ones are scaled down, smaller ones are never enlarged.
inline constexpr std::uint32_t kMaxSide = 1568;

// The size a `width` × `height` capture is encoded at: unchanged when its longest side is at most
// 1568; otherwise both sides × 1568 / longest side, rounded down in 64-bit integers, each at least 1
// (3024 × 1964 gives 1568 × 1018; 10000 × 3 gives 1568 × 1).
image::Size fitted_size(std::uint32_t width, std::uint32_t height);

// PNG bytes of the capture, scaled to `fitted_size` with a triangle filter first when needed. The
// picture is taken over. Error: "host.snipEncode" (localized); the encoder's own text is dropped.
Result<std::string> png(image::Picture picture);

// PNG bytes of the picture at its own size: 8-bit RGBA, the encoder's fastest compression, the filter
// chosen per row. Error: "host.snipEncode" (localized).
Result<std::string> encode(const image::Picture& picture);

}  // namespace quimbly::capture_image
