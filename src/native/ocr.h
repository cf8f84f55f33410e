// Text recognition of a PNG picture, answered as JSON for the pages and the clipboard history.
//
// The answer is one of:
//   {"ok":true,"lines":[{"t":text,"x":left,"y":top,"w":width,"h":height}, ...]}   the engine's pieces
//        (lines, or words of them) in its reading order,
//        each box normalized to the picture (0 to 1) from its top left, texts trimmed, empty ones left
//        out; {"ok":true,"lines":[]} for no bytes or a picture without text
//   {"ok":false,"error":text}   the picture was refused (too many bytes, too many pixels: checked from
//        its header before it is decoded) or cannot be decoded (the decoder's text), or the engine
//        failed twice (its text, "recognize" when it gave none)
// Writing the answer cannot fail: text the engine gives that is not UTF-8 is written with U+FFFD.
//
// Threads: any thread; the call blocks for the recognition (which may run twice).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/text_recognition.h"

namespace quimbly::native {

// The largest PNG taken, and the most pixels decoded: a 8K × 4K screen is within both.
inline constexpr std::size_t kOcrMaxBytes = 64 * 1024 * 1024;
inline constexpr std::uint64_t kOcrMaxPixels = std::uint64_t{1} << 25;

// The text of `png` by `engine`, as the JSON above. A first run that finds nothing (or fails) is run
// once more.
std::string companion_ocr_png(platform::TextRecognition& engine, std::string_view png);

}  // namespace quimbly::native
