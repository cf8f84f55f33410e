#include "todo/local.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <list>
#include <mutex>

namespace quimbly::todo {

namespace {

// The zone chosen last by `use_zone`. Every zone chosen is kept for the rest of the program (as the
// database's zones are), since a reader may still hold one chosen before.
std::atomic<const Zone*> CHOSEN{nullptr};
std::mutex CHOSEN_MUTEX;
std::list<Zone> CHOSEN_ZONES;  // under CHOSEN_MUTEX; a list, so that a zone never moves

// One line on standard error, the program's log.
void log_line(std::string_view line) {
  std::fprintf(stderr, "quimbly: %.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stderr);
}

}  // namespace

date::local_info Zone::get_info(date::local_seconds wall) const {
  if (zone_ != nullptr) return zone_->get_info(wall);
  date::local_info info{};
  info.result = date::local_info::unique;
  info.first.offset = std::chrono::seconds{0};
  info.first.abbrev = "UTC";
  return info;
}

date::sys_info Zone::get_info(date::sys_seconds at) const {
  if (zone_ != nullptr) return zone_->get_info(at);
  date::sys_info info{};
  info.begin = date::sys_seconds::min();
  info.end = date::sys_seconds::max();
  info.offset = std::chrono::seconds{0};
  info.abbrev = "UTC";
  return info;
}

std::string Zone::name() const { return zone_ != nullptr ? std::string(zone_->name()) : "UTC"; }

const Zone& system_zone() {
  if (const Zone* chosen = CHOSEN.load(std::memory_order_acquire)) return *chosen;
  static const Zone kSystem = detail::zone_or_utc([] { return date::current_zone(); }, log_line);
  return kSystem;
}

Status use_zone(std::string_view name) {
  const date::time_zone* found = nullptr;
  try {
    found = date::locate_zone(name);
  } catch (const std::exception&) {
    return fail("unknown time zone `{}`", name);
  }
  std::lock_guard lock(CHOSEN_MUTEX);
  CHOSEN.store(&CHOSEN_ZONES.emplace_back(found), std::memory_order_release);
  return ok();
}

namespace detail {
Zone zone_or_utc(const std::function<const date::time_zone*()>& find, const std::function<void(std::string_view)>& say) {
  try {
    return Zone(find());
  } catch (const std::exception& error) {
    say(fmt::format("the system's time zone cannot be read ({}); to-do times are taken as UTC", error.what()));
    return Zone();
  }
}
}  // namespace detail

when::Day local_day(std::int64_t at_ms) {
  const Zone& zone = system_zone();
  const date::sys_seconds at{std::chrono::floor<std::chrono::seconds>(std::chrono::milliseconds{at_ms})};
  const auto wall = at + zone.get_info(at).offset;
  return when::Day{std::chrono::floor<date::days>(wall)};
}

std::optional<std::int64_t> Local::operator()(when::Day day, when::Time time) const {
  return when::alert_at(system_zone(), day, time);
}

}  // namespace quimbly::todo
