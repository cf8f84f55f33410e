#include "base/image.h"

#include <png.h>
#include <webp/decode.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <deque>

namespace quimbly::image {
namespace {

constexpr unsigned char PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

std::string webp_reason(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OK: return "ok";
    case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
    case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported feature";
    case VP8_STATUS_SUSPENDED: return "decoding suspended";
    case VP8_STATUS_USER_ABORT: return "decoding aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "not enough data";
  }
  return "unknown error";
}

// ---- PNG reading ----------------------------------------------------------------------------------
//
// libpng's own reader, not its simplified one: the simplified reader converts 16-bit samples as linear
// light and applies gAMA, sRGB and iCCP, so a sheet drawn with (224, 144, 64) would come out lighter.
// Pictures here are sprite sheets whose sample values are the colours meant, so no gamma or colour
// profile is applied and 16-bit samples keep their high byte.
//
// libpng reports errors by longjmp, so the functions that call setjmp hold no object with a
// destructor; the bytes and the error text live in the caller.

struct PngSource {
  std::string_view bytes;
  std::size_t offset;
  char error[256];
};

void png_source_read(png_structp png, png_bytep out, png_size_t length) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  if (length > source->bytes.size() - source->offset) png_error(png, "read beyond end of data");
  std::memcpy(out, source->bytes.data() + source->offset, length);
  source->offset += length;
}

void png_source_error(png_structp png, png_const_charp message) {
  auto* source = static_cast<PngSource*>(png_get_error_ptr(png));
  std::snprintf(source->error, sizeof source->error, "%s", message);
  png_longjmp(png, 1);
}

void png_source_warning(png_structp, png_const_charp) {}

// Creates the read structs over `source`, or fills its error.
bool create_png_reader(PngSource* source, png_structp* png, png_infop* info) {
  source->offset = 0;
  *png = png_create_read_struct(PNG_LIBPNG_VER_STRING, source, png_source_error, png_source_warning);
  if (*png == nullptr) {
    std::snprintf(source->error, sizeof source->error, "%s", "cannot create the decoder");
    return false;
  }
  *info = png_create_info_struct(*png);
  if (*info == nullptr) {
    png_destroy_read_struct(png, nullptr, nullptr);
    std::snprintf(source->error, sizeof source->error, "%s", "cannot create the decoder");
    return false;
  }
  png_set_read_fn(*png, source, png_source_read);
  return true;
}

