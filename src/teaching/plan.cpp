/*
 * Turns a plan into ordinary rules and recognises such rules again. The two sides must agree: each
 * rule `apply` appends has the shape `plan_action` accepts, and that is how the next `apply` for
 * the same action finds and replaces it. If one side's shape changes alone, old plan rules stay
 * behind beside the new ones.
 */
#include "teaching/plan.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "library/atlas.h"
#include "locale/locale.h"
#include "teaching/checks.h"
#include "teaching/contract.h"

namespace quimbly::teaching::plan {
namespace {

using json::field;
using json::Presence;
using json::Unknown;

constexpr auto kAt = json::shape(
    "At", false, std::make_tuple(field("at", &At::at), field("weekdays", &At::weekdays, Presence::defaulted)),
    Unknown::refuse);

// Ranges are not looked at while reading: a "random" of -5 is a well-formed plan here and is
// refused later by `apply`.
constexpr auto kPlan = json::shape("Plan", false,
                                   std::make_tuple(field("double", &Plan::double_click, Presence::defaulted),
                                                   field("random", &Plan::random, Presence::optional),
                                                   field("clock", &Plan::clock, Presence::optional)),
                                   Unknown::refuse);

constexpr std::string_view kDoubleClick = "double-click";
const std::vector<std::uint8_t> kWeekdays = {1, 2, 3, 4, 5};

// The pet's own actions and its sleep strip: a plan is only ever made for what the pet learned.
bool built_in(std::string_view name) { return library::is_base_action(name) || name == "sleep"; }

bool is_double_click(const Trigger& trigger) {
  const auto* event = std::get_if<EventTrigger>(&trigger.kind);
  return event != nullptr && event->event == kDoubleClick;
}

// Days are compared as a list, order included: [1, 2, 3, 4, 5] at "08:30" matches, while [5, 4, 3,
// 2, 1] or the hourly "*:30" does not.
bool plan_trigger(const Trigger& trigger) {
  if (is_double_click(trigger) || std::holds_alternative<RandomTrigger>(trigger.kind)) return true;
  const auto* clock = std::get_if<ClockTrigger>(&trigger.kind);
  return clock != nullptr && !clock->window_minutes && !clock->at.starts_with('*') &&
         (!clock->days || *clock->days == kWeekdays);
}

bool id_taken(const Layer& layer, std::string_view id) {
  return std::any_of(layer.rules.begin(), layer.rules.end(), [&](const Rule& rule) { return rule.id == id; });
}

// "<stem>-<name>" when it is a valid id no rule has, else "<stem>-<n>" for the smallest free n from 2.
std::string rule_id(const Layer& layer, std::string_view stem, std::string_view name) {
  std::string id = fmt::format("{}-{}", stem, name);
  if (id_ok(id) && !id_taken(layer, id)) return id;
  // With "daily-2" and "daily-3" taken the answer is "daily-4". The loop ends because a layer
  // holds finitely many rules.
  for (unsigned n = 2;; ++n) {
    id = fmt::format("{}-{}", stem, n);
    if (!id_taken(layer, id)) return id;
  }
}

// The id is worked out against the layer as it stands, so several calls in a row see the rules
// appended before them.
void append(Layer& layer, std::string_view stem, std::string_view name, const std::string& label, Trigger when) {
  layer.rules.push_back(Rule{.id = rule_id(layer, stem, name),
                             .label = label,
                             .enabled = true,
                             .when = std::move(when),
                             .steps = {Step{.play = std::string(name)}}});
}

}  // namespace

Result<At> At::from_node(const json::Node& node) { return json::read_record<At>(node, kAt); }

Result<Plan> Plan::from_node(const json::Node& node) { return json::read_record<Plan>(node, kPlan); }

std::optional<std::string> plan_action(const Rule& rule, const Actions& actions) {
  // A disabled rule is no plan rule, so `apply` does not replace it as one: a disabled
  // "random-wave" stays and keeps its id, and a new random rule for "wave" becomes "random-2".
  if (!rule.enabled || rule.chance || rule.cooldown_minutes) return std::nullopt;
  if (rule.steps.size() != 1) return std::nullopt;
  const Step& step = rule.steps.front();
  if (!step.play || step.wait || (step.repeat && *step.repeat != 1)) return std::nullopt;
  if (built_in(*step.play) || !actions.contains(*step.play)) return std::nullopt;
  if (!plan_trigger(rule.when)) return std::nullopt;
  return *step.play;
}

Result<std::string> apply(Layer& layer, std::string_view name, const Plan& plan) {
  const auto found = layer.actions.find(std::string(name));
  if (built_in(name) || found == layer.actions.end()) return fail(locale::t("host.noSuchAction"));
  const std::string label = found->second.label;

  // An empty answer equals no name, so rules of other shapes stay. This runs for an empty plan
  // too, which is how an action's plan is cleared.
  std::erase_if(layer.rules, [&](const Rule& rule) { return plan_action(rule, layer.actions) == name; });
  if (plan.double_click) {
    std::erase_if(layer.rules, [](const Rule& rule) { return is_double_click(rule.when); });
  }
  if (plan.random && !(std::isfinite(*plan.random) && *plan.random > 0 && *plan.random <= 100)) {
    return fail(locale::t("host.planRandom"));
  }
  // An hourly time is refused whatever `clock_ok` says of it: `plan_action` would not recognise
  // the resulting rule, and the next `apply` could not take it away.
  if (plan.clock && (plan.clock->at.starts_with('*') || !clock_ok(plan.clock->at))) {
    return fail(locale::t("host.planTime"));
  }

  // The old plan rules have left by now, so their ids are free again and planning the same action
  // twice does not make the numbers climb.
  if (plan.double_click) append(layer, "double", name, label, Trigger{EventTrigger{std::string(kDoubleClick)}});
  if (plan.random) append(layer, "random", name, label, Trigger{RandomTrigger{*plan.random}});
  if (plan.clock) {
    ClockTrigger daily{.at = plan.clock->at};
    // Without `weekdays` the days stay absent, which stands for every day.
    if (plan.clock->weekdays) daily.days = kWeekdays;
    append(layer, "daily", name, label, Trigger{std::move(daily)});
  }
  QUIMBLY_TRY(check_layer(layer, limits()));
  return label;
}

}  // namespace quimbly::teaching::plan
