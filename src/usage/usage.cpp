#include "usage/usage.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "base/sqlite.h"
#include "brain/methods.h"

namespace quimbly::usage {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kBusyTimeout{5000};

// The write-ahead log is set when the file is opened (`sqlite::open`), where first opens at the same
// moment are taken care of.
constexpr const char* kLayout =
    "CREATE TABLE IF NOT EXISTS totals(day TEXT NOT NULL,purpose TEXT NOT NULL,tokens INTEGER NOT NULL,"
    "cost REAL NOT NULL,unknown INTEGER NOT NULL,PRIMARY KEY(day,purpose));"
    "CREATE TABLE IF NOT EXISTS warnings(day TEXT PRIMARY KEY);";

// The earlier layout's days, one row each: every purpose's tokens added up, no cache reads, the costs
// that were known (or positive) added up, the cost missing when any purpose's was unknown.
constexpr const char* kUpgrade =
    "CREATE TABLE IF NOT EXISTS daily_usage("
    "day TEXT PRIMARY KEY, tokens INTEGER, cache_read INTEGER, cost_usd REAL,"
    "missing_tokens INTEGER NOT NULL, missing_cache INTEGER NOT NULL, missing_cost INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO daily_usage"
    " SELECT day,sum(tokens),NULL,sum(CASE WHEN unknown=0 OR cost>0 THEN cost END),"
    "0,1,max(unknown>0) FROM totals GROUP BY day;"
    "PRAGMA user_version=1;";

// One report added to today's row. An amount stays NULL until a report carries it; from then on a
// missing amount adds 0, and the sum stops at the largest 64-bit whole number instead of overflowing
// (which SQLite would turn into a floating-point sum that no later budget check could read).
constexpr const char* kRecord =
    "INSERT INTO daily_usage VALUES(?1,?2,?3,?4,?2 IS NULL,?3 IS NULL,?4 IS NULL)"
    " ON CONFLICT(day) DO UPDATE SET"
    " tokens=CASE WHEN tokens IS NOT NULL OR ?2 IS NOT NULL THEN"
    "  CASE WHEN coalesce(tokens,0)>9223372036854775807-coalesce(?2,0) THEN 9223372036854775807"
    "  ELSE coalesce(tokens,0)+coalesce(?2,0) END END,"
    " cache_read=CASE WHEN cache_read IS NOT NULL OR ?3 IS NOT NULL THEN"
    "  CASE WHEN coalesce(cache_read,0)>9223372036854775807-coalesce(?3,0) THEN 9223372036854775807"
    "  ELSE coalesce(cache_read,0)+coalesce(?3,0) END END,"
    " cost_usd=CASE WHEN cost_usd IS NOT NULL OR ?4 IS NOT NULL THEN coalesce(cost_usd,0)+coalesce(?4,0) END,"
    " missing_tokens=max(missing_tokens,excluded.missing_tokens),"
    " missing_cache=max(missing_cache,excluded.missing_cache),"
    " missing_cost=max(missing_cost,excluded.missing_cost)";

// The days of a range, added up here rather than by SQLite's sum(), which fails the whole query when a
// range of days holding the largest counts overflows; here such a sum stops at the largest count.
constexpr const char* kRange =
    "SELECT tokens,cache_read,cost_usd,missing_tokens,missing_cache,missing_cost"
    " FROM daily_usage WHERE day BETWEEN ?1 AND ?2";

bool is_purpose(const json::Value& purpose) {
  if (!purpose.is_string()) return false;
  const auto& text = purpose.get_ref<const std::string&>();
  return std::ranges::find(brain::methods::kUsagePurposes, std::string_view(text)) !=
         std::end(brain::methods::kUsagePurposes);
}

// A token count of a report: absent or null is missing; a whole number from 0 to 2^63 - 1 is itself;
// anything else is bad.
Result<std::optional<std::int64_t>> token_count(const json::Value& params, std::string_view key) {
  auto found = params.find(key);
  if (found == params.end() || found->is_null()) return std::optional<std::int64_t>();
  if (found->is_number_unsigned()) {
    auto value = found->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return fail(std::string(kBadTokens));
    return std::optional<std::int64_t>(static_cast<std::int64_t>(value));
  }
  if (found->is_number_integer()) {
    auto value = found->get<std::int64_t>();
    if (value < 0) return fail(std::string(kBadTokens));
    return std::optional<std::int64_t>(value);
  }
  return fail(std::string(kBadTokens));
}

// A cost of a report: a finite number of at least 0; anything else (absence included) is missing.
std::optional<double> cost_of(const json::Value& params) {
  auto found = params.find("cost");
  if (found == params.end() || !found->is_number()) return std::nullopt;
  double value = found->get<double>();
  if (!std::isfinite(value) || value < 0) return std::nullopt;
  return value;
}

template <class T>
void bind_optional(SQLite::Statement& statement, int index, const std::optional<T>& value) {
  if (value) {
    statement.bind(index, *value);
  } else {
    statement.bind(index);
  }
}

Result<json::Value> record(const fs::path& companion_dir, const json::Value& params, const clock::Clock& clock) {
  const json::Value& object = params.is_object() ? params : json::Value::object();
  if (!is_purpose(object.value("purpose", json::Value()))) return fail(std::string(kBadPurpose));
  auto tokens = QUIMBLY_TRY(token_count(object, "tokens"));
  auto cache_read = QUIMBLY_TRY(token_count(object, "cacheRead"));
  auto cost = cost_of(object);
  auto connection = QUIMBLY_TRY(db(companion_dir));
  return sqlite::guarded([&]() -> Result<json::Value> {
    SQLite::Statement statement(connection, kRecord);
    statement.bind(1, today(clock));
    bind_optional(statement, 2, tokens);
    bind_optional(statement, 3, cache_read);
    bind_optional(statement, 4, cost);
    statement.exec();
    return json::Value(nullptr);
  });
}

// Adds a day's amount (NULL: none) to a range's sum (none until a day carries the amount).
void add_count(std::optional<std::int64_t>& sum, const SQLite::Column& day) {
  if (day.isNull()) return;
  const std::int64_t value = std::max<std::int64_t>(day.getInt64(), 0);
  const std::int64_t so_far = sum.value_or(0);
  sum = so_far > std::numeric_limits<std::int64_t>::max() - value ? std::numeric_limits<std::int64_t>::max()
                                                                   : so_far + value;
}

json::Value json_of(const std::optional<std::int64_t>& value) { return value ? json::Value(*value) : json::Value(); }

}  // namespace

