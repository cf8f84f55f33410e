// The strip check of taught actions and sleep animations: `library::validate_strip`.
//
// Teaching, which builds on the pet library, checks every taught strip with it; the library needs it
// first (every stored sleep strip passes it), so it lives here, below both, in the library's namespace.
// Pure and thread-safe; reads no file and keeps no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quimbly::library {

// Frames of a sleep strip: a 3,072 × 208 picture.
inline constexpr std::uint32_t kSleepFrames = 16;

// Checks a strip of `frames` cells of 192 × 208, side by side; returns "png" or "webp" after the
// content. The size is read from the header before any pixel is decoded, and the decoder never
// allocates more than 512 MiB, whatever `frames` is. Errors, the first that applies:
//   "host.trickImageType" (localized)                 neither PNG nor WebP by content
//   the decoder's text                                the header cannot be read
//   "<frames> 帧的动作图应为 <frames × 192> × 208，实际为 <w> × <h>"   (fixed text) wrong size
//   the decoder's text                                past the 512 MiB budget, or the pixels cannot
//                                                     be decoded
//   "host.trickEmptyFrame" (localized, {n} from 1)   the first frame without a visible pixel
Result<std::string> validate_strip(std::string_view bytes, std::uint32_t frames);

}  // namespace quimbly::library
