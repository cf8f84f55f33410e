// pimsy-art: draws the pictures of the sample pet Pimsy, an original orange-and-white kitten.
//
// It writes, into the folder given (normally resources/pets/pimsy of this repository):
//   spritesheet.webp                 the main sheet, 1536 × 2288 (8 columns of 192 × 208 cells, 11 rows)
//   outfits/moon-pajamas.webp        the same sheet with the kitten in night-blue pajamas
//   outfits/moon-pajamas-sleep.png   16 frames of 192 × 208 in one row (3072 × 208): asleep in pajamas
// The pet.json beside them is written by hand and is not touched. Both sheets are lossless WebP.
// `pimsy-art --sample-sleep FILE` writes instead the plain kitten asleep, in her own fur, as the same
// 16-frame PNG strip (normally resources/teaching/sample-sleep.png): the sleep strip a pet's saved-action
// archive keeps for the sample pet when she has none of her own.
//
// Sheet rows, top to bottom, with the cells used in each: idle 6, running-right 8, running-left 8,
// waving 4, jumping 5, failed 8, waiting 6, running (focused work: writing in a notebook) 6, review
// (looking through a magnifier) 6, then two rows of 8 gaze cells. Gaze cell k (row 9 holds k = 0..7,
// row 10 k = 8..15) looks towards k × 22.5 degrees, measured clockwise from straight up: k = 0 up,
// 4 right, 8 down, 12 left. Unused cells are left fully transparent.
//
// The tool is not part of the normal build. To run it:
//   cmake -S . -B build-art -G Ninja && cmake --build build-art --target pimsy-art
//   build-art/tools/pimsy-art/pimsy-art resources/pets/pimsy
//   build-art/tools/pimsy-art/pimsy-art --sample-sleep resources/teaching/sample-sleep.png
// It draws the same bytes on every run; the outputs are committed, so run it only after changing a
// drawing. Before writing, it checks that every used cell (and sleep frame) holds something, that
// nothing is cut off at a cell's edge, and that each encoded file decodes back to the drawing.
// `pimsy-art --preview DIR` writes, instead, enlarged contact sheets of every row over a checkerboard
// into DIR, for looking at the drawings.
#include <png.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kitten.h"
#include "raster.h"

namespace fs = std::filesystem;
using namespace pimsy;

