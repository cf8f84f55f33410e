// Text recognition as the program uses it: the lines the recognizer finds in a PNG picture, each with
// its box and the row it belongs to, and one text in reading order, rows separated by line feeds and
// the pieces of a row joined with a space or without one depending on their script.
//
// The recognizer answers through the bridge (`native::companion_ocr_png`, JSON); this module reads that
// answer and orders and joins its lines. Every coordinate is normalised to the picture (0 to 1 of its
// width for x and w, of its height for y and h) from its top-left corner.
//
// Ordering: lines sorted by y, ties by x (IEEE total order, stable); a line joins the last row when its
// vertical overlap with the row is more than half of the smaller of the two heights, otherwise it starts
// a new row; a row's lines are sorted by x.
//
// Joining, between the row's text so far (last character c) and the next trimmed piece (first character
// d), the first rule that applies:
//   nothing yet: no space; c or d is white space: none; c is an opening mark: none; d is a closing mark
//   or trailing punctuation: none; c or d is wide punctuation: none; c or d is a spaced letter (ASCII
//   letters and digits, Hangul): one space; otherwise none.
// So Chinese and Japanese pieces join without a space, Latin words, numbers and Korean get one, also
// next to Chinese or Japanese, and no space goes before a closing mark or after an opening one.
//
// Threads: pure functions; `recognize` blocks for the recognition (seconds for a screenful of text), so
// callers run it on a thread of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_reader.h"
#include "base/result.h"
#include "platform/text_recognition.h"

namespace quimbly::ocr {

// One line of the bridge's answer.
struct Line {
  std::string t;
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;

  // A box value that is null (how the writer writes a number that is not finite) reads as NaN, so that
  // the line is left out rather than the whole answer refused.
  static Result<Line> from_node(const json::Node& node);
};

// The bridge's answer: {"ok", "lines", "error"}.
struct Native {
  bool ok = false;
  std::vector<Line> lines;
  std::optional<std::string> error;

  static Result<Native> from_node(const json::Node& node);
};

// One line of the result: the text as the recognizer gave it, its box and its row (0 for the top row).
// JSON keys in this order: "t", "x", "y", "w", "h", "row".
struct Placed {
  std::string t;
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
  std::uint32_t row = 0;

  bool operator==(const Placed&) const = default;
};
json::Record to_json(const Placed& placed);

// The result: lines by row and, within a row, left to right; the joined text; the error, if any (then
// lines and text are empty). JSON keys in this order: "lines", "text", "error" (left out when none).
struct Recognized {
  std::vector<Placed> lines;
  std::string text;
  std::optional<std::string> error;
};
json::Record to_json(const Recognized& recognized);

// The text of `png` by `engine`. Never fails as a call: empty bytes give empty lines and text without
// asking the engine; a failure gives "error": the engine's or the decoder's text, or "recognize" when
// there is none or the answer cannot be read. A first attempt that finds nothing is made once more.
Recognized recognize(platform::TextRecognition& engine, std::string_view png);

// The result for the bridge's answer text (invalid UTF-8 read as U+FFFD): its error, or its lines
// ordered and joined (`layout`).
Recognized read_answer(std::string_view answer);

// Orders and joins `lines`: those whose trimmed text is empty or whose box is not finite are left out.
Recognized layout(std::vector<Line> lines);

}  // namespace quimbly::ocr
