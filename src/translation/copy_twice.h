// Copy twice to translate: copying the same text twice in quick succession in the same application
// opens the speech bubble in translate mode on that text, as if the user had asked to translate it.
//
// A thread ("copy-twice") watches the clipboard's change count while the companion, its translation
// and its copy-twice switches are on, reads each new text copy and gives it to the detector:
//   - a copy seen again under a new change count at most 64 ms after it was remembered is the same
//     copy (an application that writes the clipboard twice for one copy); its later count is merged in;
//   - a second copy of the same bytes from the same application more than 64 ms and at most 750 ms
//     after the remembered one fires; later than that it becomes the new first copy;
//   - for 900 ms after firing nothing fires and nothing is remembered.
// While the clipboard history records, copies are read through it (`clipboard::key_sample`), and a
// detected pair leaves it: every change count of both copies is suppressed, so neither copy is ever
// recorded. The program's own writes (native/pasteboard.h) never count as copies, and a copy seen
// while another thread borrows the clipboard makes the detector forget the first copy.
//
// Threads: the detector and a `Watch` belong to the copy-twice thread (tests drive a Watch's passes on
// a test clock); `Watch::reset` may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"
#include "clipboard/recording/recording.h"
#include "native/bridge.h"

namespace quimbly::copy_twice {

inline constexpr std::chrono::milliseconds kPollOn{50};
inline constexpr std::uint64_t kSameCopyMs = 64;
inline constexpr std::uint64_t kPairMs = 750;
inline constexpr std::uint64_t kQuietMs = 900;

class Detector {
 public:
  // One text copy seen at `now` (ms of the watching thread's clock) in application `pid` under change
  // count `change`. Fired: every change count of the first copy, oldest first (the one it was
  // remembered under and those merged into it); the caller adds `change` itself.
  std::optional<std::vector<std::int64_t>> observe(std::int64_t change, std::uint64_t now, std::int64_t pid,
                                                   std::string_view text);
  // Forgets the first copy (the quiet period after firing stays).
  void forget() { first_.reset(); }
  bool remembers() const { return first_.has_value(); }

 private:
  struct Copy {
    std::string text;
    std::vector<std::int64_t> changes;
    std::uint64_t at = 0;
    std::int64_t pid = 0;
  };
  std::optional<std::uint64_t> fired_at_;
  std::optional<Copy> first_;
};

// What the watch works with; all of it outlives the watch.
struct Parts {
  native::Bridge& bridge;
  clock::Clock& clock;
  // Whether the companion, its translation and its copy-twice switches are all on.
  std::function<bool()> on;
  // The clipboard history's state (null until it is registered).
  std::function<clipboard::Clipboard*()> history;
  // Opens the translate bubble, unfocused, on the payload; its error is ignored.
  std::function<void(const json::Value& payload)> show;
  // The feature was used (the tip "copy-translate").
  std::function<void()> used;
};

// The text of the clipboard for the detector when the history does not record: nothing while another
// thread borrows the clipboard, for content the history would never take (marked secret, transient or
// generated, a password manager's, files, pictures, no text) or without text. The user's exclusions
// are not applied: they are about what is kept, and nothing is kept here.
std::optional<std::string> safe_text(native::Bridge& bridge);

class Watch {
 public:
  // Starts on the clipboard's current change count: nothing copied before counts.
  explicit Watch(Parts parts);

  // One look at the clipboard; how long to wait before the next: 50 ms while on, none while off, when
  // nothing can change until the settings do (`reset`).
  std::optional<std::chrono::milliseconds> pass();
  // The companion's settings changed, with copy twice `on` or not under the new ones, which the watch
  // follows from now on (they may be stored only after this): the first copy is forgotten and the
  // watch starts again from the current change count at its next pass. Any thread.
  void reset(bool on) {
    announced_.store(on ? kOn : kOff);
    reset_.store(true);
  }
  // True from a `reset` until the next pass.
  bool reset_pending() const { return reset_.load(); }

 private:
  std::uint64_t now() const;
  void rebase();

  Parts parts_;
  Detector detector_;
  std::int64_t last_change_ = 0;
  std::int64_t started_ms_ = 0;
  std::atomic<bool> reset_{false};
  // Whether copy twice is on as the last `reset` said; before any, the settings are asked (`Parts::on`).
  static constexpr int kUnknown = -1, kOff = 0, kOn = 1;
  std::atomic<int> announced_{kUnknown};
};

// The translate bubble's payload for a copied text: {"at", "generation" (= at), "mode": "translate",
// "source" (the text as read), "source_kind": "copy", "target" (the application's process)}.
json::Value bubble_payload(std::string_view text, std::int64_t at, std::int64_t pid);

}  // namespace quimbly::copy_twice
