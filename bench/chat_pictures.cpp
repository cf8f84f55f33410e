// A chat picture made from a 4000 × 3000 photo, as JPEG and as PNG: decoded and its 320 × 240
// thumbnail made and encoded through `chat_images::Picture::make`, against the floor done in the same
// run with the bare libraries: libjpeg-turbo / libpng decoding the whole picture to RGBA, an
// area-average reduction (alpha-weighted, every source pixel counted with its coverage) written here,
// and libpng encoding the thumbnail with the same settings as ours. The counter "vs_floor" on each of
// ours is its time over the floor's for the same file (the floor runs first).
//
// The photo is made in the set-up: smooth gradients with a fine texture, so that both files compress
// as a photograph would (the JPEG at quality 90, the PNG at the fastest level, as captures are).
#include <benchmark/benchmark.h>

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <png.h>
#include <zlib.h>

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "base/image.h"
#include "chat_images/chat_images.h"
#include "testing/jpeg.h"

namespace {

using namespace quimbly;

constexpr std::uint32_t kWidth = 4000;
constexpr std::uint32_t kHeight = 3000;
constexpr std::uint32_t kThumbWidth = 320;
constexpr std::uint32_t kThumbHeight = 240;

image::Picture photo() {
  image::Picture picture = image::Picture::blank(kWidth, kHeight);
  std::uint32_t noise = 12345;
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      noise = noise * 1664525u + 1013904223u;
      const int grain = static_cast<int>(noise >> 29) - 4;
      std::uint8_t* p = picture.pixel(x, y);
      p[0] = static_cast<std::uint8_t>(std::clamp(int(128 + 100 * std::sin(x / 300.0)) + grain, 0, 255));
      p[1] = static_cast<std::uint8_t>(std::clamp(int(128 + 90 * std::cos(y / 200.0)) + grain, 0, 255));
      p[2] = static_cast<std::uint8_t>(std::clamp(int((x + y) / 28) + grain, 0, 255));
      p[3] = 255;
    }
  }
  return picture;
}

struct Files {
  std::string jpeg;
  std::string png;
  Files() {
    const image::Picture picture = photo();
    jpeg = testing::jpeg(picture, 90);
    png = *image::encode_png(picture);
  }
};

const Files& files() {
  static const Files made;
  return made;
}

const std::string& file(int kind) { return kind == 0 ? files().jpeg : files().png; }

// ---- The floor -----------------------------------------------------------------------------------

std::vector<std::uint8_t> bare_jpeg(const std::string& bytes, std::uint32_t* width, std::uint32_t* height) {
  jpeg_decompress_struct info;
  jpeg_error_mgr error;
  info.err = jpeg_std_error(&error);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&info);
  *width = info.output_width;
  *height = info.output_height;
  std::vector<std::uint8_t> rgba(std::size_t{*width} * *height * 4);
  while (info.output_scanline < info.output_height) {
    JSAMPROW rows[8];
    const unsigned count = std::min(8u, info.output_height - info.output_scanline);
    for (unsigned i = 0; i < count; ++i) rows[i] = rgba.data() + std::size_t{info.output_scanline + i} * *width * 4;
    jpeg_read_scanlines(&info, rows, count);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return rgba;
}

std::vector<std::uint8_t> bare_png(const std::string& bytes, std::uint32_t* width, std::uint32_t* height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  png_image_begin_read_from_memory(&image, bytes.data(), bytes.size());
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(image));
  png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr);
  *width = image.width;
  *height = image.height;
  return rgba;
}

