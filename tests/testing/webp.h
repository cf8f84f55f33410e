// Lossless WebP bytes of a picture, for tests that need WebP input our own encoder does not write.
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

}  // namespace quimbly::testing
