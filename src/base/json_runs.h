// The bytes of a JSON string that stand as they are, found eight at a time: the reader and the writers
// both walk a string by such runs and look only at the bytes between them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace quimbly::json::detail {

// The first place from `at` on that holds a control character, '"', '\\' or a byte of 0x80 or above
// (part of a longer character); the text's size when there is none.
inline std::size_t plain_run_end(std::string_view text, std::size_t at) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  while (at + 8 <= text.size()) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, 8);
    // Zero exactly when every byte is plain: plain bytes never borrow, and the lowest byte that is not
    // plain sets its own high bit.
    if (((word - kOnes * 0x20) | ((word ^ (kOnes * '"')) - kOnes) | ((word ^ (kOnes * '\\')) - kOnes) | word) & kHigh) {
      break;
    }
    at += 8;
  }
  while (at < text.size()) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
    ++at;
  }
  return at;
}

}  // namespace quimbly::json::detail
