// Sprite atlas check against a bare WebP decode of the same file, in the same run.
//
// The sheet is the largest one the program accepts (version 2: 1536 × 2288, 11 rows), drawn like a
// real pet: in every used cell an opaque, shaded figure with a transparent margin of 40 pixels above
// it, so the emptiness scan reads 40 transparent rows of each cell before it finds the figure. Encoded
// as lossless WebP with alpha, the usual form for sprite sheets. The check decodes the whole picture,
// so its cost should stay close to the decode alone (the goal is at most 1.5 ×); the counter
// "ratio_to_bare_decode" on the check's row reports it against the bare decode measured first.
#include <benchmark/benchmark.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include "base/image.h"
#include "library/atlas.h"

namespace {

using namespace quimbly;

std::string make_sheet() {
  image::Picture sheet = image::Picture::blank(library::ATLAS_WIDTH, library::ATLAS_HEIGHT_V2);
  for (std::uint32_t row = 0; row < library::USED_CELLS.size(); ++row) {
    for (std::uint32_t column = 0; column < library::USED_CELLS[row]; ++column) {
      const std::uint32_t left = column * library::CELL_WIDTH;
      const std::uint32_t top = row * library::CELL_HEIGHT;
      for (std::uint32_t y = 40; y < library::CELL_HEIGHT - 8; ++y) {
        for (std::uint32_t x = 24; x < library::CELL_WIDTH - 24; ++x) {
          const int dx = static_cast<int>(x) - 96, dy = static_cast<int>(y) - 124;
          if (dx * dx + dy * dy > 84 * 84) continue;
          std::uint8_t* p = sheet.pixel(left + x, top + y);
          p[0] = static_cast<std::uint8_t>(200 + (x + row * 7) % 56);
          p[1] = static_cast<std::uint8_t>(120 + (y + column * 5) % 80);
          p[2] = static_cast<std::uint8_t>(40 + (x * y) % 60);
          p[3] = 255;
        }
      }
    }
  }
  std::uint8_t* out = nullptr;
  const std::size_t size =
      WebPEncodeLosslessRGBA(sheet.rgba.data(), static_cast<int>(sheet.width), static_cast<int>(sheet.height),
                             static_cast<int>(sheet.width * 4), &out);
  std::string bytes(reinterpret_cast<const char*>(out), size);
  WebPFree(out);
  return bytes;
}

const std::string& sheet() {
  static const std::string bytes = [] {
    std::string made = make_sheet();
    auto checked = library::validate(made, 2);
    if (!checked || checked->extension != "webp") {
      std::cerr << "the benchmark sheet does not pass: " << (checked ? checked->extension : checked.error()) << "\n";
      std::abort();
    }
    return made;
  }();
  return bytes;
}

double bare_decode_ns = 0;

void BM_BareWebPDecode(benchmark::State& state) {
  const std::string& bytes = sheet();
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    int width = 0, height = 0;
    std::uint8_t* rgba = WebPDecodeRGBA(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &width, &height);
    benchmark::DoNotOptimize(rgba);
    WebPFree(rgba);
  }
  bare_decode_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                   static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["file_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_BareWebPDecode)->Unit(benchmark::kMillisecond);

void BM_ValidateAtlas(benchmark::State& state) {
  const std::string& bytes = sheet();
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto checked = library::validate(bytes, 2);
    benchmark::DoNotOptimize(checked);
  }
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                    static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  if (bare_decode_ns > 0) state.counters["ratio_to_bare_decode"] = ns / bare_decode_ns;
}
BENCHMARK(BM_ValidateAtlas)->Unit(benchmark::kMillisecond);

}  // namespace
