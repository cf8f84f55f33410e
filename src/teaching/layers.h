// Applying a teaching package to a pet's layer, and reading the layer of an older accepted version.
//
// `merge` is the one routine that turns a layer and a package into the next layer: intake previews a
// draft with it and accepting a draft saves its result, so what the user saw is what the pet gets.
// `version_layer` reads what older data directories kept of each accepted version, for going back.
//
// Any thread. `merge` is pure; `version_layer` only reads files, through the teaching folders' readers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "teaching/records.h"

namespace quimbly::teaching {

// The layer after `package` is applied to `current`, in this order; the first failure ends it:
//   1. replacements::check_replacements(current, package) must pass; its text is the answer;
//   2. each action named in the package's removals, in their order, leaves the layer
//      ("host.removeMissingAction" {name} when it is not there, also when named twice);
//   3. each rule id of the removals, in their order, takes every rule of that id away
//      ("host.removeMissingRule" {id} when none had it, also when named twice);
//   4. the package's actions are added; one of the same name is replaced;
//   5. each package rule, in the package's order, replaces the rule of its id where that stands, or
//      is appended after all the others;
//   6. the result must pass check_layer against the contract's limits; its text is the answer.
// Removing an action leaves the rules that play it: unless the package removes them too, step 6 refuses
// the layer ("host.ruleMissingAction"). Reads no file.
Result<Layer> merge(const Layer& current, const Teaching& package);

// The layer of `pet_id` at accepted version `version`. Version 0 is the empty layer, whatever the
// pet's history holds. Errors: `library::read_pet`'s (the pet must exist, even for version 0);
// `legacy_history`'s; "host.noSuchVersion" (localized) when the history lists no such version;
// `read_json`'s for the file versions/<version>.json of the pet's custom folder (a link or a file on the
// way there: "<path>：" and the way's text).
Result<Layer> version_layer(const std::filesystem::path& data_dir, std::string_view pet_id, std::uint32_t version);

}  // namespace quimbly::teaching
