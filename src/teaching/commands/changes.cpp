/*
 * Builds a complete new layer in memory, has check_layer pass it, and only then stores it through
 * archive::save_current. Forgetting edits a copy of the current layer, while reverting takes the
 * layer of an older version whole.
 */
#include "teaching/commands/changes.h"

#include <algorithm>
#include <utility>

#include "library/atlas.h"
#include "library/pets.h"
#include "locale/locale.h"
#include "teaching/archive/operations.h"
#include "teaching/checks.h"
#include "teaching/contract.h"
#include "teaching/layers.h"
#include "teaching/pet_lock.h"

namespace quimbly::teaching::commands {
namespace {

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Whether a step of `rule` plays one of `removed` that is not a base action's name.
bool plays_removed(const Rule& rule, const std::vector<std::string>& removed) {
  // A rule playing a removed override of a base action can stay, because check_steps accepts base
  // names without a layer entry.
  return std::any_of(rule.steps.begin(), rule.steps.end(), [&](const Step& step) {
    return step.play && !library::is_base_action(*step.play) && contains(removed, *step.play);
  });
}

}  // namespace

Result<Version> forget_custom(const std::filesystem::path& data_dir, std::string_view pet_id,
                              const std::vector<std::string>& actions, const std::vector<std::string>& rules,
                              const clock::Clock& clock) {
  // Held until return. The archive locks itself separately for the read and for the save, so this
  // lock covers the gap between them.
  const auto pet_lock = lock_pet(pet_id);
  QUIMBLY_TRY(library::read_pet(data_dir, pet_id));
  archive::Current archived = QUIMBLY_TRY(archive::current(data_dir, pet_id, clock));
  Layer layer = std::move(archived.layer);

  std::vector<std::string> removals;
  for (const std::string& name : actions) {
    // Looks in the shrinking copy, so a name listed twice isn't found the second time.
    const auto found = layer.actions.find(name);
    if (found == layer.actions.end()) return fail(locale::t("host.noSuchAction"));
    // The label is read before the erase, which destroys it.
    removals.push_back(locale::tf("quimbly.actionNamed", {{"label", found->second.label}}));
    layer.actions.erase(found);
  }
  for (const std::string& id : rules) {
    // No rule has been taken out yet, so an id listed twice passes here.
    const bool held = std::any_of(layer.rules.begin(), layer.rules.end(), [&](const Rule& rule) { return rule.id == id; });
    if (!held) return fail(locale::t("host.noSuchRule"));
  }
  std::vector<Rule> kept;
  for (Rule& rule : layer.rules) {
    // One test for both reasons, so a rule matching both is listed once.
    if (contains(rules, rule.id) || plays_removed(rule, actions)) {
      removals.push_back(locale::tf("quimbly.ruleNamed", {{"label", rule.label}}));
    } else {
      kept.push_back(std::move(rule));
    }
  }
  layer.rules = std::move(kept);
  if (removals.empty()) return fail(locale::t("host.nothingToRemove"));
  // Covers everything that remains, so an entry the user didn't touch can also refuse the change.
  QUIMBLY_TRY(check_layer(layer, limits()));

  std::string list;
  for (const std::string& removal : removals) {
    if (!list.empty()) list += locale::t("reminders.dayJoiner");
    list += removal;
  }
  return archive::save_current(data_dir, pet_id, layer, locale::tf("quimbly.removedList", {{"list", list}}), clock);
}

// Going back is saved as a new change: at revision 5, returning to version 2 gives revision 6 if
// the layers differ.
Status revert_custom(const std::filesystem::path& data_dir, std::string_view pet_id, std::uint32_t version,
                     const clock::Clock& clock) {
  const auto pet_lock = lock_pet(pet_id);
  const Layer layer = QUIMBLY_TRY(version_layer(data_dir, pet_id, version));
  QUIMBLY_TRY(check_layer(layer, limits()));
  QUIMBLY_TRY(archive::save_current(data_dir, pet_id, layer, "", clock));
  return ok();
}

}  // namespace quimbly::teaching::commands
