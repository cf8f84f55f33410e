#include "base/image.h"

// clang-format off
#include <cstdio>  // jpeglib.h needs FILE declared first
#include <jpeglib.h>
#include <jerror.h>
// clang-format on
#include <gif_lib.h>
#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>
#include <webp/encode.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <csetjmp>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <memory>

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

// ---- JPEG reading ---------------------------------------------------------------------------------
//
// libjpeg ends the process in its default error handler; ours jumps back instead, with the library's
// message. The function that calls setjmp holds no object with a destructor: the picture and the error
// text live in the caller's job.

struct JpegError {
  jpeg_error_mgr manager;  // first, so the library's pointer to it is a pointer to the whole
  std::jmp_buf jump;
  char* message;
};

void jpeg_fail(j_common_ptr info) {
  auto* error = reinterpret_cast<JpegError*>(info->err);
  error->manager.format_message(info, error->message);
  std::longjmp(error->jump, 1);
}

// Warnings pass, but for the data ending early: libjpeg would fill the rest of the picture with grey.
void jpeg_message(j_common_ptr info, int level) {
  if (level == -1 && info->err->msg_code == JWRN_JPEG_EOF) jpeg_fail(info);
}

struct JpegJob {
  std::string_view bytes;
  Size at_least;       // pixels wanted: the smallest DCT scaling that keeps at least this many
  Picture* picture;    // null: read the header only
  Size size;           // the file's size
  char error[JMSG_LENGTH_MAX];
};

// Adobe's CMYK JPEGs store inverted samples; others store them as they are.
void cmyk_to_rgba(Picture* picture, bool inverted) {
  for (std::size_t i = 0; i < picture->rgba.size(); i += 4) {
    std::uint8_t* p = picture->rgba.data() + i;
    unsigned c = p[0], m = p[1], y = p[2], k = p[3];
    if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
    p[0] = static_cast<std::uint8_t>(c * k / 255);
    p[1] = static_cast<std::uint8_t>(m * k / 255);
    p[2] = static_cast<std::uint8_t>(y * k / 255);
    p[3] = 255;
  }
}

bool run_jpeg(JpegJob* job) {
  jpeg_decompress_struct info;
  JpegError error;
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = jpeg_fail;
  error.manager.emit_message = jpeg_message;
  error.message = job->error;
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(job->bytes.data()),
               static_cast<unsigned long>(job->bytes.size()));
  jpeg_read_header(&info, TRUE);
  job->size = {info.image_width, info.image_height};
  if (job->picture == nullptr) {
    jpeg_destroy_decompress(&info);
    return true;
  }
  for (unsigned denominator : {8u, 4u, 2u}) {
    if ((info.image_width + denominator - 1) / denominator >= job->at_least.width &&
        (info.image_height + denominator - 1) / denominator >= job->at_least.height) {
      info.scale_num = 1;
      info.scale_denom = denominator;
      break;
    }
  }
  const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
  info.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&info);
  if (info.output_components != 4) ERREXIT(&info, JERR_CONVERSION_NOTIMPL);
  *job->picture = Picture::blank(info.output_width, info.output_height);
  while (info.output_scanline < info.output_height) {
    JSAMPROW rows[8];
    const unsigned count = std::min(8u, info.output_height - info.output_scanline);
    for (unsigned i = 0; i < count; ++i) rows[i] = job->picture->pixel(0, info.output_scanline + i);
    jpeg_read_scanlines(&info, rows, count);
  }
  if (cmyk) cmyk_to_rgba(job->picture, info.saw_Adobe_marker);
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

// ---- GIF reading ----------------------------------------------------------------------------------
//
// Only the first image record is read, one record at a time: the rest of an animation is never
// looked at, so a file of many large frames costs no more than its first.

struct GifSource {
  std::string_view bytes;
  std::size_t offset = 0;
};

int gif_read(GifFileType* gif, GifByteType* out, int length) {
  auto* source = static_cast<GifSource*>(gif->UserData);
  const std::size_t count = std::min<std::size_t>(length < 0 ? 0 : length, source->bytes.size() - source->offset);
  std::memcpy(out, source->bytes.data() + source->offset, count);
  source->offset += count;
  return static_cast<int>(count);
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};

struct GifReader {
  std::unique_ptr<GifSource> source;  // giflib keeps a pointer to it
  std::unique_ptr<GifFileType, GifCloser> file;
};