namespace {

constexpr int CELL_W = 192, CELL_H = 208, COLUMNS = 8;
constexpr int SHEET_W = CELL_W * COLUMNS, SHEET_H = CELL_H * 11;
constexpr std::array<int, 11> USED = {6, 8, 8, 4, 5, 8, 6, 6, 6, 8, 8};
constexpr int SLEEP_FRAMES = 16;

struct Image {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
  Image(int w, int h) : width(w), height(h), rgba(std::size_t(w) * h * 4, 0) {}
};

// ---- the frames of each row ----

Pose idle(int f) {
  Pose p;
  static constexpr std::array<double, 6> breath = {0.0, 0.45, 0.8, 1.0, 0.65, 0.25};
  static constexpr std::array<double, 6> tail = {0.0, 0.15, 0.35, 0.55, 0.4, 0.15};
  p.breathe = breath[f];
  p.tail = tail[f];
  p.head = {0, -breath[f] * 1.2};
  if (f == 1) p.eyes = Eyes::blink;
  if (f == 3) p.twitch = 0.28;
  if (f == 5) p.look = {0.3, 0.1};
  return p;
}

Pose waving(int f) {
  Pose p;
  static constexpr std::array<Vec, 4> paw = {Vec{152, 108}, Vec{156, 82}, Vec{146, 74}, Vec{158, 88}};
  static constexpr std::array<double, 4> turn = {-0.5, 0.25, -0.3, 0.4};
  p.right = {true, paw[f], turn[f], true};
  p.tilt = -0.06 - 0.02 * (f % 2);
  p.head = {-2, 0};
  p.mouth = Mouth::open;
  p.eyes = (f == 1 || f == 2) ? Eyes::happy : Eyes::open;
  p.tail = f % 2 ? 0.6 : -0.2;
  return p;
}

Pose jumping(int f) {
  Pose p;
  switch (f) {
    case 0:  // crouch
      p.stretch = 0.87;
      p.ears = 0.25;
      p.look = {0, -0.8};
      p.mouth = Mouth::flat;
      p.head = {0, 4};
      break;
    case 1:  // spring up
      p.offset = {0, -9};
      p.stretch = 1.035;
      p.mouth = Mouth::open;
      p.left = {true, {60, 116}, -0.4, true};
      p.right = {true, {132, 116}, 0.4, true};
      p.tail = -0.5;
      break;
    case 2:  // top of the jump: paws up
      p.offset = {0, -17};
      p.eyes = Eyes::happy;
      p.mouth = Mouth::open;
      p.left = {true, {46, 76}, -0.6, true};
      p.right = {true, {146, 76}, 0.6, true};
      p.sparkle = 0.5;
      p.tail = 0.6;
      break;
    case 3:  // coming down
      p.offset = {0, -7};
      p.stretch = 1.025;
      p.mouth = Mouth::open;
      p.left = {true, {62, 128}, -0.3, true};
      p.right = {true, {130, 128}, 0.3, true};
      p.tail = 0.9;
      break;
    default:  // landed
      p.stretch = 0.92;
      p.eyes = Eyes::happy;
      p.sparkle = 0.9;
      break;
  }
  return p;
}

Pose failed(int f) {
  Pose p;
  static constexpr std::array<double, 8> ears = {0.15, 0.5, 0.8, 1.0, 1.0, 1.0, 1.0, 1.0};
  static constexpr std::array<double, 8> drop = {0, 3, 6, 8, 8, 9, 10, 9};
  static constexpr std::array<double, 8> tear = {-1, -1, 0.0, 0.3, 0.6, 0.9, -1, -1};
  static constexpr std::array<double, 8> gloom = {0, 0, 0.4, 0.8, 1, 1, 1, 0.85};
  p.ears = ears[f];
  p.head = {0, drop[f]};
  p.tilt = f >= 2 ? 0.05 : 0;
  p.tear = tear[f];
  p.gloom = gloom[f];
  p.stretch = 1 - drop[f] * 0.004;
  p.tail_low = std::min(1.0, f / 2.0);
  p.blush = false;
  p.look = {0, f >= 2 ? 0.6 : 0};
  if (f == 0) {
    p.eyes = Eyes::wide;
    p.mouth = Mouth::open;
  } else if (f == 6) {
    p.eyes = Eyes::blink;
    p.mouth = Mouth::frown;
  } else {
    p.eyes = Eyes::sad;
    p.mouth = Mouth::frown;
  }
  return p;
}

Pose waiting(int f) {
  Pose p;
  static constexpr std::array<int, 6> dots = {0, 1, 2, 3, 3, 3};
  static constexpr std::array<double, 6> tail = {-0.6, -0.1, 0.5, 0.9, 0.4, -0.2};
  p.dots = dots[f];
  p.tail = tail[f];
  p.look = {0.55, -0.7};
  p.head = {1, -1};
  p.tilt = 0.05;
  p.mouth = Mouth::flat;
  if (f == 4) p.eyes = Eyes::blink;
  if (f == 1 || f == 3) p.left = {true, {79, 181}, -0.15, false};  // tapping a paw
  return p;
}

Pose focused(int f) {
  Pose p;
  p.prop = Prop::notebook;
  p.look = {0.3, 1.2};
  p.head = {2, 5};
  p.tilt = 0.08 + 0.025 * std::sin(f * PI / 3);
  p.mouth = f % 3 == 2 ? Mouth::tongue : Mouth::smile;
  p.ears = 0.05;
  p.written = (f + 1) / 6.0;
  const double lines = p.written * 3;
  const int line = std::min(2, int(lines - 1e-9));
  const double part = lines - line;
  p.pencil = {101 + 40 * part + line * 1.5, 187.5 + line * 4 + 0.5};
  p.left = {true, {70, 186}, 0.1, true};
  p.right = {true, p.pencil + Vec{7, -9}, -0.6, true};
  p.tail = 0.3 * std::sin(f * PI / 3);
  p.breathe = 0.5 + 0.5 * std::sin(f * PI / 3);
  return p;
}

Pose review(int f) {
  Pose p;
  p.prop = Prop::magnifier;
  static constexpr std::array<Vec, 6> lens = {Vec{130, 100}, Vec{120, 90}, Vec{100, 80},
                                              Vec{72, 88},   Vec{62, 104}, Vec{104, 102}};
  p.lens = lens[f];
  p.right = {true, p.lens + Vec{14, 34}, -0.4, true};
  const Vec from_face = p.lens - Vec{96, 92};
  p.look = {std::clamp(from_face.x / 30, -1.0, 1.0), std::clamp(from_face.y / 20, -1.0, 1.0)};
  p.tilt = std::clamp(from_face.x / 400, -0.08, 0.08);
  p.head = {from_face.x * 0.06, 0};
  p.eyes = f == 2 ? Eyes::wide : Eyes::open;
  p.mouth = f == 2 ? Mouth::open : Mouth::smile;
  p.tail = 0.5 * std::sin(f * PI / 3);
  return p;
}

Pose gaze(int k) {
  Pose p;
  const double a = k * PI / 8;
  const Vec dir{std::sin(a), -std::cos(a)};
  p.look = dir * 1.2;
  p.head = {dir.x * 5, dir.y * 4};
  p.tilt = dir.x * 0.06;
  return p;
}

// Draws cell (row, col) of a sheet in `outfit`; false when the cell is unused.
bool draw_cell(Canvas& cv, int row, int col, Outfit outfit) {
  if (col >= USED[row]) return false;
  switch (row) {
    case 0: draw_sitting(cv, idle(col), outfit); break;
    case 1:
    case 2: draw_running(cv, col / 8.0, outfit); break;
    case 3: draw_sitting(cv, waving(col), outfit); break;
    case 4: draw_sitting(cv, jumping(col), outfit); break;
    case 5: draw_sitting(cv, failed(col), outfit); break;
    case 6: draw_sitting(cv, waiting(col), outfit); break;
    case 7: draw_sitting(cv, focused(col), outfit); break;
    case 8: draw_sitting(cv, review(col), outfit); break;
    default: draw_sitting(cv, gaze((row - 9) * 8 + col), outfit); break;
  }
  return true;
}

void put(Image& img, const Canvas& cv, int ox, int oy, bool mirror) {
  std::vector<std::uint8_t> cell(std::size_t(CELL_W) * CELL_H * 4);
  cv.copy_to(cell, CELL_W, 0, 0);
  for (int y = 0; y < CELL_H; ++y) {
    for (int x = 0; x < CELL_W; ++x) {
      const int sx = mirror ? CELL_W - 1 - x : x;
      for (int i = 0; i < 4; ++i) {
        img.rgba[(std::size_t(oy + y) * img.width + ox + x) * 4 + i] = cell[(std::size_t(y) * CELL_W + sx) * 4 + i];
      }
    }
  }
}

Image draw_sheet(Outfit outfit) {
  Image sheet(SHEET_W, SHEET_H);
  // Rows are independent and touch disjoint parts of the sheet, so each gets its own thread.
  std::vector<std::thread> rows;
  for (int row = 0; row < 11; ++row) {
    rows.emplace_back([&sheet, row, outfit] {
      for (int col = 0; col < COLUMNS; ++col) {
        Canvas cv(CELL_W, CELL_H);
        if (!draw_cell(cv, row, col, outfit)) continue;
        put(sheet, cv, col * CELL_W, row * CELL_H, row == 2);  // running-left is running-right mirrored
      }
    });
  }
  for (auto& t : rows) t.join();
  return sheet;
}

Image draw_sleep_strip(Outfit outfit) {
  Image strip(CELL_W * SLEEP_FRAMES, CELL_H);
  for (int f = 0; f < SLEEP_FRAMES; ++f) {
    Canvas cv(CELL_W, CELL_H);
    draw_sleeping(cv, double(f) / SLEEP_FRAMES, outfit);
    put(strip, cv, f * CELL_W, 0, false);
  }
  return strip;
}

// ---- checks ----

bool cell_has_ink(const Image& img, int x0, int y0) {
  for (int y = y0; y < y0 + CELL_H; ++y)
    for (int x = x0; x < x0 + CELL_W; ++x)
      if (img.rgba[(std::size_t(y) * img.width + x) * 4 + 3] != 0) return true;
  return false;
}

// The edges of the cell that something is drawn on ("top", "bottom", "left", "right"), empty when
// none is: a drawing that touches an edge is cut off there.
std::string edges_touched(const Image& img, int x0, int y0) {
  auto alpha = [&](int x, int y) { return img.rgba[(std::size_t(y) * img.width + x) * 4 + 3]; };
  bool top = false, bottom = false, left = false, right = false;
  for (int x = x0; x < x0 + CELL_W; ++x) {
    top = top || alpha(x, y0);
    bottom = bottom || alpha(x, y0 + CELL_H - 1);
  }
  for (int y = y0; y < y0 + CELL_H; ++y) {
    left = left || alpha(x0, y);
    right = right || alpha(x0 + CELL_W - 1, y);
  }
  std::string out;
  for (auto [hit, name] : {std::pair{top, "top"}, {bottom, "bottom"}, {left, "left"}, {right, "right"}})
    if (hit) out += out.empty() ? name : std::string(", ") + name;
  return out;
}

// Every used cell holds something and every unused one nothing; a drawing that strays into a
// neighbouring cell would show here too, as the cells are drawn on separate canvases.
bool check_sheet(const Image& sheet, const char* name) {
  bool good = true;
  for (int row = 0; row < 11; ++row) {
    for (int col = 0; col < COLUMNS; ++col) {
      const bool inked = cell_has_ink(sheet, col * CELL_W, row * CELL_H);
      if (const std::string cut = inked ? edges_touched(sheet, col * CELL_W, row * CELL_H) : ""; !cut.empty()) {
        std::cerr << name << ": row " << row << " column " << col << " is cut off at the " << cut << "\n";
        good = false;
      }
      if (inked != (col < USED[row])) {
        std::cerr << name << ": row " << row << " column " << col << (inked ? " should be empty\n" : " is empty\n");
        good = false;
      }
    }
  }
  return good;
}

// Every frame of a sleep strip holds something, cut off nowhere.
bool check_sleep_strip(const Image& strip, const char* name) {
  bool good = true;
  for (int f = 0; f < SLEEP_FRAMES; ++f) {
    if (!cell_has_ink(strip, f * CELL_W, 0)) {
      std::cerr << name << ": frame " << f << " is empty\n";
      good = false;
    } else if (const std::string cut = edges_touched(strip, f * CELL_W, 0); !cut.empty()) {
      std::cerr << name << ": frame " << f << " is cut off at the " << cut << "\n";
      good = false;
    }
  }
  return good;
}

// ---- encoding ----

bool write_bytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  return bool(out);
}

