/*
 * Turns the ended rounds and the per-day counts into the statistics the pages draw, and keeps the
 * log within its size limit. `summary` gathers everything from two sources that are not reconciled
 * with each other: minutes and session lists come from the log, counts and streaks from the `Days`
 * map. Dates are stored as text, and `day_number` and `day_text` convert them to consecutive
 * integers and back, so that stepping to a neighbouring day works across month and year ends.
 * Nothing is cached, so each call computes from the values passed in.
 */
#include "focus/log.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <tuple>

namespace quimbly::focus_log {
namespace {

using json::field;

// One table serves both reading and writing. The order of the fields is also the order of the
// array form, so moving one changes how stored arrays are read.
constexpr auto kSession = json::shape("Session", true,
                                      std::make_tuple(field("day", &Session::day), field("at", &Session::at),
                                                      field("minutes", &Session::minutes), field("done", &Session::done)));

// The sessions of `log` whose day passes `keep`, by "at", equal instants in log order.
template <class Keep>
std::vector<const Session*> sorted_by_start(const std::vector<Session>& log, Keep keep) {
  // The pointers refer into `log`, so the result is usable only while that vector is neither
  // changed nor destroyed.
  std::vector<const Session*> out;
  for (const Session& session : log) {
    if (keep(session.day)) out.push_back(&session);
  }
  std::stable_sort(out.begin(), out.end(), [](const Session* a, const Session* b) { return a->at < b->at; });
  return out;
}

std::uint32_t count_of(const Days& days, const std::string& day) {
  auto found = days.find(day);
  return found == days.end() ? 0 : found->second;
}

// Scans the whole log on each call; one `summary` makes 38 such passes for a valid date (7 + 30 +
// 1).
std::uint32_t minutes_of(const std::vector<Session>& log, const std::string& day) {
  std::uint32_t sum = 0;
  for (const Session& session : log) {
    if (session.day == day) sum += session.minutes;
  }
  return sum;
}

bool active(const Days& days, const std::string& day) { return count_of(days, day) > 0; }

// Counts on 03-01, 03-02 and 03-04 give runs of 1, 2 and 1, so the result is 2.
std::uint32_t longest(const Days& days) {
  std::uint32_t best = 0;
  std::uint32_t run = 0;
  bool has_previous = false;
  std::int64_t previous = 0;  // the last active day, when there is one
  for (const auto& [text, count] : days) {  // ascending day text: calendar order for our own texts
    const std::optional<std::int64_t> day = day_number(text);
    if (!day) continue;
    if (count == 0) {
      has_previous = false;
      run = 0;
      continue;
    }
    run = has_previous && *day == previous + 1 ? run + 1 : 1;
    best = std::max(best, run);
    has_previous = true;
    previous = *day;
  }
  return best;
}

}  // namespace

Result<Session> Session::from_node(const json::Node& node) { return json::read_record<Session>(node, kSession); }

json::Record to_json(const Session& session) { return json::write_record(session, kSession); }

void record(std::vector<Session>& log, Session session) {
  log.push_back(std::move(session));
  // The front is oldest by order of recording, not by `at`: with 5001 entries, the one appended
  // first goes.
  if (log.size() > kMaxSessions) log.erase(log.begin(), log.end() - static_cast<std::ptrdiff_t>(kMaxSessions));
}

std::optional<std::int64_t> day_number(const std::string& text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  // With only digits left, `std::stoi` below can neither throw nor accept a sign or a space.
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  const int year = std::stoi(text.substr(0, 4));
  const unsigned month = static_cast<unsigned>(std::stoi(text.substr(5, 2)));
  const unsigned day = static_cast<unsigned>(std::stoi(text.substr(8, 2)));
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
  // Rejects well-formed texts that name no real day, such as "2023-02-29".
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date).time_since_epoch().count();
}

std::string day_text(std::int64_t number) {
  const std::chrono::year_month_day date{std::chrono::sys_days(std::chrono::days(number))};
  char out[16];
  // Zero padding makes text order equal calendar order for four-digit years, which the `d >=
  // first` comparison in `summary` relies on.
  std::snprintf(out, sizeof out, "%04d-%02u-%02u", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()));
  return out;
}

std::uint32_t streak(const Days& days, const std::string& today) {
  const std::optional<std::int64_t> day = day_number(today);
  if (!day) return 0;
  // An empty today does not end the streak: with counts on the 8th and 9th and none yet on the
  // 10th, counting starts at the 9th and gives 2.
  std::int64_t at = active(days, today) ? *day : *day - 1;
  std::uint32_t count = 0;
  while (active(days, day_text(at))) {
    ++count;
    --at;
  }
  return count;
}

json::Record summary(const std::vector<Session>& log, const Days& days, const std::string& today) {
  const std::optional<std::int64_t> day = day_number(today);
  auto entries = [&](int n) {
    json::Record out = json::Record::array();
    if (!day) return out;
    // Counts down to 0 so that today comes last: for n = 7 the offsets run from 6 days ago to 0.
    for (int i = n - 1; i >= 0; --i) {
      const std::string text = day_text(*day - i);
      json::Record entry = json::Record::object();
      entry["count"] = count_of(days, text);
      entry["day"] = text;
      entry["minutes"] = minutes_of(log, text);
      out.push_back(std::move(entry));
    }
    return out;
  };
  json::Record week = entries(7);
  // Summed before `week` is moved into the result below, in 64 bits because each day's value may
  // fill 32.
  std::uint64_t week_count = 0;
  std::uint64_t week_minutes = 0;
  for (const auto& entry : week) {
    week_count += entry["count"].get<std::uint32_t>();
    week_minutes += entry["minutes"].get<std::uint32_t>();
  }

  json::Record sessions = json::Record::array();
  for (const Session* session : sorted_by_start(log, [&](const std::string& d) { return d == today; })) {
    json::Record item = json::Record::object();
    item["at"] = session->at;
    item["done"] = session->done;
    item["minutes"] = session->minutes;
    sessions.push_back(std::move(item));
  }
  json::Record week_sessions = json::Record::array();
  if (day) {
    const std::string first = day_text(*day - 6);
    // Without an upper bound, a session dated after today is listed here although `weekMinutes`
    // leaves it out.
    for (const Session* session : sorted_by_start(log, [&](const std::string& d) { return d >= first; })) {
      json::Record item = json::Record::object();
      item["at"] = session->at;
      item["minutes"] = session->minutes;
      week_sessions.push_back(std::move(item));
    }
  }

  json::Record out = json::Record::object();
  out["longest"] = longest(days);
  out["month"] = entries(30);
  out["sessions"] = std::move(sessions);
  out["streak"] = streak(days, today);
  out["today"] = count_of(days, today);
  out["todayMinutes"] = minutes_of(log, today);
  out["week"] = std::move(week);
  out["weekCount"] = week_count;
  out["weekMinutes"] = week_minutes;
  out["weekSessions"] = std::move(week_sessions);
  return out;
}

}  // namespace quimbly::focus_log
