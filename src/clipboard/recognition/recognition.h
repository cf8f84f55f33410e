// The clipboard history's text recognition: while the user keeps "ocrImages" on, the text in each
// picture the capture thread stores is read in the background and stored in the clip's `ocr` column,
// so that a search finds the picture by its words and the panel can show and copy them.
//
// One thread, "clip-ocr", started with the first picture offered, handles the pictures one after
// another in the order they came; at most 8 wait. A picture offered while 8 wait is dropped and keeps
// no recognised text until it is copied again (the capture thread then offers it anew). For each
// picture the worker reads "ocrImages" under the recording lock (off: dropped, so that turning it off
// stops the waiting work), reads its text (`ocr::Recognizer`), and stores it trimmed and cut to 16,384
// bytes on a character boundary; when a row changed, the pages hear "clip-updated". A recognition
// error, a blank text, a store that cannot be opened, a clip deleted meanwhile: nothing is stored and
// nothing announced.
//
// A thread that cannot be started drops the picture offered and leaves capture running; the next
// picture offered tries again.
//
// The worker is made for the history's state (`Clipboard`) before its capture thread starts, and the
// history's `recognise` offers it the pictures (`offer_to`).
//
// Threads: `offer` is called by the capture thread and never waits for recognition; the worker holds
// the recording lock only to read the preference, never while recognising or writing. The worker ends
// when the program stops (after the picture it is reading, if any).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "clipboard/recording/recording.h"
#include "core/threads.h"
#include "ocr/ocr.h"

namespace quimbly::clipboard::recognition {

inline constexpr std::size_t kWaitingJobs = 8;
inline constexpr std::size_t kTextLimit = 16'384;

class Worker : public std::enable_shared_from_this<Worker> {
 public:
  // Made by `std::make_shared` (its thread shares it). `threads` and `clipboard` outlive the thread,
  // which `threads` ends.
  Worker(app::Threads& threads, ocr::Recognizer recognizer, Clipboard& clipboard);
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Offers the picture `png` of the clip `id` without waiting: true when it waits for the worker, false
  // when it was dropped (8 waiting, or the thread could not start).
  bool offer(std::int64_t id, std::string png);

 private:
  struct Job {
    std::int64_t id = 0;
    std::string png;
  };

  void run();
  void handle(const Job& job);

  app::Threads& threads_;
  const ocr::Recognizer recognizer_;
  Clipboard& clipboard_;

  std::mutex mutex_;  // guards what follows
  std::deque<Job> jobs_;
  bool started_ = false;
};

// Makes `clipboard`'s capture thread offer `worker` every picture stored without recognised text
// (`Clipboard::recognise`); before the thread starts.
void offer_to(Clipboard& clipboard, std::shared_ptr<Worker> worker);

// At most `limit` bytes of the valid UTF-8 `text`, ending before the first character that would pass it.
std::string_view cut(std::string_view text, std::size_t limit);

}  // namespace quimbly::clipboard::recognition