std::string encode_png(const Image& img, int level = 9) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), n);
      },
      nullptr);
  png_set_compression_level(png, level);
  png_set_IHDR(png, info, img.width, img.height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < img.height; ++y) {
    png_write_row(png, const_cast<png_bytep>(&img.rgba[std::size_t(y) * img.width * 4]));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::string encode_webp_lossless(const Image& img) {
  WebPConfig config;
  if (!WebPConfigInit(&config)) return {};
  WebPConfigLosslessPreset(&config, 9);
  WebPPicture pic;
  if (!WebPPictureInit(&pic)) return {};
  pic.use_argb = 1;
  pic.width = img.width;
  pic.height = img.height;
  if (!WebPPictureImportRGBA(&pic, img.rgba.data(), img.width * 4)) return {};
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  pic.writer = WebPMemoryWrite;
  pic.custom_ptr = &writer;
  const bool ok = WebPEncode(&config, &pic);
  WebPPictureFree(&pic);
  std::string out = ok ? std::string(reinterpret_cast<const char*>(writer.mem), writer.size) : std::string();
  WebPMemoryWriterClear(&writer);
  return out;
}

// Reads back what was encoded, so that the files are checked, not just the drawing.
std::optional<Image> decode(const std::string& bytes, bool webp) {
  if (webp) {
    int w = 0, h = 0;
    std::uint8_t* px = WebPDecodeRGBA(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &w, &h);
    if (!px) return std::nullopt;
    Image img(w, h);
    std::copy_n(px, img.rgba.size(), img.rgba.data());
    WebPFree(px);
    return img;
  }
  png_image pi{};
  pi.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&pi, bytes.data(), bytes.size())) return std::nullopt;
  pi.format = PNG_FORMAT_RGBA;
  Image img(int(pi.width), int(pi.height));
  if (!png_image_finish_read(&pi, nullptr, img.rgba.data(), 0, nullptr)) return std::nullopt;
  return img;
}

