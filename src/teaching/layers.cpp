/*
 * Builds the next layer on a copy of the current one, so a refused package leaves the caller's
 * layer as it was, and fetches the stored layer of an older version. The first path works in
 * memory and ends in the limits check. The second goes from the pet through its history to a
 * version file, so a number the history does not list never becomes a path.
 */
#include "teaching/layers.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "base/files.h"
#include "library/pets.h"
#include "locale/locale.h"
#include "teaching/checks.h"
#include "teaching/contract.h"
#include "teaching/folders.h"
#include "teaching/replacements.h"

namespace quimbly::teaching {

namespace fs = std::filesystem;

Result<Layer> merge(const Layer& current, const Teaching& package) {
  QUIMBLY_TRY(replacements::check_replacements(current, package));
  Layer layer = current;
  // Removals come before additions so that a name in both ends with the package's action; the
  // other order would delete what had just been added.
  for (const std::string& name : package.remove.actions) {
    if (layer.actions.erase(name) == 0) return fail(locale::tf("host.removeMissingAction", {{"name", name}}));
  }
  // A rule both removed and given again loses its place: below it finds no rule of its id and goes
  // to the end.
  for (const std::string& id : package.remove.rules) {
    const auto removed = std::erase_if(layer.rules, [&](const Rule& rule) { return rule.id == id; });
    if (removed == 0) return fail(locale::tf("host.removeMissingRule", {{"id", id}}));
  }
  for (const auto& [name, action] : package.actions) layer.actions.insert_or_assign(name, action);
  for (const Rule& rule : package.rules) {
    auto same = std::find_if(layer.rules.begin(), layer.rules.end(), [&](const Rule& held) { return held.id == rule.id; });
    if (same != layer.rules.end()) {
      *same = rule;
    } else {
      layer.rules.push_back(rule);
    }
  }
  // Checked on the finished layer because the states in between may be inconsistent, for example
  // while an action is gone and the rule that plays it is not yet removed.
  QUIMBLY_TRY(check_layer(layer, limits()));
  return layer;
}

Result<Layer> version_layer(const fs::path& data_dir, std::string_view pet_id, std::uint32_t version) {
  QUIMBLY_TRY(library::read_pet(data_dir, pet_id));
  if (version == 0) return Layer{};
  const History history = QUIMBLY_TRY(legacy_history(data_dir, pet_id));
  const bool listed = std::any_of(history.versions.begin(), history.versions.end(),
                                  [&](const Version& record) { return record.version == version; });
  if (!listed) return fail(locale::t("host.noSuchVersion"));
  const fs::path below = fs::path(pet_id) / "custom" / "versions" / fmt::format("{}.json", version);
  auto path = files::without_links(data_dir / "pets", below, kOffPath);
  if (!path) return fail("{}：{}", (data_dir / "pets" / below).string(), path.error());
  return read_json<Layer>(*path);
}

}  // namespace quimbly::teaching
