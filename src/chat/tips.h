// Feature tips: now and then the companion suggests a feature the user has not tried yet. After a chat
// turn that got an answer (at most one tip a day), once at the very first start (a hello), and on the
// third click on the pet (a hint to double-click it). The core chooses only the tip's name and where it
// is shown; the pages show the locale text "tip." + name.
//
// What was used, learned and told lives in `tips.json` in the companion directory (the Record below).
// Every operation reads the file, changes the record and writes it back when it differs, under the
// lock of `Tips`; a missing, unreadable or malformed file gives the default record. The file is
// replaced atomically, so a crash mid-write leaves the complete old record. A malformed file is not
// lost: before the first write over it, it is moved to `tips.json.damaged` beside it, as it was.
//
// Events and tips are sent after the lock is released. "tips-changed" (payload: the whole record) goes
// to the Quimbly window only.
//
// Threads: any thread may call these. The list of noticed features has its own lock, never held
// together with the record's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "attachments/attachments.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/json_reader.h"
#include "base/result.h"
#include "chat/chat.h"
#include "core/commands.h"
#include "platform/shell_parts.h"

namespace quimbly::tips {

inline constexpr std::string_view kFile = "tips.json";
inline constexpr std::string_view kDamagedFile = "tips.json.damaged";
inline constexpr std::string_view kChangedEvent = "tips-changed";
inline constexpr std::string_view kBubbleTipEvent = "bubble-tip";
inline constexpr std::string_view kPlayActionEvent = "play-action";
// The most attached files remembered, to notice one attached again.
inline constexpr std::size_t kMaxFiles = 50;

// The content of tips.json. Every key may be absent (the default then); other keys are ignored.
struct Record {
  bool guide_shown = false;        // "guideShown": the first-start guide was shown
  std::set<std::string> used;      // "used": features the user has used
  std::set<std::string> learned;   // "learned": features the user marked as learned
  std::set<std::string> told;      // "told": tips already shown once
  bool off = false;                // "off": the user switched the tips off
  std::string last_day;            // "lastDay": the local day the last after-turn tip was chosen
  std::string first_day;           // "firstDay": the day the record was first touched
  std::uint32_t pet_clicks = 0;    // "petClicks": clicks on the pet, saturating
  std::vector<std::uint64_t> files;  // "files": hashes of recently attached files, oldest first

  static Result<Record> from_node(const json::Node& node);
  bool operator==(const Record&) const = default;
};

// All keys in the order above; the sets sorted.
json::Record to_json(const Record& record);

// The record's home, registered as managed state: the companion directory and the lock held for every
// read-modify-write of its tips.json.
class Tips {
 public:
  explicit Tips(std::filesystem::path dir) : dir_(std::move(dir)) {}

  std::filesystem::path file() const { return dir_ / kFile; }

  // Under the lock: reads the record (defaults when missing or malformed), fills an empty "firstDay"
  // with today, applies `change`, writes the record when it differs from what was read (a failed
  // write is ignored). Returns the record after the change.
  Record change(const clock::Clock& clock, const std::function<void(Record&)>& change);

 private:
  std::filesystem::path dir_;
  std::mutex lock_;
};

// Today's local date on `clock`, "%Y-%m-%d".
std::string today(const clock::Clock& clock);

// Whole days from `from` to `to` (both "%Y-%m-%d"); 0 when either does not read as a date, negative
// when `from` lies after `to`.
std::int64_t days_between(std::string_view from, std::string_view to);

// SHA-256 over the file's name, one zero byte and its text; the digest's first 8 bytes as a
// little-endian number.
std::uint64_t file_hash(const attachments::AttachedFile& file);

// Records that the companion just used `feature` ("memory", "reminder", ...); the next answered turn
// counts it as used. Nothing is written here.
void noticed(std::string_view feature);

// The features noticed since the last call, in order, and forgets them.
std::vector<std::string> take_noticed();

// What the tips show themselves on, handed over where the tips are wired: the shell's windows,
// displays and pages, the chat whose bubble opens on a tip (none: no bubble is opened and no turn counts
// as running) and the clock.
struct Stage {
  platform::WindowsDisplaysAndPages desk;
  chat::Chat* chat = nullptr;
  const clock::Clock* clock = nullptr;
};

// Records the use of `feature` (any name) in `tips` and sends "tips-changed" through `pages`. Never
// fails.
void used(Tips& tips, const clock::Clock& clock, platform::PageChannel& pages, std::string_view feature);

// One answered chat turn, as the tips look at it.
struct TurnSummary {
  std::string question;               // as typed
  bool picture = false;               // a picture that is not a screenshot came with it
  std::vector<std::uint64_t> files;   // `file_hash` of each attached file, in order
  bool search = false;                // a web search service is set
};

// What the companion settings and the running program say at the end of the turn.
struct Surroundings {
  bool vision = false;          // the snip switch
  bool translation = false;     // the translation switch
  bool copy_twice = false;      // the copy-twice switch
  bool chat_shortcut = false;   // a chat shortcut is set (not only white space)
  bool focusing = false;        // the focus timer is in a focus period (not a break)
};

// The tip to show after the turn `turn`, or "" for none, given the record (which it updates: "files",
// and for a chosen tip "told" and "lastDay"), `busy` and today's date. The names noticed are not part of
// the choice.
std::string choose(Record& record, const TurnSummary& turn, const Surroundings& around, bool busy,
                   std::string_view today);

// After a turn that ended with an answer: takes the noticed features, chooses a tip (`choose`; busy
// while a chat turn runs or a focus period does), adds the noticed features to "used", writes, shows
// the chosen tip (`say`) and sends "tips-changed". Returns the tip shown, "" for none.
std::string after_turn(Tips& tips, const Stage& stage, const TurnSummary& turn, const Surroundings& around);

// Shows the tip `tip`: "bubble-tip" with the name to a visible bubble; otherwise the bubble opened
// unfocused on {"at": now, "mode": "tip", "tip": name} (nothing without a chat). Errors are ignored.
void say(const Stage& stage, std::string_view tip);

// Once per start: marks the guide shown; when it had not been and the companion is not enabled, the pet
// waves ("play-action" "waving") and the hello tip is shown.
void first_launch(Tips& tips, const Stage& stage, bool companion_enabled);

// Whether the pages may report `feature` through `tips_used` and `tips_learned`.
bool known_feature(std::string_view feature);

// The pages' rows, all synchronous and open to every window: "tips_state", "tips_used" {"feature"},
// "tips_learned" {"feature"}, "tips_off" {"off"}, "tips_guide_shown", "tips_pet_click". An unknown
// feature is answered "unknown feature <name>". Errors: `Table::add`'s.
Status add_rows(commands::Table& table);

}  // namespace quimbly::tips
