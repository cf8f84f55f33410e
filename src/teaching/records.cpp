/*
 * Maps the teaching records to and from JSON through one table per record, shared by its reader
 * and its writer, so a key changed in a table changes in both directions. Most functions only hand
 * their table to the json module. Two things need code of their own: maps of actions, where a
 * repeated name is allowed, and triggers, where the "type" member chooses which table reads or
 * writes the remaining keys. Reading settles keys and value types; whether the records make sense
 * together is judged later, by the checks on a layer.
 */
#include "teaching/records.h"

#include <algorithm>
#include <tuple>
#include <variant>

namespace quimbly::teaching {
namespace {

using json::field;
using json::Presence;
using json::Unknown;

// A map of actions: kept in name order, and a name given twice is no error, the later entry replaces
// the earlier (a hand-edited manifest that repeats a name means the last one, as most JSON readers
// take it). Every other object refuses a repeated key.
Result<Actions> read_actions(const json::Node& node) {
  // The tables of `Layer` and `Teaching` both name this reader for their "actions", so a stored
  // layer and a received package treat a repeated name alike.
  if (node.kind != json::Node::Kind::object) return fail(json::invalid_type(node, "a map"));
  Actions actions;
  for (const json::NodeMember& member : node.members) {
    // Each entry is read before it can be replaced, so a malformed first "wave" fails the whole
    // map even when a good "wave" follows it.
    CustomAction action = QUIMBLY_TRY(json::read<CustomAction>(member.value));
    // A plain insert would keep the first entry of a repeated name instead of the last.
    actions.insert_or_assign(member.key, std::move(action));
  }
  return actions;
}

// Refusing unknown keys turns a slip such as "loopframes" into an error; otherwise the optional
// "loopFrames" would just count as absent and the slip would go unnoticed.
constexpr auto kCustomAction = json::shape(
    "CustomAction", false,
    std::make_tuple(field("label", &CustomAction::label), field("image", &CustomAction::image),
                    field("durations", &CustomAction::durations),
                    field("loopFrames", &CustomAction::loop_frames, Presence::optional)),
    Unknown::refuse);

// No key is required here, so an empty object reads as a step that neither plays nor waits. Code
// that uses a step must test `play` before reading it, as `plan_action` does.
constexpr auto kStep = json::shape("Step", false,
                                   std::make_tuple(field("play", &Step::play, Presence::optional),
                                                   field("repeat", &Step::repeat, Presence::optional),
                                                   field("wait", &Step::wait, Presence::optional)),
                                   Unknown::refuse);

// The kinds of trigger, in the order of the variant; each shape lists the kind's keys besides "type".
constexpr auto kTriggerShapes = std::make_tuple(
    json::shape("ClockTrigger", false,
                std::make_tuple(field("at", &ClockTrigger::at), field("days", &ClockTrigger::days, Presence::optional),
                                field("windowMinutes", &ClockTrigger::window_minutes, Presence::optional)),
                Unknown::refuse),
    json::shape("EveryTrigger", false, std::make_tuple(field("minutes", &EveryTrigger::minutes)), Unknown::refuse),
    json::shape("RandomTrigger", false, std::make_tuple(field("weight", &RandomTrigger::weight)), Unknown::refuse),
    json::shape("EventTrigger", false, std::make_tuple(field("event", &EventTrigger::event)), Unknown::refuse),
    json::shape("PetIdleTrigger", false,
                std::make_tuple(field("minutes", &PetIdleTrigger::minutes),
                                field("includeDefaultSleep", &PetIdleTrigger::include_default_sleep, Presence::optional)),
                Unknown::refuse),
    json::shape("IdleTrigger", false, std::make_tuple(field("minutes", &IdleTrigger::minutes)), Unknown::refuse),
    json::shape("ActiveTrigger", false, std::make_tuple(field("minutes", &ActiveTrigger::minutes)), Unknown::refuse));

// Position ties everything together: a name's index here is also the index of its shape above and
// of its alternative in the variant, so "random", index 2, belongs to the third of each. A new
// kind must go in at the same place in all three.
constexpr std::array<std::string_view, 7> kTriggerTypes = {"clock", "every", "random", "event",
                                                           "pet-idle", "idle", "active"};
// Only the counts are compared, here and in the next line. Swapping "idle" and "active" in the
// list would still compile, and since both kinds have just "minutes", each would silently be read
// as the other.
static_assert(std::tuple_size_v<decltype(kTriggerShapes)> == kTriggerTypes.size());
static_assert(std::variant_size_v<decltype(Trigger::kind)> == kTriggerTypes.size());

// The key "do" is a C++ keyword, hence the member `steps`. A rule without "enabled" takes the
// member's default, while "when" and "do" must be given.
constexpr auto kRule = json::shape(
    "Rule", false,
    std::make_tuple(field("id", &Rule::id), field("label", &Rule::label),
                    field("enabled", &Rule::enabled, Presence::defaulted), field("when", &Rule::when),
                    field("do", &Rule::steps), field("chance", &Rule::chance, Presence::optional),
                    field("cooldownMinutes", &Rule::cooldown_minutes, Presence::optional)),
    Unknown::refuse);

// Unlike the tables of the rules and actions inside it, this one does not ask for unknown keys to
// be refused. Both parts may be absent, so an empty object reads as a layer.
constexpr auto kLayer = json::shape("Layer", false,
                                    std::make_tuple(field("actions", &Layer::actions, Presence::defaulted, &read_actions),
                                                    field("rules", &Layer::rules, Presence::defaulted)));

constexpr auto kRemovals = json::shape("Removals", false,
                                       std::make_tuple(field("actions", &Removals::actions, Presence::defaulted),
                                                       field("rules", &Removals::rules, Presence::defaulted)),
                                       Unknown::refuse);

// "kind" and "schemaVersion" must be present, but their values are not compared with anything
// here. A package without "remove" gets the member's default.
constexpr auto kTeaching = json::shape(
    "Teaching", false,
    std::make_tuple(field("kind", &Teaching::kind), field("schemaVersion", &Teaching::schema_version),
                    field("petId", &Teaching::pet_id), field("summary", &Teaching::summary),
                    field("replaceActions", &Teaching::replace_actions, Presence::defaulted),
                    field("baseVersion", &Teaching::base_version, Presence::optional_null),
                    field("actions", &Teaching::actions, Presence::defaulted, &read_actions),
                    field("rules", &Teaching::rules, Presence::defaulted),
                    field("remove", &Teaching::remove, Presence::defaulted),
                    field("notes", &Teaching::notes, Presence::optional)),
    Unknown::refuse);

constexpr auto kVersion = json::shape("Version", false,
                                      std::make_tuple(field("version", &Version::version),
                                                      field("summary", &Version::summary),
                                                      field("acceptedAt", &Version::accepted_at)));

// Both keys are required, so an empty object is a malformed history. The empty history of a pet
// without the file is made by `legacy_history`, not by defaults here.
constexpr auto kHistory = json::shape("History", false,
                                      std::make_tuple(field("current", &History::current),
                                                      field("versions", &History::versions)));

constexpr auto kCustom = json::shape("Custom", false,
                                     std::make_tuple(field("history", &Custom::history), field("layer", &Custom::layer)));

constexpr auto kDraft = json::shape(
    "Draft", false,
    std::make_tuple(field("id", &Draft::id), field("petId", &Draft::pet_id), field("summary", &Draft::summary),
                    field("receivedAt", &Draft::received_at), field("addedActions", &Draft::added_actions),
                    field("addedRules", &Draft::added_rules), field("removedActions", &Draft::removed_actions),
                    field("removedRules", &Draft::removed_rules), field("preview", &Draft::preview)));

// Reads the kind at `index` from the trigger's object without its "type" member.
template <std::size_t Index = 0>
Result<Trigger> read_kind(std::size_t index, const json::Node& rest) {
  // Turns the run-time index into a compile-time one by counting up: index 2 passes 0 and 1, then
  // reads a `RandomTrigger` with the third shape. The `if constexpr` ends the recursion, as there
  // is no shape or alternative past the last to instantiate.
  if constexpr (Index < kTriggerTypes.size()) {
    if (index != Index) return read_kind<Index + 1>(index, rest);
    using Kind = std::variant_alternative_t<Index, decltype(Trigger::kind)>;
    Kind kind = QUIMBLY_TRY(json::read_record<Kind>(rest, std::get<Index>(kTriggerShapes)));
    return Trigger{std::move(kind)};
  } else {
    return fail("unknown trigger kind");  // unreachable: the index comes from kTriggerTypes
  }
}

// Adds the keys of the trigger's kind to `out`.
template <std::size_t Index = 0>
void write_kind(const Trigger& trigger, json::Record& out) {
  if constexpr (Index < kTriggerTypes.size()) {
    if (trigger.kind.index() != Index) return write_kind<Index + 1>(trigger, out);
    const json::Record keys = json::write_record(std::get<Index>(trigger.kind), std::get<Index>(kTriggerShapes));
    // Copied member by member because `out` already holds "type"; assigning the whole record would
    // drop it.
    for (const auto& member : keys.items()) out[member.key()] = member.value();
  }
}

std::string unknown_kind(const json::Node& type) {
  // Writing the name as JSON quotes and escapes it, so odd characters in the input stay readable
  // in the message. For "daily" the text starts: unknown variant "daily", expected one of `clock`,
  // `every`.
  std::string message = fmt::format("unknown variant {}, expected one of ", json::compact(json::Value(type.string)));
  for (std::size_t i = 0; i < kTriggerTypes.size(); ++i) {
    message += fmt::format("{}`{}`", i == 0 ? "" : ", ", kTriggerTypes[i]);
  }
  return json::located(std::move(message), type.end);
}

}  // namespace

// Derived from the held alternative rather than stored, so the name cannot disagree with the kind.
// The view points at constant text and stays valid after the trigger is gone.
std::string_view Trigger::type() const { return kTriggerTypes[kind.index()]; }

// ---- Reading ----------------------------------------------------------------------------------------

Result<CustomAction> CustomAction::from_node(const json::Node& node) {
  return json::read_record<CustomAction>(node, kCustomAction);
}

Result<Step> Step::from_node(const json::Node& node) { return json::read_record<Step>(node, kStep); }

Result<Trigger> Trigger::from_node(const json::Node& node) {
  const json::Fields fields = QUIMBLY_TRY(json::Fields::of(node, "struct Trigger"));
  // Read before anything else, so a missing "type" or one that is no string fails here, whatever
  // the other keys hold.
  const std::string type = QUIMBLY_TRY(fields.get<std::string>("type"));
  const auto* known = std::find(kTriggerTypes.begin(), kTriggerTypes.end(), type);
  // The member is there to be found, since reading it just succeeded. The match is exact: "Clock"
  // is unknown.
  if (known == kTriggerTypes.end()) return fail(unknown_kind(*fields.find("type")));
  // The kind's own keys are read from the object without "type", which may stand anywhere in it.
  json::Node rest = node;
  // The kinds' shapes refuse unknown keys and do not list "type", so leaving it in would make
  // every trigger fail. The copy is needed because `node` is const.
  std::erase_if(rest.members, [](const json::NodeMember& member) { return member.key == "type"; });
  return read_kind(static_cast<std::size_t>(known - kTriggerTypes.begin()), rest);
}

Result<Rule> Rule::from_node(const json::Node& node) { return json::read_record<Rule>(node, kRule); }

Result<Layer> Layer::from_node(const json::Node& node) { return json::read_record<Layer>(node, kLayer); }

Result<Removals> Removals::from_node(const json::Node& node) {
  return json::read_record<Removals>(node, kRemovals);
}

// Success means well formed, not acceptable: a package whose rule plays an action nobody has reads
// without error and is refused only when `merge` checks the resulting layer.
Result<Teaching> Teaching::from_node(const json::Node& node) {
  return json::read_record<Teaching>(node, kTeaching);
}

Result<Version> Version::from_node(const json::Node& node) { return json::read_record<Version>(node, kVersion); }

Result<History> History::from_node(const json::Node& node) { return json::read_record<History>(node, kHistory); }

// ---- Writing ----------------------------------------------------------------------------------------

json::Record to_json(const CustomAction& action) { return json::write_record(action, kCustomAction); }

json::Record to_json(const Step& step) { return json::write_record(step, kStep); }

json::Record to_json(const Trigger& trigger) {
  json::Record out = json::Record::object();
  // The shapes do not know this key, so it is written by hand; without it `Trigger::from_node`
  // could not read the result back.
  out["type"] = std::string(trigger.type());
  write_kind(trigger, out);
  return out;
}

json::Record to_json(const Rule& rule) { return json::write_record(rule, kRule); }

// A name repeated in the input is written once, because the map kept just its last entry.
json::Record to_json(const Layer& layer) { return json::write_record(layer, kLayer); }

json::Record to_json(const Removals& removals) { return json::write_record(removals, kRemovals); }

json::Record to_json(const Teaching& teaching) { return json::write_record(teaching, kTeaching); }

json::Record to_json(const Version& version) { return json::write_record(version, kVersion); }

json::Record to_json(const History& history) { return json::write_record(history, kHistory); }

json::Record to_json(const Custom& custom) { return json::write_record(custom, kCustom); }

json::Record to_json(const Draft& draft) { return json::write_record(draft, kDraft); }

}  // namespace quimbly::teaching
