// Text recognition: the program's recognition against Tesseract's API called bare on the same picture,
// in the same run, with the same languages (the five, an English-speaking user's order).
//
// The floor is the bare engine: one engine reading the whole picture on the calling thread, as the
// program's own engine does with each band. The program's work on top (decoding the PNG, the picture on
// white, estimating its text, the pieces checked, rows and joins) should stay within a tenth of it
// where the picture is read whole (0, 1). A picture with much text (2, 3, 4) is read in up to 4 bands
// side by side, each by an engine of its own made for it: its real time should be well under the
// floor's, for more time of all threads together (CPU, measured for the process).
//
// Pictures, each drawn black on white with the tests' text helper:
//   0  a captured window, 1568 × 980 (a common width on a high-density display): a title, a few lines
//      of body text and one Chinese line;
//   1  a 1280 × 800 screenshot of a text page: a title, a narrow side bar and 38 lines of 15-pixel
//      body text;
//   2  a whole 1920 × 1080 screen filled with 14-pixel text (some 12,000 characters: a worst case);
//   3  the same on a 3840 × 2160 screen at twice the scale (28-pixel text);
//   4  a whole 1920 × 1080 screen whose 14-pixel lines run past its right edge: words cut in half,
//      which the engine tries in each of its languages in turn (its slowest case here).
// Each run reads the whole picture, a quarter of a second to a dozen seconds, so two iterations suffice.
//
// BM_SnipToText: the snip card's way from a 1920 × 1080 snip (picture 2) to its text, apart from the
// engine (one that answers at once with the same few pieces): /0 reads the snip's pixels, as the card
// does; /1 is the round trip it once made, the snip encoded to PNG at its own size and decoded back for
// the engine. What /1 costs beyond /0 is what each card no longer spends before its text.
#include <benchmark/benchmark.h>
#include <omp.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <memory>

#include "capture_image/capture_image.h"
#include "ocr/ocr.h"
#include "platform/tesseract/tesseract_recognition.h"
#include "testing/text_picture.h"