// Each output pixel the alpha-weighted mean of the source pixels it covers, partly covered ones by
// their share. Source rows are reduced across as they come and added into the one or two output rows
// they fall in.
std::vector<std::uint8_t> area_average(const std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height,
                                       std::uint32_t out_width, std::uint32_t out_height) {
  struct Span {
    std::uint32_t first;
    std::vector<float> weights;
  };
  auto spans = [](std::uint32_t source, std::uint32_t target) {
    std::vector<Span> out(target);
    const double scale = static_cast<double>(source) / target;
    for (std::uint32_t i = 0; i < target; ++i) {
      const double lo = i * scale, hi = (i + 1) * scale;
      out[i].first = static_cast<std::uint32_t>(lo);
      for (auto j = out[i].first; j < source && j < hi; ++j) {
        out[i].weights.push_back(static_cast<float>((std::min<double>(j + 1, hi) - std::max<double>(j, lo)) / scale));
      }
    }
    return out;
  };
  const std::vector<Span> across = spans(width, out_width);
  const std::vector<Span> down = spans(height, out_height);
  std::vector<float> accumulated(std::size_t{out_width} * out_height * 4, 0.0f);
  std::vector<float> row(std::size_t{out_width} * 4);
  std::uint32_t out_y = 0;
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* in = rgba.data() + std::size_t{y} * width * 4;
    for (std::uint32_t x = 0; x < out_width; ++x) {
      float r = 0, g = 0, b = 0, a = 0;
      const Span& span = across[x];
      for (std::size_t k = 0; k < span.weights.size(); ++k) {
        const std::uint8_t* p = in + std::size_t{span.first + k} * 4;
        const float wa = span.weights[k] * p[3];
        r += wa * p[0], g += wa * p[1], b += wa * p[2], a += wa;
      }
      float* o = row.data() + std::size_t{x} * 4;
      o[0] = r, o[1] = g, o[2] = b, o[3] = a;
    }
    while (out_y + 1 < out_height && down[out_y + 1].first <= y && down[out_y].first + down[out_y].weights.size() <= y) ++out_y;
    for (std::uint32_t target = out_y; target < out_height && down[target].first <= y; ++target) {
      const std::uint32_t k = y - down[target].first;
      if (k >= down[target].weights.size()) continue;
      const float w = down[target].weights[k];
      float* acc = accumulated.data() + std::size_t{target} * out_width * 4;
      for (std::size_t i = 0; i < row.size(); ++i) acc[i] += w * row[i];
    }
  }
  std::vector<std::uint8_t> out(accumulated.size());
  for (std::size_t i = 0; i < out.size(); i += 4) {
    const float a = accumulated[i + 3];
    out[i + 3] = static_cast<std::uint8_t>(std::clamp(std::lround(a), 0L, 255L));
    if (a <= 0) continue;
    for (int c = 0; c < 3; ++c) out[i + c] = static_cast<std::uint8_t>(std::clamp(std::lround(accumulated[i + c] / a), 0L, 255L));
  }
  return out;
}

void write_to(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}

std::string bare_encode(const std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, write_to, nullptr);
  png_set_compression_level(png, Z_BEST_SPEED);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < height; ++y) png_write_row(png, rgba.data() + std::size_t{y} * width * 4);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::map<int, double> floor_ns;

double mean_ns(const benchmark::State& state, std::chrono::steady_clock::duration total) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(total).count()) /
         static_cast<double>(state.iterations());
}

void BM_Floor(benchmark::State& state) {
  const std::string& bytes = file(static_cast<int>(state.range(0)));
  std::chrono::steady_clock::duration total{};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::uint32_t width = 0, height = 0;
    auto rgba = state.range(0) == 0 ? bare_jpeg(bytes, &width, &height) : bare_png(bytes, &width, &height);
    auto thumbnail = area_average(rgba, width, height, kThumbWidth, kThumbHeight);
    std::string png = bare_encode(thumbnail, kThumbWidth, kThumbHeight);
    benchmark::DoNotOptimize(png);
    total += std::chrono::steady_clock::now() - start;
  }
  floor_ns[static_cast<int>(state.range(0))] = mean_ns(state, total);
  state.SetLabel(state.range(0) == 0 ? "jpeg" : "png");
}

void BM_Ours(benchmark::State& state) {
  const std::string& bytes = file(static_cast<int>(state.range(0)));
  std::chrono::steady_clock::duration total{};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto picture = chat_images::Picture::make(bytes);
    if (!picture) {
      std::cerr << picture.error() << "\n";
      std::abort();
    }
    benchmark::DoNotOptimize(picture->thumbnail);
    total += std::chrono::steady_clock::now() - start;
  }
  state.SetLabel(state.range(0) == 0 ? "jpeg" : "png");
  if (floor_ns.count(static_cast<int>(state.range(0)))) {
    state.counters["vs_floor"] = mean_ns(state, total) / floor_ns[static_cast<int>(state.range(0))];
  }
}

// How far our thumbnail lies from the floor's, per channel: the DCT-scaled JPEG decode must look as
// the full decode reduced would.
void BM_ThumbnailDifference(benchmark::State& state) {
  const std::string& bytes = file(static_cast<int>(state.range(0)));
  int worst = 0;
  for (auto _ : state) {
    std::uint32_t width = 0, height = 0;
    auto rgba = state.range(0) == 0 ? bare_jpeg(bytes, &width, &height) : bare_png(bytes, &width, &height);
    auto floor = area_average(rgba, width, height, kThumbWidth, kThumbHeight);
    auto ours = image::decode(chat_images::Picture::make(bytes)->thumbnail);
    for (std::size_t i = 0; i < floor.size(); ++i) worst = std::max(worst, std::abs(int{floor[i]} - int{ours->rgba[i]}));
  }
  state.SetLabel(state.range(0) == 0 ? "jpeg" : "png");
  state.counters["max_channel_difference"] = worst;
}

BENCHMARK(BM_ThumbnailDifference)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Floor)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Ours)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
