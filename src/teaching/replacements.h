// What a teaching package may change of the actions a pet already has.
//
// A package normally adds actions and rules. An edit package redraws actions the pet has: it names them
// in "replaceActions" and says in "baseVersion" from which teaching revision of the pet it was drawn. A
// redrawn action gets new pictures and may get a new label, but keeps exactly the frame count, frame
// times and loop of the action it replaces, so that rules and the pet's rhythm stay as they were. The
// protected actions are never changed by an ordinary package: the base actions, "sleep", and learned
// looping actions (a looping action usually holds the pet in a state, e.g. working, that other rules
// rely on).
//
// With the built-in contract, which lets no base action be redrawn ("redrawableBaseActions" is empty),
// no package can take over a base action at all; a "sleep" the layer holds never changes; a learned
// looping action is redrawn only by an edit package that names it; a learned one-shot action is redrawn
// by an edit package that names it, or simply replaced by an ordinary package bringing the same name.
//
// Reads the built-in teaching and sprite-atlas contracts on every call; a contract whose lists of base
// actions are no arrays, or whose "durations" are no whole numbers of 32 bits, is a defect of the build
// and stops the process with "teaching contract". Any thread, no lock.
//
// Whether a package was drawn from the pet's current revision needs the pet's archive:
// `check_source_version`, in teaching/archive/history.h.
#pragma once

#include <string_view>

#include "base/result.h"
#include "teaching/records.h"

namespace quimbly::teaching::replacements {

// True when the contract's "replaceableBaseActions" lists `name` exactly. It decides only whether a
// learned action may bear the name; whether one may be redrawn is decided by `check_replacements`.
bool replaceable_base(std::string_view name);

// Whether `package` may be applied to the pet's `current` layer as far as replacing goes. The first
// failure is the answer (texts looked up in the current locale when they happen):
//
// Over every action of the package, in name order:
//   "host.replaceExplicit"    it bears a base action's name and "replaceActions" does not list it
//   "host.replaceProtected"   the layer holds an action of that name which is "sleep", or loops and is
//                             not listed, and the package's action differs from it in any field
// Then, for an edit package (a non-empty "replaceActions"):
//   "host.replaceOnly"        no "baseVersion", any rule, any removal, or not exactly one action per
//                             listed name; then, per listed name in order: a name listed before, or
//                             one the package holds no action of
//   "host.replaceProtected"   "sleep"; a base action the contract does not let be redrawn, or whose
//                             timing nobody knows; a learned action the layer does not hold
//   "host.replaceTiming"      the redrawn action's durations or loop differ from the replaced action's
//                             (a base action's timing is the layer's action of its name, else the
//                             sprite-atlas contract's, never looping)
Status check_replacements(const Layer& current, const Teaching& package);

}  // namespace quimbly::teaching::replacements