std::string gif_reason(int error) {
  const char* text = GifErrorString(error);
  return text ? text : "unknown error";
}

// The open file with its logical screen read.
Result<GifReader> open_gif(std::string_view bytes) {
  GifReader reader{std::make_unique<GifSource>(GifSource{bytes}), nullptr};
  int error = 0;
  reader.file.reset(DGifOpen(reader.source.get(), gif_read, &error));
  if (!reader.file) return fail("GIF: {}", gif_reason(error));
  return reader;
}

Status gif_failure(const GifReader& gif) { return fail("GIF: {}", gif_reason(gif.file->Error)); }

// The first image record drawn into `canvas`, already sized to the logical screen and transparent.
Status read_gif_first_frame(GifReader& gif, Picture* canvas, std::uint64_t max_pixels) {
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif.file.get(), &type) == GIF_ERROR) return gif_failure(gif);
    if (type == TERMINATE_RECORD_TYPE) return fail("GIF: the file holds no picture");
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif.file.get(), &code, &block) == GIF_ERROR) return gif_failure(gif);
      if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4) {
        transparent = (block[1] & 1) ? block[4] : -1;
      }
      while (block != nullptr) {
        if (DGifGetExtensionNext(gif.file.get(), &block) == GIF_ERROR) return gif_failure(gif);
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif.file.get()) == GIF_ERROR) return gif_failure(gif);
    const GifImageDesc& frame = gif.file->Image;
    const auto width = static_cast<std::uint32_t>(std::max(frame.Width, 0));
    const auto height = static_cast<std::uint32_t>(std::max(frame.Height, 0));
    if (std::uint64_t{width} * height > max_pixels) {
      return fail("image of {} × {} pixels exceeds the limit of {} pixels", width, height, max_pixels);
    }
    const ColorMapObject* colours = frame.ColorMap ? frame.ColorMap : gif.file->SColorMap;
    if (colours == nullptr) return fail("GIF: the picture has no colour table");
    std::vector<GifByteType> line(std::max<std::uint32_t>(width, 1));
    // An interlaced frame sends rows 0, 8, 16, ..., then 4, 12, ..., then 2, 6, ..., then 1, 3, ...
    constexpr std::uint32_t kStart[] = {0, 4, 2, 1};
    constexpr std::uint32_t kStep[] = {8, 8, 4, 2};
    const int passes = frame.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
      const std::uint32_t start = frame.Interlace ? kStart[pass] : 0;
      const std::uint32_t step = frame.Interlace ? kStep[pass] : 1;
      for (std::uint32_t row = start; row < height; row += step) {
        if (DGifGetLine(gif.file.get(), line.data(), static_cast<int>(width)) == GIF_ERROR) return gif_failure(gif);
        const std::uint64_t y = std::uint64_t{row} + static_cast<std::uint32_t>(std::max(frame.Top, 0));
        if (y >= canvas->height) continue;
        for (std::uint32_t column = 0; column < width; ++column) {
          const std::uint64_t x = std::uint64_t{column} + static_cast<std::uint32_t>(std::max(frame.Left, 0));
          const int index = line[column];
          if (x >= canvas->width || index == transparent || index >= colours->ColorCount) continue;
          const GifColorType& colour = colours->Colors[index];
          std::uint8_t* p = canvas->pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
          p[0] = colour.Red;
          p[1] = colour.Green;
          p[2] = colour.Blue;
          p[3] = 255;
        }
      }
    }
    return ok();
  }
}

// ---- TIFF reading ---------------------------------------------------------------------------------
//
// libtiff over the bytes in memory, its errors and warnings kept from standard error: the first error
// is the decoder's text. Its own allocations are bounded too, so a damaged directory cannot make it
// take memory the pixel budget would not allow.

constexpr tmsize_t kTiffMaxSingleAlloc = tmsize_t{256} * 1024 * 1024;

struct TiffSource {
  std::string_view bytes;
  std::uint64_t offset = 0;
  std::string error;
};

tmsize_t tiff_read(thandle_t handle, void* out, tmsize_t size) {
  auto* source = static_cast<TiffSource*>(handle);
  if (size <= 0 || source->offset >= source->bytes.size()) return 0;
  const std::uint64_t count = std::min<std::uint64_t>(static_cast<std::uint64_t>(size), source->bytes.size() - source->offset);
  std::memcpy(out, source->bytes.data() + source->offset, count);
  source->offset += count;
  return static_cast<tmsize_t>(count);
}

