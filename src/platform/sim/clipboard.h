// A clipboard in memory with its change count, scripted by tests: another program writing it, reads that
// fail, writes the desktop refuses, a hook that plays another program writing in the middle of a read,
// and the application the desktop tells as the owner of another program's write. It starts empty at
// count 0. Every write, this program's or another's, tells the change listeners on the writing thread
// before it returns.
//
// Thread-safe: every method locks; the hook and the listeners are called without the lock held.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "platform/clipboard.h"

namespace quimbly::platform::sim {

class Clipboard final : public platform::Clipboard {
 public:
  // ---- platform::Clipboard ----
  std::int64_t board_count() const override;
  std::vector<std::string> board_types() const override;
  std::optional<std::string> board_data(std::string_view type) const override;
  std::optional<BoardContent> board_snapshot() const override;
  bool write_board(const BoardContent& content) override;
  std::optional<std::string> owner_application() const override;
  std::optional<PrimaryText> primary_text() const override;
  ChangeSubscription listen(ChangeListener& listener) override { return listeners_.add(listener); }

  // ---- What tests script ----

  // Another program writes the clipboard (the count grows); `owner` is the application the desktop
  // tells as its owner (none: it cannot tell). This program's own writes have no owner application.
  void other_program_writes(BoardContent content, std::optional<std::string> owner = std::nullopt);
  // The clipboard's content as it is now.
  BoardContent board() const;
  // From now on reads of the clipboard's data fail (true) or work again (false).
  void set_board_unreadable(bool unreadable);
  // From now on writes of the clipboard are refused (true) or work again (false).
  void set_board_refuses_writes(bool refuses);
  // Called (without the lock) after every read of clipboard data, with the type read: a test plays
  // another program that writes at that moment.
  void on_board_read(std::function<void(std::string_view type)> hook);
  // The user selects text in an application (none: nothing is selected anywhere). The clipboard and
  // its count stay as they are.
  void set_primary(std::optional<PrimaryText> primary);

 private:
  // The count after the write.
  std::int64_t write_locked(BoardContent content, std::optional<std::string> owner);

  mutable std::mutex mutex_;
  BoardContent board_;
  std::optional<std::string> owner_;
  std::optional<PrimaryText> primary_;
  std::int64_t count_ = 0;
  bool unreadable_ = false;
  bool refuses_writes_ = false;
  std::shared_ptr<std::function<void(std::string_view)>> read_hook_;
  ChangeListeners listeners_;
};

}  // namespace quimbly::platform::sim
