/*
 * Encodes text as a QR code with libqrencode and draws its dark modules as a single SVG path,
 * merging neighbours in a row into one rectangle; a failed encoding gives an empty string.
 */
#include "phone/qr.h"

#include <qrencode.h>

#include <memory>

#include <fmt/format.h>

namespace quimbly::phone {

std::string qr_svg(std::string_view text) {
  const std::string data(text);
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString(data.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
  if (!code || code->width <= 0) return "";
  const int n = code->width;
  // Integer ceiling of 180 / (n + 8): 25 modules give 212 / 33 = 6 pixels each, so the drawing is
  // 150 wide.
  const int side = std::max(1, (180 + n + 8 - 1) / (n + 8));
  const int size = n * side;
  std::string path;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n;) {
      if ((code->data[y * n + x] & 1) == 0) {
        ++x;
        continue;
      }
      int run = 1;
      while (x + run < n && (code->data[y * n + x + run] & 1) != 0) ++run;
      path += fmt::format("M{} {}h{}v{}h-{}z", x * side, y * side, run * side, side, run * side);
      x += run;
    }
  }
  return fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{0}\" viewBox=\"0 0 {0} {0}\" "
      "shape-rendering=\"crispEdges\"><rect width=\"{0}\" height=\"{0}\" fill=\"transparent\"/>"
      "<path fill=\"currentColor\" d=\"{1}\"/></svg>",
      size, path);
}

}  // namespace quimbly::phone