Result<SQLite::Database> db(const fs::path& companion_dir) {
  auto connection = QUIMBLY_TRY(sqlite::open(companion_dir / kFileName, {kBusyTimeout, true}));
  QUIMBLY_TRY(sqlite::guarded([&]() -> Status {
    connection.exec(kLayout);
    return ok();
  }));
  auto version = QUIMBLY_TRY(sqlite::guarded(
      [&]() -> Result<int> { return connection.execAndGet("PRAGMA user_version").getInt(); }));
  if (version != 0) return connection;
  // Looked at again under the write lock: a program that opened the file at the same moment may have
  // upgraded it meanwhile.
  QUIMBLY_TRY(sqlite::immediate(connection, [&]() -> Status {
    if (connection.execAndGet("PRAGMA user_version").getInt() == 0) connection.exec(kUpgrade);
    return ok();
  }));
  return connection;
}

std::string today(const clock::Clock& clock) { return clock::local_day(clock, clock.now_ms()); }

Result<json::Value> host(const fs::path& companion_dir, std::string_view method, const json::Value& params,
                         std::uint64_t limit, const clock::Clock& clock) {
  if (method == brain::methods::kHostUsage) return record(companion_dir, params, clock);
  if (method == brain::methods::kHostBudget) {
    bool warn = false;
    if (params.is_object()) {
      auto found = params.find("warn");
      warn = found != params.end() && found->is_boolean() && found->get<bool>();
    }
    return budget(companion_dir, today(clock), limit, warn);
  }
  return fail(std::string(kUnknownMethod));
}

