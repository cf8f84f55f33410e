/*
 * Keeps the suppressed changes and the watchers, each behind a mutex of its own, and passes each
 * change the desktop reports on to the watchers.
 */
#include "pasteboard/pasteboard.h"

#include <algorithm>

namespace quimbly::pasteboard {

Pasteboard::Pasteboard(platform::Clipboard& board) : board_(board), subscription_(board_.listen(*this)) {}

// The subscription ends with the members, before anything else of the pasteboard goes.
Pasteboard::~Pasteboard() = default;

void Pasteboard::suppress(std::span<const std::int64_t> changes) {
  std::lock_guard lock(suppressed_mutex_);
  // With 15 kept, a pair makes 17 and the oldest goes.
  suppressed_.insert(suppressed_.end(), changes.begin(), changes.end());
  while (suppressed_.size() > kSuppressedKept) suppressed_.pop_front();
}

void Pasteboard::clear_suppressed() {
  std::lock_guard lock(suppressed_mutex_);
  suppressed_.clear();
}

bool Pasteboard::is_suppressed(std::int64_t change) const {
  std::lock_guard lock(suppressed_mutex_);
  return std::ranges::find(suppressed_, change) != suppressed_.end();
}

std::deque<std::int64_t> Pasteboard::suppressed() const {
  std::lock_guard lock(suppressed_mutex_);
  return suppressed_;
}

void Pasteboard::watch(Watcher& watcher) {
  std::lock_guard lock(watchers_mutex_);
  watchers_.push_back(&watcher);
}

void Pasteboard::unwatch(Watcher& watcher) {
  std::lock_guard lock(watchers_mutex_);
  std::erase(watchers_, &watcher);
}

void Pasteboard::clipboard_changed(std::int64_t count) {
  // Held through the calls, which is what makes unwatch wait for a running round; a watcher
  // calling watch or unwatch from here would lock the mutex twice.
  std::lock_guard lock(watchers_mutex_);
  for (Watcher* watcher : watchers_) watcher->pasteboard_changed(count);
}

}  // namespace quimbly::pasteboard
