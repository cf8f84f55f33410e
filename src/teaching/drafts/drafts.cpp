#include "teaching/drafts/drafts.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/digest.h"
#include "base/files.h"
#include "base/json_files.h"
#include "base/random.h"
#include "base/utf8.h"
#include "library/pets.h"
#include "library/teaching_strip.h"
#include "locale/locale.h"
#include "teaching/archive/history.h"
#include "teaching/archive/operations.h"
#include "teaching/checks.h"
#include "teaching/contract.h"
#include "teaching/folders.h"
#include "teaching/layers.h"
#include "teaching/plan.h"

namespace quimbly::teaching {
namespace fs = std::filesystem;
namespace {

// Whether `path` lies in `folder` (both resolved), compared by whole components.
bool lies_inside(const fs::path& path, const fs::path& folder) {
  auto inner = path.begin();
  for (auto outer = folder.begin(); outer != folder.end(); ++outer, ++inner) {
    if (outer->empty()) continue;  // a trailing separator
    if (inner == path.end() || *inner != *outer) return false;
  }
  return true;
}

// The manifest of the package at `folder` (resolved), its raw bytes read bounded: no more than one byte
// past the limit is ever read. A manifest that is a link is read as the file it leads to when that lies
// in the package, as the actions' images are; the inbox and the import take such a package for one.
Result<std::string> read_manifest(const fs::path& folder) {
  std::error_code error;
  const fs::path resolved = fs::canonical(folder / "teaching.json", error);
  if (error) return fail(locale::t("host.trickNoJson"));
  if (!lies_inside(resolved, folder)) return fail(locale::t("host.trickJsonInside"));
  const std::string too_big = locale::t("host.trickJsonBig");
  auto bytes = files::read_bounded(resolved, kMaxManifestBytes, {.not_file = "", .too_big = too_big});
  if (bytes) return bytes;
  if (bytes.error() == too_big) return fail(too_big);
  return fail(locale::t("host.trickNoJson"));
}

// The package's summary test: not blank, at most `max` characters counted on the text as written.
bool summary_ok(std::string_view summary, std::size_t max) {
  return !utf8::trim(summary).empty() && utf8::count(summary) <= max;
}

// Copies the package's actions into `staging`, each checked first, and points their images at the copies.
Status stage_actions(Teaching& manifest, const fs::path& package, const fs::path& staging, const Limits& limits) {
  for (auto& [name, action] : manifest.actions) {
    QUIMBLY_TRY(check_action(name, action, limits));
    QUIMBLY_TRY(library::relative(action.image));
    std::error_code error;
    const fs::path resolved = fs::canonical(package / action.image, error);
    if (error) return fail("{}：{}", action.image, files::os_error(error));
    if (!lies_inside(resolved, package)) return fail(locale::t("host.trickImageInside"));
    const std::string bytes = QUIMBLY_TRY(library::bounded(resolved, limits.max_image_bytes));
    const std::string type = QUIMBLY_TRY(library::validate_strip(bytes, static_cast<std::uint32_t>(action.durations.size())));
    action.image = fmt::format("actions/{}.{}", name, type);
    auto written = files::write_new(staging / action.image, bytes, files::Permissions{.bits = 0644, .masked = true});
    if (!written && written.error().step != files::WriteStep::flush_folder) return fail(written.error().text());
  }
  return ok();
}

// Fills the staging folder and renames it to the draft's folder. The manifest's images end up pointing
// at the staged copies.
Status fill(const fs::path& data_dir, Teaching& manifest, const fs::path& package, const fs::path& staging,
            const fs::path& final, const Limits& limits, std::uint64_t received_at, const clock::Clock& clock) {
  QUIMBLY_TRY(stage_actions(manifest, package, staging, limits));
  archive::Current archived = QUIMBLY_TRY(archive::current(data_dir, manifest.pet_id, clock));
  const Layer current = std::move(archived.layer);
  const Layer merged = QUIMBLY_TRY(merge(current, manifest));
  // A package brings only plan rules: the user sees and sets when a learned action plays in those shapes,
  // and a rule of another shape would play unseen.
  for (const Rule& rule : manifest.rules) {
    if (!plan::plan_action(rule, merged.actions)) return fail(locale::tf("host.ruleNotPlan", {{"id", rule.id}}));
  }
  QUIMBLY_TRY(json_files::write_json(staging / "teaching.json", manifest));
  json::Record received = json::Record::object();
  received["receivedAt"] = received_at;
  QUIMBLY_TRY(json_files::write_json(staging / "received.json", received));
  std::error_code error;
  // A draft of the same id (the same manifest in the same second) is never replaced: renaming onto a
  // folder that holds files fails.
  fs::rename(staging, final, error);
  if (error) return fail(files::os_error(error));
  return ok();
}

std::vector<std::string> sorted_names(const Actions& actions) {
  std::vector<std::string> names;
  for (const auto& [name, action] : actions) names.push_back(name);
  return names;
}

}  // namespace

Result<Draft> intake(const fs::path& data_dir, const fs::path& package_folder, const clock::Clock& clock) {
  const Limits contract_limits = limits();
  std::error_code error;
  const fs::path package = fs::canonical(package_folder, error);
  if (error) return fail(files::os_error(error));
  const std::string raw = QUIMBLY_TRY(read_manifest(package));
  auto read = json::read_text<Teaching>(raw);
  if (!read) return fail(locale::tf("host.trickJsonFormat", {{"e", read.error()}}));
  Teaching manifest = std::move(*read);
  if (manifest.kind != "pet-teaching" || manifest.schema_version != 1) return fail(locale::t("host.trickNotOurs"));
  if (!summary_ok(manifest.summary, contract_limits.max_summary)) return fail(locale::t("host.trickSummary"));
  if (!library::pet(data_dir, manifest.pet_id)) return fail(locale::tf("host.trickNoPet", {{"id", manifest.pet_id}}));
  if (manifest.actions.empty() && manifest.rules.empty() && manifest.remove.actions.empty() &&
      manifest.remove.rules.empty()) {
    return fail(locale::t("host.trickNoChange"));
  }
  QUIMBLY_TRY(replacements::check_source_version(data_dir, manifest, clock));

  const std::uint64_t received_at = now(clock);
  const std::string id = fmt::format("{}-{}", received_at, digest::sha256_hex(raw).substr(0, 8));
  const fs::path drafts_dir = data_dir / "drafts";
  // Its own staging folder: an intake of the same manifest in the same second has another.
  const fs::path staging = drafts_dir / fmt::format(".{}.{}", id, random::alphanumeric(8));
  fs::create_directories(staging / "actions", error);
  if (error) return fail(files::os_error(error));
  if (Status filled = fill(data_dir, manifest, package, staging, drafts_dir / id, contract_limits, received_at, clock);
      !filled) {
    fs::remove_all(staging, error);
    return fail(std::move(filled).error());
  }
  QUIMBLY_TRY(archive::remember_draft(data_dir, id, clock));
  return draft(data_dir, id, clock);
}

Result<Draft> draft(const fs::path& data_dir, std::string_view id, const clock::Clock& clock) {
  auto [manifest, received_at] = QUIMBLY_TRY(load_draft(data_dir, id));
  archive::Current archived = QUIMBLY_TRY(archive::current(data_dir, manifest.pet_id, clock));
  const Layer current = std::move(archived.layer);
  Layer preview = QUIMBLY_TRY(merge(current, manifest));
  Draft view{.id = std::string(id),
             .pet_id = std::move(manifest.pet_id),
             .summary = std::move(manifest.summary),
             .received_at = received_at,
             .added_actions = sorted_names(manifest.actions),
             .removed_actions = std::move(manifest.remove.actions),
             .removed_rules = std::move(manifest.remove.rules),
             .preview = std::move(preview)};
  for (const Rule& rule : manifest.rules) view.added_rules.push_back(rule.id);
  return view;
}

std::vector<Draft> drafts(const fs::path& data_dir, const clock::Clock& clock) {
  std::vector<Draft> found;
  std::error_code error;
  fs::directory_iterator listing(data_dir / "drafts", error);
  if (error) return found;
  for (const fs::directory_iterator end; listing != end; listing.increment(error)) {
    if (error) break;
    const std::string name = listing->path().filename().string();
    if (name.starts_with('.') || !utf8::is_valid(name)) continue;
    if (auto built = draft(data_dir, name, clock)) found.push_back(std::move(*built));
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const Draft& a, const Draft& b) { return a.received_at < b.received_at; });
  return found;
}

