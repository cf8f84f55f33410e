// Batches of edits applied to the stored notebooks all or nothing, and the short-lived receipt of the
// companion's last write, which lets the user take that write back for a few seconds.
//
// The program keeps one RecentWrite behind its own mutex (`memory::Live`). Every caller of `apply`,
// `undo` and `notice` holds that mutex; `apply` and `undo` take the notebook lock inside it, so
// companion writes, user edits and undos are strictly serialized. Receipts live in memory only and end with the program. Time is
// the clock's monotonic time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"
#include "memory/books.h"

namespace quimbly::memory {

// Fixed text (not localized).
inline constexpr std::string_view kBatchSize = "每次需要 1 至 64 个操作";
inline constexpr std::size_t kMaxBatch = 64;
// How long the companion's write can be taken back.
inline constexpr std::int64_t kUndoWindowMs = 5000;

// The undo receipt of the companion's last write.
struct Receipt {
  std::string token;        // the chat turn whose write it records
  std::string pet_id;       // the pet of that turn
  books::Books before;      // the notebooks before the write (before the first of merged writes)
  books::Books after;       // the notebooks after it
  std::int64_t expires_at;  // monotonic milliseconds, kUndoWindowMs after the (last merged) write
  std::uint64_t id;         // counts up from 1 over the life of its RecentWrite
};

class RecentWrite {
 public:
  // Applies `operations` in order to the stored notebooks (`Books::edit` with `by_user`) and saves them
  // (also when nothing changed); returns the saved notebooks. The first failure ends the batch with
  // nothing written and the receipt as it was. `token` is the chat turn of the companion's write, none
  // for the user's edits. A write that changes something replaces the receipt: none without a token;
  // with one, a receipt of this write, merged with the pending one when that is of the same token and
  // pet, not expired and what the write started from (it then keeps the earlier `before`), each time
  // with a new number and a fresh undo window. A write that changes nothing leaves the receipt.
  // Errors: kBatchSize for no operation or more than kMaxBatch (before any file access); `edit`'s; the
  // limit message (fixed Chinese) when a book grows past its limit; the notebook file's errors.
  Result<books::Books> apply(const std::filesystem::path& companion_dir, std::string_view pet_id,
                             const std::vector<books::Operation>& operations, bool by_user,
                             std::optional<std::string_view> token, const clock::Clock& clock);

  // Puts back the notebooks from before the companion's write numbered `undo_id` and returns them; the
  // receipt is gone afterwards. Errors: t("host.undoExpired") when there is no receipt, or it has
  // another number or pet, or its undo window is over; t("host.memoryChanged") when the notebooks
  // changed since the write; the notebook file's errors. The receipt stays on the last two.
  Result<books::Books> undo(const std::filesystem::path& companion_dir, std::string_view pet_id,
                            std::uint64_t undo_id, const clock::Clock& clock);

  // The undo notice of the pending receipt of chat turn `token`, none when there is none or its window
  // is over: {"id", "petId", "expiresInMs", "entries": [{"book", "added"}..., {"book", "removed"}...]},
  // the user book's changes before the notes book's, additions (in the order of the new book) before
  // removals (in the order of the old one). A patched entry shows as one addition and one removal.
  std::optional<json::Value> notice(std::string_view token, const clock::Clock& clock) const;

 private:
  std::optional<Receipt> pending_;
  std::uint64_t last_id_ = 0;
};

}  // namespace quimbly::memory
