// The capture thread: woken by each change of the clipboard (the pasteboard's notice) while recording is
// on, reads the new copy into the pending queue, stores the samples that are due, and once an hour
// prunes the history and sweeps its media folder. It never looks at the clipboard on a timer.
//
// One pass: maintenance when due (only when the database exists: it is never created for it); then,
// under the recording lock, a new change count is read (`capture`); while one of the program's writes holds
// the clipboard it is looked at again 35 ms later without spending a retry; a change that gives
// nothing is retried twice, 35 ms apart, then left. The due samples are taken out, and stored after the
// lock is released. Between passes the thread sleeps until the next sample is due (35 ms while a retry
// is due), else until the next maintenance; `Clipboard::wake`, which every change of the clipboard
// calls, starts the next pass at once.
//
// Threads: a `CaptureLoop` belongs to the capture thread (tests drive its passes directly on a test
// clock).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "base/result.h"
#include "clipboard/recording/recording.h"
#include "core/threads.h"

namespace quimbly::clipboard {

inline constexpr std::chrono::milliseconds kRetryInterval{35};
inline constexpr int kRetries = 2;
inline constexpr std::chrono::milliseconds kMaintenanceInterval{3'600'000};

class CaptureLoop {
 public:
  explicit CaptureLoop(Clipboard& clipboard) : clipboard_(clipboard) {}

  // Runs one pass and returns how long to sleep before the next one.
  std::chrono::milliseconds pass();

 private:
  void maintain();
  // Stores the samples in order; whether any was stored.
  bool store_samples(std::vector<Sample> samples, bool ocr);
  bool store_text(const Sample& sample, const std::string& text);
  bool store_image(const Sample& sample, const ImageContent& image, bool ocr);

  Clipboard& clipboard_;
  std::optional<std::int64_t> next_maintenance_ms_;  // steady; none: at the first pass
  std::int64_t previous_seen_ = -1;
  int retries_ = 0;
};

// At start-up, before the root state: the `Clipboard` over `bridge` and `pages`, with the stored
// preferences (their defaults when they cannot be read); nothing already on the clipboard is recorded.
std::shared_ptr<Clipboard> open(app::Threads& threads, platform::PageChannel& pages, native::Bridge& bridge,
                                const std::filesystem::path& data_dir);

// Starts `clipboard`'s capture thread on `threads`, which offers each picture stored without recognised
// text to its `recognise` (none: no text is recognised). Error: "failed to spawn thread".
Status start(app::Threads& threads, std::shared_ptr<Clipboard> clipboard);

// `open`, then `start`: the history without text recognition.
Result<std::shared_ptr<Clipboard>> setup(app::Threads& threads, platform::PageChannel& pages, native::Bridge& bridge,
                                         const std::filesystem::path& data_dir);

}  // namespace quimbly::clipboard
