#include "teaching/replacements.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/resources.h"
#include "library/atlas.h"
#include "locale/locale.h"
#include "teaching/contract.h"

namespace quimbly::teaching::replacements {
namespace {

// The contracts are part of the program: anything wrong with them is a defect of the build.
[[noreturn]] void stop() {
  std::fputs("teaching contract\n", stderr);
  std::fflush(stderr);
  std::abort();
}

// Whether the contract's list `key` names `name`; a list that is no array stops the process.
bool contract_lists(std::string_view key, std::string_view name) {
  const json::Value document = contract();
  auto listed = document.find(std::string(key));
  if (listed == document.end() || !listed->is_array()) stop();
  return std::any_of(listed->begin(), listed->end(), [&](const json::Value& entry) {
    return entry.is_string() && entry.get_ref<const std::string&>() == name;
  });
}

// The frame times of base action `name` in the sprite-atlas contract; nothing when it has none.
std::optional<std::vector<std::uint32_t>> atlas_durations(std::string_view name) {
  auto text = resources::find(library::kAtlasContractPath);
  if (!text) stop();
  auto document = json::parse(*text);
  if (!document || !document->is_object()) stop();
  auto animations = document->find("animations");
  if (animations == document->end() || !animations->is_object()) return std::nullopt;
  auto animation = animations->find(std::string(name));
  if (animation == animations->end() || !animation->is_object()) return std::nullopt;
  auto durations = animation->find("durations");
  if (durations == animation->end() || !durations->is_array()) return std::nullopt;
  std::vector<std::uint32_t> out;
  for (const json::Value& value : *durations) {
    if (!value.is_number_integer()) stop();
    if (!value.is_number_unsigned() && value.get<std::int64_t>() < 0) stop();
    if (value.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) stop();
    out.push_back(static_cast<std::uint32_t>(value.get<std::uint64_t>()));
  }
  return out;
}

using LoopFrames = decltype(CustomAction::loop_frames);

// The timing a redrawn action must keep.
struct Timing {
  std::vector<std::uint32_t> durations;
  LoopFrames loop_frames;
};

bool lists(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The pass every package goes through: base names only when listed, protected actions unchanged.
Status check_actions(const Layer& current, const Teaching& package) {
  for (const auto& [name, action] : package.actions) {
    const bool listed = lists(package.replace_actions, name);
    if (library::is_base_action(name) && !listed) return fail(locale::t("host.replaceExplicit"));
    auto held = current.actions.find(name);
    if (held == current.actions.end()) continue;
    const bool is_protected = name == "sleep" || (held->second.loop_frames && !listed);
    if (is_protected && !(action == held->second)) return fail(locale::t("host.replaceProtected"));
  }
  return ok();
}

// The timing of the action `name` that an edit package redraws; nothing when it may not be redrawn.
std::optional<Timing> reference_timing(const Layer& current, const std::string& name) {
  if (name == "sleep") return std::nullopt;
  auto held = current.actions.find(name);
  if (library::is_base_action(name)) {
    if (!contract_lists("redrawableBaseActions", name)) return std::nullopt;
    if (held != current.actions.end()) return Timing{held->second.durations, std::nullopt};
    auto durations = atlas_durations(name);
    if (!durations) return std::nullopt;
    return Timing{std::move(*durations), std::nullopt};
  }
  if (held == current.actions.end()) return std::nullopt;
  return Timing{held->second.durations, held->second.loop_frames};
}

// The pass of edit packages: they redraw the listed actions and do nothing else.
Status check_edit(const Layer& current, const Teaching& package) {
  const auto& names = package.replace_actions;
  if (!package.base_version || !package.rules.empty() || !package.remove.actions.empty() ||
      !package.remove.rules.empty() || package.actions.size() != names.size()) {
    return fail(locale::t("host.replaceOnly"));
  }
  std::set<std::string_view> seen;
  for (const std::string& name : names) {
    if (!seen.insert(name).second) return fail(locale::t("host.replaceOnly"));
    const std::optional<Timing> reference = reference_timing(current, name);
    if (!reference) return fail(locale::t("host.replaceProtected"));
    auto redrawn = package.actions.find(name);
    if (redrawn == package.actions.end()) return fail(locale::t("host.replaceOnly"));
    if (redrawn->second.loop_frames != reference->loop_frames || redrawn->second.durations != reference->durations) {
      return fail(locale::t("host.replaceTiming"));
    }
  }
  return ok();
}

}  // namespace

bool replaceable_base(std::string_view name) { return contract_lists("replaceableBaseActions", name); }

Status check_replacements(const Layer& current, const Teaching& package) {
  QUIMBLY_TRY(check_actions(current, package));
  if (package.replace_actions.empty()) return ok();
  return check_edit(current, package);
}

}  // namespace quimbly::teaching::replacements
