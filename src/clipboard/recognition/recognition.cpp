#include "clipboard/recognition/recognition.h"

#include "base/utf8.h"
#include "clipboard/store.h"
#include "ocr/ocr.h"
#include "platform/thread_name.h"

namespace quimbly::clipboard::recognition {

namespace {

// How long the idle worker sleeps between looks at the App's end (a new job wakes it at once).
constexpr std::int64_t kIdleMs = 3'600'000;

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

}  // namespace

std::string_view cut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && is_continuation(text[end])) --end;
  return text.substr(0, end);
}

Worker::Worker(app::App& app, std::shared_ptr<platform::TextRecognition> engine)
    : app_(app), engine_(std::move(engine)) {}

bool Worker::offer(std::int64_t id, std::string png) {
  {
    std::lock_guard lock(mutex_);
    // Started under the lock: before it exists nothing checks for jobs under the App's lock, which the
    // thread's check takes before this one.
    if (!started_) {
      if (!app_.start_thread([worker = shared_from_this()] { worker->run(); })) return false;
      started_ = true;
    }
    if (jobs_.size() >= kWaitingJobs) return false;
    jobs_.push_back({id, std::move(png)});
  }
  app_.wake();
  return true;
}

void Worker::run() {
  platform::name_this_thread("clip-ocr");
  while (true) {
    std::optional<Job> job;
    {
      std::lock_guard lock(mutex_);
      if (!jobs_.empty()) {
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
    }
    if (job) {
      if (app_.is_stopping()) return;
      handle(*job);
      continue;
    }
    const bool going_on = app_.sleep_until(app_.clock().now_ms() + kIdleMs, [this] {
      std::lock_guard lock(mutex_);
      return !jobs_.empty();
    });
    if (!going_on) return;
  }
}

void Worker::handle(const Job& job) {
  auto found = app_.state<Clipboard>();
  if (!found) return;
  Clipboard& clipboard = **found;
  if (!clipboard.lock_recording()->prefs.ocrImages) return;
  const ocr::Recognized recognized = ocr::recognize(*engine_, job.png);
  if (recognized.error) return;
  const std::string_view text = cut(utf8::trim(recognized.text), kTextLimit);
  if (text.empty()) return;
  auto db = store::open(clipboard.db());
  if (!db) return;
  auto changed = store::set_recognised_text(*db, job.id, text);
  if (changed && *changed) clipboard.announce(kClipUpdated, nullptr);
}

std::function<void(std::int64_t id, const std::string& png)> worker_for(app::App& app,
                                                                        std::shared_ptr<platform::TextRecognition> engine) {
  auto worker = std::make_shared<Worker>(app, std::move(engine));
  return [worker](std::int64_t id, const std::string& png) { worker->offer(id, png); };
}

}  // namespace quimbly::clipboard::recognition
