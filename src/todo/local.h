// Local time of the computer for to-dos: the system's time zone, looked up once for the whole program,
// and `todo::local`, the converter of a local day and clock time into an instant in that zone.
//
// The zone is the one the system names (/etc/localtime, else /etc/timezone), found in the system's
// time-zone database. A machine whose zone cannot be read, or that has no database, runs in UTC and
// says so once on standard error; nothing fails for it. Tests choose the zone with `use_zone`.
//
// Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "todo/when.h"

namespace quimbly::todo {

// A time zone as the to-do rules ask it: the offsets a local time has. Either one of the database's
// zones or, where none could be had, UTC.
class Zone {
 public:
  // UTC, without the database.
  Zone() = default;
  explicit Zone(const date::time_zone* zone) : zone_(zone) {}

  date::local_info get_info(date::local_seconds wall) const;
  date::sys_info get_info(date::sys_seconds at) const;
  // The zone's name; "UTC" for the stand-in.
  std::string name() const;

 private:
  const date::time_zone* zone_ = nullptr;
};

// The program's zone: the system's, looked up on the first call (or the one `use_zone` chose).
const Zone& system_zone();

// Makes the database's zone `name` the program's zone from now on. Error: "unknown time zone `<name>`".
// For tests, and for a setting that names a zone; callers must not race it with readers of the zone.
Status use_zone(std::string_view name);

// The day of the instant `at_ms` in the program's zone.
when::Day local_day(std::int64_t at_ms);

namespace detail {
// The zone that `find` gives (the system's: `date::current_zone`), or UTC when it throws, after telling
// `say` why in one line.
Zone zone_or_utc(const std::function<const date::time_zone*()>& find, const std::function<void(std::string_view)>& say);
}  // namespace detail

// `when::alert_at` in the program's zone: a value without state, called like a function of (day, clock
// time), as the store's time context wants its converter.
struct Local {
  std::optional<std::int64_t> operator()(when::Day day, when::Time time) const;
};
inline constexpr Local local{};

}  // namespace quimbly::todo
