// The records of teaching: the manifest `teaching.json` of a teaching package and what it holds (learned
// actions, rules, their triggers and steps, removals), a pet's learned layer, and the records the pages
// see (versions, history, a pet's learned things, a waiting draft).
//
// Every record is read through the one JSON reader, strictly:
//  - a key given twice fails ("duplicate field `<key>`"); a required key that is absent fails ("missing
//    field `<key>`");
//  - closed records (Teaching, CustomAction, Rule, Step, each kind of Trigger, Removals) refuse a key they
//    do not define, naming it and the keys they take; open records (Layer, Version, History) skip it;
//  - whole numbers are read exactly: 1.0 or 1.5 is no u32, and each type has its range;
//  - null for an optional key without a default reads as absent; null for a key with a default (an empty
//    list, true) fails;
//  - a map of actions is kept in the byte order of the names; a name given twice in one map is no error,
//    the later entry replaces the earlier.
// The failure texts are the reader's, each saying what is wrong and where (" at line L column C" when
// the record came from text); they reach users inside the intake's "could not read" message.
//
// Writing: `to_json` builds each record with its keys in its own order (below); `json::compact` and
// `json::pretty` give the two forms. Floats always keep a fraction or an exponent (10 minutes are
// written 10.0). The compact form of a CustomAction is part of a saved action's identity, so it must
// never change.
//
// Plain values; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/json_reader.h"
#include "base/result.h"

namespace quimbly::teaching {

// One learned action. Closed. Written: "label", "image", "durations", then "loopFrames" when present.
struct CustomAction {
  std::string label;  // shown to the user
  std::string image;  // the strip's path, relative to the folder that holds the record
  std::vector<std::uint32_t> durations;  // milliseconds per frame; its length is the frame count
  // [first, last], numbered from 1, inclusive: the frames that repeat while the action goes on.
  std::optional<std::array<std::uint64_t, 2>> loop_frames;

  static Result<CustomAction> from_node(const json::Node& node);
  bool operator==(const CustomAction&) const = default;
};
json::Record to_json(const CustomAction& action);

// Learned actions by name, in the byte order of the names.
using Actions = std::map<std::string, CustomAction>;

// One step of a rule. Closed. A valid step plays ("play", maybe "repeat") or waits ("wait" alone); the
// reader takes any combination and the layer check refuses the others. Written: "play", "repeat",
// "wait", each when present.
struct Step {
  std::optional<std::string> play;
  std::optional<std::uint32_t> repeat;
  std::optional<std::uint32_t> wait;  // milliseconds

  static Result<Step> from_node(const json::Node& node);
  bool operator==(const Step&) const = default;
};
json::Record to_json(const Step& step);

// The kinds of trigger, one struct each; the JSON object names its kind in "type" (anywhere in the
// object). Each kind is closed. Written: "type" first, then the kind's keys in the order below, optional
// ones when present.
struct ClockTrigger {  // "clock"
  std::string at;  // "HH:MM", or "*:MM" for that minute of every hour
  std::optional<std::vector<std::uint8_t>> days;  // 0 is Sunday
  std::optional<double> window_minutes;  // "windowMinutes": how late a missed time is made up
  bool operator==(const ClockTrigger&) const = default;
};
struct EveryTrigger {  // "every"
  double minutes = 0;
  bool operator==(const EveryTrigger&) const = default;
};
struct RandomTrigger {  // "random"
  double weight = 0;
  bool operator==(const RandomTrigger&) const = default;
};
struct EventTrigger {  // "event"
  std::string event;  // one of the contract's event names
  bool operator==(const EventTrigger&) const = default;
};
struct PetIdleTrigger {  // "pet-idle"
  double minutes = 0;
  std::optional<bool> include_default_sleep;  // "includeDefaultSleep": kept for the pet page
  bool operator==(const PetIdleTrigger&) const = default;
};
struct IdleTrigger {  // "idle"
  double minutes = 0;
  bool operator==(const IdleTrigger&) const = default;
};
struct ActiveTrigger {  // "active"
  double minutes = 0;
  bool operator==(const ActiveTrigger&) const = default;
};

struct Trigger {
  std::variant<ClockTrigger, EveryTrigger, RandomTrigger, EventTrigger, PetIdleTrigger, IdleTrigger, ActiveTrigger>
      kind;