tmsize_t tiff_write(thandle_t, void*, tmsize_t) { return -1; }

toff_t tiff_seek(thandle_t handle, toff_t offset, int whence) {
  auto* source = static_cast<TiffSource*>(handle);
  // Offsets are unsigned: a step back from the current place or the end comes as its wrap-around.
  const std::uint64_t base = whence == SEEK_CUR ? source->offset : whence == SEEK_END ? source->bytes.size() : 0;
  source->offset = base + offset;
  return source->offset;
}

int tiff_close(thandle_t) { return 0; }

toff_t tiff_size(thandle_t handle) { return static_cast<TiffSource*>(handle)->bytes.size(); }

int tiff_map(thandle_t, void**, toff_t*) { return 0; }

void tiff_unmap(thandle_t, void*, toff_t) {}

int tiff_error(TIFF*, void* user, const char*, const char* format, va_list args) {
  auto* source = static_cast<TiffSource*>(user);
  if (source->error.empty()) {
    char text[256];
    std::vsnprintf(text, sizeof text, format, args);
    source->error = text;
  }
  return 1;
}

int tiff_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
  void operator()(TIFF* file) const { TIFFClose(file); }
};
using TiffFile = std::unique_ptr<TIFF, TiffCloser>;

// The file with its first directory read; `source` outlives it.
Result<TiffFile> open_tiff(TiffSource* source) {
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (options == nullptr) return fail("TIFF: out of memory");
  TIFFOpenOptionsSetErrorHandlerExtR(options, tiff_error, source);
  TIFFOpenOptionsSetWarningHandlerExtR(options, tiff_warning, source);
  TIFFOpenOptionsSetMaxSingleMemAlloc(options, kTiffMaxSingleAlloc);
  // "m": no mapping, every read goes through tiff_read.
  TiffFile file(TIFFClientOpenExt("memory", "rm", source, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size,
                                  tiff_map, tiff_unmap, options));
  TIFFOpenOptionsFree(options);
  if (!file) return fail("TIFF: {}", source->error.empty() ? "the file cannot be read" : source->error);
  return file;
}

Result<Size> read_tiff_size(std::string_view bytes) {
  TiffSource source{bytes};
  TiffFile file = QUIMBLY_TRY(open_tiff(&source));
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  if (TIFFGetField(file.get(), TIFFTAG_IMAGEWIDTH, &width) != 1 || TIFFGetField(file.get(), TIFFTAG_IMAGELENGTH, &height) != 1)
    return fail("TIFF: the picture has no size");
  return Size{width, height};
}

// The first picture of the file into `picture`, already sized from the header. libtiff gives every
// layout as premultiplied RGBA; the colours are divided back by their alpha.
Status read_tiff_pixels(std::string_view bytes, Picture* picture) {
  TiffSource source{bytes};
  TiffFile file = QUIMBLY_TRY(open_tiff(&source));
  char reason[1024] = "";
  if (TIFFRGBAImageOK(file.get(), reason) != 1) return fail("TIFF: {}", reason);
  // Four bytes a pixel either way; the vector's storage is aligned for any scalar.
  auto* raster = reinterpret_cast<std::uint32_t*>(picture->rgba.data());
  if (TIFFReadRGBAImageOriented(file.get(), picture->width, picture->height, raster, ORIENTATION_TOPLEFT, 1) != 1)
    return fail("TIFF: {}", source.error.empty() ? "the pixel data cannot be read" : source.error);
  for (std::uint8_t* p = picture->rgba.data(); p != picture->rgba.data() + picture->rgba.size(); p += 4) {
    std::uint32_t value = 0;
    std::memcpy(&value, p, 4);
    const unsigned alpha = TIFFGetA(value);
    const unsigned colour[3] = {TIFFGetR(value), TIFFGetG(value), TIFFGetB(value)};
    for (int i = 0; i < 3; ++i) {
      p[i] = alpha == 0 || alpha == 255 ? static_cast<std::uint8_t>(colour[i])
                                        : static_cast<std::uint8_t>(std::min(255u, (colour[i] * 255 + alpha / 2) / alpha));
    }
    p[3] = static_cast<std::uint8_t>(alpha);
  }
  return ok();
}

