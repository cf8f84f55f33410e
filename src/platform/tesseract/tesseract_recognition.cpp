#include "platform/tesseract/tesseract_recognition.h"

#include <omp.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <map>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/thread_name.h"

namespace quimbly::platform::tesseract {

namespace {

// Screen pictures are about 96 dots per inch (twice that on a high-density display, where the text
// is drawn twice as large). Telling the engine spares it a guess it would announce on stderr.
constexpr int kScreenDpi = 96;

// The program's languages in its order: Simplified and Traditional Chinese, English, Japanese, Korean.
constexpr std::array<std::string_view, 5> kLanguages = {"chi_sim", "chi_tra", "eng", "jpn", "kor"};

// Band limits (see the header): the text a band should hold at least (in the measure of `text_amount`:
// about 0.7 s of reading of clean text on one core; an engine for a band takes about 0.35 s to make);
// no band is shorter than this many rows; at most this many bands.
constexpr double kTextPerBand = 5000;
constexpr std::uint32_t kBandRows = 200;
constexpr std::size_t kMostBands = 4;
// A change of brightness between neighbouring pixels of a row that counts as ink (of 255).
constexpr int kInkStep = 40;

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

// The Tesseract language of a user's language ("zh_CN.UTF-8", "en-GB", "ko"); none for others.
std::optional<std::string_view> language_of(std::string_view preferred) {
  std::string name;
  for (char c : preferred) {
    if (c == '.' || c == '@') break;
    name += c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  const std::string_view base = std::string_view(name).substr(0, name.find('_'));
  if (base == "zh") {
    for (std::string_view traditional : {"_tw", "_hk", "_mo", "_hant"}) {
      if (name.find(traditional) != std::string::npos) return "chi_tra";
    }
    return "chi_sim";
  }
  if (base == "en") return "eng";
  if (base == "ja") return "jpn";
  if (base == "ko") return "kor";
  return std::nullopt;
}

// The ink along row `y`: how many neighbouring pixels differ sharply in brightness.
std::uint32_t ink_along(const image::Picture& picture, std::uint32_t y) {
  std::uint32_t count = 0;
  const std::uint8_t* pixel = picture.rgba.data() + std::size_t{y} * picture.width * 4;
  auto brightness = [](const std::uint8_t* p) { return (p[0] * 2 + p[1] * 5 + p[2] + 4) / 8 * p[3] / 255 + (255 - p[3]); };
  int previous = brightness(pixel);
  for (std::uint32_t x = 1; x < picture.width; ++x) {
    pixel += 4;
    const int current = brightness(pixel);
    if (std::abs(current - previous) > kInkStep) ++count;
    previous = current;
  }
  return count;
}

std::size_t usable_bands() {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(cores > 1 ? cores - 1 : 1, 1, kMostBands);
}

// An engine of `languages`, or none when Tesseract cannot load them.
std::unique_ptr<::tesseract::TessBaseAPI> start_engine(const std::string& languages, const std::filesystem::path& tessdata) {
  auto api = std::make_unique<::tesseract::TessBaseAPI>();
  // Tesseract's own messages (a missing file, its guesses) are not the program's to print.
  api->SetVariable("debug_file", "/dev/null");
  if (languages.empty() || api->Init(tessdata.c_str(), languages.c_str(), ::tesseract::OEM_LSTM_ONLY) != 0) return nullptr;
  return api;
}

// The words of `band` of the picture (`rgb`, `width` × `height`), their boxes normalized to the whole
// picture. Tesseract's parallel regions run on the calling thread (a setting of each thread).
Result<std::vector<TextLine>> read_band(::tesseract::TessBaseAPI& api, const std::vector<std::uint8_t>& rgb,
                                        std::uint32_t width, std::uint32_t height, Band band) {
  omp_set_max_active_levels(0);
  std::vector<TextLine> words;
  const std::size_t stride = std::size_t{width} * 3;
  // The page's layout first; where it finds no text (a few lines of Korean alone, which its layout
  // analysis takes for no text at all), text found anywhere in no particular order, which the caller
  // orders anyway.
  for (const auto mode : {::tesseract::PSM_AUTO, ::tesseract::PSM_SPARSE_TEXT}) {
    api.SetPageSegMode(mode);
    api.SetImage(rgb.data() + band.top * stride, static_cast<int>(width), static_cast<int>(band.rows), 3,
                 static_cast<int>(stride));
    api.SetSourceResolution(kScreenDpi);
    if (api.Recognize(nullptr) != 0) {
      api.Clear();
      return fail("text recognition failed");
    }
    std::unique_ptr<::tesseract::ResultIterator> it(api.GetIterator());
    // Boxes in pixels of the band: left, top, right, bottom.
    std::vector<std::array<int, 4>> boxes;
    if (it && !it->Empty(::tesseract::RIL_WORD)) {
      do {
        std::unique_ptr<char[]> text(it->GetUTF8Text(::tesseract::RIL_WORD));
        std::array<int, 4> box{};
        if (!text || !it->BoundingBox(::tesseract::RIL_WORD, &box[0], &box[1], &box[2], &box[3])) continue;
        // A word the engine wrote with no blank before it, in the same line, continues the previous one
        // (the syllables of a Korean word, which it may take apart).
        if (!words.empty() && it->BlanksBeforeWord() == 0 && !it->IsAtBeginningOf(::tesseract::RIL_TEXTLINE)) {
          words.back().text += text.get();
          std::array<int, 4>& last = boxes.back();
          last = {std::min(last[0], box[0]), std::min(last[1], box[1]), std::max(last[2], box[2]), std::max(last[3], box[3])};
          continue;
        }
        words.push_back({.text = text.get()});
        boxes.push_back(box);
      } while (it->Next(::tesseract::RIL_WORD));
    }
    api.Clear();
    for (std::size_t i = 0; i < words.size(); ++i) {
      const auto& [left, top, right, bottom] = boxes[i];
      words[i].x = left / double(width);
      words[i].y = (band.top + top) / double(height);
      words[i].width = (right - left) / double(width);
      words[i].height = (bottom - top) / double(height);
    }
    if (!words.empty()) break;
  }
  return words;
}

}  // namespace

double text_amount(const image::Picture& picture) {
  std::uint64_t ink = 0;
  std::uint64_t inked_rows = 0;
  std::uint64_t runs = 0;
  bool in_run = false;
  for (std::uint32_t y = 0; y < picture.height; ++y) {
    const std::uint32_t along = ink_along(picture, y);
    ink += along;
    if (along > 0) {
      ++inked_rows;
      if (!in_run) ++runs;
    }
    in_run = along > 0;
  }
  return inked_rows == 0 ? 0 : double(ink) * double(runs) / double(inked_rows);
}

std::vector<Band> bands(const image::Picture& picture, std::size_t most) {
  const std::uint32_t height = picture.height;
  const auto by_text = static_cast<std::size_t>(text_amount(picture) / kTextPerBand);
  const std::size_t count = std::min({most, std::size_t{height / kBandRows}, by_text});
  if (count < 2) return {{0, height}};
  const std::uint32_t reach = static_cast<std::uint32_t>(height / count / 3);
  std::vector<std::uint32_t> cuts = {0};
  for (std::size_t i = 1; i < count; ++i) {
    const auto place = static_cast<std::uint32_t>(std::uint64_t{height} * i / count);
    std::uint32_t best = place;
    std::uint32_t best_ink = ink_along(picture, place);
    for (std::uint32_t distance = 1; distance <= reach && best_ink > 0; ++distance) {
      for (const std::uint32_t y : {place - distance, place + distance}) {
        if (const std::uint32_t at = ink_along(picture, y); at < best_ink) {
          best = y;
          best_ink = at;
        }
      }
    }
    cuts.push_back(best);
  }
  cuts.push_back(height);
  std::vector<Band> result;
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) result.push_back({cuts[i], cuts[i + 1] - cuts[i]});
  return result;
}

TesseractRecognition::TesseractRecognition(std::unique_ptr<::tesseract::TessBaseAPI> api, std::string languages,
                                           std::filesystem::path tessdata)
    : languages_(std::move(languages)), tessdata_(std::move(tessdata)), api_(std::move(api)) {}

TesseractRecognition::~TesseractRecognition() {
  if (api_) api_->End();
}

std::string TesseractRecognition::installed_languages(const std::vector<std::string>& preferred,
                                                      const std::filesystem::path& tessdata) {
  std::vector<std::string_view> order;
  for (const std::string& wanted : preferred) {
    const auto language = language_of(wanted);
    if (language && std::ranges::find(order, *language) == order.end()) order.push_back(*language);
  }
  for (std::string_view language : kLanguages) {
    if (std::ranges::find(order, language) == order.end()) order.push_back(language);
  }
  std::string joined;
  for (std::string_view language : order) {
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
  auto api = start_engine(languages, tessdata);
  if (!api) return fail("text recognition could not load the languages {} from {}", languages, key.second);
  std::shared_ptr<TesseractRecognition> engine(new TesseractRecognition(std::move(api), languages, tessdata));
  engines.emplace(std::move(key), engine);
  return engine;
}

Result<std::vector<TextLine>> TesseractRecognition::recognize(const image::Picture& picture) {
  if (picture.width == 0 || picture.height == 0) return std::vector<TextLine>{};
  const std::vector<std::uint8_t> rgb = on_white(picture);
  const std::vector<Band> parts = bands(picture, usable_bands());

  // The bands after the first, each by an engine of its own on a thread of its own; a band whose thread
  // cannot start is read after the first by the shared engine.
  std::vector<Result<std::vector<TextLine>>> results(parts.size(), std::vector<TextLine>{});
  std::vector<std::thread> helpers;
  std::vector<std::size_t> left_over;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    try {
      helpers.emplace_back([&, i] {
        name_this_thread("ocr-band");
        auto api = start_engine(languages_, tessdata_);
        if (!api) {
          results[i] = fail("text recognition failed");
          return;
        }
        results[i] = read_band(*api, rgb, picture.width, picture.height, parts[i]);
        api->End();
      });
    } catch (const std::system_error&) {
      left_over.push_back(i);
    }
  }
  {
    std::lock_guard lock(mutex_);
    results[0] = read_band(*api_, rgb, picture.width, picture.height, parts[0]);
    for (std::size_t i : left_over) results[i] = read_band(*api_, rgb, picture.width, picture.height, parts[i]);
  }
  for (std::thread& helper : helpers) helper.join();

  std::vector<TextLine> words;
  for (auto& result : results) {
    if (!result) return fail(std::move(result).error());
    words.insert(words.end(), std::make_move_iterator(result->begin()), std::make_move_iterator(result->end()));
  }
  return words;
}

UserRecognition::UserRecognition(const UserInfo& user, std::filesystem::path tessdata)
    : user_(user), tessdata_(std::move(tessdata)) {}

Result<std::vector<TextLine>> UserRecognition::recognize(const image::Picture& picture) {
  std::shared_ptr<TesseractRecognition> engine;
  {
    std::lock_guard lock(mutex_);
    if (!engine_) {
      const std::string languages = TesseractRecognition::installed_languages(user_.preferred_languages(), tessdata_);
      if (languages.empty()) return fail("text recognition has no language data in {}", tessdata_.string());
      engine_ = QUIMBLY_TRY(TesseractRecognition::shared(languages, tessdata_));
    }
    engine = engine_;
  }
  return engine->recognize(picture);
}

}  // namespace quimbly::platform::tesseract
