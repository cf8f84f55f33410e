/*
 * Draws the runs with Pango on a Cairo surface, then copies that surface pixel by pixel into an
 * RGBA picture. A later run lies over an earlier one, and what falls outside the surface is
 * clipped.
 */
#include "testing/text_picture.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <cstring>

namespace quimbly::testing {

image::Picture text_picture(std::uint32_t width, std::uint32_t height, const std::vector<TextRun>& runs) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(width), static_cast<int>(height));
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0, 0, 0);
  for (const TextRun& run : runs) {
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* font = pango_font_description_from_string("Sans");
    // The absolute size counts device units, so 32 means 32 pixels rather than points.
    pango_font_description_set_absolute_size(font, run.size_px * PANGO_SCALE);
    pango_layout_set_font_description(layout, font);
    pango_layout_set_text(layout, run.text.c_str(), -1);
    cairo_move_to(cr, run.x, run.y);
    pango_cairo_show_layout(cr, layout);
    pango_font_description_free(font);
    g_object_unref(layout);
  }
  // Pending drawing must reach the memory before it is read directly.
  cairo_surface_flush(surface);
  image::Picture picture = image::Picture::blank(width, height);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint32_t pixel;
      // Each pixel is a native-endian word with red in bits 16 to 23, so the shifts hold on either
      // byte order. Rows start at multiples of the stride, which may exceed width * 4.
      std::memcpy(&pixel, data + static_cast<std::size_t>(y) * stride + x * 4, 4);
      std::uint8_t* out = picture.pixel(x, y);
      out[0] = static_cast<std::uint8_t>(pixel >> 16);
      out[1] = static_cast<std::uint8_t>(pixel >> 8);
      out[2] = static_cast<std::uint8_t>(pixel);
      out[3] = 255;
    }
  }
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return picture;
}

}  // namespace quimbly::testing
