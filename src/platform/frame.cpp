/*
 * Holds pixels in the layout they were read in and turns a requested rectangle of them into a
 * tightly packed RGBA picture. Both constructors leave a byte pointer, a stride and an owner that
 * keeps those bytes alive, so cutting works alike for either source. A cut clips the rectangle
 * first, then swaps channels or copies whole rows.
 */
#include "platform/frame.h"

#include <algorithm>
#include <utility>

namespace quimbly::platform {
namespace {

// 32-bit pixels read from the frame's bytes and written into the picture's: the compiler may not assume
// they do not alias the bytes around them.
typedef std::uint32_t __attribute__((__may_alias__)) Word;

// `rows` rows of `width` blue-green-red-unused pixels, `stride` bytes apart, into `out` as opaque RGBA.
__attribute__((optimize("tree-vectorize"))) void bgrx_to_rgba(const std::uint8_t* in_bytes, std::size_t stride,
                                                            std::uint8_t* out_bytes, std::uint32_t width, std::uint32_t rows) {
  for (std::uint32_t y = 0; y < rows; ++y) {
    const Word* __restrict in = reinterpret_cast<const Word*>(in_bytes + y * stride);
    Word* __restrict out = reinterpret_cast<Word*>(out_bytes + std::size_t{y} * width * 4);
#pragma GCC ivdep
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint32_t pixel = in[x];
      // The word 0x00112233 becomes 0xff332211: red and blue change places, green stays, and the
      // unused byte becomes full alpha.
      out[x] = ((pixel >> 16) & 0xffU) | (pixel & 0xff00U) | ((pixel & 0xffU) << 16) | 0xff000000U;
    }
  }
}

}  // namespace

Frame::Frame(image::Picture picture)
    : width_(picture.width), height_(picture.height), layout_(Layout::rgba), stride_(std::size_t{picture.width} * 4) {
  auto owned = std::make_shared<const std::vector<std::uint8_t>>(std::move(picture.rgba));
  // Moving the shared pointer below leaves the vector where it is, so this address stays good.
  bytes_ = owned->data();
  owner_ = std::move(owned);
}

Frame::Frame(std::uint32_t width, std::uint32_t height, Layout layout, std::size_t stride, const std::uint8_t* bytes,
             std::shared_ptr<const void> owner)
    : width_(width), height_(height), layout_(layout), stride_(stride), bytes_(bytes), owner_(std::move(owner)) {}

image::Picture Frame::cut(const PixelRect& rect) const {
  // The corner is clamped first so that the subtractions below cannot wrap. In a frame 100 wide, x
  // 90 with width 30 gives 10 columns, and x 150 gives none.
  const std::uint32_t x = std::min(rect.x, width_);
  const std::uint32_t y = std::min(rect.y, height_);
  const std::uint32_t width = std::min(rect.width, width_ - x);
  const std::uint32_t height = std::min(rect.height, height_ - y);
  image::Picture part{.width = width, .height = height, .rgba = {}};
  part.rgba.resize(std::size_t{width} * height * 4);
  if (width == 0 || height == 0) return part;
  const std::uint8_t* from = bytes_ + y * stride_ + std::size_t{x} * 4;
  if (layout_ == Layout::bgrx) {
    bgrx_to_rgba(from, stride_, part.rgba.data(), width, height);
  } else {
    for (std::uint32_t row = 0; row < height; ++row) {
      std::copy_n(from + row * stride_, std::size_t{width} * 4, part.pixel(0, row));
    }
  }
  return part;
}

}  // namespace quimbly::platform
