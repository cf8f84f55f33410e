// The inbox: where outside agents (coding agents on the user's machine, taught by the skill files)
// deliver packages for the program to take in. What kinds of package there are, and what follows the
// arrival of each, is the business of the modules that own them: each registers its `Kind`, and the
// program hands the inbox its list of kinds.
//
// The inbox is `<data dir>/inbox/`. An agent writes its package into `.tmp-<name>/` and renames it to
// `<name>/` in one step, then waits for a receipt: `.done-<name>.json` (the `Arrival`) when it was taken
// in, or `.failed-<name>/error.txt` (the reason, UTF-8, no line end) when it was refused. A folder is
// recognised by the first marker it holds in the order of the kinds handed to `scan` (a regular file,
// a link to one counting as present, unless the kind takes any entry of its marker's name).
//
// Anything running as the user may put things in the inbox, so a pass trusts nothing in it:
//  - a `.tmp-` folder is never read; other hidden entries are only ever aged out;
//  - a delivery that is itself a symbolic link is refused and the link (not its target) moved aside,
//    and nothing is written through it;
//  - a kind reads its package with its own package reader (no link followed out of the package, byte
//    limits); a folder with no kind's marker is refused;
//  - receipts, refusals, abandoned `.tmp-` folders and decisions are removed by the first pass that
//    finds them kAgeLimit or more after their last change; a link among them is removed itself, never
//    what it points to, and no removal ever goes through a link.
//
// Threads: the watch thread calls `scan` and `react`, one pass at a time; the kinds' readers take their
// own locks. Localized texts are those of the current locale at the moment of the refusal.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"

namespace quimbly::inbox {

inline constexpr std::chrono::seconds kAgeLimit{86'400};

// Refusal text of the inbox itself.
inline constexpr std::string_view kLinkRefused = "收件箱拒收符号链接";

// The Quimbly window's event about a refused delivery, with the refusal text.
inline constexpr std::string_view kDraftFailedEvent = "draft-failed";

// A delivery folder being taken in.
struct Package {
  const std::filesystem::path& data_dir;
  const std::filesystem::path& folder;
  const std::string& name;  // the folder's name as it is on disk (not necessarily UTF-8)
  const clock::Clock& clock;
};

// The program receiving the deliveries: what the reaction to one may do there. Called on the watch
// thread.
class Receiver {
 public:
  virtual ~Receiver() = default;
  // Makes `pet_id` the active pet; false when the settings cannot change (the failure is shown there).
  virtual bool make_active(const std::string& pet_id) const = 0;
  // The pet window and the pages' library anew; its errors are ignored.
  virtual void refresh() const = 0;
  // Opens the Quimbly window and hands it `event` with `payload` (queued while the window is built).
  virtual void show(std::string_view event, const json::Record& payload) const = 0;
  // The feature tip `tip` is no longer needed.
  virtual void tip_used(std::string_view tip) const = 0;
};

// A kind of delivery, registered by the module that owns it.
struct Kind {
  // The receipt's "kind".
  std::string_view name;
  // The file that marks a package of this kind.
  std::string_view marker;
  // Any entry of the marker's name marks the package (a folder, a link, a pipe), not only a regular file.
  bool any_entry = false;
  // Takes the package in: the receipt's fields after "kind". Error: the refusal text.
  std::function<Result<json::Record>(const Package& package)> take_in;
  // What follows in the program, from the receipt's fields; on the watch thread.
  std::function<void(const json::Record& fields, const Receiver& program)> react;
  // Runs at the start of every pass, before the inbox is listed. Empty: nothing.
  std::function<void(const std::filesystem::path& data_dir)> before_pass;
};

// A delivery taken in: its kind's name and the receipt's fields after "kind".
struct Arrival {
  std::string kind;
  json::Record fields;
  bool operator==(const Arrival&) const = default;
};

// The receipt: "kind" first, then the kind's fields.
json::Record to_json(const Arrival& arrival);

// One outcome per delivery folder handled: what arrived, or the text it was refused with.
using Outcome = Result<Arrival>;

// One pass over `<data_dir>/inbox/` at the clock's time, in listing order, each folder taken in by the
// first of `kinds` whose marker it holds. Never fails as a whole: a missing or unreadable inbox gives
// no outcomes and creates nothing. Failures of the bookkeeping (receipts, removals, `error.txt`) are
// ignored; the outcome is still returned. A refused folder that cannot be moved aside stays and is
// handed over again at the next pass.
std::vector<Outcome> scan(const std::filesystem::path& data_dir, const clock::Clock& clock,
                          std::span<const Kind> kinds);

// What follows one outcome of a pass: an arrival goes to its kind's `react`; a refusal refreshes and
// shows the Quimbly window kDraftFailedEvent with its text (the window is opened first: a refused
// delivery must not pass unseen). An arrival of a kind not among `kinds` is left alone.
void react(const Outcome& outcome, std::span<const Kind> kinds, const Receiver& program);

}  // namespace quimbly::inbox
