/*
 * Applies batches of edits to the stored notebooks and keeps in memory what is needed to reverse
 * the latest one made under a token. A batch works on a copy and is saved only once each edit and
 * both size limits have passed; the receipt is touched after that, when the notebook lock is
 * already released. `undo` writes the old state back only if the file still equals the receipt's
 * `after`, and `notice` works out its list from the receipt alone, without reading the file.
 */
#include "memory/recent_write.h"

#include <algorithm>

#include <fmt/format.h>

#include "locale/locale.h"
#include "memory/store.h"

namespace quimbly::memory {
namespace {

using books::Book;
using books::Books;

// The fixed message (for the model, not localized) of a batch that would overfill a book: its name, the
// characters over, and the entries stored now, so that the model can merge or drop old ones.
std::string over_limit(std::string_view book, std::size_t over, const std::vector<std::string>& stored) {
  return fmt::format("{}超出 {} 个字符，请在同一批合并或删除旧条目。整批未写入。\n当前完整条目：{}", book, over,
                     json::compact(json::Value(stored)));
}

// The user book is checked first, so when both are over only that one is reported. A total equal
// to the limit passes. Totals come from `changed`, but the message lists `loaded`, because that is
// what stays in the file.
Status within_limits(const Books& changed, const Books& loaded) {
  const std::size_t user = Books::used(changed.user);
  if (user > books::kUserLimit) return fail(over_limit("关于你", user - books::kUserLimit, loaded.user));
  const std::size_t notes = Books::used(changed.notes);
  if (notes > books::kNotesLimit) return fail(over_limit("笔记", notes - books::kNotesLimit, loaded.notes));
  return ok();
}

// Tests membership, not counts or position: for `notice`, an entry that only moved or gained a
// second copy is no change.
bool holds(const std::vector<std::string>& entries, const std::string& entry) {
  return std::find(entries.begin(), entries.end(), entry) != entries.end();
}

}  // namespace

Result<Books> RecentWrite::apply(const std::filesystem::path& companion_dir, std::string_view pet_id,
                                 const std::vector<books::Operation>& operations, bool by_user,
                                 std::optional<std::string_view> token, const clock::Clock& clock) {
  if (operations.empty() || operations.size() > kMaxBatch) return fail(std::string(kBatchSize));
  Books loaded;
  Books changed;
  {
    Locked held = QUIMBLY_TRY(locked(companion_dir, pet_id));
    loaded = QUIMBLY_TRY(load(held.memory_dir));
    // `loaded` must stay unedited: the limit message, the comparison after the save and the
    // receipt's `before` all rely on it.
    changed = loaded;
    for (const auto& operation : operations) QUIMBLY_TRY(changed.edit(operation, by_user));
    QUIMBLY_TRY(within_limits(changed, loaded));
    QUIMBLY_TRY(save(held.memory_dir, changed));
  }
  if (changed == loaded) return changed;

  // Emptied only after the save succeeded, and even without a token: the file has moved on, so the
  // old `after` no longer matches it.
  std::optional<Receipt> taken = std::exchange(pending_, std::nullopt);
  if (!token) return changed;
  const std::int64_t now = clock.steady_ms();
  // The comparison with `loaded` proves that nothing else was written in between; otherwise
  // undoing the merged receipt would also drop that other change. For example, a write at 1000 can
  // be undone until 6000; a second one of the same turn at 4000 keeps the first `before` and moves
  // the end to 9000.
  const bool merges = taken && taken->pet_id == pet_id && taken->token == *token && now < taken->expires_at &&
                      taken->after == loaded;
  Books start = merges ? std::move(taken->before) : std::move(loaded);
  // Merged writes can cancel out, such as adding an entry and then removing it; nothing is left to
  // undo, so `pending_` stays empty.
  if (start == changed) return changed;
  pending_ = Receipt{.token = std::string(*token),
                     .pet_id = std::string(pet_id),
                     .before = std::move(start),
                     .after = changed,
                     .expires_at = now + kUndoWindowMs,
                     .id = ++last_id_};
  return changed;
}

Result<Books> RecentWrite::undo(const std::filesystem::path& companion_dir, std::string_view pet_id,
                                std::uint64_t undo_id, const clock::Clock& clock) {
  if (!pending_ || pending_->id != undo_id || pending_->pet_id != pet_id || clock.steady_ms() >= pending_->expires_at) {
    return fail(locale::t("host.undoExpired"));
  }
  {
    Locked held = QUIMBLY_TRY(locked(companion_dir, pet_id));
    const Books stored = QUIMBLY_TRY(load(held.memory_dir));
    if (stored != pending_->after) return fail(locale::t("host.memoryChanged"));
    QUIMBLY_TRY(save(held.memory_dir, pending_->before));
  }
  Books restored = std::move(pending_->before);
  // Dropped only after a successful save, so a failed undo can be repeated while its window lasts.
  pending_.reset();
  return restored;
}

std::optional<json::Value> RecentWrite::notice(std::string_view token, const clock::Clock& clock) const {
  const std::int64_t now = clock.steady_ms();
  if (!pending_ || pending_->token != token || pending_->expires_at < now) return std::nullopt;
  json::Value entries = json::Value::array();
  for (Book book : {Book::user, Book::notes}) {
    const auto& before = pending_->before.entries(book);
    const auto& after = pending_->after.entries(book);
    const std::string name(books::name(book));
    for (const auto& entry : after) {
      if (!holds(before, entry)) entries.push_back({{"book", name}, {"added", entry}});
    }
    for (const auto& entry : before) {
      if (!holds(after, entry)) entries.push_back({{"book", name}, {"removed", entry}});
    }
  }
  return json::Value{{"id", pending_->id},
                     {"petId", pending_->pet_id},
                     {"expiresInMs", pending_->expires_at - now},
                     {"entries", std::move(entries)}};
}

}  // namespace quimbly::memory
