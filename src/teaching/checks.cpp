/*
 * Answers whether a learned action or a whole layer may be taken in, stopping at the first rule it
 * breaks. check_layer tests the counts, runs check_action over the actions, then check_rule over
 * the rules, which hands the trigger to trigger_ok and the steps to check_steps. The small helpers
 * answer only yes or no, and their callers choose the message. The order of the tests matters,
 * because some later ones rely on what earlier ones have refused.
 */
#include "teaching/checks.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <string>

#include "base/utf8.h"
#include "library/atlas.h"
#include "locale/locale.h"
#include "teaching/replacements.h"

namespace quimbly::teaching {
namespace {

// How late a missed clock time may still be made up: half a day.
constexpr double kMaxWindowMinutes = 720;
// A random rule's weight is on the scale of the base actions' weights.
constexpr double kMaxWeight = 100;
// Longest action name and rule id, in bytes.
constexpr std::size_t kMaxIdBytes = 40;

// The ranges are spelled out, so the answer doesn't depend on the C locale; capitals and bytes of
// non-ASCII characters fail.
bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Trimming serves only the blank test. The length is counted on the label as given, so surrounding
// spaces use up part of max_label.
bool label_ok(std::string_view label, const Limits& limits) {
  return !utf8::trim(label).empty() && utf8::count(label) <= limits.max_label;
}

// Inclusive bounds for floating-point numbers; NaN and infinities never pass.
bool in_range(double value, double low, double high) { return std::isfinite(value) && value >= low && value <= high; }
// Unlike in_range, the lower bound is excluded: 0.5 passes, 0 does not.
bool above_zero_up_to(double value, double high) { return std::isfinite(value) && value > 0 && value <= high; }

// A two-character number of a clock time: two digits, or "+" and one digit.
std::optional<unsigned> two_characters(std::string_view text) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // The size is tested first, so text[1] is read only when it exists.
  if (text.size() != 2 || !digit(text[1])) return std::nullopt;
  // "23" gives 2 * 10 + 3 = 23.
  if (digit(text[0])) return unsigned(text[0] - '0') * 10 + unsigned(text[1] - '0');
  if (text[0] == '+') return unsigned(text[1] - '0');
  return std::nullopt;
}

// The visitor has one overload per kind of trigger; std::visit doesn't compile if an alternative
// has none that accepts it, so a new kind must get its bounds here.
bool trigger_ok(const Trigger& trigger, const Limits& limits) {
  struct Visitor {
    const Limits& limits;
    bool operator()(const ClockTrigger& clock) const {
      if (!clock_ok(clock.at)) return false;
      // Days are unsigned, so only the upper bound needs a test. A missing or empty list of days
      // passes.
      if (clock.days && std::any_of(clock.days->begin(), clock.days->end(), [](std::uint8_t day) { return day > 6; }))
        return false;
      return !clock.window_minutes || in_range(*clock.window_minutes, 1, kMaxWindowMinutes);
    }
    bool operator()(const EveryTrigger& every) const { return above_zero_up_to(every.minutes, limits.max_minutes); }
    bool operator()(const RandomTrigger& random) const { return above_zero_up_to(random.weight, kMaxWeight); }
    bool operator()(const EventTrigger& event) const {
      return std::find(limits.events.begin(), limits.events.end(), event.event) != limits.events.end();
    }
    bool operator()(const PetIdleTrigger& idle) const { return above_zero_up_to(idle.minutes, limits.max_minutes); }
    bool operator()(const IdleTrigger& idle) const { return above_zero_up_to(idle.minutes, limits.max_minutes); }
    bool operator()(const ActiveTrigger& active) const { return above_zero_up_to(active.minutes, limits.max_minutes); }
  };
  return std::visit(Visitor{limits}, trigger.kind);
}

// Takes the layer as well as the rule, since a played name may be one of the layer's own actions.
Status check_steps(const Rule& rule, const Layer& layer, const Limits& limits) {
  const std::string& id = rule.id;
  for (const Step& step : rule.steps) {
    if (step.play) {
      if (step.wait) return fail(locale::tf("host.ruleStepKind", {{"id", id}}));
      // A base action's name passes whether or not the layer overrides it.
      if (!library::is_base_action(*step.play) && !layer.actions.contains(*step.play)) {
        return fail(locale::tf("host.ruleMissingAction", {{"id", id}, {"name", *step.play}}));
      }
      if (step.repeat && (*step.repeat < 1 || *step.repeat > limits.max_repeat)) {
        return fail(locale::tf("host.ruleRepeat", {{"id", id}, {"max", limits.max_repeat}}));
      }
    } else if (!step.wait || step.repeat || *step.wait < 1 || *step.wait > limits.max_wait_ms) {
      // Reached for a step that doesn't play. The condition tests that a wait is set before
      // reading it, so a step with neither part ends here too.
      return fail(locale::tf("host.ruleStepKind", {{"id", id}}));
    }
  }
  return ok();
}

// The id is tested first because every later message uses it to name the rule.
Status check_rule(const Rule& rule, const Layer& layer, const Limits& limits) {
  const std::string& id = rule.id;
  if (!id_ok(id)) return fail(locale::tf("host.ruleIdBad", {{"id", id}}));
  if (!label_ok(rule.label, limits)) return fail(locale::tf("host.ruleLabel", {{"id", id}, {"max", limits.max_label}}));
  if (!trigger_ok(rule.when, limits)) return fail(locale::tf("host.ruleWhen", {{"id", id}}));
  // Refusing an empty list here is what lets the drag test below call front().
  if (rule.steps.empty() || rule.steps.size() > limits.max_steps) {
    return fail(locale::tf("host.ruleSteps", {{"id", id}, {"max", limits.max_steps}}));
  }
  QUIMBLY_TRY(check_steps(rule, layer, limits));
  // A drag loops the rule's first action for as long as it lasts, so there must be one.
  const auto* event = std::get_if<EventTrigger>(&rule.when.kind);
  if (event && event->event == "drag" && !rule.steps.front().play) {
    return fail(locale::tf("host.ruleDragFirst", {{"id", id}}));
  }
  if (rule.chance && !above_zero_up_to(*rule.chance, 1)) return fail(locale::tf("host.ruleChance", {{"id", id}}));
  // Negative zero compares equal to zero, so it passes as no cooldown.
  if (rule.cooldown_minutes && !in_range(*rule.cooldown_minutes, 0, limits.max_minutes)) {
    return fail(locale::tf("host.ruleCooldown", {{"id", id}}));
  }
  return ok();
}

}  // namespace

