/*
 * Builds paths for drafts and pets below the data directory and reads the JSON kept there. Both
 * loaders test the id before it becomes part of a path, then have the path checked for links, then
 * read. A draft needs both of its files, while a missing legacy history can still count as an
 * empty one, depending on what the versions folder holds.
 */
#include "teaching/folders.h"

#include <algorithm>
#include <cctype>
#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "library/pets.h"
#include "locale/locale.h"

namespace quimbly::teaching {
namespace fs = std::filesystem;
namespace {

bool is_draft_id(std::string_view id) {
  // The length 3 keeps the NUL in the set, which a plain literal would end at. An id must stay a
  // single folder name: "12-ab34cd56" passes, while "a/b", ".x" and "a..b" are refused.
  return !id.empty() && !id.starts_with('.') && id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
         id.find("..") == std::string_view::npos;
}

// `<data_dir>/drafts/<id>/<name>`, with no link on the way. Error: "<path>：<text>".
Result<fs::path> draft_file(const fs::path& data_dir, std::string_view id, std::string_view name) {
  auto path = files::without_links(data_dir, fs::path("drafts") / fs::path(id) / fs::path(name), kOffPath);
  if (!path) return fail("{}：{}", (data_dir / "drafts" / id / name).string(), path.error());
  return path;
}

bool is_json_name(const fs::path& file) {
  const std::string extension = file.extension().string();
  // The size test comes first because std::equal reads as many characters of ".json" as the
  // extension has: ".JSON" matches, ".jsonl" has six and does not.
  return extension.size() == 5 && std::equal(extension.begin(), extension.end(), ".json", [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

// The legacy history when `history.json` is missing: what `versions/` says.
Result<History> without_history_file(const fs::path& data_dir, std::string_view pet_id) {
  auto folder = files::without_links(data_dir / "pets", fs::path(pet_id) / "custom" / "versions", kOffPath);
  if (!folder) return fail(locale::t("host.trickVersionRead"));
  std::error_code error;
  if (fs::symlink_status(*folder, error).type() == fs::file_type::not_found) return History{};
  fs::directory_iterator entries(*folder, error);
  if (error) return fail(locale::t("host.trickVersionRead"));
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    // A version file shows that there was a history, so its absence is an error here and not an
    // empty history.
    if (is_json_name(entries->path())) return fail(locale::t("host.trickHistoryMissing"));
  }
  // A failed increment also makes the iterator equal to the end, so only this test tells an
  // aborted listing from a finished one.
  if (error) return fail(locale::t("host.trickVersionRead"));
  return History{};
}

}  // namespace

namespace detail {

Result<std::string> read_teaching_file(const fs::path& path) {
  auto text = files::read_bounded(path, kMaxJsonBytes);
  if (!text) return fail("{}：{}", path.string(), text.error());
  return text;
}

std::string malformed(const fs::path& path, std::string_view message) {
  return fmt::format("{} 格式有误：{}", path.string(), message);
}

}  // namespace detail

fs::path custom_dir(const fs::path& data_dir, std::string_view pet_id) { return data_dir / "pets" / pet_id / "custom"; }

std::uint64_t now(const clock::Clock& clock) {
  const std::int64_t ms = clock.now_ms();
  // A negative time becomes 0, as the cast would turn it into a huge number; 1999 ms gives 1.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms / 1000);
}

Result<std::pair<Teaching, std::uint64_t>> load_draft(const fs::path& data_dir, std::string_view id) {
  if (!is_draft_id(id)) return fail(locale::t("host.draftId"));
  const fs::path manifest_path = QUIMBLY_TRY(draft_file(data_dir, id, "teaching.json"));
  Teaching manifest = QUIMBLY_TRY(read_json<Teaching>(manifest_path));
  const fs::path received_path = QUIMBLY_TRY(draft_file(data_dir, id, "received.json"));
  const json::Value received = QUIMBLY_TRY(read_json<json::Value>(received_path));
  // Stays 0 when the record parses but holds no unsigned "receivedAt"; such a draft still loads
  // and sorts as the oldest.
  std::uint64_t received_at = 0;
  if (received.is_object()) {
    const auto at = received.find("receivedAt");
    if (at != received.end() && at->is_number_unsigned()) received_at = at->get<std::uint64_t>();
  }
  return std::pair{std::move(manifest), received_at};
}

Result<History> legacy_history(const fs::path& data_dir, std::string_view pet_id) {
  if (!library::is_pet_id(pet_id)) return fail(locale::t("host.petIdBad"));
  auto path = files::without_links(data_dir / "pets", fs::path(pet_id) / "custom" / "history.json", kOffPath);
  if (!path) return fail(locale::t("host.trickHistoryRead"));
  std::error_code error;
  // Only a path that is surely absent takes this branch; any other state goes on to the read,
  // which reports its own failure.
  if (fs::symlink_status(*path, error).type() == fs::file_type::not_found) return without_history_file(data_dir, pet_id);
  auto text = files::read_bounded(*path, kMaxJsonBytes);
  if (!text) return fail(locale::t("host.trickHistoryRead"));
  auto history = json::read_text<History>(*text);
  if (!history) return fail(locale::t("host.trickHistoryBad"));
  return history;
}

}  // namespace quimbly::teaching
