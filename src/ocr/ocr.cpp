#include "ocr/ocr.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>

#include "base/utf8.h"
#include "native/ocr.h"

namespace quimbly::ocr {

namespace {

constexpr std::string_view kRecognizeError = "recognize";

// A box value: any number, or null for one that was not finite.
Result<double> read_coordinate(const json::Node& node) {
  if (node.kind == json::Node::Kind::null) return std::numeric_limits<double>::quiet_NaN();
  return json::read<double>(node);
}

constexpr auto kLine = json::shape(
    "Line", false,
    std::make_tuple(json::field("t", &Line::t), json::field("x", &Line::x, json::Presence::required, &read_coordinate),
                    json::field("y", &Line::y, json::Presence::required, &read_coordinate),
                    json::field("w", &Line::w, json::Presence::required, &read_coordinate),
                    json::field("h", &Line::h, json::Presence::required, &read_coordinate)));

constexpr auto kNative = json::shape("Native", false,
                                     std::make_tuple(json::field("ok", &Native::ok),
                                                     json::field("lines", &Native::lines, json::Presence::defaulted),
                                                     json::field("error", &Native::error, json::Presence::optional)));

Recognized failed(std::string error) {
  Recognized result;
  result.error = std::move(error);
  return result;
}

// ---- Characters ----

// The first and the last character of valid UTF-8 text (not empty).
char32_t first_char(std::string_view text) {
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return b0;
  const std::size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  char32_t cp = b0 & (0x7F >> n);
  for (std::size_t i = 1; i < n && i < text.size(); ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  return cp;
}

char32_t last_char(std::string_view text) {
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
  if (is_opening_mark(c)) return false;
  if (is_closing_mark(d) || is_trailing_punctuation(d)) return false;
  if (is_wide_punctuation(c) || is_wide_punctuation(d)) return false;
  return is_spaced_letter(c) || is_spaced_letter(d);
}

bool total_less(double a, double b) { return std::strong_order(a, b) < 0; }

}  // namespace

Result<Line> Line::from_node(const json::Node& node) { return json::read_record<Line>(node, kLine); }

Result<Native> Native::from_node(const json::Node& node) { return json::read_record<Native>(node, kNative); }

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

Recognized layout(std::vector<Line> lines) {
  std::erase_if(lines, [](const Line& line) {
    return utf8::trim(line.t).empty() || !std::isfinite(line.x) || !std::isfinite(line.y) || !std::isfinite(line.w) ||
           !std::isfinite(line.h);
  });
  std::ranges::stable_sort(lines, [](const Line& a, const Line& b) {
    if (const auto order = std::strong_order(a.y, b.y); order != 0) return order < 0;
    return total_less(a.x, b.x);
  });

  // Rows, each compared only with the last one.
  std::vector<std::vector<Line>> rows;
  double top = 0;
  double bottom = 0;
  for (Line& line : lines) {
    if (!rows.empty()) {
      const double overlap = std::min(bottom, line.y + line.h) - std::max(top, line.y);
      const double smaller = std::min(line.h, bottom - top);
      if (smaller > 0 && overlap > smaller * 0.5) {
        top = std::min(top, line.y);
        bottom = std::max(bottom, line.y + line.h);
        rows.back().push_back(std::move(line));
        continue;
      }
    }
    top = line.y;
    bottom = line.y + line.h;
    rows.emplace_back().push_back(std::move(line));
  }

  Recognized result;
  for (std::size_t index = 0; index < rows.size(); ++index) {
    std::vector<Line>& row = rows[index];
    std::ranges::stable_sort(row, [](const Line& a, const Line& b) { return total_less(a.x, b.x); });
    if (index > 0) result.text += '\n';
    std::string row_text;
    for (Line& line : row) {
      const std::string_view piece = utf8::trim(line.t);
      if (!row_text.empty() && spaced(row_text, piece)) row_text += ' ';
      row_text += piece;
      result.lines.push_back({.t = std::move(line.t),
                              .x = line.x,
                              .y = line.y,
                              .w = line.w,
                              .h = line.h,
                              .row = static_cast<std::uint32_t>(index)});
    }
    result.text += row_text;
  }
  return result;
}

Recognized read_answer(std::string_view answer) {
  auto native = json::read_text<Native>(utf8::sanitize(answer));
  if (!native) return failed(std::string(kRecognizeError));
  if (!native->ok) return failed(native->error.value_or(std::string(kRecognizeError)));
  return layout(std::move(native->lines));
}

Recognized recognize(platform::TextRecognition& engine, std::string_view png) {
  if (png.empty()) return {};
  return read_answer(native::companion_ocr_png(engine, png));
}

}  // namespace quimbly::ocr
