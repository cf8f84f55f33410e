/*
 * Lists the actions a pet can play and turns an action name from an answer or a reminder into a
 * motion. `choices` builds the list afresh on each call; `after_answer` and `for_reminder` look
 * the name up in it, so a name outside the list gives no motion. `after_answer` may then ask a
 * `Pacer`, whose recorded times carry over from one answer to the next.
 */
#include "pet/pet_action.h"

#include <algorithm>
#include <array>

#include "base/resources.h"
#include "library/atlas.h"
#include "library/pets.h"

namespace quimbly::pet_action {
namespace {

// The one-shot actions offered, in this order.
constexpr std::array<std::string_view, 5> kBuiltins = {"waving", "jumping", "failed", "waiting", "review"};
std::optional<Motion> first_named(const std::vector<Choice>& offered, std::string_view name) {
  for (const auto& choice : offered) {
    if (choice.name == name) return Motion{choice.name, choice.sleep};
  }
  return std::nullopt;
}

}  // namespace

json::Value to_json(const Choice& choice) {
  json::Value value = json::Value::object();
  value["name"] = choice.name;
  value["label"] = choice.label;
  if (choice.sleep) value["sleep"] = true;
  return value;
}

json::Value to_json(const Motion& motion) {
  json::Value value = json::Value::object();
  value["action"] = motion.action;
  value["sleep"] = motion.sleep;
  return value;
}

const LearnedActions& no_learned_actions() {
  struct None final : LearnedActions {
    Result<LearnedLayer> read(const std::filesystem::path&, std::string_view) const override { return LearnedLayer{}; }
  };
  static const None none;
  return none;
}

std::string builtin_label(std::string_view name) {
  // Parsed once, on the first call. A missing or unparsable contract is kept as an empty object,
  // so labels fall back to the action names for the whole run.
  static const json::Value contract = [] {
    auto bytes = resources::find(kAtlasContractPath);
    if (!bytes) return json::Value::object();
    auto parsed = json::parse(*bytes);
    return parsed ? *parsed : json::Value::object();
  }();
  auto animations = contract.find("animations");
  if (animations == contract.end() || !animations->is_object()) return std::string(name);
  auto animation = animations->find(name);
  if (animation == animations->end() || !animation->is_object()) return std::string(name);
  auto label = animation->find("label");
  if (label == animation->end() || !label->is_string()) return std::string(name);
  return label->get<std::string>();
}

std::vector<Choice> choices(const std::filesystem::path& data_dir, std::string_view pet_id,
                            const LearnedActions& learned) {
  auto pet = library::pet(data_dir, pet_id);
  if (!pet) return {};
  auto layer = learned.read(data_dir, pet_id);
  if (!layer) return {};

  std::vector<Choice> offered;
  for (std::string_view name : kBuiltins) {
    // With a looping learned "waving" and a one-shot "jumping" labelled "Hop", the list starts
    // with jumping as "Hop", then failed, waiting and review under their contract labels.
    auto taught = layer->find(std::string(name));
    if (taught == layer->end()) {
      offered.push_back({std::string(name), builtin_label(name), false});
    } else if (!taught->second.loops) {
      offered.push_back({std::string(name), taught->second.label, false});
    }
  }
  for (const auto& [name, action] : *layer) {
    // The loop above has dealt with the built-in names; without the base-action test a learned
    // one-shot "jumping" would be listed twice.
    if (library::is_base_action(name) || action.loops) continue;
    offered.push_back({name, action.label, false});
  }
  // Tests the name, not the flag: a one-shot learned "sleep" is already listed with `sleep` false,
  // and `after_answer` paces it like other actions. A looping one was skipped above and can come
  // back here as the sleep choice.
  bool has_sleep = std::any_of(offered.begin(), offered.end(), [](const Choice& c) { return c.name == kSleep; });
  if (!has_sleep) {
    auto taught_sleep = layer->find(std::string(kSleep));
    bool can_sleep = pet->sleepStrip.has_value() || (taught_sleep != layer->end() && taught_sleep->second.loops) ||
                     pet->id == library::kSamplePetId;
    if (can_sleep) offered.push_back({std::string(kSleep), std::string(kSleepLabel), true});
  }
  return offered;
}

// If waving is admitted at 0 ms, jumping is refused at 59,999 and admitted at 60,000; waving at
// 200,000 then passes the first test but fails the second, which holds until 300,000.
bool Pacer::admit(std::string_view action, std::int64_t now_ms) {
  std::lock_guard lock(mutex_);
  if (last_ms_ && now_ms - *last_ms_ < kMotionGap.count()) return false;
  auto previous = action_ms_.find(action);
  if (previous != action_ms_.end() && now_ms - previous->second < kActionGap.count()) return false;
  last_ms_ = now_ms;
  action_ms_.insert_or_assign(std::string(action), now_ms);
  return true;
}

Pacer& process_pacer() {
  static Pacer pacer;
  return pacer;
}

std::optional<Motion> after_answer(const std::filesystem::path& data_dir, std::string_view pet_id,
                                   const json::Value& pet_action, std::int64_t now_ms, const LearnedActions& learned,
                                   Pacer& pacer) {
  if (!pet_action.is_object()) return std::nullopt;
  auto action = pet_action.find("action");
  if (action == pet_action.end() || !action->is_string()) return std::nullopt;
  auto motion = first_named(choices(data_dir, pet_id, learned), action->get<std::string>());
  if (!motion) return std::nullopt;
  auto reason = pet_action.find("reason");
  bool asked = reason != pet_action.end() && reason->is_string() && reason->get<std::string>() == "asked";
  if (motion->sleep && !asked) return std::nullopt;
  // Pacing comes last, so an answer dropped for another reason uses up no time. An asked motion
  // skips `admit` altogether: it is not recorded and does not delay the next paced one.
  if (!asked && !pacer.admit(motion->action, now_ms)) return std::nullopt;
  return motion;
}

std::optional<Motion> for_reminder(const std::filesystem::path& data_dir, std::string_view pet_id,
                                   std::string_view action, const LearnedActions& learned) {
  return first_named(choices(data_dir, pet_id, learned), action);
}

}  // namespace quimbly::pet_action
