// Which actions the companion may ask the pet to play, and the motion that an answer or a reminder
// turns into.
//
// A pet offers the built-in one-shot actions of the sprite atlas (waving, jumping, failed, waiting,
// review, in that order), then its learned actions in ascending byte order of their names, then, where
// the pet can sleep, the sleep action. The chat turn hands the list to the brain ("petActions"); the
// brain's answer names one ("petAction" {"action", "reason"}), and `after_answer` paces what answers
// trigger: at least kMotionGap between any two paced motions and kActionGap between two of the same
// action, so the pet does not act on every answer. An answer asked for by the user ("reason": "asked")
// is never paced, and only such an answer may put the pet to sleep.
//
// The learned layer (a pet's taught actions) comes through a `LearnedActions` reader; until teaching is
// part of the program the reader is `no_learned_actions()`, which answers an empty layer.
//
// Threads: every function may be called from any thread. A `Pacer` tests and records a motion under its
// own lock, held only for that, never while files are read; `process_pacer()` is the one the program
// shares across all pets for its whole run (never saved).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "library/atlas.h"

namespace quimbly::pet_action {

inline constexpr std::chrono::milliseconds kMotionGap{60'000};
inline constexpr std::chrono::milliseconds kActionGap{300'000};
inline constexpr std::string_view kSleep = "sleep";
// The sleep choice's label; a fixed text, not localized.
inline constexpr std::string_view kSleepLabel = "睡觉";
// The packed sprite-atlas contract, whose "animations" give the built-in actions' labels.
inline constexpr std::string_view kAtlasContractPath = library::kAtlasContractPath;

// One action the companion may play.
struct Choice {
  std::string name;   // as the pet window plays it
  std::string label;  // a short human name, given to the model
  bool sleep = false;  // true only for the sleep action
  bool operator==(const Choice&) const = default;
};

// {"label", "name"}, plus "sleep": true only when it is the sleep action (keys in byte order).
json::Value to_json(const Choice& choice);

// What the pet window plays: {"action", "sleep"}, both always present.
struct Motion {
  std::string action;
  bool sleep = false;
  bool operator==(const Motion&) const = default;
};
json::Value to_json(const Motion& motion);

// One learned action, as far as the choice cares.
struct LearnedAction {
  std::string label;
  bool loops = false;  // declares loop frames: holds its middle frames until told to stop
};
// A pet's learned actions by name (visited in ascending byte order).
using LearnedLayer = std::map<std::string, LearnedAction>;
// Where the pets' learned actions are kept.
class LearnedActions {
 public:
  virtual ~LearnedActions() = default;
  // Reads the learned layer of pet `pet_id` in the data directory; an error text when it cannot.
  virtual Result<LearnedLayer> read(const std::filesystem::path& data_dir, std::string_view pet_id) const = 0;
};

// The reader while the program cannot teach: every pet has an empty learned layer. Never fails.
const LearnedActions& no_learned_actions();

// The label that the sprite-atlas contract gives a built-in action, or `name` itself when it has none.
std::string builtin_label(std::string_view name);

// The choices of pet `pet_id`: the built-ins (a learned action of the same name takes the built-in's
// place with its own label, or takes it off the list when it loops), the learned actions that are not
// one of the atlas's nine base actions and do not loop, then {"sleep", "睡觉", sleep} when no choice is
// named "sleep" yet and the pet has its own sleep strip, a looping learned "sleep" or is the sample
// pet. Never fails: when the pet (library::pet) or its learned layer cannot be read, the list is
// empty.
std::vector<Choice> choices(const std::filesystem::path& data_dir, std::string_view pet_id,
                            const LearnedActions& learned = no_learned_actions());

// The pacing of motions that answers trigger.
class Pacer {
 public:
  // Whether a motion of `action` at `now_ms` (Unix ms) may play; when it may, it is recorded as the last
  // motion and as that action's last. Too soon: less than kMotionGap after the last motion, or less
  // than kActionGap after this action's last; a `now_ms` before a recorded time (a clock set back)
  // counts as too soon. A refusal records nothing.
  bool admit(std::string_view action, std::int64_t now_ms);

 private:
  std::mutex mutex_;
  std::optional<std::int64_t> last_ms_;
  std::map<std::string, std::int64_t, std::less<>> action_ms_;
};

// The pacer of the whole program.
Pacer& process_pacer();

// The motion for an answer's `pet_action` value ({"action", "reason"}) for pet `pet_id` at `now_ms`, or
// nothing: when "action" is not a text or names no choice of the pet; when it names the sleep choice
// and "reason" is not exactly "asked"; when an answer not asked for is too soon for `pacer`.
std::optional<Motion> after_answer(const std::filesystem::path& data_dir, std::string_view pet_id,
                                   const json::Value& pet_action, std::int64_t now_ms,
                                   const LearnedActions& learned = no_learned_actions(),
                                   Pacer& pacer = process_pacer());

// The motion for the action a reminder names: the pet's first choice of exactly that name (sleep
// included), unpaced; nothing when the pet offers no such action.
std::optional<Motion> for_reminder(const std::filesystem::path& data_dir, std::string_view pet_id,
                                   std::string_view action, const LearnedActions& learned = no_learned_actions());

}  // namespace quimbly::pet_action