Status discard(const fs::path& data_dir, std::string_view id, const clock::Clock& clock) {
  QUIMBLY_TRY(archive::remember_draft(data_dir, id, clock));
  std::error_code error;
  // remember_draft has checked the id: it names a folder right below drafts/. A link there is removed
  // as a link.
  fs::remove_all(data_dir / "drafts" / fs::path(id), error);
  if (error) return fail(files::os_error(error));
  return ok();
}

void discard_pet_drafts(const fs::path& data_dir, std::string_view pet_id, const clock::Clock& clock) {
  std::vector<std::string> ids;
  std::error_code error;
  fs::directory_iterator listing(data_dir / "drafts", error);
  if (error) return;
  for (const fs::directory_iterator end; listing != end; listing.increment(error)) {
    if (error) break;
    std::string name = listing->path().filename().string();
    if (name.starts_with('.') || !utf8::is_valid(name)) continue;
    const auto stored = load_draft(data_dir, name);
    if (stored && stored->first.pet_id == pet_id) ids.push_back(std::move(name));
  }
  for (const std::string& id : ids) (void)discard(data_dir, id, clock);
}

void remove_staging(const fs::path& data_dir) {
  std::error_code error;
  fs::directory_iterator listing(data_dir / "drafts", error);
  if (error) return;
  std::vector<fs::path> staging;
  for (const fs::directory_iterator end; listing != end; listing.increment(error)) {
    if (error) break;
    if (listing->path().filename().string().starts_with('.')) staging.push_back(listing->path());
  }
  for (const fs::path& folder : staging) fs::remove_all(folder, error);
}

}  // namespace quimbly::teaching
