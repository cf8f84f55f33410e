/*
 * Reads the text of stored pictures on one background thread. `offer` puts a picture in a queue
 * and wakes the thread; `run` takes pictures out one by one, and `handle` turns each into text
 * saved under the clip's id. The mutex covers the queue and the started flag, and is released
 * before a picture is read.
 */
#include "clipboard/recognition/recognition.h"

#include "base/utf8.h"
#include "clipboard/store.h"
#include "platform/thread_name.h"

namespace quimbly::clipboard::recognition {

namespace {

// How long the idle worker sleeps between looks at the program's end (a new job wakes it at once).
constexpr std::int64_t kIdleMs = 3'600'000;

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

}  // namespace

std::string_view cut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // With "abcé" (5 bytes) and limit 4, byte 4 is the second half of "é", so `end` steps back to 3
  // and "abc" is returned.
  std::size_t end = limit;
  while (end > 0 && is_continuation(text[end])) --end;
  return text.substr(0, end);
}

Worker::Worker(app::Threads& threads, ocr::Recognizer recognizer, Clipboard& clipboard)
    : threads_(threads), recognizer_(std::move(recognizer)), clipboard_(clipboard) {}

bool Worker::offer(std::int64_t id, std::string png) {
  {
    std::lock_guard lock(mutex_);
    // Started under the lock: before it exists nothing checks for jobs within `sleep_until`, whose own
    // lock the thread's check takes before this one.
    if (!started_) {
      // The lambda owns a reference to the worker, so the worker lives at least as long as its
      // thread's loop.
      if (!threads_.start_thread([worker = shared_from_this()] { worker->run(); })) return false;
      started_ = true;
    }
    if (jobs_.size() >= kWaitingJobs) return false;
    jobs_.push_back({id, std::move(png)});
  }
  threads_.wake();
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
      // Looked at before each picture, so a stop abandons those still queued instead of reading
      // them all first.
      if (threads_.is_stopping()) return;
      handle(*job);
      continue;
    }
    const bool going_on = threads_.sleep_until(threads_.clock().now_ms() + kIdleMs, [this] {
      std::lock_guard lock(mutex_);
      return !jobs_.empty();
    });
    if (!going_on) return;
  }
}

void Worker::handle(const Job& job) {
  // The lock is a temporary that ends with this condition, so recognition below runs without it.
  if (!clipboard_.lock_recording()->prefs.ocrImages) return;
  const ocr::Recognized recognized = recognizer_.read(job.png);
  if (recognized.error) return;
  const std::string_view text = cut(utf8::trim(recognized.text), kTextLimit);
  if (text.empty()) return;
  auto db = store::open(clipboard_.db());
  if (!db) return;
  auto changed = store::set_recognised_text(*db, job.id, text);
  if (changed && *changed) clipboard_.announce(kClipUpdated, nullptr);
}

void offer_to(Clipboard& clipboard, std::shared_ptr<Worker> worker) {
  clipboard.recognise = [worker = std::move(worker)](std::int64_t id, const std::string& png) { worker->offer(id, png); };
}

}  // namespace quimbly::clipboard::recognition
