/*
 * Counts a day's searches with one conditional upsert and takes the number of changed rows as the
 * answer.
 */
#include "usage/search_quota.h"

#include <algorithm>
#include <limits>
#include <string>

#include "base/sqlite.h"
#include "history/database.h"

namespace quimbly::search_quota {

Result<bool> reserve(const std::filesystem::path& companion_dir, std::string_view day, std::uint64_t limit) {
  // The insert branch below has no limit check, so without this return a limit of 0 would still
  // grant the day's first search.
  if (limit == 0) return false;
  auto connection = QUIMBLY_TRY(history::open(companion_dir));
  // Limits beyond SQLite's whole numbers are no limit any day could reach.
  const auto bound = static_cast<std::int64_t>(
      std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  return sqlite::guarded([&]() -> Result<bool> {
    connection.exec("CREATE TABLE IF NOT EXISTS daily_search(day TEXT PRIMARY KEY, used INTEGER NOT NULL)");
    // With a limit of 2, the first call inserts 1, the second updates to 2, and the third changes
    // no row, giving false.
    SQLite::Statement reserve(connection,
                              "INSERT INTO daily_search VALUES(?1,1) ON CONFLICT(day) DO UPDATE SET used=used+1"
                              " WHERE used<?2");
    sqlite::bind_text(reserve, 1, day);
    reserve.bind(2, bound);
    return reserve.exec() == 1;
  });
}

}  // namespace quimbly::search_quota