// ---- BMP reading ----------------------------------------------------------------------------------
//
// Our own reader of the common uncompressed layouts: a file header, an info header of one of the known
// sizes, an optional palette and rows padded to four bytes, bottom-up unless the height is negative.

struct BmpHeader {
  Size size;
  bool top_down = false;
  unsigned bits = 0;
  std::uint64_t data_offset = 0;
  std::uint64_t palette_offset = 0;
  std::uint64_t palette_entries = 0;
  unsigned palette_entry_size = 4;
  bool bitfields = false;
  std::uint32_t masks[4] = {0, 0, 0, 0};  // red, green, blue, alpha
};

// The info-header sizes this reader takes; the OS/2 ones (16, 64) are recognized only to be refused
// with their own text.
constexpr std::uint32_t kBmpInfoSizes[] = {12, 40, 52, 56, 108, 124};
constexpr std::uint32_t kBmpKnownInfoSizes[] = {12, 16, 40, 52, 56, 64, 108, 124};

std::uint16_t le16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    static_cast<unsigned char>(bytes[at + 1]) << 8);
}

std::uint32_t le32(std::string_view bytes, std::size_t at) {
  return std::uint32_t{le16(bytes, at)} | std::uint32_t{le16(bytes, at + 2)} << 16;
}

Result<BmpHeader> read_bmp_header(std::string_view bytes) {
  if (bytes.size() < 18) return fail("BMP: the header is truncated");
  const std::uint32_t info_size = le32(bytes, 14);
  if (std::find(std::begin(kBmpInfoSizes), std::end(kBmpInfoSizes), info_size) == std::end(kBmpInfoSizes)) {
    return fail("BMP: an info header of {} bytes is not supported", info_size);
  }
  if (bytes.size() < 14 + std::size_t{info_size}) return fail("BMP: the header is truncated");
  BmpHeader header;
  header.data_offset = le32(bytes, 10);
  header.palette_offset = 14 + std::uint64_t{info_size};
  std::uint32_t compression = 0;
  std::uint32_t colours_used = 0;
  if (info_size == 12) {
    header.size = {le16(bytes, 18), le16(bytes, 20)};
    header.bits = le16(bytes, 24);
    header.palette_entry_size = 3;
  } else {
    const auto width = static_cast<std::int32_t>(le32(bytes, 18));
    const auto height = static_cast<std::int32_t>(le32(bytes, 22));
    if (width < 0) return fail("BMP: the width is negative");
    header.top_down = height < 0;
    header.size = {static_cast<std::uint32_t>(width),
                   static_cast<std::uint32_t>(std::abs(static_cast<std::int64_t>(height)))};
    header.bits = le16(bytes, 28);
    compression = le32(bytes, 30);
    colours_used = le32(bytes, 46);
  }
  if (compression == 1 || compression == 2) return fail("BMP: run-length compressed pictures are not supported");
  if (compression == 4 || compression == 5) return fail("BMP: embedded JPEG or PNG pictures are not supported");
  if (compression != 0 && compression != 3) return fail("BMP: compression {} is not supported", compression);
  if (header.bits != 1 && header.bits != 4 && header.bits != 8 && header.bits != 24 && header.bits != 32) {
    return fail("BMP: {} bits per pixel are not supported", header.bits);
  }
  if (compression == 3) {
    if (header.bits != 32) return fail("BMP: bit fields with {} bits per pixel are not supported", header.bits);
    header.bitfields = true;
    // A 40-byte header is followed by the three colour masks; later headers hold them, and from 56
    // bytes on the alpha mask too.
    if (info_size == 40) {
      if (bytes.size() < 14 + 40 + 12) return fail("BMP: the header is truncated");
      header.palette_offset += 12;
    }
    for (int i = 0; i < (info_size >= 56 ? 4 : 3); ++i) header.masks[i] = le32(bytes, 54 + 4 * i);
  }
  if (header.bits <= 8) {
    const std::uint64_t most = std::uint64_t{1} << header.bits;
    header.palette_entries = colours_used == 0 ? most : std::min<std::uint64_t>(colours_used, most);
    if (header.palette_offset + header.palette_entries * header.palette_entry_size > bytes.size()) {
      return fail("BMP: the palette is truncated");
    }
  }
  return header;
}

