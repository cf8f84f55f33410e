// Action plans: when a learned action plays on its own — on a double-click on the pet, now and then at
// random with a weight, once a day at a clock time (every day or Monday to Friday).
//
// A plan is no record of its own: it is a few rules of a fixed, simple shape in the pet's layer, one per
// kind of occasion, which the pet page plays like any other rule. This header recognises that shape
// (`plan_action`, which intake uses too) and rewrites an action's plan rules in a layer (`apply`); the
// command that saves the result is teaching/commands/plans.h.
//
// Pure functions of their arguments and the built-in contract: any thread, no lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json_reader.h"
#include "base/result.h"
#include "teaching/records.h"

namespace quimbly::teaching::plan {

// A daily time. Closed: keys "at" (required) and "weekdays" (absent: false).
struct At {
  std::string at;         // "HH:MM"
  bool weekdays = false;  // only Monday to Friday

  static Result<At> from_node(const json::Node& node);
  bool operator==(const At&) const = default;
};

// The whole plan of one action, as the main window sets it. Closed: keys "double" (absent: false),
// "random" and "clock" (absent or null: none).
struct Plan {
  bool double_click = false;    // "double": play on a double-click on the pet
  std::optional<double> random;  // play at random with this weight
  std::optional<At> clock;       // play daily at a time

  static Result<Plan> from_node(const json::Node& node);
  bool operator==(const Plan&) const = default;
};

// The name of the learned action of which `rule` is a plan rule, or nothing. A plan rule is enabled,
// has no chance and no cooldown, and one step that plays a learned action of `actions` (no built-in
// name, "sleep" included, even when the layer has an action of that name) with no wait and a repeat
// absent or 1; its trigger is the event "double-click", a random trigger, or a clock trigger without
// windowMinutes at a time that is not hourly ("*:MM"), every day or on exactly days [1, 2, 3, 4, 5].
std::optional<std::string> plan_action(const Rule& rule, const Actions& actions);

// Gives the learned action `name` of `layer` the plan `plan`, in this order; the first failure ends it
// and the layer is then left in an unspecified state (the caller works on a copy):
//   1. `name` must be a learned action and no built-in name: "host.noSuchAction";
//   2. its plan rules leave (other rules keep their order; rules that play it in another shape stay);
//   3. a double-click plan first takes every rule of the "double-click" event away, whatever it plays,
//      so that one action answers a double-click;
//   4. a random weight must be finite, above 0 and at most 100: "host.planRandom";
//   5. a daily time must be "HH:MM" (clock_ok, not hourly): "host.planTime";
//   6. the new rules are appended in the order double-click, random, daily, each labelled with the
//      action's label, its id "double-<name>", "random-<name>" or "daily-<name>" when that is a valid
//      rule id the layer has not yet, else the stem and the smallest free number from 2 ("daily-2");
//   7. the layer must pass check_layer against the contract's limits; its text is the answer.
// Texts localized. Returns the action's label (for the saved version's summary).
Result<std::string> apply(Layer& layer, std::string_view name, const Plan& plan);

}  // namespace quimbly::teaching::plan
