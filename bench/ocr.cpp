// Text recognition: the program's call (PNG in, JSON out) against Tesseract's API called bare on the
// same picture, in the same run. The engine is the floor: the call's own work (decoding the PNG, the
// picture on white, the answer's JSON) should stay within a tenth of it.
//
// The picture is screenshot-like: 1568 pixels wide (a common width of a captured window on a
// high-density display), 980 high, a title, a few lines of body text at screen sizes and one Chinese
// line. Each run recognizes the whole picture, about a second, so a few iterations suffice.
#include <benchmark/benchmark.h>
#include <omp.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <memory>

#include "native/ocr.h"
#include "platform/tesseract/tesseract_recognition.h"
#include "testing/text_picture.h"

namespace {

using namespace quimbly;

const image::Picture& screenshot() {
  static const image::Picture picture = testing::text_picture(
      1568, 980,
      {{"Weekly planning notes", 60, 40, 44},
       {"Review the pull requests that arrived over the weekend", 60, 150, 28},
       {"Send the meeting summary to the whole team before noon", 60, 210, 28},
       {"Book the room for Thursday and order lunch for eight", 60, 270, 28},
       {"明天下午三点开会", 60, 360, 30},
       {"Remember: the release candidate is due on Friday", 60, 450, 28}});
  return picture;
}

void BM_CompanionOcrPng(benchmark::State& state) {
  auto engine = platform::tesseract::TesseractRecognition::shared(platform::tesseract::TesseractRecognition::installed_languages());
  if (!engine) {
    state.SkipWithError(engine.error().c_str());
    return;
  }
  const std::string png = *image::encode_png(screenshot());
  for (auto _ : state) {
    std::string answer = native::companion_ocr_png(**engine, png);
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_CompanionOcrPng)->Unit(benchmark::kMillisecond)->Iterations(5);

// Tesseract's API on the decoded picture: recognition and the lines' texts and boxes. `state.range(0)`
// 1 runs Tesseract's parallel regions on the calling thread as the program does (the fair floor);
// 0 leaves OpenMP as Tesseract sets it up (its helper threads), for comparison.
void BM_TesseractBare(benchmark::State& state) {
  omp_set_max_active_levels(state.range(0) == 1 ? 0 : 1);
  tesseract::TessBaseAPI api;
  api.SetVariable("debug_file", "/dev/null");
  const std::string languages = platform::tesseract::TesseractRecognition::installed_languages();
  if (api.Init(platform::tesseract::kTessdataDir.c_str(), languages.c_str(), tesseract::OEM_LSTM_ONLY) != 0) {
    state.SkipWithError("Tesseract did not start");
    return;
  }
  api.SetPageSegMode(tesseract::PSM_AUTO);
  const image::Picture& picture = screenshot();
  for (auto _ : state) {
    api.SetImage(picture.rgba.data(), static_cast<int>(picture.width), static_cast<int>(picture.height), 4,
                 static_cast<int>(picture.width * 4));
    api.SetSourceResolution(96);
    api.Recognize(nullptr);
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    int lines = 0;
    if (it) {
      do {
        std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
        int left, top, right, bottom;
        it->BoundingBox(tesseract::RIL_TEXTLINE, &left, &top, &right, &bottom);
        ++lines;
      } while (it->Next(tesseract::RIL_TEXTLINE));
    }
    benchmark::DoNotOptimize(lines);
    api.Clear();
  }
  api.End();
}
BENCHMARK(BM_TesseractBare)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
