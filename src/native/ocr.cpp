/*
 * Turns PNG bytes into a compact JSON answer. The size is checked before decoding and the pixel
 * limit is passed to the decoder, so the engine sees only pictures within both; a failure at any
 * stage returns early as an error object.
 */
#include "native/ocr.h"

#include <fmt/format.h>

#include "base/image.h"
#include "base/json.h"
#include "base/utf8.h"

namespace quimbly::native {

namespace {

std::string failure(std::string_view error) {
  json::Record answer = json::Record::object();
  answer["ok"] = false;
  answer["error"] = std::string(error);
  return json::compact(answer);
}

}  // namespace

std::string companion_ocr_png(platform::TextRecognition& engine, std::string_view png) {
  json::Record answer = json::Record::object();
  answer["ok"] = true;
  answer["lines"] = json::Record::array();
  // Answered as success with no lines, without calling the decoder or the engine.
  if (png.empty()) return json::compact(answer);
  if (png.size() > kOcrMaxBytes)
    return failure(fmt::format("image of {} bytes exceeds the limit of {} bytes", png.size(), kOcrMaxBytes));
  auto picture = image::decode(png, kOcrMaxPixels);
  if (!picture) return failure(picture.error());

  auto lines = engine.recognize(*picture);
  // The second result replaces the first, so an empty run followed by a failed one is reported as
  // an error.
  if (!lines || lines->empty()) lines = engine.recognize(*picture);
  if (!lines) return failure(lines.error().empty() ? std::string("recognize") : lines.error());

  for (const platform::TextLine& line : *lines) {
    const std::string_view text = utf8::trim(line.text);
    if (text.empty()) continue;
    json::Record item = json::Record::object();
    item["t"] = std::string(text);
    item["x"] = line.x;
    item["y"] = line.y;
    item["w"] = line.width;
    item["h"] = line.height;
    answer["lines"].push_back(std::move(item));
  }
  return json::compact(answer);
}

}  // namespace quimbly::native