Result<json::Value> budget(const fs::path& companion_dir, std::string_view day, std::uint64_t limit, bool warn) {
  json::Value answer = {{"reached", false}, {"warn", false}};
  if (limit == 0) return answer;
  auto connection = QUIMBLY_TRY(db(companion_dir));
  QUIMBLY_TRY(sqlite::immediate(connection, [&]() -> Status {
    SQLite::Statement read(connection, "SELECT coalesce(sum(tokens),0) FROM daily_usage WHERE day=?");
    sqlite::bind_text(read, 1, day);
    if (!read.executeStep()) return fail(std::string(sqlite::kNoRows));
    std::int64_t tokens = read.getColumn(0).getInt64();
    bool reached = tokens >= 0 && static_cast<std::uint64_t>(tokens) >= limit;
    bool warned = false;
    if (reached && warn) {
      SQLite::Statement insert(connection, "INSERT OR IGNORE INTO warnings VALUES(?)");
      sqlite::bind_text(insert, 1, day);
      warned = insert.exec() == 1;
    }
    answer = {{"reached", reached}, {"warn", warned}};
    return ok();
  }));
  return answer;
}

bool allowed(const fs::path& companion_dir, std::uint64_t limit, const clock::Clock& clock) {
  auto checked = budget(companion_dir, today(clock), limit, false);
  return checked && !(*checked)["reached"].get<bool>();
}

Result<json::Value> view(SQLite::Statement& range, std::string_view first, std::string_view last) {
  return sqlite::guarded([&]() -> Result<json::Value> {
    range.reset();
    sqlite::bind_text(range, 1, first);
    sqlite::bind_text(range, 2, last);
    std::size_t days = 0;
    std::optional<std::int64_t> tokens, cache_read;
    std::optional<double> cost;
    bool missing_tokens = false, missing_cache = false, missing_cost = false;
    auto flag = [&](int index) { return !range.getColumn(index).isNull() && range.getColumn(index).getInt64() != 0; };
    while (range.executeStep()) {
      ++days;
      add_count(tokens, range.getColumn(0));
      add_count(cache_read, range.getColumn(1));
      if (!range.getColumn(2).isNull()) cost = cost.value_or(0.0) + range.getColumn(2).getDouble();
      missing_tokens = missing_tokens || flag(3);
      missing_cache = missing_cache || flag(4);
      missing_cost = missing_cost || flag(5);
    }
    if (days == 0) {
      return json::Value{{"cacheRead", 0},         {"costUsd", 0.0},         {"missingCache", false},
                         {"missingCost", false},   {"missingTokens", false}, {"tokens", 0}};
    }
    return json::Value{{"cacheRead", json_of(cache_read)},
                       {"costUsd", cost ? json::Value(*cost) : json::Value()},
                       {"missingCache", missing_cache},
                       {"missingCost", missing_cost},
                       {"missingTokens", missing_tokens},
                       {"tokens", json_of(tokens)}};
  });
}

Result<json::Value> companion_usage(const fs::path& companion_dir, const clock::Clock& clock) {
  const std::string day = today(clock);
  auto connection = QUIMBLY_TRY(db(companion_dir));
  return sqlite::guarded([&]() -> Result<json::Value> {
    SQLite::Statement range(connection, kRange);
    json::Value today_view = QUIMBLY_TRY(view(range, day, day));
    json::Value month_view = QUIMBLY_TRY(view(range, day.substr(0, 7) + "-01", day));
    return json::Value{{"month", std::move(month_view)}, {"today", std::move(today_view)}};
  });
}

}  // namespace quimbly::usage
