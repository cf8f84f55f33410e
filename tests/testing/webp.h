// WebP bytes of a picture, for tests that need WebP input our own encoder does not write.
#pragma once

#include <webp/encode.h>

#include <string>

#include "base/image.h"

namespace quimbly::testing {

inline std::string lossless_webp(const image::Picture& picture) {
  std::uint8_t* out = nullptr;
  std::size_t size = WebPEncodeLosslessRGBA(picture.rgba.data(), static_cast<int>(picture.width),
                                            static_cast<int>(picture.height), static_cast<int>(picture.width * 4), &out);
  std::string bytes(reinterpret_cast<const char*>(out), size);
  WebPFree(out);
  return bytes;
}

// Lossy WebP at `quality` (0 to 100); a picture with any alpha below 255 gets an alpha channel.
inline std::string lossy_webp(const image::Picture& picture, float quality) {
  std::uint8_t* out = nullptr;
  std::size_t size = WebPEncodeRGBA(picture.rgba.data(), static_cast<int>(picture.width),
                                    static_cast<int>(picture.height), static_cast<int>(picture.width * 4), quality, &out);
  std::string bytes(reinterpret_cast<const char*>(out), size);
  WebPFree(out);
  return bytes;
}

}  // namespace quimbly::testing
