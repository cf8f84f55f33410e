// The teaching folders of the data directory and the small readers every part of teaching shares.
//
// Layout, relative to the data directory:
//   pets/<pet id>/custom/           the pet's learned things (`custom_dir`):
//     action-library.json          the saved-action archive, with the current layer and revision
//     assets/<16 hex>.<png|webp>   accepted strips, named by the start of their SHA-256; never rewritten
//     versions/<n>.json            older data directories only: one layer per accepted version
//     history.json                 older data directories only: their `History`; only ever read
//   drafts/<id>/                    a received package waiting for the user's decision:
//     teaching.json                its manifest (pretty), each action's image "actions/<name>.<ext>"
//     actions/<name>.<png|webp>    the actions' strips, copied byte for byte
//     received.json                {"receivedAt": <Unix seconds>}
//   drafts/.<...>                   an intake under way; never a draft
//
// Every read goes through the bounded reads of the file module and through folders checked for links
// on the way down (`files::without_links`), so neither a hostile id nor a link planted in these
// folders leads a read outside them. None of these readers changes a file. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/json_reader.h"
#include "base/result.h"
#include "teaching/records.h"

namespace quimbly::teaching {

// The system's text of the "<path>：<text>" failures when a link, or a file where a folder belongs,
// stands on the way to a teaching file: such a way is never followed.
inline constexpr std::string_view kOffPath = "a link or a file stands in the way";

// Largest teaching file read whole (a layer, a manifest, the archive): 16 MiB.
inline constexpr std::uint64_t kMaxJsonBytes = 16 * 1024 * 1024;

// `<data_dir>/pets/<pet_id>/custom`. Only joins: whoever opens anything below it has checked the id.
std::filesystem::path custom_dir(const std::filesystem::path& data_dir, std::string_view pet_id);

// The clock's time in whole Unix seconds; 0 while the clock stands before 1970.
std::uint64_t now(const clock::Clock& clock);

// Reads the stored draft `drafts/<id>/`: its manifest and when it was received ("receivedAt" when it is
// a whole number of zero or more, else 0). Errors:
//   "host.draftId" (localized)           `id` is empty, begins with ".", holds "/", "\", ".." or a NUL,
//                                         checked before any path is made
//   "<path>：<system's text>"            a file cannot be read (missing, a link, a link or file on the
//                                         way, too large)
//   "<path> 格式有误：<reader's text>"    a file is malformed
Result<std::pair<Teaching, std::uint64_t>> load_draft(const std::filesystem::path& data_dir, std::string_view id);

namespace detail {
// The whole file at `path` (bounded, a final link refused). Error: "<path>：<system's text>".
Result<std::string> read_teaching_file(const std::filesystem::path& path);
// "<path> 格式有误：<message>".
std::string malformed(const std::filesystem::path& path, std::string_view message);
}  // namespace detail

// The file at `path` read as a T (a `Layer`, the archive). Errors: "<path>：<system's text>" when it
// cannot be read (a final link included), "<path> 格式有误：<reader's text>" when it is malformed. The
// two texts are fixed, not localized.
template <class T>
Result<T> read_json(const std::filesystem::path& path) {
  auto text = detail::read_teaching_file(path);
  if (!text) return fail(std::move(text).error());
  auto record = json::read_text<T>(*text);
  if (!record) return fail(detail::malformed(path, record.error()));
  return record;
}

// The history older data directories kept in `custom/history.json`. When that file is missing: the
// empty history (current 0, no versions) unless `custom/versions/` holds a ".json" file (in any case).
// Errors (localized): "host.petIdBad" for an id that breaks the pet id rule, before any path is made;
// "host.trickHistoryBad" when the file is malformed; "host.trickHistoryMissing" when it is missing but
// version files remain; "host.trickVersionRead" when `versions/` cannot be listed; "host.trickHistoryRead"
// when the file cannot be read (a link planted on the way included).
Result<History> legacy_history(const std::filesystem::path& data_dir, std::string_view pet_id);

}  // namespace quimbly::teaching
