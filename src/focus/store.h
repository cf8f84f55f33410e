// The focus timer's file, `focus.json` in the companion folder: the timer settings, the per-day count of
// rounds that ran out, the focus log and the running timer, so that a restart continues where the
// program stopped (the timer holds absolute instants).
//
// Reading is strict: a bad value anywhere (an unknown phase, a missing timer key, a key given twice, a log
// record without "done") makes the whole file unreadable, and the timer then starts from the default
// store. The unreadable file is first moved aside to "focus.json.bad" (replacing an older one), so that
// the next save cannot silently lose the user's days and log. Writing is the atomic replacement of
// base/json_files.h, pretty-printed.
//
// Threads: `load` and `save` each hold one process-wide file lock for their read or write; neither spans
// a whole load-change-save (the timer's commit lock does, focus/focus.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_reader.h"
#include "base/result.h"
#include "focus/log.h"

namespace quimbly::focus {

inline constexpr std::string_view kFileName = "focus.json";
inline constexpr std::string_view kDamagedName = "focus.json.bad";
// The largest `focus.json` read: 5000 log records and a few years of days fit many times over.
inline constexpr std::uint64_t kMaxFileBytes = 16 * 1024 * 1024;

inline constexpr std::int64_t kMinute = 60000;  // ms

// The timer's phase; JSON its lower-case name ("idle", "focus", "done", "break", "rested").
enum class Phase {
  idle,     // no timer: the start, and after stop
  focus,    // a focus round runs until its end instant
  done,     // a focus round ended; no break started
  break_,   // a short or long break runs until its end instant
  rested,   // a break ended; no new round started
};

std::string_view name(Phase phase);
std::optional<Phase> phase_named(std::string_view text);
json::Record to_json(const Phase& phase);

// The timer. JSON {"phase", "endsAt", "length", "pausedLeft", "round", "longBreak"}; "pausedLeft" may be
// absent (null), the others are required.
struct Timer {
  Phase phase = Phase::idle;
  std::int64_t endsAt = 0;  // end of the running phase; in done and rested the past end; 0 after stop
  std::int64_t length = 0;  // planned length of the current or last phase, ms
  std::optional<std::int64_t> pausedLeft;  // while paused: what was left at the pause, never negative
  std::uint32_t round = 0;  // focus rounds finished in this cycle
  bool longBreak = false;   // the last computed break is a long one

  bool paused() const { return pausedLeft.has_value(); }
  // Phase focus, or break, and not paused: its end instant is the next moment it can change by itself.
  bool running() const { return (phase == Phase::focus || phase == Phase::break_) && !paused(); }

  static Result<Timer> from_node(const json::Node& node);
  bool operator==(const Timer&) const = default;
};

json::Record to_json(const Timer& timer);

// The timer settings. Every key is optional (absent: the default); reading does not clamp:
// `sanitized` does, for the settings command.
struct Settings {
  std::uint32_t focusMinutes = 25;
  std::uint32_t breakMinutes = 5;
  std::uint32_t longBreakMinutes = 15;
  std::uint32_t longEvery = 4;      // a long break after every this many finished rounds
  bool chime = true;                // the pages' chime when a round is done
  std::string ambient = "off";      // the pages' background sound: "off", "rain", "noise", "pages"
  std::uint32_t volume = 40;        // of those sounds, 0..100
  bool autoBreak = false;           // a break starts by itself when a round ends
  bool autoNext = false;            // the next round starts by itself when a break ends
  bool holdReminders = false;       // reminders wait while a focus round runs
  bool petTint = true;              // the clock's light takes the pet's colour

  static Result<Settings> from_node(const json::Node& node);
  bool operator==(const Settings&) const = default;
};

json::Record to_json(const Settings& settings);

// The settings as the settings command stores them: focusMinutes 1..180, breakMinutes 1..60,
// longBreakMinutes 1..90, longEvery 2..12, volume up to 100, an ambient other than the four names "off".
Settings sanitized(Settings settings);

// Whether a break after `round` finished rounds is a long one. A longEvery below 2 (only an edited file
// holds one) counts as 1: every break is long.
bool long_break_after(std::uint32_t round, std::uint32_t long_every);

// The content of `focus.json`: {"settings", "days", "log" (left out when empty), "timer" (null when idle)}.
struct Store {
  Settings settings;
  focus_log::Days days;
  std::vector<focus_log::Session> log;
  std::optional<Timer> timer;

  static Result<Store> from_node(const json::Node& node);
  bool operator==(const Store&) const = default;
};

json::Record to_json(const Store& store);

// The store in `companion_dir`: the default store when the file is missing or cannot be read; when it
// reads but is no valid store, it is moved aside to kDamagedName first. Reports nothing.
Store load(const std::filesystem::path& companion_dir);

// Writes the store (a timer in phase idle as null). Error: the write's text; the old file is then whole.
Status save(const std::filesystem::path& companion_dir, const Store& store);

}  // namespace quimbly::focus
