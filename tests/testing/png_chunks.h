// PNG files written by hand, chunk by chunk, for tests that need a header claiming what the pixels do
// not hold (a picture too large to make, a file cut short).
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace quimbly::testing {

// `value` as four big-endian bytes at the end of `out`.
inline void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

// One PNG chunk: its length, type, data and CRC.
inline std::string png_chunk(std::string_view type, std::string_view data) {
  std::string chunk;
  put_u32(chunk, static_cast<std::uint32_t>(data.size()));
  const std::string body = std::string(type) + std::string(data);
  chunk += body;
  put_u32(chunk, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
  return chunk;
}

}  // namespace quimbly::testing