bool read_png_size(PngSource* source, Size* size) {
  png_structp png = nullptr;
  png_infop info = nullptr;
  if (!create_png_reader(source, &png, &info)) return false;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_read_info(png, info);
  *size = {png_get_image_width(png, info), png_get_image_height(png, info)};
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// Decodes into `picture`, already sized from the header.
bool read_png_pixels(PngSource* source, Picture* picture) {
  png_structp png = nullptr;
  png_infop info = nullptr;
  if (!create_png_reader(source, &png, &info)) return false;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_read_info(png, info);
  if (png_get_image_width(png, info) != picture->width || png_get_image_height(png, info) != picture->height) {
    png_error(png, "the header changed between reads");
  }
  const png_byte colour = png_get_color_type(png, info);
  const png_byte depth = png_get_bit_depth(png, info);
  const bool has_trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (has_trns) png_set_tRNS_to_alpha(png);
  if (depth == 16) png_set_strip_16(png);  // the high byte, not a rounded scaling
  if ((colour & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(png);
  if ((colour & PNG_COLOR_MASK_ALPHA) == 0 && !has_trns) png_set_filler(png, 0xff, PNG_FILLER_AFTER);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != std::size_t{picture->width} * 4) png_error(png, "unexpected row layout");
  // Each pass of an interlaced picture fills in more pixels of the same rows.
  for (int pass = 0; pass < passes; ++pass) {
    for (std::uint32_t y = 0; y < picture->height; ++y) png_read_row(png, picture->pixel(0, y), nullptr);
  }
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

Result<Size> header_size(std::string_view bytes, Format format) {
  Size size;
  if (format == Format::png) {
    PngSource source{bytes, 0, {}};
    if (!read_png_size(&source, &size)) return fail("PNG: {}", source.error);
  } else {
    WebPBitstreamFeatures features;
    auto status = WebPGetFeatures(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &features);
    if (status != VP8_STATUS_OK) return fail("WebP: {}", webp_reason(status));
    size = {static_cast<std::uint32_t>(features.width), static_cast<std::uint32_t>(features.height)};
  }
  if (size.width == 0 || size.height == 0) return fail("image has a zero dimension");
  return size;
}

// ---- PNG writing ----------------------------------------------------------------------------------
//
// libpng reports errors by longjmp, so the function that calls setjmp holds no object with a
// destructor; the output buffer and the error text live in the caller.

struct PngSink {
  std::string* out;
  char error[256];
};

void png_sink_write(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  sink->out->append(reinterpret_cast<const char*>(data), length);
}

void png_sink_flush(png_structp) {}

void png_sink_error(png_structp png, png_const_charp message) {
  auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  std::snprintf(sink->error, sizeof sink->error, "%s", message);
  png_longjmp(png, 1);
}

void png_sink_warning(png_structp, png_const_charp) {}

bool write_png(const Picture& picture, PngSink* sink) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, sink, png_sink_error, png_sink_warning);
  if (png == nullptr) {
    std::snprintf(sink->error, sizeof sink->error, "%s", "cannot create the encoder");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    std::snprintf(sink->error, sizeof sink->error, "%s", "cannot create the encoder");
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, sink, png_sink_write, png_sink_flush);
  png_set_compression_level(png, Z_BEST_SPEED);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_set_IHDR(png, info, picture.width, picture.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const std::size_t stride = std::size_t{picture.width} * 4;
  for (std::uint32_t y = 0; y < picture.height; ++y) {
    png_write_row(png, const_cast<png_bytep>(picture.rgba.data() + y * stride));
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

// ---- Resizing -------------------------------------------------------------------------------------

// For each output position along one axis: the first source index and the normalized weights of the
// source samples it reads.
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<float> weights;     // count[i] weights per output position, laid out one after another
  std::vector<std::size_t> offset;
};

Taps triangle_taps(std::uint32_t source, std::uint32_t target) {
  Taps taps;
  taps.first.resize(target);
  taps.count.resize(target);
  taps.offset.resize(target);
  const double scale = static_cast<double>(source) / target;
  const double reach = std::max(scale, 1.0);  // the triangle's half-width, in source pixels
  for (std::uint32_t i = 0; i < target; ++i) {
    const double center = (i + 0.5) * scale;
    auto lo = static_cast<std::int64_t>(std::floor(center - reach));
    auto hi = static_cast<std::int64_t>(std::ceil(center + reach));
    lo = std::max<std::int64_t>(lo, 0);
    hi = std::min<std::int64_t>(hi, source - 1);
    taps.offset[i] = taps.weights.size();
    double total = 0;
    std::int64_t first = -1;
    std::vector<double> local;
    for (std::int64_t j = lo; j <= hi; ++j) {
      double w = 1.0 - std::abs((j + 0.5 - center) / reach);
      if (w <= 0) {
        if (first < 0) continue;
        break;
      }
      if (first < 0) first = j;
      local.push_back(w);
      total += w;
    }
    if (first < 0) {  // the center sits between samples at an edge: take the nearest one
      first = std::clamp<std::int64_t>(static_cast<std::int64_t>(center), 0, source - 1);
      local.assign(1, 1.0);
      total = 1.0;
    }
    taps.first[i] = static_cast<std::uint32_t>(first);
    taps.count[i] = static_cast<std::uint32_t>(local.size());
    for (double w : local) taps.weights.push_back(static_cast<float>(w / total));
  }
  return taps;
}

// One source row resampled horizontally, in premultiplied floating point.
std::vector<float> horizontal_row(const Picture& source, std::uint32_t y, const Taps& taps, std::uint32_t width) {
  std::vector<float> out(std::size_t{width} * 4, 0.0f);
  const std::uint8_t* row = source.pixel(0, y);
  for (std::uint32_t x = 0; x < width; ++x) {
    float r = 0, g = 0, b = 0, a = 0;
    const float* w = taps.weights.data() + taps.offset[x];
    for (std::uint32_t k = 0; k < taps.count[x]; ++k) {
      const std::uint8_t* p = row + std::size_t{taps.first[x] + k} * 4;
      const float alpha = p[3] * (1.0f / 255.0f);
      const float wa = w[k] * alpha;
      r += wa * p[0];
      g += wa * p[1];
      b += wa * p[2];
      a += w[k] * p[3];
    }
    float* o = out.data() + std::size_t{x} * 4;
    o[0] = r;
    o[1] = g;
    o[2] = b;
    o[3] = a;
  }
  return out;
}

std::uint8_t to_byte(float value) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
}

}  // namespace

Picture Picture::blank(std::uint32_t width, std::uint32_t height) {
  Picture picture;
  picture.width = width;
  picture.height = height;
  picture.rgba.assign(std::size_t{width} * height * 4, 0);
  return picture;
}

std::optional<Format> detect(std::string_view bytes) {
  if (bytes.size() >= sizeof PNG_SIGNATURE && std::memcmp(bytes.data(), PNG_SIGNATURE, sizeof PNG_SIGNATURE) == 0) {
    return Format::png;
  }
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") return Format::webp;
  return std::nullopt;
}

std::string_view extension(Format format) { return format == Format::png ? "png" : "webp"; }

Result<Size> dimensions(std::string_view bytes) {
  auto format = detect(bytes);
  if (!format) return fail("The image is neither PNG nor WebP");
  return header_size(bytes, *format);
}

Result<Picture> decode(std::string_view bytes, std::uint64_t max_pixels) {
  auto format = detect(bytes);
  if (!format) return fail("The image is neither PNG nor WebP");
  Size size = QUIMBLY_TRY(header_size(bytes, *format));
  const std::uint64_t pixels = std::uint64_t{size.width} * size.height;
  if (pixels > max_pixels) {
    return fail("image of {} × {} pixels exceeds the limit of {} pixels", size.width, size.height, max_pixels);
  }
  Picture picture = Picture::blank(size.width, size.height);
  if (*format == Format::png) {
    PngSource source{bytes, 0, {}};
    if (!read_png_pixels(&source, &picture)) return fail("PNG: {}", source.error);
    return picture;
  }
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return fail("WebP: {}", webp_reason(VP8_STATUS_INVALID_PARAM));
  config.output.colorspace = MODE_RGBA;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = picture.rgba.data();
  config.output.u.RGBA.stride = static_cast<int>(size.width * 4);
  config.output.u.RGBA.size = picture.rgba.size();
  auto status = WebPDecode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &config);
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) return fail("WebP: {}", webp_reason(status));
  return picture;
}

