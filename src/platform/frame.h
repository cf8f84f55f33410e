// A whole display's pixels as the screen capture read them (screen_capture.h), and a rectangle of them.
//
// Threads: a frame never changes once made; copies may be read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/image.h"

namespace quimbly::platform {

// A rectangle of a display in its pixels, from its top-left corner.
struct PixelRect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PixelRect&) const = default;
};

// A whole display's pixels as they were read. A snip keeps a frame of every display while the user picks
// a region and needs only that region: the pixels stay as the backend read them, and only the part
// asked for is converted to RGBA, instead of a pass over every pixel of every display at the freeze.
// Copies share the pixels, which never change.
class Frame {
 public:
  // How a pixel is held.
  enum class Layout {
    rgba,  // red, green, blue, alpha bytes
    bgrx,  // 32-bit words, least significant byte first: blue, green, red, then a byte read as opaque
  };

  Frame() = default;
  // A picture read as RGBA already.
  explicit Frame(image::Picture picture);
  // `height` rows of `width` pixels laid out as `layout`, `stride` bytes apart from `bytes`, which stay
  // valid as long as `owner` lives.
  Frame(std::uint32_t width, std::uint32_t height, Layout layout, std::size_t stride, const std::uint8_t* bytes,
        std::shared_ptr<const void> owner);

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  Layout layout() const { return layout_; }
  // The first row's first byte; the rows follow `stride()` bytes apart. Valid while any copy lives.
  const std::uint8_t* bytes() const { return bytes_; }
  std::size_t stride() const { return stride_; }

  // The part `rect` of the frame, cut to it, as opaque RGBA (the alpha of an RGBA frame kept).
  image::Picture cut(const PixelRect& rect) const;
  // The whole frame as RGBA.
  image::Picture picture() const { return cut({.x = 0, .y = 0, .width = width_, .height = height_}); }

 private:
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  Layout layout_ = Layout::rgba;
  std::size_t stride_ = 0;
  const std::uint8_t* bytes_ = nullptr;
  std::shared_ptr<const void> owner_;
};

}  // namespace quimbly::platform
