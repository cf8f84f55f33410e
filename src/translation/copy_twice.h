// Copy twice to translate: copying the same text twice in quick succession in the same application
// opens the speech bubble in translate mode on that text, as if the user had asked to translate it.
//
// A thread ("copy-twice") is woken by each change of the clipboard (the pasteboard's notice) while the
// companion, its translation and its copy-twice switches are on, reads each new text copy and gives it
// to the detector:
//   - a copy seen again under a new change count at most 64 ms after it was remembered is the same
//     copy (an application that writes the clipboard twice for one copy); its later count is merged in;
//   - a second copy of the same bytes from the same application more than 64 ms and at most 750 ms
//     after the remembered one fires; later than that it becomes the new first copy;
//   - for 900 ms after firing nothing fires and nothing is remembered.
// A detected pair is suppressed on the pasteboard (every change count of both copies), so that the
// clipboard history never records either. The program's own writes (pasteboard/pasteboard.h) never
// count as copies, and a copy seen while one of the program's writes holds the clipboard makes the
// detector forget the first copy.
//
// Threads: the detector and a `Watch`'s passes belong to the copy-twice thread (tests drive a Watch's
// passes on a test clock); `Watch::reset` and the change notices may come from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"
#include "core/threads.h"
#include "native/bridge.h"
#include "pasteboard/pasteboard.h"

namespace quimbly::translation::copy_twice {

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

// Where a detected pair goes: the translate bubble, and the switches that say whether copy twice is on.
class Bubble {
 public:
  // Whether the companion, its translation and its copy-twice switches are all on.
  virtual bool copy_twice_on() const = 0;
  // Opens the translate bubble, unfocused, on the payload; its error is ignored.
  virtual void show_copy(const json::Value& payload) = 0;
  // The feature was used (the tip "copy-translate").
  virtual void copy_twice_used() = 0;

 protected:
  ~Bubble() = default;
};

// The text of the clipboard for the detector, read inside a read of its change
// (`Pasteboard::read_change`): nothing for content the history would never take (marked secret,
// transient or generated, a password manager's, files, pictures, no text) or without text. The user's
// exclusions are not applied: they are about what is kept, and nothing is kept here.
std::optional<std::string> safe_text(native::Bridge& bridge);

class Watch final : private pasteboard::Watcher {
 public:
  // Starts on the clipboard's current change count: nothing copied before counts. `bridge` (and its
  // pasteboard), `clock` and `bubble` outlive the watch; each change of the clipboard from now on asks
  // for a pass (`take_wake`).
  Watch(native::Bridge& bridge, clock::Clock& clock, Bubble& bubble);
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // One look at the clipboard; whether copy twice is on. Either way the thread then waits for the
  // next change or `reset`: nothing is looked at on a timer.
  bool pass();
  // Whether a change or a `reset` asked for a pass since the last time, taking the request.
  bool take_wake() { return woken_.exchange(false); }
  // From now on each change also wakes the threads sleeping on `threads` (the copy-twice thread).
  void wake_on(app::Threads& threads) { threads_.store(&threads); }
  // The companion's settings changed, with copy twice `on` or not under the new ones, which the watch
  // follows from now on (they may be stored only after this): the first copy is forgotten and the
  // watch starts again from the current change count at its next pass. Any thread.
  void reset(bool on) {
    announced_.store(on ? kOn : kOff);
    reset_.store(true);
    woken_.store(true);
  }
  // True from a `reset` until the next pass.
  bool reset_pending() const { return reset_.load(); }

 private:
  void pasteboard_changed(std::int64_t change) override;
  std::uint64_t now() const;
  void rebase();

  native::Bridge& bridge_;
  std::shared_ptr<pasteboard::Pasteboard> pasteboard_;
  clock::Clock& clock_;
  Bubble& bubble_;
  std::atomic<app::Threads*> threads_{nullptr};
  std::atomic<bool> woken_{false};
  Detector detector_;
  std::int64_t last_change_ = 0;
  std::int64_t started_ms_ = 0;
  std::atomic<bool> reset_{false};
  // Whether copy twice is on as the last `reset` said; before any, the settings are asked
  // (`Bubble::copy_twice_on`).
  static constexpr int kUnknown = -1, kOff = 0, kOn = 1;
  std::atomic<int> announced_{kUnknown};
};

// The translate bubble's payload for a copied text: {"at", "generation" (= at), "mode": "translate",
// "source" (the text as read), "source_kind": "copy", "target" (the application's process)}.
json::Value bubble_payload(std::string_view text, std::int64_t at, std::int64_t pid);

// Starts the copy-twice thread ("copy-twice") over `watch` on `threads`: a pass at once, then one at
// each change or reset. Error: "failed to spawn thread".
Status start(std::shared_ptr<Watch> watch, app::Threads& threads);

}  // namespace quimbly::translation::copy_twice
