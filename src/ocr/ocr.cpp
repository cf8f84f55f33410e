/*
 * Turns the loose pieces of text a recognizer finds into rows and one joined text. A picture goes
 * through pieces, which checks its size, asks the engine and cleans the answer, and then through
 * layout, which groups, orders and joins. PNG bytes are decoded first and then take the same path.
 * Failures travel as a Result as far as laid_out, which turns them into the error field, so
 * recognize and read hand back a plain value.
 */
#include "ocr/ocr.h"

#include <algorithm>
#include <cmath>
#include <compare>

#include <fmt/format.h>

#include "base/image.h"
#include "base/utf8.h"

namespace quimbly::ocr {

namespace {

constexpr std::string_view kRecognizeError = "recognize";

Recognized failed(std::string error) {
  Recognized result;
  result.error = std::move(error);
  return result;
}

// ---- Characters ----

// The first and the last character of valid UTF-8 text (not empty).
char32_t first_char(std::string_view text) {
  // The lead byte gives the length n, and 0x7F >> n keeps its payload bits; each following byte
  // adds six more. For U+4E2D, bytes E4 B8 AD: n is 3, E4 & 0x0F gives 4, then 0x138, then 0x4E2D.
  // The index check keeps a cut-off character from reading past the end.
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return b0;
  const std::size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  char32_t cp = b0 & (0x7F >> n);
  for (std::size_t i = 1; i < n && i < text.size(); ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  return cp;
}

char32_t last_char(std::string_view text) {
  // Steps back over continuation bytes (10xxxxxx) to the lead byte. An empty text would make
  // size() - 1 wrap around, so layout calls spaced only once the row has text.
  std::size_t start = text.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return first_char(text.substr(start));
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_one_of(char32_t c, std::u32string_view set) { return set.find(c) != std::u32string_view::npos; }

bool is_opening_mark(char32_t c) { return is_one_of(c, U"([{\uFF08\u3010\u300A\u300C\u300E\u201C\u2018<"); }
bool is_closing_mark(char32_t c) { return is_one_of(c, U")]}\uFF09\u3011\u300B\u300D\u300F\u201D\u2019>"); }
bool is_trailing_punctuation(char32_t c) { return is_one_of(c, U",.:;!?%\u2026\u2025"); }
bool is_wide_punctuation(char32_t c) {
  return is_one_of(c, U"\u3001\u3002\u30FB\uFF01\uFF05\uFF0C\uFF0E\uFF1A\uFF1B\uFF1F\uFF61\uFF64\uFF65");
}
bool is_spaced_letter(char32_t c) {
  return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9') || (c >= 0x1100 && c <= 0x11FF) ||
         (c >= 0x3130 && c <= 0x318F) || (c >= 0xAC00 && c <= 0xD7A3);
}

// Whether one space goes between the row's text so far and the next piece (both not empty).
bool spaced(std::string_view before, std::string_view next) {
  const char32_t c = last_char(before);
  const char32_t d = first_char(next);
  if (is_white_space(c) || is_white_space(d)) return false;
  // The refusals must come before the letter test, which would otherwise split "a" from ")".
  // Opening marks count only on the left, closing marks and trailing punctuation only on the
  // right, so "a," followed by "b" still gets its space.
  if (is_opening_mark(c)) return false;
  if (is_closing_mark(d) || is_trailing_punctuation(d)) return false;
  if (is_wide_punctuation(c) || is_wide_punctuation(d)) return false;
  return is_spaced_letter(c) || is_spaced_letter(d);
}

// A plain < treats -0.0 and 0.0 as equal; the total order puts -0.0 first and stays a valid sort
// order for every double.
bool total_less(double a, double b) { return std::strong_order(a, b) < 0; }

}  // namespace

json::Record to_json(const Placed& placed) {
  json::Record out = json::Record::object();
  out["t"] = placed.t;
  out["x"] = placed.x;
  out["y"] = placed.y;
  out["w"] = placed.w;
  out["h"] = placed.h;
  out["row"] = placed.row;
  return out;
}

json::Record to_json(const Recognized& recognized) {
  json::Record out = json::Record::object();
  out["lines"] = json::Record::array();
  for (const Placed& placed : recognized.lines) out["lines"].push_back(to_json(placed));
  out["text"] = recognized.text;
  if (recognized.error) out["error"] = *recognized.error;
  return out;
}

Recognized layout(std::vector<platform::TextLine> pieces) {
  // Goes first, since an infinite or NaN box would spoil the overlap arithmetic below.
  std::erase_if(pieces, [](const platform::TextLine& piece) {
    return utf8::trim(piece.text).empty() || !std::isfinite(piece.x) || !std::isfinite(piece.y) ||
           !std::isfinite(piece.width) || !std::isfinite(piece.height);
  });
  std::ranges::stable_sort(pieces, [](const platform::TextLine& a, const platform::TextLine& b) {
    if (const auto order = std::strong_order(a.y, b.y); order != 0) return order < 0;
    return total_less(a.x, b.x);
  });

  // Rows, each compared only with the last one.
  std::vector<std::vector<platform::TextLine>> rows;
  double top = 0;
  double bottom = 0;
  for (platform::TextLine& piece : pieces) {
    if (!rows.empty()) {
      // A row from 0.10 to 0.14 and a piece at y 0.11 with height 0.04 overlap by 0.03, more than
      // half of 0.04, so the piece joins and the row now reaches 0.15. Pieces that lie apart give
      // a negative overlap.
      const double overlap = std::min(bottom, piece.y + piece.height) - std::max(top, piece.y);
      const double smaller = std::min(piece.height, bottom - top);
      // A piece or a row without height takes no partner, and an overlap of exactly half starts a
      // new row too.
      if (smaller > 0 && overlap > smaller * 0.5) {
        top = std::min(top, piece.y);
        bottom = std::max(bottom, piece.y + piece.height);
        rows.back().push_back(std::move(piece));
        continue;
      }
    }
    top = piece.y;
    bottom = piece.y + piece.height;
    rows.emplace_back().push_back(std::move(piece));
  }

  Recognized result;
  for (std::size_t index = 0; index < rows.size(); ++index) {
    std::vector<platform::TextLine>& row = rows[index];
    std::ranges::stable_sort(row, [](const platform::TextLine& a, const platform::TextLine& b) { return total_less(a.x, b.x); });
    if (index > 0) result.text += '\n';
    std::string row_text;
    for (platform::TextLine& piece : row) {
      const std::string_view trimmed = utf8::trim(piece.text);
      if (!row_text.empty() && spaced(row_text, trimmed)) row_text += ' ';
      row_text += trimmed;
      // trimmed points into piece.text, so it has to be appended before the text is moved away.
      result.lines.push_back({.t = std::move(piece.text),
                              .x = piece.x,
                              .y = piece.y,
                              .w = piece.width,
                              .h = piece.height,
                              .row = static_cast<std::uint32_t>(index)});
    }
    result.text += row_text;
  }
  return result;
}

Result<std::vector<platform::TextLine>> pieces(platform::TextRecognition& engine, const image::Picture& picture) {
  std::vector<platform::TextLine> kept;
  if (picture.width == 0 || picture.height == 0) return kept;
  // The product is taken in 64 bits so that large sides cannot wrap to a small number. The limit
  // itself is allowed: 8192 × 4096 is exactly 33554432 pixels and passes.
  if (std::uint64_t{picture.width} * picture.height > kMaxPixels) {
    return fail("image of {} × {} pixels exceeds the limit of {} pixels", picture.width, picture.height, kMaxPixels);
  }

  auto found = engine.recognize(picture);
  // The second answer replaces the first whatever it is: an empty result followed by a failure
  // reports the failure, and two empty ones give an empty list without an error.
  if (!found || found->empty()) found = engine.recognize(picture);
  if (!found) return fail(found.error().empty() ? std::string(kRecognizeError) : found.error());

  for (platform::TextLine& piece : *found) {
    const std::string_view text = utf8::trim(piece.text);
    if (text.empty()) continue;
    // first_char and last_char decode without checking, so the text must be valid UTF-8 before
    // layout sees it.
    piece.text = utf8::sanitize(text);
    kept.push_back(std::move(piece));
  }
  return kept;
}

Result<std::vector<platform::TextLine>> pieces(platform::TextRecognition& engine, std::string_view png) {
  if (png.empty()) return std::vector<platform::TextLine>{};
  if (png.size() > kMaxBytes) return fail("image of {} bytes exceeds the limit of {} bytes", png.size(), kMaxBytes);
  const image::Picture picture = QUIMBLY_TRY(image::decode(png, kMaxPixels));
  return pieces(engine, picture);
}

namespace {

Recognized laid_out(Result<std::vector<platform::TextLine>> found) {
  if (!found) return failed(found.error());
  return layout(std::move(*found));
}

}  // namespace

Recognized recognize(platform::TextRecognition& engine, const image::Picture& picture) {
  return laid_out(pieces(engine, picture));
}

Recognized recognize(platform::TextRecognition& engine, std::string_view png) { return laid_out(pieces(engine, png)); }

Recognized Recognizer::read(const image::Picture& picture) const {
  // A handle without an engine answers with an error value, so callers need not ask available()
  // first.
  if (!engine_) return failed(std::string(kRecognizeError));
  return recognize(*engine_, picture);
}

Recognized Recognizer::read(std::string_view png) const {
  if (!engine_) return failed(std::string(kRecognizeError));
  return recognize(*engine_, png);
}

}  // namespace quimbly::ocr
