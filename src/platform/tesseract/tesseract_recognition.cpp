#include "platform/tesseract/tesseract_recognition.h"

#include <omp.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <map>
#include <system_error>


namespace quimbly::platform::tesseract {

namespace {

// Screen pictures are about 96 dots per inch (twice that on a high-density display, where the text
// is drawn twice as large). Telling the engine spares it a guess it would announce on stderr.
constexpr int kScreenDpi = 96;

// The picture on white, without alpha: Tesseract reads the colour channels only, so a transparent
// pixel would count as its (often black) colour.
std::vector<std::uint8_t> on_white(const image::Picture& picture) {
  std::vector<std::uint8_t> rgb(std::size_t{picture.width} * picture.height * 3);
  const std::uint8_t* in = picture.rgba.data();
  std::uint8_t* out = rgb.data();
  for (std::size_t i = 0, n = std::size_t{picture.width} * picture.height; i < n; ++i, in += 4, out += 3) {
    const unsigned alpha = in[3];
    for (int c = 0; c < 3; ++c) out[c] = static_cast<std::uint8_t>((in[c] * alpha + 255 * (255 - alpha) + 127) / 255);
  }
  return rgb;
}

}  // namespace

TesseractRecognition::TesseractRecognition(std::unique_ptr<::tesseract::TessBaseAPI> api) : api_(std::move(api)) {}

TesseractRecognition::~TesseractRecognition() {
  if (api_) api_->End();
}

std::string TesseractRecognition::installed_languages(const std::filesystem::path& tessdata) {
  std::string joined;
  for (const char* language : {"chi_sim", "chi_tra", "eng", "jpn", "kor"}) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(tessdata / (std::string(language) + ".traineddata"), error)) continue;
    if (!joined.empty()) joined += '+';
    joined += language;
  }
  return joined;
}

Result<std::shared_ptr<TesseractRecognition>> TesseractRecognition::shared(const std::string& languages,
                                                                           const std::filesystem::path& tessdata) {
  static std::mutex mutex;
  static std::map<std::pair<std::string, std::string>, std::shared_ptr<TesseractRecognition>> engines;
  std::lock_guard lock(mutex);
  auto key = std::make_pair(languages, tessdata.string());
  if (auto it = engines.find(key); it != engines.end()) return it->second;
  auto api = std::make_unique<::tesseract::TessBaseAPI>();
  // Tesseract's own messages (a missing file, its guesses) are not the program's to print.
  api->SetVariable("debug_file", "/dev/null");
  if (languages.empty() || api->Init(key.second.c_str(), languages.c_str(), ::tesseract::OEM_LSTM_ONLY) != 0)
    return fail("text recognition could not load the languages {} from {}", languages, key.second);
  api->SetPageSegMode(::tesseract::PSM_AUTO);
  std::shared_ptr<TesseractRecognition> engine(new TesseractRecognition(std::move(api)));
  engines.emplace(std::move(key), engine);
  return engine;
}

Result<std::vector<TextLine>> TesseractRecognition::recognize(const image::Picture& picture) {
  std::vector<TextLine> lines;
  if (picture.width == 0 || picture.height == 0) return lines;
  const std::vector<std::uint8_t> rgb = on_white(picture);
  // Tesseract spreads a recognition over OpenMP threads that busy-wait for each other; on a machine
  // whose cores are taken (a build, a game) that turns a second of work into tens of seconds. Its
  // parallel regions run on the calling thread alone (the setting is the calling thread's own):
  // recognitions run side by side on the program's threads instead, each engine one at a time.
  omp_set_max_active_levels(0);
  std::lock_guard lock(mutex_);
  api_->SetImage(rgb.data(), static_cast<int>(picture.width), static_cast<int>(picture.height), 3,
                 static_cast<int>(picture.width * 3));
  api_->SetSourceResolution(kScreenDpi);
  if (api_->Recognize(nullptr) != 0) {
    api_->Clear();
    return fail("text recognition failed");
  }
  std::unique_ptr<::tesseract::ResultIterator> it(api_->GetIterator());
  const double width = picture.width;
  const double height = picture.height;
  if (it) {
    do {
      std::unique_ptr<char[]> text(it->GetUTF8Text(::tesseract::RIL_TEXTLINE));
      int left = 0, top = 0, right = 0, bottom = 0;
      if (!text || !it->BoundingBox(::tesseract::RIL_TEXTLINE, &left, &top, &right, &bottom)) continue;
      lines.push_back({.text = text.get(),
                       .x = left / width,
                       .y = top / height,
                       .width = (right - left) / width,
                       .height = (bottom - top) / height});
    } while (it->Next(::tesseract::RIL_TEXTLINE));
  }
  api_->Clear();
  return lines;
}

}  // namespace quimbly::platform::tesseract