Result<std::string> encode_png(const Picture& picture) {
  if (picture.width == 0 || picture.height == 0 ||
      picture.rgba.size() != std::size_t{picture.width} * picture.height * 4) {
    return fail("PNG: the pixel buffer does not match {} × {}", picture.width, picture.height);
  }
  std::string out;
  PngSink sink{&out, {}};
  if (!write_png(picture, &sink)) return fail("PNG: {}", sink.error);
  return out;
}

Picture crop(const Picture& picture, std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height) {
  x = std::min(x, picture.width);
  y = std::min(y, picture.height);
  width = std::min(width, picture.width - x);
  height = std::min(height, picture.height - y);
  Picture out = Picture::blank(width, height);
  // Nothing to copy, and an empty picture's pixels are no memory at all (a null pointer to memcpy).
  if (out.rgba.empty()) return out;
  for (std::uint32_t row = 0; row < height; ++row) {
    std::memcpy(out.pixel(0, row), picture.pixel(x, y + row), std::size_t{width} * 4);
  }
  return out;
}

Picture resize(const Picture& picture, std::uint32_t width, std::uint32_t height) {
  width = std::max<std::uint32_t>(width, 1);
  height = std::max<std::uint32_t>(height, 1);
  Picture out = Picture::blank(width, height);
  if (picture.width == 0 || picture.height == 0) return out;

  const Taps across = triangle_taps(picture.width, width);
  const Taps down = triangle_taps(picture.height, height);

  // Source rows are resampled horizontally on demand and kept only while an output row still needs
  // them: the windows of successive output rows only move down, so memory stays a few rows wide.
  std::deque<std::vector<float>> window;
  std::uint32_t window_first = 0;
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint32_t first = down.first[y];
    const std::uint32_t last = first + down.count[y] - 1;
    while (!window.empty() && window_first < first) {
      window.pop_front();
      ++window_first;
    }
    if (window.empty()) window_first = first;
    while (window_first + window.size() <= last) {
      window.push_back(horizontal_row(picture, window_first + static_cast<std::uint32_t>(window.size()), across, width));
    }
    const float* w = down.weights.data() + down.offset[y];
    for (std::uint32_t x = 0; x < width; ++x) {
      float r = 0, g = 0, b = 0, a = 0;
      for (std::uint32_t k = 0; k < down.count[y]; ++k) {
        const float* p = window[first - window_first + k].data() + std::size_t{x} * 4;
        r += w[k] * p[0];
        g += w[k] * p[1];
        b += w[k] * p[2];
        a += w[k] * p[3];
      }
      std::uint8_t* o = out.pixel(x, y);
      const std::uint8_t alpha = to_byte(a);
      o[3] = alpha;
      if (alpha == 0) continue;  // colour of a transparent pixel stays 0
      const float coverage = a * (1.0f / 255.0f);
      o[0] = to_byte(r / coverage);
      o[1] = to_byte(g / coverage);
      o[2] = to_byte(b / coverage);
    }
  }
  return out;
}

}  // namespace quimbly::image
