// Text recognition by Tesseract (its LSTM engine), over the language data Debian installs.
//
// One engine per language set: `shared` creates it on first use and hands the same one to every later
// caller of that set; it lives for the process. Tesseract's engine is not reentrant, so each engine
// recognizes one picture at a time under its own lock (callers on other threads wait their turn).
// Tesseract's OpenMP parallel regions run on the calling thread alone (set for each thread that calls
// `recognize`): its spinning helper threads cost far more than they give on a busy desktop.
//
// Languages are Tesseract's names ("chi_sim", "eng"). The program asks for, in this order, Simplified
// and Traditional Chinese, English, Japanese and Korean, of which those installed are used.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/text_recognition.h"

namespace tesseract {
class TessBaseAPI;
}

namespace quimbly::platform::tesseract {

// Debian's folder of Tesseract's language data.
inline const std::filesystem::path kTessdataDir = "/usr/share/tesseract-ocr/5/tessdata";

class TesseractRecognition final : public TextRecognition {
 public:
  ~TesseractRecognition() override;

  // The engine for `languages` (joined by "+", "chi_sim+eng") with the data in `tessdata`, made on the
  // first call for that pair and the same object afterwards. Error: "text recognition could not load
  // the languages <languages> from <tessdata>".
  static Result<std::shared_ptr<TesseractRecognition>> shared(const std::string& languages,
                                                              const std::filesystem::path& tessdata = kTessdataDir);

  // Of "chi_sim", "chi_tra", "eng", "jpn", "kor" (in this order), those whose data is in `tessdata`,
  // joined by "+"; empty when none is.
  static std::string installed_languages(const std::filesystem::path& tessdata = kTessdataDir);

  // Lines of text (Tesseract's text lines, in its reading order) with their boxes. Error: "text
  // recognition failed" when the engine gives up on the picture.
  Result<std::vector<TextLine>> recognize(const image::Picture& picture) override;

 private:
  explicit TesseractRecognition(std::unique_ptr<::tesseract::TessBaseAPI> api);

  std::mutex mutex_;
  std::unique_ptr<::tesseract::TessBaseAPI> api_;
};

}  // namespace quimbly::platform::tesseract
