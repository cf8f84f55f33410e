// Text recognition: the lines of text in a picture, with where they are.
//
// The engine is a seam: `platform::tesseract::TesseractRecognition` (platform/tesseract/) is the real one, built
// where Tesseract is installed. The program's users go through `ocr::Recognizer` (src/ocr/ocr.h), which
// checks and decodes the picture first and orders and joins what the engine hands over.
//
// Threads: `recognize` may be called from several threads at once.
#pragma once

#include <string>
#include <vector>

#include "base/image.h"
#include "base/result.h"

namespace quimbly::platform {

// One recognized piece of text: a line, or a word or phrase of one, as the engine hands them over (the
// program puts pieces in rows and joins them itself, ocr/ocr.h). The box is normalized to the picture
// (0 to 1) with the origin at its top left.
struct TextLine {
  std::string text;  // as the engine gives it (not trimmed)
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  bool operator==(const TextLine&) const = default;
};

class TextRecognition {
 public:
  virtual ~TextRecognition() = default;

  // The pieces of `picture` in the engine's reading order; empty when it holds no text. Error: the
  // engine's description of why it could not run.
  virtual Result<std::vector<TextLine>> recognize(const image::Picture& picture) = 0;
};

}  // namespace quimbly::platform
