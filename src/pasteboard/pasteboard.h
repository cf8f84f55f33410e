// The program's one owner of the desktop's clipboard: what keeps the program's own uses of it from
// interleaving, which change was whose, and who hears of a change.
//
// The lock: every writer borrows the clipboard (`borrow`, which waits) for the whole use, a synthetic
// copy or paste and the content put back after it included, so that a reader never takes content the
// program only borrows for its own. Readers (the history's capture, copy twice) only try it
// (`try_borrow`), which fails only while a writer holds it (readers, woken by the same change, never
// keep each other out), and look again later when it is held.
//
// The marks, each the clipboard's count right after one of the program's writes:
//   - the own write (`mark_own_write`, set by the native bridge): content the history already holds or
//     the program only borrows; neither the history nor copy twice takes it;
//   - the program's copy (`mark_program_copy`): a write the history records like any copy (a
//     translation the user copied, a snip's picture) but copy twice must not take for the user's copy.
//
// Writers and their marks:
//   history panel copy or paste back      borrowed    own write (by the bridge)
//   selection read, replacement           borrowed    own write, and the program's copy after the call
//   translation copied                    borrowed    the program's copy when the write succeeded
//   the snip card's picture copied        borrowed    the program's copy when the write succeeded
//
// The suppressed changes: copy twice took them as a pair of copies to translate; the history never
// records them. The 16 newest are kept.
//
// The watchers (the history's capture, copy twice) are told of each change as the desktop reports it
// (platform::ChangeListener): the count is never looked at on a timer.
//
// Lock order: the history's recording lock and its panel lock may be held while the clipboard is
// tried or borrowed; neither is taken while it is borrowed. The watchers' list lock is held while
// they are told and is never taken by a watcher.
//
// Threads: every method may be called from any thread; `watched` is called on the desktop's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <vector>

#include "platform/clipboard.h"

namespace quimbly::pasteboard {

inline constexpr std::size_t kSuppressedKept = 16;

// Told of each change of the clipboard with its count, on the desktop's thread, possibly in the middle
// of one of the program's writes: it must only note the change and wake its own thread, and never use
// the clipboard or the pasteboard's lock.
class Watcher {
 public:
  virtual void pasteboard_changed(std::int64_t change) = 0;

 protected:
  ~Watcher() = default;
};

class Pasteboard final : private platform::ChangeListener {
 public:
  // Listens to `board`, which may go before the pasteboard only when nothing uses the pasteboard any more.
  explicit Pasteboard(platform::Clipboard& board);
  ~Pasteboard();
  Pasteboard(const Pasteboard&) = delete;
  Pasteboard& operator=(const Pasteboard&) = delete;

  // The clipboard's change count now.
  std::int64_t change() const { return board_.board_count(); }

  // ---- The lock ----

  // Borrows the clipboard to write it, waiting while another thread writes or reads.
  [[nodiscard]] std::unique_lock<std::shared_mutex> borrow() { return std::unique_lock(lock_); }
  // Takes it to read only when no writer borrows it (other readers may): the result owns it or not.
  [[nodiscard]] std::shared_lock<std::shared_mutex> try_borrow() { return std::shared_lock(lock_, std::try_to_lock); }

  // ---- The marks ----

  void mark_own_write(std::int64_t change) { own_write_.store(change); }
  // 0 before any.
  std::int64_t own_write() const { return own_write_.load(); }
  void mark_program_copy(std::int64_t change) { program_copy_.store(change); }
  // -1 before any.
  std::int64_t program_copy() const { return program_copy_.load(); }
  // Whether `change` is the program's own write, or its copy: copy twice takes neither for the user's.
  bool is_programs(std::int64_t change) const { return change == own_write() || change == program_copy(); }

  // ---- The suppressed changes ----

  void suppress(std::span<const std::int64_t> changes);
  void suppress(std::int64_t first, std::int64_t second) {
    const std::int64_t changes[] = {first, second};
    suppress(changes);
  }
  // Forgets them all (the history starts recording anew: every change from then on is new).
  void clear_suppressed();
  bool is_suppressed(std::int64_t change) const;
  // Oldest first.
  std::deque<std::int64_t> suppressed() const;

  // ---- The watchers ----

  // `watcher` is told of every change from now on until `unwatch`, which returns once no call to it
  // runs any more; it must outlive that.
  void watch(Watcher& watcher);
  void unwatch(Watcher& watcher);

 private:
  void clipboard_changed(std::int64_t count) override;

  platform::Clipboard& board_;
  std::shared_mutex lock_;  // guards no data: held while a thread uses the clipboard
  std::atomic<std::int64_t> own_write_{0};
  std::atomic<std::int64_t> program_copy_{-1};
  mutable std::mutex suppressed_mutex_;
  std::deque<std::int64_t> suppressed_;
  std::mutex watchers_mutex_;
  std::vector<Watcher*> watchers_;
  // Last, so that it ends first: no notice comes once the rest begins to go.
  platform::ChangeSubscription subscription_;
};

}  // namespace quimbly::pasteboard
