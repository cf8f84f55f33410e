// Text recognition by Tesseract (its LSTM engine), over the language data Debian installs.
//
// The pieces handed over are Tesseract's words as it spaces them, each with its own box, not its text
// lines: the program joins the pieces of a row itself (ocr/ocr.h), by script, so that Chinese and
// Japanese characters come out without the spaces Tesseract often puts between them in a line, and
// Latin words and Korean with one. Words the engine wrote with no blank between them (it may take a
// Korean word apart into syllables) make one piece, so that the join adds no space inside a word.
//
// A picture's layout is analysed first; where that finds no text (a few lines of Korean alone, which
// the analysis takes for no text), text is looked for anywhere in no particular order.
//
// One engine per language set: `shared` creates it on first use and hands the same one to every later
// caller of that set; it lives for the process. Tesseract's engine is not reentrant, so each engine
// recognizes one picture at a time under its own lock (callers on other threads wait their turn).
// Tesseract's OpenMP parallel regions run on the calling thread alone (set for each thread that calls
// `recognize`): its spinning helper threads cost far more than they give on a busy desktop.
//
// Pictures with much text (a whole screen) are read in horizontal bands side by side: Tesseract's
// time grows with the amount of text, not with the pixels (each line is scaled to a fixed height before
// it is read), so a screenful of small text takes seconds on one thread whatever its resolution, and
// scaling the picture down would only lose small text. The amount of text is estimated from the
// picture's ink; a picture with enough for two bands or more (some 1.5 s of reading) is cut into up to
// 4 bands (fewer on a machine with fewer cores, none under 200 rows), each cut along the row with the
// least ink near its place, so that it runs between lines of text. The first band is read by the
// shared engine on the calling thread, each other by an engine of the same languages made for it on a
// thread of its own and dropped afterwards (an engine of the five languages takes about 0.35 s to make
// and holds about 150 MB, for the time of the picture only). A picture with less text is read whole.
//
// Languages are Tesseract's names ("chi_sim", "eng"). The program reads Simplified and Traditional
// Chinese, English, Japanese and Korean, of which those installed are used: first those among the
// user's languages, in the user's order, then the others in that order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/text_recognition.h"
#include "platform/user_info.h"

namespace tesseract {
class TessBaseAPI;
}

namespace quimbly::platform::tesseract {

// Debian's folder of Tesseract's language data.
inline const std::filesystem::path kTessdataDir = "/usr/share/tesseract-ocr/5/tessdata";

// Rows [top, top + rows) of a picture, read on their own.
struct Band {
  std::uint32_t top = 0;
  std::uint32_t rows = 0;
  bool operator==(const Band&) const = default;
};

// An estimate of the amount of text in `picture`, in proportion to Tesseract's time to read it: the
// ink of all rows (the sharp changes of brightness along them) divided by the mean height of the runs
// of rows with ink (so that larger text counts the same). Clean text at screen sizes reads at about
// 0.15 ms a unit on one core; 0 for a picture without ink.
double text_amount(const image::Picture& picture);

// The bands `picture` is read in, top to bottom and covering it: one per 5,000 units of text amount,
// at most `most` and each at least 200 rows high; each cut at the row with the least ink within a third
// of a band of its even place. One band (the whole picture) below two.
std::vector<Band> bands(const image::Picture& picture, std::size_t most);

class TesseractRecognition final : public TextRecognition {
 public:
  ~TesseractRecognition() override;

  // The engine for `languages` (joined by "+", "chi_sim+eng") with the data in `tessdata`, made on the
  // first call for that pair and the same object afterwards. Error: "text recognition could not load
  // the languages <languages> from <tessdata>".
  static Result<std::shared_ptr<TesseractRecognition>> shared(const std::string& languages,
                                                              const std::filesystem::path& tessdata = kTessdataDir);

  // Of "chi_sim", "chi_tra", "eng", "jpn", "kor", those whose data is in `tessdata`, joined by "+":
  // first those `preferred` names, in its order ("zh_CN", "zh-Hans" and "zh": Simplified Chinese;
  // "zh_TW", "zh_HK", "zh_MO", "zh-Hant": Traditional; "en", "ja", "ko" with any region), then the
  // others in the order above. Empty when none is installed.
  static std::string installed_languages(const std::vector<std::string>& preferred = {},
                                         const std::filesystem::path& tessdata = kTessdataDir);

  // Words (with their boxes) in Tesseract's reading order, band after band. Error: "text recognition
  // failed" when the engine gives up on the picture or a band's engine cannot be made.
  Result<std::vector<TextLine>> recognize(const image::Picture& picture) override;

 private:
  TesseractRecognition(std::unique_ptr<::tesseract::TessBaseAPI> api, std::string languages, std::filesystem::path tessdata);

  std::string languages_;
  std::filesystem::path tessdata_;
  std::mutex mutex_;
  std::unique_ptr<::tesseract::TessBaseAPI> api_;
};

// Recognition in the user's languages: on its first use, the shared engine of the installed languages
// in the order of `user`'s preferred ones (so the program loads no language data until a picture is
// read). Error: "text recognition has no language data in <tessdata>" when none is installed, or the
// engine's.
class UserRecognition final : public TextRecognition {
 public:
  // `user` outlives this object.
  explicit UserRecognition(const UserInfo& user, std::filesystem::path tessdata = kTessdataDir);

  Result<std::vector<TextLine>> recognize(const image::Picture& picture) override;

 private:
  const UserInfo& user_;
  std::filesystem::path tessdata_;
  std::mutex mutex_;
  std::shared_ptr<TesseractRecognition> engine_;
};

}  // namespace quimbly::platform::tesseract
