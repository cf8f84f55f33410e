// The inbox: where outside agents (coding agents on the user's machine, taught by the skill files)
// deliver pets, outfits, teaching packages and tool proposals for the program to take in.
//
// The inbox is `<data dir>/inbox/`. An agent writes its package into `.tmp-<name>/` and renames it to
// `<name>/` in one step, then waits for a receipt: `.done-<name>.json` (the `Arrival`) when it was taken
// in, or `.failed-<name>/error.txt` (the reason, UTF-8, no line end) when it was refused. A folder is
// recognised by its first marker in the order `tool.json` (any entry of that name), `pet.json`,
// `teaching.json`, `outfit.json` (regular files, a link to one counts as present).
//
// Anything running as the user may put things in the inbox, so a pass trusts nothing in it:
//  - a `.tmp-` folder is never read; other hidden entries are only ever aged out;
//  - a delivery that is itself a symbolic link is refused and the link (not its target) moved aside,
//    and nothing is written through it;
//  - a pet is read with the delivery reader (no link followed anywhere in the package, byte limits);
//  - receipts, refusals, abandoned `.tmp-` folders and decisions are removed by the first pass that
//    finds them kAgeLimit or more after their last change; a link among them is removed itself, never
//    what it points to, and no removal ever goes through a link.
//
// A teaching package becomes a draft of its pet (`teaching::intake`, which reads it without following a
// link out of the package); its receipt names the draft.
//
// A tool proposal (a folder "tool-<32 hex digits>") is taken in by the tool cards (`tool_cards::receive`);
// each pass first writes the tool decisions' receipts that could not be written when they were made.
//
// Threads: the watch thread calls `scan`, one pass at a time; the receiving operations take their own
// locks. Localized texts are those of the current locale at the moment of the refusal.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"

namespace quimbly::inbox {

inline constexpr std::chrono::seconds kAgeLimit{86'400};

// Refusal texts of the inbox itself.
inline constexpr std::string_view kLinkRefused = "收件箱拒收符号链接";
inline constexpr std::string_view kBadTicket = "投递编号无效";

// A delivery taken in. Only the fields of its kind are meaningful.
struct Arrival {
  enum class Kind { tool, pet, teaching, outfit };
  Kind kind = Kind::pet;
  std::string id;           // tool: the proposed tool's catalogue id
  std::string ticket;       // tool: the delivery folder's name
  std::string petId;        // pet, teaching, outfit
  std::string name;         // pet: its display name; outfit: the outfit's display name
  std::string outfitId;     // outfit
  std::string draftId;      // teaching
  std::string summary;      // teaching
  bool updated = false;     // pet, outfit: something of that id was replaced
  bool operator==(const Arrival&) const = default;
};

// The receipt: "kind" first, then
//   tool      "id", "ticket", "status" ("received")
//   pet       "petId", "name", "updated"
//   teaching  "petId", "draftId", "summary"
//   outfit    "petId", "outfitId", "displayName", "updated"
json::Record to_json(const Arrival& arrival);

// One outcome per delivery folder handled: what arrived, or the text it was refused with.
using Outcome = Result<Arrival>;

// One pass over `<data_dir>/inbox/` at the clock's time, in listing order. Never fails as
// a whole: a missing or unreadable inbox gives no outcomes and creates nothing. Failures of the
// bookkeeping (receipts, removals, `error.txt`) are ignored; the outcome is still returned. A refused
// folder that cannot be moved aside stays and is handed over again at the next pass.
std::vector<Outcome> scan(const std::filesystem::path& data_dir, const clock::Clock& clock);

}  // namespace quimbly::inbox