// Equal pixel for pixel; the colour under a fully transparent pixel does not count.
bool same_picture(const Image& a, const Image& b) {
  if (a.width != b.width || a.height != b.height) return false;
  for (std::size_t i = 0; i < a.rgba.size(); i += 4) {
    if (a.rgba[i + 3] != b.rgba[i + 3]) return false;
    if (a.rgba[i + 3] != 0 && !std::equal(&a.rgba[i], &a.rgba[i + 3], &b.rgba[i])) return false;
  }
  return true;
}

// ---- previews ----

// `cells` cells of `img` from (0, y0), enlarged `scale` times over a light checkerboard.
Image preview_row(const Image& img, int y0, int cells, int scale) {
  Image out(cells * CELL_W * scale, CELL_H * scale);
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      const std::uint8_t* s = &img.rgba[(std::size_t(y0 + y / scale) * img.width + x / scale) * 4];
      const bool light = ((x / 16) + (y / 16)) % 2 == 0;
      const bool border = (x / scale) % CELL_W == 0;
      const double bg = border ? 170 : light ? 248 : 232;
      const double a = s[3] / 255.0;
      std::uint8_t* d = &out.rgba[(std::size_t(y) * out.width + x) * 4];
      for (int i = 0; i < 3; ++i) d[i] = std::uint8_t(std::lround(s[i] * a + bg * (1 - a)));
      d[3] = 255;
    }
  }
  return out;
}

