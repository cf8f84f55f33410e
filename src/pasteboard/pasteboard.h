// The program's one owner of the desktop's clipboard: what keeps the program's own uses of it from
// interleaving, which change was whose, and who hears of a change.
//
// The uses, each of which holds the clipboard for its whole run (the lock is the pasteboard's own; no
// user takes it by hand):
//   - a write (`write`) waits while another thread uses the clipboard, so that a reader never takes
//     content the program only borrows for its own (a synthetic copy or paste and the content put back
//     after it);
//   - a write as the program's copy (`write_programs_copy`): the same, and the count it leaves is marked;
//   - a read of change N (`read_change`, the history's capture and copy twice) never waits: it reads
//     nothing while a write holds the clipboard (readers, woken by the same change, never keep each other
//     out), while N is not the count any more, or when N is the program's own write;
//   - a read (`read`, of whatever the clipboard holds when asked) waits while a write holds it.
// The native bridge is the door its users go through: its writes and reads use these (native/bridge.h).
//
// The marks, each the clipboard's count right after one of the program's writes:
//   - the own write (`mark_own_write`, set by the native bridge): content the history already holds or
//     the program only borrows; neither the history nor copy twice takes it;
//   - the program's copy (`write_programs_copy`): a write the history records like any copy (a
//     translation the user copied, a snip's picture) but copy twice must not take for the user's copy.
//
// Writers and their marks:
//   history panel copy or paste back      own write
//   selection read, replacement           own write, and the program's copy after the call
//   translation copied                    the program's copy when the write succeeded
//   the snip card's picture copied        the program's copy when the write succeeded
//
// The suppressed changes: copy twice took them as a pair of copies to translate; the history never
// records them. The 16 newest are kept.
//
// The watchers (the history's capture, copy twice) are told of each change as the desktop reports it
// (platform::ChangeListener): the count is never looked at on a timer.
//
// Lock order: the history's recording lock and its panel lock may be held while the clipboard is
// read or written; neither is taken inside a read or a write. The watchers' list lock is held while
// they are told and is never taken by a watcher.
//
// Threads: every method may be called from any thread; `watched` is called on the desktop's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <vector>

#include "platform/clipboard.h"

namespace quimbly::pasteboard {

inline constexpr std::size_t kSuppressedKept = 16;

// Why `read_change` read nothing.
enum class Unread {
  busy,       // one of the program's writes holds the clipboard: look again later
  moved,      // the count is no longer the change, or moved while it was read: a newer change came
  own_write,  // the change is the program's own write
};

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

  // ---- The uses ----

  // Runs `write` holding the clipboard, after waiting while another thread reads or writes it; its
  // result.
  template <std::invocable Write>
  std::invoke_result_t<Write> write(Write&& write) {
    std::unique_lock held(lock_);
    return std::invoke(std::forward<Write>(write));
  }
  // The same for a write whose content is the program's copy: `write` returns whether it left one,
  // and the count is then marked before any reader may look.
  template <std::invocable Write>
  bool write_programs_copy(Write&& write) {
    std::unique_lock held(lock_);
    if (!std::invoke(std::forward<Write>(write))) return false;
    program_copy_.store(change());
    return true;
  }
  // Runs `read` on change `change` of the clipboard, holding it against writers (other readers may read
  // meanwhile), and gives its result; nothing (and `read` is not run) while a write holds the clipboard,
  // when `change` is no longer the count or is the program's own write, and nothing either when the
  // count moved while `read` ran.
  template <std::invocable Read>
  std::expected<std::invoke_result_t<Read>, Unread> read_change(std::int64_t change, Read&& read) {
    std::shared_lock held(lock_, std::try_to_lock);
    if (!held.owns_lock()) return std::unexpected(Unread::busy);
    if (this->change() != change) return std::unexpected(Unread::moved);
    if (change == own_write()) return std::unexpected(Unread::own_write);
    auto result = std::invoke(std::forward<Read>(read));
    if (this->change() != change) return std::unexpected(Unread::moved);
    return result;
  }
  // Runs `read` holding the clipboard against writers, after waiting while one writes it; its result.
  template <std::invocable Read>
  std::invoke_result_t<Read> read(Read&& read) {
    std::shared_lock held(lock_);
    return std::invoke(std::forward<Read>(read));
  }

  // ---- The marks ----

  // Set by the writer (the native bridge) inside its `write`.
  void mark_own_write(std::int64_t change) { own_write_.store(change); }
  // 0 before any.
  std::int64_t own_write() const { return own_write_.load(); }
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
  std::shared_mutex lock_;  // guards no data: held while a use runs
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