Status check_action(std::string_view name, const CustomAction& action, const Limits& limits) {
  // Used twice: it lets a base action's name through, and it then forbids loop frames for that
  // action.
  const bool replaceable = replacements::replaceable_base(name);
  if (!id_ok(name) || (library::is_base_action(name) && !replaceable)) {
    return fail(locale::tf("host.trickActionName", {{"name", name}}));
  }
  if (!label_ok(action.label, limits)) {
    return fail(locale::tf("host.trickActionLabel", {{"name", name}, {"max", limits.max_label}}));
  }
  // Each frame has one duration, so the length of the list is the number of frames.
  const std::size_t frames = action.durations.size();
  if (frames < 1 || frames > limits.max_frames) {
    return fail(locale::tf("host.trickActionFrames", {{"name", name}, {"max", limits.max_frames}}));
  }
  if (replaceable && action.loop_frames) return fail(locale::t("host.replaceProtected"));
  if (action.loop_frames) {
    // Numbered from 1: a frame before the loop, a frame after it, and at least two frames in it.
    const auto [first, last] = *action.loop_frames;
    // With 6 frames, [2, 5] passes; [1, 5] has no frame before the loop, [2, 6] none after it, and
    // [3, 3] holds a single frame.
    if (first < 2 || last >= frames || first >= last) return fail(locale::tf("host.trickLoop", {{"name", name}}));
  }
  for (std::uint32_t duration : action.durations) {
    if (duration < limits.min_frame_ms || duration > limits.max_frame_ms) {
      return fail("动作 {} 每帧时长应在 {}–{} 毫秒", name, limits.min_frame_ms, limits.max_frame_ms);
    }
  }
  return ok();
}

// An action no rule plays is still checked, and one bad entry refuses the whole layer.
Status check_layer(const Layer& layer, const Limits& limits) {
  if (layer.actions.size() > limits.max_actions || layer.rules.size() > limits.max_rules) {
    return fail("最多 {} 个自定义动作、{} 条规则", limits.max_actions, limits.max_rules);
  }
  for (const auto& [name, action] : layer.actions) QUIMBLY_TRY(check_action(name, action, limits));
  // The views point into the ids of `layer`, which stays unchanged and outlives the set.
  std::set<std::string_view> seen;
  for (const Rule& rule : layer.rules) {
    // Tested before check_rule, so a repeated id is reported ahead of any other fault in the
    // second rule.
    if (seen.contains(rule.id)) return fail(locale::tf("host.ruleIdDup", {{"id", rule.id}}));
    QUIMBLY_TRY(check_rule(rule, layer, limits));
    seen.insert(rule.id);
  }
  return ok();
}

bool id_ok(std::string_view id) {
  // The empty test must come before front(), and it also makes begin() + 1 valid below.
  if (id.empty() || id.size() > kMaxIdBytes || !is_lower_or_digit(id.front())) return false;
  return std::all_of(id.begin() + 1, id.end(), [](char c) { return is_lower_or_digit(c) || c == '-'; });
}

bool clock_ok(std::string_view at) {
  // Splits at the first colon. "12:30:00" leaves "30:00" as the minute, which two_characters
  // refuses for its length; "7:05" fails because its hour has one character.
  const std::size_t colon = at.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view hour = at.substr(0, colon);
  const std::string_view minute = at.substr(colon + 1);
  // Only a lone "*" skips the hour test, so "*:15" passes while "**:15" fails.
  if (hour != "*") {
    auto hours = two_characters(hour);
    if (!hours || *hours > 23) return false;
  }
  auto minutes = two_characters(minute);
  return minutes && *minutes <= 59;
}

}  // namespace quimbly::teaching
