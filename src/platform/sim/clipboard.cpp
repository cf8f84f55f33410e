/*
 * Holds the board, its owner and its change count together under one mutex. Both kinds of write go
 * through write_locked, then tell the listeners the new count once the lock is released, so a
 * listener can read the board from its callback.
 */
#include "platform/sim/clipboard.h"

#include <algorithm>

namespace quimbly::platform::sim {

std::int64_t Clipboard::board_count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

std::vector<std::string> Clipboard::board_types() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> types;
  for (const auto& item : board_)
    for (const auto& [type, bytes] : item.data)
      if (std::find(types.begin(), types.end(), type) == types.end()) types.push_back(type);
  return types;
}

// Returns the first match in item order. The bytes are copied before the hook runs, so a write
// made by the hook raises the count but leaves this result as it was. The hook also runs when the
// type is missing or reads are set to fail.
std::optional<std::string> Clipboard::board_data(std::string_view type) const {
  std::optional<std::string> found;
  std::shared_ptr<std::function<void(std::string_view)>> hook;
  {
    std::lock_guard lock(mutex_);
    hook = read_hook_;
    if (!unreadable_) {
      for (const auto& item : board_) {
        for (const auto& [name, bytes] : item.data) {
          if (name == type) {
            found = bytes;
            break;
          }
        }
        if (found) break;
      }
    }
  }
  if (hook && *hook) (*hook)(type);
  return found;
}

std::optional<BoardContent> Clipboard::board_snapshot() const {
  std::lock_guard lock(mutex_);
  if (unreadable_) return std::nullopt;
  return board_;
}

// The caller holds the mutex. Content, owner and count change in one step; the first write returns
// 1.
std::int64_t Clipboard::write_locked(BoardContent content, std::optional<std::string> owner) {
  board_ = std::move(content);
  owner_ = std::move(owner);
  return ++count_;
}

bool Clipboard::write_board(const BoardContent& content) {
  std::int64_t count = 0;
  {
    std::lock_guard lock(mutex_);
    // A refused write leaves the count alone and tells no listener.
    if (refuses_writes_) return false;
    count = write_locked(content, std::nullopt);
  }
  listeners_.tell(count);
  return true;
}

std::optional<std::string> Clipboard::owner_application() const {
  std::lock_guard lock(mutex_);
  return owner_;
}

std::optional<PrimaryText> Clipboard::primary_text() const {
  std::lock_guard lock(mutex_);
  return primary_;
}

void Clipboard::set_primary(std::optional<PrimaryText> primary) {
  std::lock_guard lock(mutex_);
  primary_ = std::move(primary);
}

// The refusal switch is not consulted here: it stops only this program's writes.
void Clipboard::other_program_writes(BoardContent content, std::optional<std::string> owner) {
  std::int64_t count = 0;
  {
    std::lock_guard lock(mutex_);
    count = write_locked(std::move(content), std::move(owner));
  }
  listeners_.tell(count);
}

// Ignores the unreadable switch, so a test can inspect the content while reads fail.
BoardContent Clipboard::board() const {
  std::lock_guard lock(mutex_);
  return board_;
}

void Clipboard::set_board_unreadable(bool unreadable) {
  std::lock_guard lock(mutex_);
  unreadable_ = unreadable;
}

void Clipboard::set_board_refuses_writes(bool refuses) {
  std::lock_guard lock(mutex_);
  refuses_writes_ = refuses;
}

void Clipboard::on_board_read(std::function<void(std::string_view)> hook) {
  std::lock_guard lock(mutex_);
  // An empty function is stored as null, which removes the hook.
  read_hook_ = hook ? std::make_shared<std::function<void(std::string_view)>>(std::move(hook)) : nullptr;
}

}  // namespace quimbly::platform::sim