// One channel of a bit-field pixel, stretched to 0..255.
std::uint8_t bmp_channel(std::uint32_t value, std::uint32_t mask) {
  if (mask == 0) return 0;
  const int shift = std::countr_zero(mask);
  const std::uint64_t top = mask >> shift;
  return static_cast<std::uint8_t>(((value & mask) >> shift) * 255 / top);
}

// The pixels of a BMP into `picture`, already sized from the header.
Status read_bmp_pixels(std::string_view bytes, const BmpHeader& header, Picture* picture) {
  const std::uint64_t stride = (std::uint64_t{header.bits} * header.size.width + 31) / 32 * 4;
  std::uint64_t data_size = 0;
  if (__builtin_mul_overflow(stride, std::uint64_t{header.size.height}, &data_size) ||
      header.data_offset > bytes.size() || data_size > bytes.size() - header.data_offset) {
    return fail("BMP: the pixel data is truncated");
  }
  const auto* palette = reinterpret_cast<const std::uint8_t*>(bytes.data()) + header.palette_offset;
  for (std::uint32_t row = 0; row < header.size.height; ++row) {
    const std::uint32_t y = header.top_down ? row : header.size.height - 1 - row;
    const auto* in = reinterpret_cast<const std::uint8_t*>(bytes.data()) + header.data_offset + row * stride;
    std::uint8_t* out = picture->pixel(0, y);
    for (std::uint32_t x = 0; x < header.size.width; ++x, out += 4) {
      out[3] = 255;
      if (header.bits <= 8) {
        const unsigned per_byte = 8 / header.bits;
        const unsigned shift = 8 - header.bits * (x % per_byte + 1);
        const unsigned index = (in[x / per_byte] >> shift) & ((1u << header.bits) - 1);
        if (index >= header.palette_entries) {  // outside the palette: black
          out[0] = out[1] = out[2] = 0;
          continue;
        }
        const std::uint8_t* entry = palette + std::size_t{index} * header.palette_entry_size;
        out[0] = entry[2];
        out[1] = entry[1];
        out[2] = entry[0];
      } else if (header.bits == 24) {
        const std::uint8_t* p = in + std::size_t{x} * 3;
        out[0] = p[2];
        out[1] = p[1];
        out[2] = p[0];
      } else if (!header.bitfields) {  // 32 bits, the fourth byte unused
        const std::uint8_t* p = in + std::size_t{x} * 4;
        out[0] = p[2];
        out[1] = p[1];
        out[2] = p[0];
      } else {
        const std::uint8_t* p = in + std::size_t{x} * 4;
        const std::uint32_t value = p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t{p[3]} << 24;
        out[0] = bmp_channel(value, header.masks[0]);
        out[1] = bmp_channel(value, header.masks[1]);
        out[2] = bmp_channel(value, header.masks[2]);
        if (header.masks[3] != 0) out[3] = bmp_channel(value, header.masks[3]);
      }
    }
  }
  return ok();
}

