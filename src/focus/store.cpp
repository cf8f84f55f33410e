/*
 * Translates the timer's saved state between JSON and the Store structs, and reads and writes the
 * file under one lock. `load` reads bounded text and parses it through `Store::from_node`, which
 * hands the parts to their own readers; `save` goes the other way through `to_json`. Values are
 * checked for form on reading, not for range: `sanitized` is a separate step for the caller.
 * `load` gives a usable store whatever it finds, so callers have no error to handle.
 */
#include "focus/store.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <system_error>
#include <tuple>
#include <utility>

#include "base/files.h"
#include "base/json_files.h"

namespace quimbly::focus {
namespace {

using json::field;
using json::Presence;

// The one table for both directions: `name` and `phase_named` search it, so a new phase needs a
// row here, and also a place in the error text of `read_phase`.
constexpr std::array<std::pair<Phase, std::string_view>, 5> kPhases = {{
    {Phase::idle, "idle"},
    {Phase::focus, "focus"},
    {Phase::done, "done"},
    {Phase::break_, "break"},
    {Phase::rested, "rested"},
}};

// Reads the phase strictly: text outside the table is an error, located at the node's end, and not
// a fall back to idle.
Result<Phase> read_phase(const json::Node& node) {
  auto text = json::read<std::string>(node);
  if (!text) return fail(std::move(text).error());
  if (auto phase = phase_named(*text)) return *phase;
  return fail(json::located(fmt::format("unknown variant `{}`, expected one of `idle`, `focus`, `done`, `break`, `rested`", *text),
                            node.end));
}

// Serves reading and writing alike, so a setting added here is both read and saved.
constexpr auto kSettings = json::shape(
    "Settings", false,
    std::make_tuple(field("focusMinutes", &Settings::focusMinutes, Presence::defaulted),
                    field("breakMinutes", &Settings::breakMinutes, Presence::defaulted),
                    field("longBreakMinutes", &Settings::longBreakMinutes, Presence::defaulted),
                    field("longEvery", &Settings::longEvery, Presence::defaulted),
                    field("chime", &Settings::chime, Presence::defaulted),
                    field("ambient", &Settings::ambient, Presence::defaulted),
                    field("volume", &Settings::volume, Presence::defaulted),
                    field("autoBreak", &Settings::autoBreak, Presence::defaulted),
                    field("autoNext", &Settings::autoNext, Presence::defaulted),
                    field("holdReminders", &Settings::holdReminders, Presence::defaulted),
                    field("petTint", &Settings::petTint, Presence::defaulted)));

// For reading only. Writing is done by hand in `to_json`, because an empty log is left out and an
// idle timer becomes null.
constexpr auto kStore = json::shape(
    "Store", false,
    std::make_tuple(field("settings", &Store::settings, Presence::defaulted), field("days", &Store::days, Presence::defaulted),
                    field("log", &Store::log, Presence::defaulted),
                    field("timer", &Store::timer, Presence::optional_null)));

// Guards each single read and write of the file (and the moving aside of a damaged one).
std::mutex& file_lock() {
  // A function's static is made on first use, and the language makes that safe between threads.
  static std::mutex lock;
  return lock;
}

// Doubles as the mark by which `load` tells an oversized file from other read errors, so both uses
// must share this text.
constexpr std::string_view kTooBig = "too big";

}  // namespace

std::string_view name(Phase phase) {
  for (const auto& [value, text] : kPhases) {
    if (value == phase) return text;
  }
  // Reached only by a value outside the table.
  return "idle";
}

std::optional<Phase> phase_named(std::string_view text) {
  for (const auto& [value, name] : kPhases) {
    if (name == text) return value;
  }
  return std::nullopt;
}

json::Record to_json(const Phase& phase) { return json::Record(std::string(name(phase))); }

Result<Timer> Timer::from_node(const json::Node& node) {
  const json::Fields fields = QUIMBLY_TRY(json::Fields::of(node, "struct Timer"));
  Timer timer;
  QUIMBLY_TRY(fields.get<json::Value>("phase"));  // "missing field `phase`"
  // The `get` above has already returned an error if the key is missing, so the result of `find`
  // can be dereferenced here.
  timer.phase = QUIMBLY_TRY(read_phase(*fields.find("phase")));
  timer.endsAt = QUIMBLY_TRY(fields.get<std::int64_t>("endsAt"));
  timer.length = QUIMBLY_TRY(fields.get<std::int64_t>("length"));
  timer.pausedLeft = QUIMBLY_TRY(fields.maybe<std::int64_t>("pausedLeft"));
  timer.round = QUIMBLY_TRY(fields.get<std::uint32_t>("round"));
  timer.longBreak = QUIMBLY_TRY(fields.get<bool>("longBreak"));
  return timer;
}

json::Record to_json(const Timer& timer) {
  json::Record out = json::Record::object();
  out["phase"] = std::string(name(timer.phase));
  out["endsAt"] = timer.endsAt;
  out["length"] = timer.length;
  // Written as null when not paused, so the key is present in a saved timer, though reading
  // accepts its absence.
  out["pausedLeft"] = timer.pausedLeft ? json::Record(*timer.pausedLeft) : json::Record(nullptr);
  out["round"] = timer.round;
  out["longBreak"] = timer.longBreak;
  return out;
}

Result<Settings> Settings::from_node(const json::Node& node) { return json::read_record<Settings>(node, kSettings); }
json::Record to_json(const Settings& settings) { return json::write_record(settings, kSettings); }

// Works on its own copy. Numbers move to the nearest limit, so longEvery 0 becomes 2 and 50
// becomes 12, while an unknown ambient turns to "off".
Settings sanitized(Settings settings) {
  auto within = [](std::uint32_t value, std::uint32_t low, std::uint32_t high) { return std::clamp(value, low, high); };
  if (settings.ambient != "off" && settings.ambient != "rain" && settings.ambient != "noise" &&
      settings.ambient != "pages") {
    settings.ambient = "off";
  }
  settings.focusMinutes = within(settings.focusMinutes, 1, 180);
  settings.breakMinutes = within(settings.breakMinutes, 1, 60);
  settings.longBreakMinutes = within(settings.longBreakMinutes, 1, 90);
  settings.longEvery = within(settings.longEvery, 2, 12);
  settings.volume = std::min<std::uint32_t>(settings.volume, 100);
  return settings;
}

bool long_break_after(std::uint32_t round, std::uint32_t long_every) {
  // Round 0 is excluded because 0 modulo anything is 0 and would pass as long; the floor of 1
  // prevents a division by zero. With long_every 4, round 8 is long and round 6 is not.
  return round != 0 && round % std::max<std::uint32_t>(long_every, 1) == 0;
}

Result<Store> Store::from_node(const json::Node& node) { return json::read_record<Store>(node, kStore); }

json::Record to_json(const Store& store) {
  json::Record out = json::Record::object();
  out["settings"] = to_json(store.settings);
  out["days"] = json::write(store.days);
  if (!store.log.empty()) out["log"] = json::write(store.log);
  out["timer"] = store.timer && store.timer->phase != Phase::idle ? to_json(*store.timer) : json::Record(nullptr);
  return out;
}

Store load(const std::filesystem::path& companion_dir) {
  const std::filesystem::path path = companion_dir / kFileName;
  // Held through the rename as well: otherwise a `save` could write a good file after the read,
  // and that one would be moved aside.
  std::lock_guard lock(file_lock());
  auto text = files::read_bounded(path, kMaxFileBytes, {.too_big = std::string(kTooBig)});
  // An oversized file does not return here. It goes on to be set aside like an invalid one, since
  // a save would otherwise replace it.
  if (!text && text.error() != kTooBig) return {};  // missing or unreadable: left as it is
  if (text) {
    if (auto store = json::read_text<Store>(*text)) {
      // An idle timer and no timer mean the same; dropping it here gives callers one form, the one
      // `to_json` writes.
      if (store->timer && store->timer->phase == Phase::idle) store->timer.reset();
      return std::move(*store);
    }
  }
  // It reads but holds no valid store: kept aside, so that the next save does not lose it.
  std::error_code error;
  // The overload with an error code does not throw, so a failed move still ends in the default
  // store.
  std::filesystem::rename(path, companion_dir / kDamagedName, error);
  return {};
}

Status save(const std::filesystem::path& companion_dir, const Store& store) {
  std::lock_guard lock(file_lock());
  return json_files::write_json(companion_dir / kFileName, to_json(store));
}

}  // namespace quimbly::focus
