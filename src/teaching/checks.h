// The checks every learned action and every layer passes before it is taken in or stored, against the
// teaching contract's limits (teaching/contract.h). The strip image's check, `library::validate_strip`, lives
// in library/teaching_strip.h, because the pet library needs it too.
//
// Each check answers nothing or the one message for the user of the first failure, in the order listed
// below. Localized messages are looked up in the current locale at the moment of failure; three texts
// are fixed Chinese and formatted as they stand.
//
// Pure functions of their arguments and the built-in contract: any thread, any time, no lock.
#pragma once

#include <string_view>

#include "base/result.h"
#include "teaching/contract.h"
#include "teaching/records.h"

namespace quimbly::teaching {

// One learned action named `name`. Errors, the first that applies:
//   "host.trickActionName" {name}          the name is not 1-40 bytes of a-z 0-9 and "-" starting with
//                                          a letter or digit, or it is a base action the contract does
//                                          not let packages take over
//   "host.trickActionLabel" {name} {max}   the label is blank after trimming white space, or longer
//                                          than max_label characters
//   "host.trickActionFrames" {name} {max}  no durations, or more than max_frames
//   "host.replaceProtected"                a replaceable base action that declares loop frames
//   "host.trickLoop" {name}                loop frames [first, last] with first < 2, last >= the
//                                          number of frames or first >= last
//   "动作 <name> 每帧时长应在 <min>–<max> 毫秒"   (fixed) the first duration outside min_frame_ms to
//                                          max_frame_ms
Status check_action(std::string_view name, const CustomAction& action, const Limits& limits);

// A whole layer. Errors, the first that applies:
//   "最多 <max_actions> 个自定义动作、<max_rules> 条规则"   (fixed) too many actions or rules
//   check_action's, for each action in name order
//   then for each rule in list order, with {id} its id:
//   "host.ruleIdDup"                       an earlier rule has the same id
//   "host.ruleIdBad"                       the id fails the action name's pattern
//   "host.ruleLabel" {id} {max}            the label fails the action label's test
//   "host.ruleWhen"                        the trigger is out of bounds for its kind: a clock's "at"
//                                          fails clock_ok, a day is past 6, or windowMinutes is not
//                                          1 to 720; minutes not above 0 and at most max_minutes;
//                                          a weight not above 0 and at most 100; an unknown event
//   "host.ruleSteps" {id} {max}            no steps, or more than max_steps
//   "host.ruleStepKind"                    a step that plays and waits, or neither plays nor waits
//                                          1 to max_wait_ms, or waits with a repeat count
//   "host.ruleMissingAction" {id} {name}   a step plays neither a base action nor one of the layer's
//   "host.ruleRepeat" {id} {max}           a repeat count that is not 1 to max_repeat
//   "host.ruleDragFirst"                   a rule of the "drag" event whose first step waits
//   "host.ruleChance"                      a chance not above 0 and at most 1
//   "host.ruleCooldown"                    a cooldown below 0 or above max_minutes
// Numbers that are not finite fail the check they are in.
Status check_layer(const Layer& layer, const Limits& limits);

// Whether `id` follows the pattern of action names and rule ids: 1 to 40 bytes of a-z, 0-9 and "-", not
// starting with "-".
bool id_ok(std::string_view id);

// Whether `at` is a clock trigger's time: "HH:MM" with HH from 00 to 23 or "*" (that minute of every
// hour) and MM from 00 to 59. Each two-character number is two digits, or "+" and one digit ("+7" is 7).
bool clock_ok(std::string_view at);

}  // namespace quimbly::teaching