Result<Size> header_size(std::string_view bytes, Format format) {
  Size size;
  switch (format) {
    case Format::png: {
      PngSource source{bytes, 0, {}};
      if (!read_png_size(&source, &size)) return fail("PNG: {}", source.error);
      break;
    }
    case Format::webp: {
      WebPBitstreamFeatures features;
      auto status = WebPGetFeatures(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &features);
      if (status != VP8_STATUS_OK) return fail("WebP: {}", webp_reason(status));
      size = {static_cast<std::uint32_t>(features.width), static_cast<std::uint32_t>(features.height)};
      break;
    }
    case Format::jpeg: {
      JpegJob job{bytes, {}, nullptr, {}};
      if (!run_jpeg(&job)) return fail("JPEG: {}", job.error);
      size = job.size;
      break;
    }
    case Format::gif: {
      GifReader gif = QUIMBLY_TRY(open_gif(bytes));
      size = {static_cast<std::uint32_t>(std::max(gif.file->SWidth, 0)),
              static_cast<std::uint32_t>(std::max(gif.file->SHeight, 0))};
      break;
    }
    case Format::bmp: {
      const auto header = QUIMBLY_TRY(read_bmp_header(bytes));
      size = header.size;
      break;
    }
    case Format::tiff: {
      size = QUIMBLY_TRY(read_tiff_size(bytes));
      break;
    }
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

// Red, green, blue and alpha of one pixel, summed four at a time.
using Pixel4 = float __attribute__((vector_size(16)));

// One source row resampled horizontally, in premultiplied floating point. The row is premultiplied
// once into `scratch`, so each tap is a single multiply-add of four lanes; two sums alternate so that
// successive taps do not wait on each other.
std::vector<Pixel4> horizontal_row(const Picture& source, std::uint32_t y, const Taps& taps, std::uint32_t width,
                                   std::vector<Pixel4>& scratch) {
  const std::uint8_t* row = source.pixel(0, y);
  scratch.resize(source.width);
  for (std::uint32_t x = 0; x < source.width; ++x) {
    const std::uint8_t* p = row + std::size_t{x} * 4;
    const float alpha = p[3] * (1.0f / 255.0f);
    scratch[x] = Pixel4{p[0] * alpha, p[1] * alpha, p[2] * alpha, static_cast<float>(p[3])};
  }
  std::vector<Pixel4> out(width);
  for (std::uint32_t x = 0; x < width; ++x) {
    const float* w = taps.weights.data() + taps.offset[x];
    const Pixel4* in = scratch.data() + taps.first[x];
    const std::uint32_t count = taps.count[x];
    Pixel4 even = {0, 0, 0, 0}, odd = {0, 0, 0, 0};
    std::uint32_t k = 0;
    for (; k + 1 < count; k += 2) {
      even += w[k] * in[k];
      odd += w[k + 1] * in[k + 1];
    }
    if (k < count) even += w[k] * in[k];
    out[x] = even + odd;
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

std::optional<Format> detect(std::string_view bytes, Formats accepted) {
  std::optional<Format> found;
  if (bytes.size() >= sizeof PNG_SIGNATURE && std::memcmp(bytes.data(), PNG_SIGNATURE, sizeof PNG_SIGNATURE) == 0) {
    found = Format::png;
  } else if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") {
    found = Format::webp;
  } else if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xff\xd8\xff") {
    found = Format::jpeg;
  } else if (bytes.size() >= 6 && (bytes.substr(0, 6) == "GIF87a" || bytes.substr(0, 6) == "GIF89a")) {
    found = Format::gif;
  } else if (bytes.size() >= 18 && bytes.substr(0, 2) == "BM" &&
             std::find(std::begin(kBmpKnownInfoSizes), std::end(kBmpKnownInfoSizes), le32(bytes, 14)) !=
                 std::end(kBmpKnownInfoSizes)) {
    found = Format::bmp;
  } else if (bytes.size() >= 8 && (bytes.substr(0, 4) == std::string_view("II*\0", 4) ||
                                   bytes.substr(0, 4) == std::string_view("MM\0*", 4) ||
                                   bytes.substr(0, 4) == std::string_view("II+\0", 4) ||
                                   bytes.substr(0, 4) == std::string_view("MM\0+", 4))) {
    found = Format::tiff;
  }
  if (found && !accepted.has(*found)) return std::nullopt;
  return found;
}

std::string_view extension(Format format) {
  switch (format) {
    case Format::png: return "png";
    case Format::webp: return "webp";
    case Format::jpeg: return "jpg";
    case Format::gif: return "gif";
    case Format::bmp: return "bmp";
    case Format::tiff: return "tiff";
  }
  return "";
}

namespace {

// "The image is neither PNG nor WebP", "The image is not PNG, WebP, JPEG, GIF or BMP".
std::string not_accepted(Formats accepted) {
  constexpr std::pair<Format, std::string_view> kNames[] = {
      {Format::png, "PNG"}, {Format::webp, "WebP"}, {Format::jpeg, "JPEG"}, {Format::gif, "GIF"}, {Format::bmp, "BMP"},
      {Format::tiff, "TIFF"}};
  std::vector<std::string_view> names;
  for (const auto& [format, name] : kNames) {
    if (accepted.has(format)) names.push_back(name);
  }
  if (names.size() == 2) return fmt::format("The image is neither {} nor {}", names[0], names[1]);
  std::string text = "The image is not ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " or " : ", ";
    text += names[i];
  }
  return text;
}

Result<Picture> decode_checked(std::string_view bytes, Size at_least, std::uint64_t max_pixels, Formats accepted) {
  auto format = detect(bytes, accepted);
  if (!format) return fail(not_accepted(accepted));
  Size size = QUIMBLY_TRY(header_size(bytes, *format));
  const std::uint64_t pixels = std::uint64_t{size.width} * size.height;
  if (pixels > max_pixels) {
    return fail("image of {} × {} pixels exceeds the limit of {} pixels", size.width, size.height, max_pixels);
  }
  switch (*format) {
    case Format::png: {
      Picture picture = Picture::blank(size.width, size.height);
      PngSource source{bytes, 0, {}};
      if (!read_png_pixels(&source, &picture)) return fail("PNG: {}", source.error);
      return picture;
    }
    case Format::webp: {
      Picture picture = Picture::blank(size.width, size.height);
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
    case Format::jpeg: {
      Picture picture;
      JpegJob job{bytes, at_least, &picture, {}};
      if (!run_jpeg(&job)) return fail("JPEG: {}", job.error);
      return picture;
    }
    case Format::gif: {
      GifReader gif = QUIMBLY_TRY(open_gif(bytes));
      Picture picture = Picture::blank(size.width, size.height);
      QUIMBLY_TRY(read_gif_first_frame(gif, &picture, max_pixels));
      return picture;
    }
    case Format::bmp: {
      const BmpHeader header = QUIMBLY_TRY(read_bmp_header(bytes));
      Picture picture = Picture::blank(size.width, size.height);
      QUIMBLY_TRY(read_bmp_pixels(bytes, header, &picture));
      return picture;
    }
    case Format::tiff: {
      Picture picture = Picture::blank(size.width, size.height);
      QUIMBLY_TRY(read_tiff_pixels(bytes, &picture));
      return picture;
    }
  }
  return fail(not_accepted(accepted));
}

}  // namespace

Result<Size> dimensions(std::string_view bytes, Formats accepted) {
  auto format = detect(bytes, accepted);
  if (!format) return fail(not_accepted(accepted));
  return header_size(bytes, *format);
}

Result<Picture> decode(std::string_view bytes, std::uint64_t max_pixels, Formats accepted) {
  // Asking for more than any file can hold keeps every format at its full size.
  return decode_checked(bytes, {UINT32_MAX, UINT32_MAX}, max_pixels, accepted);
}

Result<Picture> decode_reduced(std::string_view bytes, Size at_least, std::uint64_t max_pixels, Formats accepted) {
  return decode_checked(bytes, at_least, max_pixels, accepted);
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

Result<std::string> encode_webp_lossless(const Picture& picture) {
  if (picture.width == 0 || picture.height == 0 ||
      picture.rgba.size() != std::size_t{picture.width} * picture.height * 4) {
    return fail("WebP: the pixel buffer does not match {} × {}", picture.width, picture.height);
  }
  if (picture.width > WEBP_MAX_DIMENSION || picture.height > WEBP_MAX_DIMENSION) {
    return fail("WebP: {} × {} exceeds the format's {} pixels a side", picture.width, picture.height,
                WEBP_MAX_DIMENSION);
  }
  std::uint8_t* encoded = nullptr;
  const std::size_t size =
      WebPEncodeLosslessRGBA(picture.rgba.data(), static_cast<int>(picture.width), static_cast<int>(picture.height),
                             static_cast<int>(picture.width * 4), &encoded);
  std::unique_ptr<std::uint8_t, decltype(&WebPFree)> owned(encoded, &WebPFree);
  if (size == 0 || encoded == nullptr) return fail("WebP: the encoder failed");
  return std::string(reinterpret_cast<const char*>(encoded), size);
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
  std::deque<std::vector<Pixel4>> window;
  std::vector<Pixel4> scratch;
  std::vector<const Pixel4*> rows;  // the window's rows an output row reads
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
      window.push_back(
          horizontal_row(picture, window_first + static_cast<std::uint32_t>(window.size()), across, width, scratch));
    }
    const float* w = down.weights.data() + down.offset[y];
    rows.clear();
    for (std::uint32_t k = 0; k < down.count[y]; ++k) rows.push_back(window[first - window_first + k].data());
    for (std::uint32_t x = 0; x < width; ++x) {
      Pixel4 sum = {0, 0, 0, 0};
      for (std::size_t k = 0; k < rows.size(); ++k) sum += w[k] * rows[k][x];
      const float r = sum[0], g = sum[1], b = sum[2], a = sum[3];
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