namespace {

using namespace quimbly;

const char* const kWords[] = {"the",     "quick",   "brown",   "fox",       "jumps",   "over",    "lazy",
                              "dog",     "release", "notes",   "meeting",   "summary", "window",  "clipboard",
                              "history", "search",  "picture", "settings",  "weekly",  "planning"};

// Lines of words `size` pixels high from `top` to `bottom`, at `left`, `chars` characters or so each.
void fill(std::vector<testing::TextRun>& runs, double left, double top, double bottom, double size, int chars) {
  int k = 0;
  for (double y = top; y + size < bottom; y += size * 1.6) {
    std::string line;
    while (static_cast<int>(line.size()) < chars) {
      line += kWords[(k * 7 + k / 20) % 20];
      line += ' ';
      ++k;
    }
    runs.push_back({line, left, y, size});
  }
}

image::Picture draw(int which) {
  std::vector<testing::TextRun> runs;
  switch (which) {
    case 0:
      return testing::text_picture(1568, 980,
                                   {{"Weekly planning notes", 60, 40, 44},
                                    {"Review the pull requests that arrived over the weekend", 60, 150, 28},
                                    {"Send the meeting summary to the whole team before noon", 60, 210, 28},
                                    {"Book the room for Thursday and order lunch for eight", 60, 270, 28},
                                    {"明天下午三点开会", 60, 360, 30},
                                    {"Remember: the release candidate is due on Friday", 60, 450, 28}});
    case 1:
      runs.push_back({"Release notes for the weekly build", 260, 20, 28});
      for (int i = 0; i < 12; ++i) runs.push_back({kWords[(i * 3) % 20], 24, 80.0 + i * 40, 15});
      fill(runs, 260, 80, 790, 15, 110);
      return testing::text_picture(1280, 800, runs);
    case 2:
      fill(runs, 30, 20, 1070, 14, 210);
      return testing::text_picture(1920, 1080, runs);
    case 3:
      fill(runs, 60, 40, 2140, 28, 210);
      return testing::text_picture(3840, 2160, runs);
    default:
      fill(runs, 30, 20, 1070, 14, 260);
      return testing::text_picture(1920, 1080, runs);
  }
}

const image::Picture& picture(int which) {
  static const image::Picture pictures[] = {draw(0), draw(1), draw(2), draw(3), draw(4)};
  return pictures[which];
}

const std::string& languages() {
  static const std::string joined = platform::tesseract::TesseractRecognition::installed_languages({"en"});
  return joined;
}

// The program's recognition: PNG in, the ordered and joined text out.
void BM_Recognize(benchmark::State& state) {
  auto engine = platform::tesseract::TesseractRecognition::shared(languages());
  if (!engine) {
    state.SkipWithError(engine.error().c_str());
    return;
  }
  const std::string png = *image::encode_png(picture(static_cast<int>(state.range(0))));
  std::size_t characters = 0;
  for (auto _ : state) {
    ocr::Recognized read = ocr::recognize(**engine, png);
    characters = read.text.size();
    benchmark::DoNotOptimize(read);
  }
  state.counters["bytes_of_text"] = static_cast<double>(characters);
}
BENCHMARK(BM_Recognize)->Arg(1)->Arg(0)->Arg(2)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime()->MeasureProcessCPUTime();

// The pieces alone (no rows and joins), on the captured window.
void BM_Pieces(benchmark::State& state) {
  auto engine = platform::tesseract::TesseractRecognition::shared(languages());
  if (!engine) {
    state.SkipWithError(engine.error().c_str());
    return;
  }
  const std::string png = *image::encode_png(picture(0));
  for (auto _ : state) {
    auto found = ocr::pieces(**engine, png);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_Pieces)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime()->MeasureProcessCPUTime();

// An engine that answers at once, so that only the program's own work is timed.
class Answering final : public platform::TextRecognition {
 public:
  Result<std::vector<platform::TextLine>> recognize(const image::Picture&) override {
    return std::vector<platform::TextLine>{{"Weekly planning notes", 0.04, 0.04, 0.5, 0.05},
                                           {"明天下午三点开会", 0.04, 0.37, 0.3, 0.03}};
  }
};

void BM_SnipToText(benchmark::State& state) {
  const image::Picture& snip = picture(2);
  Answering engine;
  const bool round_trip = state.range(0) == 1;
  for (auto _ : state) {
    ocr::Recognized read = round_trip ? ocr::recognize(engine, *capture_image::encode(snip)) : ocr::recognize(engine, snip);
    benchmark::DoNotOptimize(read);
  }
}
BENCHMARK(BM_SnipToText)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Tesseract's API on the decoded picture: recognition and the words' texts and boxes. `state.range(1)`
// 1 runs Tesseract's parallel regions on the calling thread as the program does (the fair floor);
// 0 leaves OpenMP as Tesseract sets it up (its helper threads), for comparison.
void BM_TesseractBare(benchmark::State& state) {
  omp_set_max_active_levels(state.range(1) == 1 ? 0 : 1);
  tesseract::TessBaseAPI api;
  api.SetVariable("debug_file", "/dev/null");
  if (api.Init(platform::tesseract::kTessdataDir.c_str(), languages().c_str(), tesseract::OEM_LSTM_ONLY) != 0) {
    state.SkipWithError("Tesseract did not start");
    return;
  }
  api.SetPageSegMode(tesseract::PSM_AUTO);
  const image::Picture& bare = picture(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    api.SetImage(bare.rgba.data(), static_cast<int>(bare.width), static_cast<int>(bare.height), 4,
                 static_cast<int>(bare.width * 4));
    api.SetSourceResolution(96);
    api.Recognize(nullptr);
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    int words = 0;
    if (it) {
      do {
        std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_WORD));
        int left, top, right, bottom;
        it->BoundingBox(tesseract::RIL_WORD, &left, &top, &right, &bottom);
        ++words;
      } while (it->Next(tesseract::RIL_WORD));
    }
    benchmark::DoNotOptimize(words);
    api.Clear();
  }
  api.End();
}
BENCHMARK(BM_TesseractBare)
    ->Args({1, 1})
    ->Args({0, 1})
    ->Args({0, 0})
    ->Args({2, 1})
    ->Args({3, 1})
    ->Args({4, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

}  // namespace
