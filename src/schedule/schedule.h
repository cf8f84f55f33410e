// When a reminder or a scheduled task falls due: its rule, `schedule::Schedule`, with the rule's JSON
// form and the time operations on it.
//
// A rule is one of four kinds: once (at a given instant, or after a delay), every so many seconds, daily
// at a local clock time, or weekly on some days at a local clock time. Daily and weekly rules follow a
// time zone of the IANA database (links included), or the computer's zone when they name none or
// "local".
//
// Instants are Unix milliseconds, signed 64-bit. Nothing here reads a clock, a setting or the computer's
// zone: callers pass "now" and the computer's IANA zone name. The only outside data are the system's
// time-zone database (/usr/share/zoneinfo, read once by the date library, and its list of names) and,
// for the error texts, the locale tables: every error of `first` and `following` is the text of its key
// in the current language, looked up when the error arises.
//
// Pure functions of their arguments and plain values: any thread may call them at any time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <date/tz.h>

#include "base/json.h"
#include "base/json_reader.h"
#include "base/result.h"

namespace quimbly::schedule {

struct Schedule {
  // Exactly one of `at` and `after_seconds` makes a valid rule; the reader takes one, both or neither
  // and leaves that test to `first`.
  struct Once {
    std::optional<std::string> at;                // an RFC 3339 date and time with its offset
    std::optional<std::uint64_t> after_seconds;  // a delay from now
    friend bool operator==(const Once&, const Once&) = default;
  };
  struct Interval {
    std::uint64_t seconds = 0;  // the period
    friend bool operator==(const Interval&, const Interval&) = default;
  };
  struct Daily {
    std::uint32_t hour = 0;     // local hour, valid 0 to 23
    std::uint32_t minute = 0;   // valid 0 to 59
    std::optional<std::string> zone;  // an IANA zone name, or "local"; none means "local"
    friend bool operator==(const Daily&, const Daily&) = default;
  };
  struct Weekly {
    std::vector<std::uint32_t> weekdays;  // 1 (Monday) to 7 (Sunday); repeats change nothing
    std::uint32_t hour = 0;
    std::uint32_t minute = 0;
    std::optional<std::string> zone;
    friend bool operator==(const Weekly&, const Weekly&) = default;
  };

  std::variant<Once, Interval, Daily, Weekly> rule;

  friend bool operator==(const Schedule&, const Schedule&) = default;

  // ---- JSON form ------------------------------------------------------------------------------------
  //
  // An object with "kind" ("once", "interval", "daily" or "weekly", exactly) and one member per field of
  // that kind, named as the fields above. Refused, with the reader's texts: anything but an object
  // ("invalid type: <found>, expected struct Schedule"); a missing "kind" ("missing field `kind`"); an
  // unknown one ("unknown variant `<kind>`, expected one of `once`, `interval`, `daily`, `weekly`"); a
  // key the kind does not have ("unknown field `<key>`, expected one of ..."); a key given twice
  // ("duplicate field `<key>`"); a missing required field ("missing field `<key>`"); hour, minute and
  // weekdays not whole numbers of 0 to 4294967295, seconds and after_seconds not whole numbers of 0 to
  // 18446744073709551615, at and zone neither strings nor null. An optional field that is null is
  // absent. The narrower ranges (hour 0 to 23 and so on) are tests of `first`, not of reading. No array
  // form is read.

  // `json::read<Schedule>` (a value from memory or a node of a text) comes here.
  static Result<Schedule> from_node(const json::Node& node);
  // The rule from its text: the rule and nothing else but white space.
  static Result<Schedule> parse(std::string_view text);

  // Compact JSON text, "kind" first, then the fields in the order above: {"kind":"once","at":...,
  // "after_seconds":...} (each only when present), {"kind":"interval","seconds":3600},
  // {"kind":"daily","hour":9,"minute":0,"zone":null},
  // {"kind":"weekly","weekdays":[1,3,5],"hour":8,"minute":30,"zone":"Asia/Shanghai"}. An absent zone is
  // written as null: the scheduled tasks read the top-level member "zone" of the stored text.
  std::string text() const;