void write_previews(const fs::path& dir, const Image& fur, const Image& pajamas, const Image& sleep,
                    const Image& fur_sleep) {
  // Four cells to a picture, so that each is seen at twice its size.
  auto chunks = [&](const Image& img, int y0, int cells, const std::string& name) {
    for (int first = 0; first < cells; first += 4) {
      const int n = std::min(4, cells - first);
      Image part(CELL_W * n, CELL_H);
      for (int y = 0; y < CELL_H; ++y)
        std::copy_n(&img.rgba[(std::size_t(y0 + y) * img.width + CELL_W * first) * 4], CELL_W * n * 4,
                    &part.rgba[std::size_t(y) * part.width * 4]);
      write_bytes(dir / (name + "-" + std::to_string(first / 4) + ".png"), encode_png(preview_row(part, 0, n, 2), 1));
    }
  };
  for (int row = 0; row < 11; ++row) {
    chunks(fur, row * CELL_H, USED[row], "fur-row" + std::to_string(row));
    chunks(pajamas, row * CELL_H, USED[row], "pajamas-row" + std::to_string(row));
  }
  chunks(sleep, 0, SLEEP_FRAMES, "sleep");
  chunks(fur_sleep, 0, SLEEP_FRAMES, "fur-sleep");
  write_bytes(dir / "fur-sheet.png", encode_png(fur, 1));
  write_bytes(dir / "pajamas-sheet.png", encode_png(pajamas, 1));
}

}  // namespace

