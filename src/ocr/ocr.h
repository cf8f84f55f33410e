// Text recognition as the program uses it, over the desktop's recognizer (platform/text_recognition.h):
// the pieces of text it finds in a PNG picture, each with its box and the row it belongs to, and one
// text in reading order, rows separated by line feeds and the pieces of a row joined with a space or
// without one depending on their script. Its users (the snip card, the clipboard history's reading of
// copied pictures) take a `Recognizer` and get the result as a value; only a page gets it as JSON
// (`to_json`). The engine reads pixels: a picture the program holds (a snip) is read as it is, and only
// stored PNG bytes (the history's pictures) are decoded first.
//
// Every coordinate is normalised to the picture (0 to 1 of its width for x and w, of its height for y
// and h) from its top-left corner.
//
// Reading: a picture of more than kMaxPixels is refused (a PNG from its header, before it is decoded),
// and a PNG of more than kMaxBytes; a first attempt of the engine that finds nothing (or fails) is made once
// more; each piece's text is trimmed, with every sequence that is not UTF-8 replaced by U+FFFD, and a
// piece left blank is left out.
//
// Ordering: pieces whose box is not finite are left out; the rest sorted by y, ties by x (IEEE total
// order, stable); a piece joins the last row when its vertical overlap with the row is more than half of
// the smaller of the two heights, otherwise it starts a new row; a row's pieces are sorted by x.
//
// Joining, between the row's text so far (last character c) and the next trimmed piece (first character
// d), the first rule that applies:
//   nothing yet: no space; c or d is white space: none; c is an opening mark: none; d is a closing mark
//   or trailing punctuation: none; c or d is wide punctuation: none; c or d is a spaced letter (ASCII
//   letters and digits, Hangul): one space; otherwise none.
// So Chinese and Japanese pieces join without a space, Latin words, numbers and Korean get one, also
// next to Chinese or Japanese, and no space goes before a closing mark or after an opening one.
//
// Threads: pure functions, and a `Recognizer` may be used from several threads at once; reading a
// picture blocks for the recognition (seconds for a screenful of text), so callers run it on a thread of
// their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/image.h"
#include "base/json.h"
#include "base/result.h"
#include "platform/text_recognition.h"

namespace quimbly::ocr {

// The largest PNG taken, and the most pixels decoded: a 8K × 4K screen is within both.
inline constexpr std::size_t kMaxBytes = 64 * 1024 * 1024;
inline constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 25;

// One piece of the result: its text as laid out (trimmed when read from a picture), its box and its row
// (0 for the top row).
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

// The result: pieces by row and, within a row, left to right; the joined text; the error, if any (then
// lines and text are empty). JSON keys in this order: "lines", "text", "error" (left out when none).
struct Recognized {
  std::vector<Placed> lines;
  std::string text;
  std::optional<std::string> error;
};
json::Record to_json(const Recognized& recognized);

// The pieces of `picture` by `engine`, read as above, in the engine's order; none for an empty picture
// (without asking the engine). Errors: the picture refused ("image of <w> × <h> pixels exceeds the limit
// of <m> pixels"), or the engine's text when both attempts failed ("recognize" when it gave none).
Result<std::vector<platform::TextLine>> pieces(platform::TextRecognition& engine, const image::Picture& picture);
// The same for the picture `png` decodes to; none for no bytes. Errors, besides those: "image of <n>
// bytes exceeds the limit of <m> bytes", the decoder's text for its pixels or its format.
Result<std::vector<platform::TextLine>> pieces(platform::TextRecognition& engine, std::string_view png);

// Orders and joins `pieces`: those whose trimmed text is empty or whose box is not finite are left out;
// a placed piece keeps the text it was given.
Recognized layout(std::vector<platform::TextLine> pieces);

// The text of `picture` (or `png`) by `engine`: its `pieces` laid out. Never fails as a call: an empty
// picture or empty bytes give empty lines and text; a failure gives the pieces' error.
Recognized recognize(platform::TextRecognition& engine, const image::Picture& picture);
Recognized recognize(platform::TextRecognition& engine, std::string_view png);

// The program's text recognition: the desktop's recognizer, where it has one. A handle: copies share
// the recognizer.
class Recognizer {
 public:
  // `engine`: none where the desktop reads no text.
  explicit Recognizer(std::shared_ptr<platform::TextRecognition> engine = nullptr) : engine_(std::move(engine)) {}

  // Whether the desktop reads text at all.
  bool available() const { return engine_ != nullptr; }

  // The text of `picture` (`recognize`); without a recognizer, the error "recognize".
  Recognized read(const image::Picture& picture) const;
  // The same for stored PNG bytes, decoded first.
  Recognized read(std::string_view png) const;

 private:
  std::shared_ptr<platform::TextRecognition> engine_;
};

}  // namespace quimbly::ocr