  // The kind's name in "type": "clock", "every", "random", "event", "pet-idle", "idle", "active".
  std::string_view type() const;

  static Result<Trigger> from_node(const json::Node& node);
  bool operator==(const Trigger&) const = default;
};
json::Record to_json(const Trigger& trigger);

// When to play what. Closed. Written: "id", "label", "enabled" (always), "when", "do", then "chance"
// and "cooldownMinutes" when present. Two rules are equal when every field is (an absent optional
// differs from any present one).
struct Rule {
  std::string id;
  std::string label;
  bool enabled = true;
  Trigger when;
  std::vector<Step> steps;  // "do"
  std::optional<double> chance;
  std::optional<double> cooldown_minutes;  // "cooldownMinutes"

  static Result<Rule> from_node(const json::Node& node);
  bool operator==(const Rule&) const = default;
};
json::Record to_json(const Rule& rule);

// A pet's learned actions and rules. Open. Written: "actions", "rules", both always.
struct Layer {
  Actions actions;
  std::vector<Rule> rules;

  static Result<Layer> from_node(const json::Node& node);
  bool operator==(const Layer&) const = default;
};
json::Record to_json(const Layer& layer);

// What a package deletes. Closed. Written: "actions", "rules", both always.
struct Removals {
  std::vector<std::string> actions;
  std::vector<std::string> rules;

  static Result<Removals> from_node(const json::Node& node);
  bool operator==(const Removals&) const = default;
};
json::Record to_json(const Removals& removals);

// The manifest `teaching.json` of a package. Closed. Written (the staged copy of a received package):
// "kind", "schemaVersion", "petId", "summary", "replaceActions" (always), "baseVersion" (always, null
// when absent), "actions", "rules", "remove", then "notes" when present, its objects' keys sorted.
struct Teaching {
  std::string kind;  // "pet-teaching"
  std::uint32_t schema_version = 0;
  std::string pet_id;
  std::string summary;
  std::vector<std::string> replace_actions;  // names of existing actions the package redraws
  std::optional<std::uint32_t> base_version;  // the revision a redrawing package was made from
  Actions actions;
  std::vector<Rule> rules;
  Removals remove;
  std::optional<json::Value> notes;  // the author's, carried along unread

  static Result<Teaching> from_node(const json::Node& node);
  bool operator==(const Teaching&) const = default;
};
json::Record to_json(const Teaching& teaching);

// One accepted change of a pet's layer. Open. Written: "version", "summary", "acceptedAt".
struct Version {
  std::uint32_t version = 0;
  std::string summary;
  std::uint64_t accepted_at = 0;  // Unix seconds

  static Result<Version> from_node(const json::Node& node);
  bool operator==(const Version&) const = default;
};
json::Record to_json(const Version& version);

// A pet's teaching history. Open. Written: "current", "versions".
struct History {
  std::uint32_t current = 0;
  std::vector<Version> versions;

  static Result<History> from_node(const json::Node& node);
  bool operator==(const History&) const = default;
};
json::Record to_json(const History& history);

// What the pages see of one pet's learned things. Written only: "history", "layer".
struct Custom {
  History history;
  Layer layer;
};
json::Record to_json(const Custom& custom);

// A received package waiting for the user's decision, as the pages see it. Written only, in this order:
// "id", "petId", "summary", "receivedAt", "addedActions" (names in name order), "addedRules" (the
// package's order), "removedActions", "removedRules", "preview" (the layer after accepting it now).
struct Draft {
  std::string id;
  std::string pet_id;
  std::string summary;
  std::uint64_t received_at = 0;
  std::vector<std::string> added_actions;
  std::vector<std::string> added_rules;
  std::vector<std::string> removed_actions;
  std::vector<std::string> removed_rules;
  Layer preview;
};
json::Record to_json(const Draft& draft);

}  // namespace quimbly::teaching
