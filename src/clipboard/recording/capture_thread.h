// The capture thread: watches the clipboard's change count while recording is on, reads each new copy
// into the pending queue, stores the samples that are due, and once an hour prunes the history and
// sweeps its media folder.
//
// One pass: maintenance when due (only when the database exists: it is never created for it); then,
// under the recording lock, a new change count is read (`capture`) unless another thread holds the
// clipboard, which is looked at again 35 ms later without spending a retry; a change that gives
// nothing is retried twice, 35 ms apart, then left. The due samples are taken out, and stored after the
// lock is released. Between passes the thread sleeps until the next sample is due, at most 500 ms while
// recording (35 ms while a retry is due) and until the next maintenance while not; `Clipboard::wake`
// starts the next pass at once.
//
// Threads: a `CaptureLoop` belongs to the capture thread (tests drive its passes directly on a test
// clock).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/result.h"
#include "clipboard/recording/recording.h"
#include "core/app.h"

namespace quimbly::clipboard {

inline constexpr std::chrono::milliseconds kPollInterval{500};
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

// At start-up, before the root state: the `Clipboard` with the stored preferences (their defaults when
// they cannot be read); nothing already on the clipboard is recorded.
std::shared_ptr<Clipboard> open(app::App& app, native::Bridge& bridge, const std::filesystem::path& data_dir);

// Registers `clipboard` and starts its capture thread, which offers each picture stored without
// recognised text to its `recognise` (none: no text is recognised). Error: "failed to spawn thread".
Status start(app::App& app, std::shared_ptr<Clipboard> clipboard);

// `open`, then `start`: the history without text recognition.
Status setup(app::App& app, native::Bridge& bridge, const std::filesystem::path& data_dir);

}  // namespace quimbly::clipboard
