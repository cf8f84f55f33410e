/*
 * Registers the clipboard-history commands and holds the handlers behind them. A handler that
 * needs the store opens its own connection with open, and store errors are replaced by the one
 * text from failed(). Changes to the history go through change_history, which takes the recording
 * lock, runs the SQL, removes media files that lost their last row, and announces the change once
 * the lock is released. Changes to the preferences go through configure, which takes the
 * configuration lock first and the recording lock inside it; new code that needs both must keep
 * that order.
 */
#include "clipboard/commands/commands.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/sqlite.h"
#include "clipboard/recording/recording.h"
#include "clipboard/store.h"

namespace quimbly::clipboard::commands {
namespace {

constexpr std::int64_t kLimitCount = 100;
// 100 × 1024 × 1024 bytes, so 100 MiB.
constexpr std::int64_t kLimitBytes = 104'857'600;

// A clock set before 1970 gives 0 instead of a negative time.
std::int64_t now(const Clipboard& clipboard) { return std::max<std::int64_t>(clipboard.clock().now_ms(), 0); }

// The overload with an error code does not throw: a path that cannot be examined counts as no
// database, and the caller then gives its empty answer.
bool database_exists(const Clipboard& clipboard) {
  std::error_code error;
  return std::filesystem::exists(clipboard.db(), error);
}

// The connection is moved out of the result because an SQLite::Database cannot be copied.
Result<SQLite::Database> open(const Clipboard& clipboard) {
  auto db = store::open(clipboard.db());
  if (!db) return fail(failed());
  return std::move(*db);
}

// Every failure of the store reaches the page as the one localized text.
template <class T>
Result<T> or_failed(Result<T> result) {
  if (!result) return fail(failed());
  return result;
}

Result<Preferences> configure(Clipboard& clipboard, const PreferenceChange& change) {
  // Held until the function returns, so the comparison with the current preferences, the write and
  // the event of one change finish before the next change starts.
  auto one_at_a_time = clipboard.lock_configuration();
  // The recording lock lasts only for this statement; the block below takes it again for the
  // write.
  const Preferences current = clipboard.lock_recording()->prefs;
  Preferences next = QUIMBLY_TRY(change.apply(current));
  // A change that alters nothing ends here, with no write, no wake and no event.
  if (next == current) return next;
  {
    auto held = clipboard.lock_recording();
    auto db = QUIMBLY_TRY(open(clipboard));
    store::RemovedMedia pruned;
    Status written = sqlite::deferred(db, [&]() -> Status {
      QUIMBLY_TRY(store::configure(db, next));
      // Pruning depends on the preferences just written, so it comes second, and only a new
      // retentionDays calls for it.
      if (next.retentionDays != current.retentionDays) pruned = QUIMBLY_TRY(store::prune(db, now(clipboard)));
      return ok();
    });
    // Leaving here keeps the media files and the preferences in memory as they were.
    if (!written) return fail(failed());
    // The look-up in delete_unused must no longer find the pruned rows, so it follows the
    // successful write.
    media::delete_unused(clipboard.media_folder(), db, pruned);
    Recording& recording = *held;
    // A change of retentionDays from 30 to 7 prunes but does not reset; switching saveImages
    // resets but does not prune.
    if (next.enabled != current.enabled || next.excluded != current.excluded || next.saveImages != current.saveImages) {
      reset(clipboard, recording, next.enabled);
    }
    recording.prefs = next;
  }
  // The recording lock was released with the block above, so whoever wakes does not have to wait
  // for this call to give it up.
  clipboard.wake();
  // The event's object is the program's own: its keys sorted, as every event payload.
  const json::Value payload{{"enabled", next.enabled},
                            {"excluded", next.excluded},
                            {"ocrImages", next.ocrImages},
                            {"retentionDays", next.retentionDays},
                            {"saveImages", next.saveImages}};
  clipboard.announce(kPreferencesUpdated, json::Record(payload));
  return next;
}

json::Record usage_answer(store::ImageUsage usage) {
  json::Record out = json::Record::object();
  out["count"] = std::max<std::int64_t>(usage.count, 0);
  out["bytes"] = std::max<std::int64_t>(usage.bytes, 0);
  out["limitCount"] = kLimitCount;
  out["limitBytes"] = kLimitBytes;
  return out;
}

Result<json::Record> usage(const Clipboard& clipboard) {
  // Answered before open is reached, so asking for the usage does not create a database.
  if (!database_exists(clipboard)) return usage_answer({});
  auto db = QUIMBLY_TRY(open(clipboard));
  auto counted = QUIMBLY_TRY(or_failed(store::image_usage(db)));
  return usage_answer(counted);
}

Result<std::string> full_text(Clipboard& clipboard, std::int64_t id) {
  auto db = QUIMBLY_TRY(open(clipboard));
  // An expired clip is gone before it is read.
  auto pruned = QUIMBLY_TRY(or_failed(store::prune(db, now(clipboard))));
  media::delete_unused(clipboard.media_folder(), db, pruned);
  // Two layers come back: the outer one is empty when SQLite failed, the inner one when no row has
  // this id, for instance because the clip was just pruned. Both end in the same failure below.
  auto body = sqlite::guarded([&]() -> Result<std::optional<std::string>> {
    SQLite::Statement statement(db, "SELECT body FROM clips WHERE id=?1");
    statement.bind(1, id);
    if (!statement.executeStep()) return std::nullopt;
    return statement.getColumn(0).getString();
  });
  if (!body || !*body) return fail(failed());
  return std::move(**body);
}

// The store work of a change, under the recording lock; the history's event after it succeeded.
template <class F>
Status change_history(Clipboard& clipboard, F&& body) {
  {
    // Declared before the connection, so it is destroyed after it: the store is closed again
    // before the lock is released.
    auto held = clipboard.lock_recording();
    auto db = QUIMBLY_TRY(open(clipboard));
    auto removed = body(db);
    if (!removed) return fail(failed());
    // Still under the lock, and through the connection that removed the rows, so the look-ups see
    // the rows as they are after the change.
    media::delete_unused(clipboard.media_folder(), db, *removed);
  }
  clipboard.announce(kClipUpdated, nullptr);
  return ok();
}

Status edit(Clipboard& clipboard, const std::string& action, std::optional<std::int64_t> id) {
  // An action with the wrong shape, such as "pin" without an id or "clear" with one, matches
  // neither branch and reaches the failure at the end.
  if ((action == "pin" || action == "delete") && id) {
    return change_history(clipboard, [&](SQLite::Database& db) -> Result<store::RemovedMedia> {
      return sqlite::guarded([&]() -> Result<store::RemovedMedia> {
        if (action == "delete") {
          SQLite::Statement statement(db, "DELETE FROM clips WHERE id=?1 RETURNING media, thumb");
          return store::collect_media(statement, *id);
        }
        // Toggles between the two states: 0 becomes 1 and 1 becomes 0. No row leaves the table, so
        // the list of removed media is empty.
        SQLite::Statement statement(db, "UPDATE clips SET pinned=1-pinned WHERE id=?1");
        statement.bind(1, *id);
        statement.exec();
        return store::RemovedMedia{};
      });
    });
  }
  // The recording lock is taken twice in turn: the reset's guard ends with its statement, before
  // change_history locks again.
  if (action == "clear" && !id) {
    {
      // What is on the clipboard now was copied before the clear: it does not come back.
      reset(clipboard, *clipboard.lock_recording(), true);
    }
    return change_history(clipboard, [](SQLite::Database& db) { return store::clear_all(db); });
  }
  return fail(failed());
}

}  // namespace

Status add_rows(quimbly::commands::Table& table) {
  namespace c = quimbly::commands;
  using c::Mode;
  QUIMBLY_TRY(table.add(c::row(
      "clip_preferences", Mode::sync,
      [](Clipboard& clipboard) -> Result<Preferences> {
        return clipboard.lock_recording()->prefs;
      },
      c::state<Clipboard>)));
  QUIMBLY_TRY(table.add(c::row("clip_configure", Mode::async, configure, c::state<Clipboard>,
                               c::key<PreferenceChange>("prefs"))));
  QUIMBLY_TRY(table.add(c::row(
      "clip_search", Mode::async,
      [](const Clipboard& clipboard, const std::string& query, std::uint64_t offset,
         const std::optional<std::string>& kind) -> Result<std::vector<store::Entry>> {
        if (!database_exists(clipboard)) return std::vector<store::Entry>{};
        auto db = QUIMBLY_TRY(open(clipboard));
        // The minimum is taken while the number is still unsigned: cast directly, an offset of
        // 2^63 would turn negative.
        const auto start = static_cast<std::int64_t>(std::min<std::uint64_t>(offset, store::kLargestOffset));
        return or_failed(store::search(db, clipboard.media_folder(), query, kind, start, now(clipboard),
                                       release_media(clipboard)));
      },
      c::state<Clipboard>, c::key<std::string>("query"), c::key<std::uint64_t>("offset"),
      c::optional<std::string>("kind"))));
  QUIMBLY_TRY(table.add(c::row(
      "clip_detail", Mode::async,
      [](const Clipboard& clipboard, std::int64_t id) -> Result<store::Detail> {
        auto db = QUIMBLY_TRY(open(clipboard));
        auto detail = QUIMBLY_TRY(or_failed(
            store::get_detail(db, clipboard.media_folder(), id, now(clipboard), release_media(clipboard))));
        // The look-up worked but found no clip; the page gets the same text as for a store error.
        if (!detail) return fail(failed());
        return std::move(*detail);
      },
      c::state<Clipboard>, c::key<std::int64_t>("id"))));
  QUIMBLY_TRY(table.add(c::row("clip_usage", Mode::async, usage, c::state<Clipboard>)));
  QUIMBLY_TRY(table.add(c::row("clip_full", Mode::sync, full_text, c::state<Clipboard>, c::key<std::int64_t>("id"))));
  QUIMBLY_TRY(table.add(c::row(
      "clip_delete_batch", Mode::sync,
      [](Clipboard& clipboard, const std::vector<std::int64_t>& ids) -> Status {
        // Returns before the lock is taken or a connection opened.
        if (ids.empty()) return ok();
        return change_history(clipboard, [&](SQLite::Database& db) { return store::delete_many(db, ids); });
      },
      c::state<Clipboard>, c::key<std::vector<std::int64_t>>("ids"))));
  QUIMBLY_TRY(table.add(c::row("clip_edit", Mode::sync, edit, c::state<Clipboard>, c::key<std::string>("action"),
                               c::optional<std::int64_t>("id"))));
  return ok();
}

}  // namespace quimbly::clipboard::commands