  // ---- Time ---------------------------------------------------------------------------------------

  // The first due time strictly after `now_ms`. `system_zone` is the computer's IANA zone name, used
  // only by a daily or weekly rule that follows it. The tests run in this order; the first that fails
  // decides the error, the text of one of these keys:
  //  - once: "host.onceEither" unless exactly one of `at` and `after_seconds`; with `at`,
  //    "host.onceNeeds" when it is no RFC 3339 date-time (see `parse_instant`), "host.mustBeFuture"
  //    when it is at or before now; with `after_seconds`, as an interval of that many seconds;
  //  - interval: "host.intervalBad" for 0 seconds or more than 9223372036854775 (the period in ms
  //    must fit in 64 signed bits), "host.timeRange" when now plus the period does not;
  //  - daily, weekly: "host.zoneBad" when the zone (or, for "local" or none, `system_zone`) is not a
  //    name of the IANA database (see `find_zone`); "host.timeBad" when today's date in that zone lies
  //    outside the years 1 to 9999; "host.clockBad" for an hour above 23 or a minute above 59;
  //    weekly, "host.weekdayRange" for no days or a day outside 1 to 7; "host.dateRange" when a date
  //    to try lies past 9999-12-31; "host.noNext" when none of the 15 dates from today on has a due
  //    time after now.
  // A daily or weekly due time is the date at hour:minute local time; where that local time does not
  // exist (the clocks jumped forward), the first minute after it that exists, up to 180 minutes on
  // and still on that date, else the date is skipped; where it exists twice (the clocks went back),
  // the earlier instant.
  Result<std::int64_t> first(std::int64_t now_ms, std::string_view system_zone) const;

  // The due time after the one just delivered, `previous_ms`; none for a once rule.
  //  - interval: the first tick previous + k × period strictly after now (at least previous + one
  //    period): ticks missed meanwhile are skipped. "host.intervalBad" and "host.timeRange" as for
  //    `first`.
  //  - daily, weekly: `first` after the later of now and previous, with its errors. Occurrences
  //    missed meanwhile are skipped, and a clock set back before previous never gives previous again.
  Result<std::optional<std::int64_t>> following(std::int64_t previous_ms, std::int64_t now_ms,
                                                std::string_view system_zone) const;

  // Whether the rule follows the computer's zone: a daily or weekly rule whose zone is none or exactly
  // "local".
  bool local_zone() const;
};

// `Schedule::text` as a JSON record, for a writer that embeds the rule in a larger value.
json::Record to_json(const Schedule& schedule);

// The zone of the IANA database named exactly `name` (case-sensitive, untrimmed), links included
// ("Asia/Shanghai", "UTC", "US/Eastern", "Etc/GMT+8", "PRC"); null for any other text. Names are those
// the system's database lists (the zone and link lines of /usr/share/zoneinfo/tzdata.zi, read once), so
// the other files of that folder ("localtime", "posixrules", "posix/...", "right/...", "zone.tab") are no
// zones. Where that list cannot be read, the names the date library finds in the folder, less those
// files and any name with "..", a leading "/" or a NUL.
const date::time_zone* find_zone(std::string_view name);

// The instant of an RFC 3339 date-time, in Unix ms: "2025-03-01T09:30:00+08:00",
// "2025-03-01T01:30:00.250Z". Accepted: "T", "t" or one space between date and time; seconds required;
// a fraction of any number of digits, below a millisecond dropped (rounded down); the offset "Z", "z"
// or ±hh:mm, "-00:00" being UTC. Refused (none): anything around the text, a missing part, a date that
// does not exist, the leap second ":60" (Unix time has none), hours past 23 in the time or the offset.
std::optional<std::int64_t> parse_instant(std::string_view text);

}  // namespace quimbly::schedule