// The pages' icon: the first idle frame, centred in a square and reduced 4:1 by averaging each 4 × 4 block
// (colours weighted by their alpha, so the transparent surround leaves no dark fringe).
Image icon_of(const Image& sheet) {
  constexpr int kSide = CELL_H, kFactor = 4;
  Image square(kSide, kSide);
  const int left = (kSide - CELL_W) / 2;
  for (int y = 0; y < CELL_H; ++y) {
    std::copy_n(&sheet.rgba[std::size_t(y) * sheet.width * 4], CELL_W * 4,
                &square.rgba[(std::size_t(y) * kSide + left) * 4]);
  }
  Image icon(kSide / kFactor, kSide / kFactor);
  for (int y = 0; y < icon.height; ++y) {
    for (int x = 0; x < icon.width; ++x) {
      double sum[4] = {0, 0, 0, 0};
      for (int dy = 0; dy < kFactor; ++dy) {
        for (int dx = 0; dx < kFactor; ++dx) {
          const std::uint8_t* p = &square.rgba[(std::size_t(y * kFactor + dy) * kSide + x * kFactor + dx) * 4];
          for (int c = 0; c < 3; ++c) sum[c] += p[c] * p[3];
          sum[3] += p[3];
        }
      }
      std::uint8_t* q = &icon.rgba[(std::size_t(y) * icon.width + x) * 4];
      for (int c = 0; c < 3; ++c) q[c] = sum[3] > 0 ? std::uint8_t(sum[c] / sum[3] + 0.5) : 0;
      q[3] = std::uint8_t(sum[3] / (kFactor * kFactor) + 0.5);
    }
  }
  return icon;
}

int main(int argc, char** argv) {
  const bool preview = argc == 3 && std::string(argv[1]) == "--preview";
  const bool icon = argc == 3 && std::string(argv[1]) == "--icon";
  const bool sample_sleep = argc == 3 && std::string(argv[1]) == "--sample-sleep";
  if (argc != 2 && !preview && !icon && !sample_sleep) {
    std::cerr << "usage: pimsy-art OUTPUT_DIR | pimsy-art --preview DIR | pimsy-art --icon FILE.png | "
                 "pimsy-art --sample-sleep FILE.png\n";
    return 2;
  }
  if (sample_sleep) {
    const Image strip = draw_sleep_strip(Outfit::fur);
    if (!check_sleep_strip(strip, "sample sleep strip")) return 1;
    const std::string bytes = encode_png(strip);
    const std::optional<Image> back = bytes.empty() ? std::nullopt : decode(bytes, false);
    if (!back || !same_picture(*back, strip)) {
      std::cerr << "encoding " << argv[2] << " did not give back the drawing\n";
      return 1;
    }
    if (!write_bytes(argv[2], bytes)) {
      std::cerr << "could not write " << argv[2] << "\n";
      return 1;
    }
    std::cout << argv[2] << ": " << bytes.size() << " bytes\n";
    return 0;
  }
  const Image fur = draw_sheet(Outfit::fur);
  if (icon) return write_bytes(argv[2], encode_png(icon_of(fur))) ? 0 : 1;
  const Image pajamas = draw_sheet(Outfit::pajamas);
  const Image sleep = draw_sleep_strip(Outfit::pajamas);
  bool good = check_sheet(fur, "spritesheet");
  good = check_sheet(pajamas, "moon-pajamas") && good;
  good = check_sleep_strip(sleep, "sleep strip") && good;
  if (preview) {
    const Image fur_sleep = draw_sleep_strip(Outfit::fur);
    good = check_sleep_strip(fur_sleep, "sample sleep strip") && good;
    write_previews(argv[2], fur, pajamas, sleep, fur_sleep);
    return good ? 0 : 1;
  }
  if (!good) return 1;

  const fs::path out = argv[1];
  const std::array<std::pair<fs::path, std::string>, 3> files = {{
      {out / "spritesheet.webp", encode_webp_lossless(fur)},
      {out / "outfits" / "moon-pajamas.webp", encode_webp_lossless(pajamas)},
      {out / "outfits" / "moon-pajamas-sleep.png", encode_png(sleep)},
  }};
  const std::array<const Image*, 3> drawn = {&fur, &pajamas, &sleep};
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& [path, bytes] = files[i];
    const std::optional<Image> back = bytes.empty() ? std::nullopt : decode(bytes, i < 2);
    if (!back || !same_picture(*back, *drawn[i])) {
      std::cerr << "encoding " << path << " did not give back the drawing\n";
      return 1;
    }
    if (!write_bytes(path, bytes)) {
      std::cerr << "could not write " << path << "\n";
      return 1;
    }
    std::cout << path.string() << ": " << bytes.size() << " bytes\n";
  }
  return 0;
}
