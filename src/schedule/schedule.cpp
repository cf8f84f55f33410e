#include "schedule/schedule.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <limits>
#include <tuple>

#include "base/files.h"
#include "locale/locale.h"

namespace quimbly::schedule {

namespace {

using json::Node;
using json::Presence;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr std::int64_t kMaxMs = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinMs = std::numeric_limits<std::int64_t>::min();

// ---- JSON form ------------------------------------------------------------------------------------
//
// Each kind is read and written as a closed record that holds the kind too, so that every key of the
// object, "kind" included, passes through the reader's one set of rules and texts.

struct OnceForm {
  std::string kind;
  std::optional<std::string> at;
  std::optional<std::uint64_t> after_seconds;
};
struct IntervalForm {
  std::string kind;
  std::uint64_t seconds = 0;
};
struct DailyForm {
  std::string kind;
  std::uint32_t hour = 0;
  std::uint32_t minute = 0;
  std::optional<std::string> zone;
};
struct WeeklyForm {
  std::string kind;
  std::vector<std::uint32_t> weekdays;
  std::uint32_t hour = 0;
  std::uint32_t minute = 0;
  std::optional<std::string> zone;
};

constexpr std::string_view kName = "Schedule";

constexpr auto kOnceShape = json::shape(
    kName, false,
    std::make_tuple(json::field("kind", &OnceForm::kind), json::field("at", &OnceForm::at, Presence::optional),
                    json::field("after_seconds", &OnceForm::after_seconds, Presence::optional)),
    json::Unknown::refuse);
constexpr auto kIntervalShape = json::shape(
    kName, false, std::make_tuple(json::field("kind", &IntervalForm::kind), json::field("seconds", &IntervalForm::seconds)),
    json::Unknown::refuse);
constexpr auto kDailyShape = json::shape(
    kName, false,
    std::make_tuple(json::field("kind", &DailyForm::kind), json::field("hour", &DailyForm::hour),
                    json::field("minute", &DailyForm::minute),
                    json::field("zone", &DailyForm::zone, Presence::optional_null)),
    json::Unknown::refuse);
constexpr auto kWeeklyShape = json::shape(
    kName, false,
    std::make_tuple(json::field("kind", &WeeklyForm::kind), json::field("weekdays", &WeeklyForm::weekdays),
                    json::field("hour", &WeeklyForm::hour), json::field("minute", &WeeklyForm::minute),
                    json::field("zone", &WeeklyForm::zone, Presence::optional_null)),
    json::Unknown::refuse);

// ---- Zone names -------------------------------------------------------------------------------------

// The database's own list of its zones and links, as zic reads it; about 110 kB today.
constexpr std::string_view kZoneList = "/usr/share/zoneinfo/tzdata.zi";
constexpr std::uint64_t kZoneListLimit = 8 * 1024 * 1024;

struct ZoneNames {
  bool listed = false;             // whether the database's list could be read
  std::vector<std::string> names;  // sorted: the zones and links it lists
};

// The names of the zone lines ("Z <name> ...") and link lines ("L <target> <name>") of the list.
std::vector<std::string> names_in_list(std::string_view text) {
  std::vector<std::string> names;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    std::vector<std::string_view> words;
    while (!line.empty() && words.size() < 3) {
      const std::size_t start = line.find_first_not_of(" \t");
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      const std::size_t stop = std::min(line.find_first_of(" \t"), line.size());
      words.push_back(line.substr(0, stop));
      line.remove_prefix(stop);
    }
    if (words.size() >= 2 && words[0] == "Z") names.emplace_back(words[1]);
    if (words.size() >= 3 && words[0] == "L") names.emplace_back(words[2]);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

const ZoneNames& zone_names() {
  static const ZoneNames kNames = [] {
    ZoneNames found;
    auto text = files::read_bounded(std::string(kZoneList), kZoneListLimit);
    if (text) {
      found.names = names_in_list(*text);
      found.listed = !found.names.empty();
    }
    return found;
  }();
  return kNames;
}

// Without the database's list, the names the date library finds in the folder, less the files there
// that are no zones (the library leaves most of them out itself, but not all).
bool is_folder_file(std::string_view name) {
  return name == "localtime" || name == "posixrules" || name == "Factory" || name.starts_with("posix/") ||
         name.starts_with("right/") || name.find("..") != std::string_view::npos || name.starts_with("/") ||
         name.find('\0') != std::string_view::npos;
}

// ---- Dates ------------------------------------------------------------------------------------------

// The calendar the rules work in: the four-digit years.
const date::local_days kFirstDay = date::local_days{date::year{1} / 1 / 1};
const date::local_days kLastDay = date::local_days{date::year{9999} / 12 / 31};

// Digits of `text` from `at`, exactly `count` of them; none when any is not a digit.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// The period of an interval in ms: at least 1 s, and small enough for 64 signed bits in ms. A number
// from 2^63 up is taken as the negative number of the same bits.
Result<std::int64_t> period_ms(std::uint64_t given) {
  const auto period = static_cast<std::int64_t>(given);
  if (period < 1 || period > kMaxMs / 1000) return fail(locale::t("host.intervalBad"));
  return period * 1000;
}

Result<std::int64_t> after(std::int64_t now_ms, std::uint64_t given) {
  const std::int64_t period = QUIMBLY_TRY(period_ms(given));
  std::int64_t due = 0;
  if (__builtin_add_overflow(now_ms, period, &due)) return fail(locale::t("host.timeRange"));
  return due;
}

// The first due time of a daily rule (no weekdays) or a weekly one, after `now_ms`.
Result<std::int64_t> next_local(std::int64_t now_ms, std::string_view system_zone,
                                const std::optional<std::string>& zone_field, std::uint32_t hour, std::uint32_t minute,
                                const std::vector<std::uint32_t>* weekdays) {
  const std::string_view name = !zone_field || *zone_field == "local" ? system_zone : std::string_view(*zone_field);
  const date::time_zone* zone = find_zone(name);
  if (zone == nullptr) return fail(locale::t("host.zoneBad"));

  // Today's date in the zone, which must lie inside the calendar. The zone is asked only about an
  // instant near it (no zone is offset by two days).
  const date::sys_seconds now_s{std::chrono::floor<seconds>(milliseconds{now_ms})};
  const date::sys_seconds earliest{kFirstDay.time_since_epoch() - date::days{2}};
  const date::sys_seconds latest{kLastDay.time_since_epoch() + date::days{2}};
  if (now_s < earliest || now_s > latest) return fail(locale::t("host.timeBad"));
  const date::local_seconds now_wall{(now_s + zone->get_info(now_s).offset).time_since_epoch()};
  const date::local_days today = std::chrono::floor<date::days>(now_wall);
  if (today < kFirstDay || today > kLastDay) return fail(locale::t("host.timeBad"));

  if (hour > 23 || minute > 59) return fail(locale::t("host.clockBad"));
  if (weekdays != nullptr) {
    const bool in_range = std::ranges::all_of(*weekdays, [](std::uint32_t day) { return day >= 1 && day <= 7; });
    if (weekdays->empty() || !in_range) return fail(locale::t("host.weekdayRange"));
  }

  for (int offset = 0; offset <= 14; ++offset) {
    const date::local_days day = today + date::days{offset};
    if (day > kLastDay) return fail(locale::t("host.dateRange"));
    if (weekdays != nullptr) {
      const std::uint32_t iso = date::weekday{day}.iso_encoding();
      if (std::ranges::find(*weekdays, iso) == weekdays->end()) continue;
    }
    // The clock time, or where it does not exist the first minute after it that does, on this date.
    std::optional<std::int64_t> found;
    const date::local_seconds start = day + hours{hour} + minutes{minute};
    for (int k = 0; k <= 180 && !found; ++k) {
      const date::local_seconds wall = start + minutes{k};
      if (std::chrono::floor<date::days>(wall) != day) break;
      const date::local_info info = zone->get_info(wall);
      if (info.result == date::local_info::nonexistent) continue;
      // Of a time that happens twice, `first` is the offset before the change: the earlier instant.
      found = (wall.time_since_epoch() - info.first.offset).count() * 1000;
    }
    if (found && *found > now_ms) return *found;
  }
  return fail(locale::t("host.noNext"));
}

}  // namespace

// ---- JSON form ------------------------------------------------------------------------------------

Result<Schedule> Schedule::from_node(const Node& node) {
  if (node.kind != Node::Kind::object) return fail(json::invalid_type(node, "struct Schedule"));
  if (const json::NodeMember* repeated = json::detail::first_repeated(node)) {
    return fail(json::detail::duplicate_field(*repeated));
  }
  const auto kind = std::ranges::find(node.members, std::string_view("kind"), &json::NodeMember::key);
  if (kind == node.members.end()) return fail(json::detail::missing_field("kind", node));
  if (kind->value.kind != Node::Kind::string) return fail(json::invalid_type(kind->value, "variant identifier"));
  const std::string& tag = kind->value.string;
  if (tag == "once") {
    auto form = QUIMBLY_TRY(json::read_record<OnceForm>(node, kOnceShape));
    return Schedule{Once{std::move(form.at), form.after_seconds}};
  }
  if (tag == "interval") {
    auto form = QUIMBLY_TRY(json::read_record<IntervalForm>(node, kIntervalShape));
    return Schedule{Interval{form.seconds}};
  }
  if (tag == "daily") {
    auto form = QUIMBLY_TRY(json::read_record<DailyForm>(node, kDailyShape));
    return Schedule{Daily{form.hour, form.minute, std::move(form.zone)}};
  }
  if (tag == "weekly") {
    auto form = QUIMBLY_TRY(json::read_record<WeeklyForm>(node, kWeeklyShape));
    return Schedule{Weekly{std::move(form.weekdays), form.hour, form.minute, std::move(form.zone)}};
  }
  return fail(json::located(
      fmt::format("unknown variant `{}`, expected one of `once`, `interval`, `daily`, `weekly`", tag), kind->value.end));
}

Result<Schedule> Schedule::parse(std::string_view text) { return json::read_text<Schedule>(text); }

json::Record to_json(const Schedule& schedule) {
  return std::visit(
      [](const auto& rule) -> json::Record {
        using Rule = std::decay_t<decltype(rule)>;
        if constexpr (std::is_same_v<Rule, Schedule::Once>) {
          return json::write_record(OnceForm{"once", rule.at, rule.after_seconds}, kOnceShape);
        } else if constexpr (std::is_same_v<Rule, Schedule::Interval>) {
          return json::write_record(IntervalForm{"interval", rule.seconds}, kIntervalShape);
        } else if constexpr (std::is_same_v<Rule, Schedule::Daily>) {
          return json::write_record(DailyForm{"daily", rule.hour, rule.minute, rule.zone}, kDailyShape);
        } else {
          return json::write_record(WeeklyForm{"weekly", rule.weekdays, rule.hour, rule.minute, rule.zone},
                                    kWeeklyShape);
        }
      },
      schedule.rule);
}

std::string Schedule::text() const { return json::compact(to_json(*this)); }

// ---- Time -------------------------------------------------------------------------------------------

Result<std::int64_t> Schedule::first(std::int64_t now_ms, std::string_view system_zone) const {
  if (const auto* once = std::get_if<Once>(&rule)) {
    if (once->at.has_value() == once->after_seconds.has_value()) return fail(locale::t("host.onceEither"));
    if (once->after_seconds) return after(now_ms, *once->after_seconds);
    const std::optional<std::int64_t> at = parse_instant(*once->at);
    if (!at) return fail(locale::t("host.onceNeeds"));
    if (*at <= now_ms) return fail(locale::t("host.mustBeFuture"));
    return *at;
  }
  if (const auto* interval = std::get_if<Interval>(&rule)) return after(now_ms, interval->seconds);
  if (const auto* daily = std::get_if<Daily>(&rule)) {
    return next_local(now_ms, system_zone, daily->zone, daily->hour, daily->minute, nullptr);
  }
  const auto& weekly = std::get<Weekly>(rule);
  return next_local(now_ms, system_zone, weekly.zone, weekly.hour, weekly.minute, &weekly.weekdays);
}

Result<std::optional<std::int64_t>> Schedule::following(std::int64_t previous_ms, std::int64_t now_ms,
                                                         std::string_view system_zone) const {
  if (std::holds_alternative<Once>(rule)) return std::optional<std::int64_t>{};
  if (const auto* interval = std::get_if<Interval>(&rule)) {
    const std::int64_t period = QUIMBLY_TRY(period_ms(interval->seconds));
    // The ticks stay on the grid previous + k × period: the first one after now, one period on at least.
    std::int64_t gap = 0;
    if (__builtin_sub_overflow(now_ms, previous_ms, &gap)) gap = now_ms > previous_ms ? kMaxMs : kMinMs;
    gap = std::max<std::int64_t>(gap, 0);
    const std::int64_t count = gap / period + 1;
    std::int64_t step = 0;
    std::int64_t due = 0;
    if (__builtin_mul_overflow(count, period, &step) || __builtin_add_overflow(previous_ms, step, &due)) {
      return fail(locale::t("host.timeRange"));
    }
    return std::optional<std::int64_t>{due};
  }
  // From the later of now and the time just delivered: a clock set back must not find it again.
  const std::int64_t next = QUIMBLY_TRY(first(std::max(now_ms, previous_ms), system_zone));
  return std::optional<std::int64_t>{next};
}

bool Schedule::local_zone() const {
  const std::optional<std::string>* zone = nullptr;
  if (const auto* daily = std::get_if<Daily>(&rule)) zone = &daily->zone;
  if (const auto* weekly = std::get_if<Weekly>(&rule)) zone = &weekly->zone;
  return zone != nullptr && (!zone->has_value() || **zone == "local");
}

// ---- Zones and instants -------------------------------------------------------------------------

const date::time_zone* find_zone(std::string_view name) {
  const ZoneNames& known = zone_names();
  if (known.listed) {
    if (!std::ranges::binary_search(known.names, name, std::less<>{})) return nullptr;
  } else if (name.empty() || is_folder_file(name)) {
    return nullptr;
  }
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::optional<std::int64_t> parse_instant(std::string_view text) {
  // YYYY-MM-DD, a separator, hh:mm:ss: 19 characters.
  const auto year = digits(text, 0, 4);
  const auto month = digits(text, 5, 2);
  const auto day = digits(text, 8, 2);
  const auto hour = digits(text, 11, 2);
  const auto minute = digits(text, 14, 2);
  const auto second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':') return std::nullopt;
  if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return std::nullopt;
  const date::year_month_day date{date::year{*year}, date::month{static_cast<unsigned>(*month)},
                                  date::day{static_cast<unsigned>(*day)}};
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;

  std::size_t at = 19;
  std::int64_t fraction_ms = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    const std::size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      if (at - start < 3) fraction_ms = fraction_ms * 10 + (text[at] - '0');
      ++at;
    }
    if (at == start) return std::nullopt;
    for (std::size_t given = at - start; given < 3; ++given) fraction_ms *= 10;
  }

  std::int64_t offset_s = 0;
  const std::string_view zone = text.substr(std::min(at, text.size()));
  if (zone == "Z" || zone == "z") {
    offset_s = 0;
  } else {
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return std::nullopt;
    const auto offset_hours = digits(zone, 1, 2);
    const auto offset_minutes = digits(zone, 4, 2);
    if (!offset_hours || !offset_minutes || *offset_hours > 23 || *offset_minutes > 59) return std::nullopt;
    offset_s = (*offset_hours * 3600 + *offset_minutes * 60) * (zone[0] == '-' ? -1 : 1);
  }

  const date::sys_seconds wall = date::sys_days{date} + hours{*hour} + minutes{*minute} + seconds{*second};
  return (wall.time_since_epoch().count() - offset_s) * 1000 + fraction_ms;
}

}  // namespace quimbly::schedule
