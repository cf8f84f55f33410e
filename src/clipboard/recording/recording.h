// The clipboard history's running state: the user's recording preferences, the copies captured and
// waiting to be stored, and how copies are read from the desktop's clipboard into that queue.
//
// A copy becomes a `Sample` when the capture thread (capture_thread.h) reads it, woken by the
// pasteboard's change notice, and waits in the pending queue until it is due: a text 1.12 s, a picture
// 0.2 s. Until then copy twice may suppress a pair of copies on the pasteboard (pasteboard/pasteboard.h),
// which keeps them out for good, and a reset of the queue (recording turned on, the rules of what is
// recorded changed, the history cleared) drops it unstored. Recording is off until the user turns it
// on; while it is off nothing is read and nothing creates the database.
//
// What is never recorded: content its writer marks as secret, transient or generated, a password
// manager's copies, file lists, the applications the user excludes, blank text, and the program's own
// writes of clips the history already has (pasteboard/pasteboard.h).
//
// Threads: `Clipboard` is shared by the capture thread, the commands and the panel. The recording lock
// (`Clipboard::lock_recording`) guards the preferences, the queue and the last handled change count; it is
// held only for reading the clipboard and for short changes, never while storing. It is taken before
// the pasteboard's lock, which is then only tried, and before the panel lock
// (`Clipboard::lock_panel`), which guards the panel's session; the code enforces the order (`LockRank`).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/clock.h"
#include "base/json.h"
#include "base/json_reader.h"
#include "base/result.h"
#include "clipboard/store.h"
#include "core/threads.h"
#include "native/bridge.h"
#include "pasteboard/pasteboard.h"
#include "platform/page_channel.h"

namespace quimbly::clipboard {

inline constexpr std::int64_t kTextDelayMs = 1120;
inline constexpr std::int64_t kImageDelayMs = 200;
inline constexpr std::size_t kTextLimit = 65'536;
inline constexpr std::size_t kImageLimit = 15'728'640;
inline constexpr std::size_t kExcludedLimit = 4096;

// Events to the pages: the stored history changed (payload null); the preferences changed (payload the
// new preferences).
inline constexpr std::string_view kClipUpdated = "clip-updated";
inline constexpr std::string_view kPreferencesUpdated = "clip-preferences-updated";

// A copied picture as the clipboard gave it: PNG bytes (kind 1, the only kind read here).
struct ImageContent {
  std::string bytes;
  std::uint32_t kind = 1;
};

// One captured clipboard change.
struct Sample {
  std::string source;  // the application it came from, never empty
  std::variant<std::string, ImageContent> content;
  std::int64_t due_ms = 0;  // steady time from which it may be stored
  std::int64_t change = 0;  // the clipboard's change count it was read at
};

// The samples waiting for their time, oldest first. The change counts that must never be recorded are
// the pasteboard's (`Pasteboard::suppressed`).
class Pending {
 public:
  // Drops `sample` when its change count is suppressed on `pasteboard` or already pending: false then.
  bool add(Sample sample, const pasteboard::Pasteboard& pasteboard);
  const Sample* find(std::int64_t change) const;
  // Takes out the samples due at `now_ms`, oldest first, up to the first one not due, leaving out those
  // suppressed on `pasteboard` since they were added; `next_due_ms` is the first one left's due time,
  // none when none is left.
  std::vector<Sample> take_due(std::int64_t now_ms, std::optional<std::int64_t>& next_due_ms,
                               const pasteboard::Pasteboard& pasteboard);
  void clear();

  const std::deque<Sample>& samples() const { return samples_; }

 private:
  std::deque<Sample> samples_;
};

namespace panel {

// The one session of the history panel in the bubble (clipboard/panel/panel.h), under the panel lock:
// where a chosen clip goes and how the bubble looked before the panel enlarged it.
struct Session {
  std::uint64_t id = 0;                // the session number, never reused while the program runs
  std::optional<std::string> target;   // "bubble", "chat" or "quimbly"; none: another application
  std::int64_t pid = 0;                // the application a paste goes to; 0 or less: none
  std::uint64_t switches = 0;          // the app-switch count when the panel opened
  std::uint32_t width = 0;             // the bubble's size before, physical pixels
  std::uint32_t height = 0;
  bool was_visible = false;            // the bubble showed before, or content was put under the panel
  bool focusable = false;              // whether the bubble takes the focus once the panel closed
  bool centered = false;               // centred on the screen because the pet was hidden
};

}  // namespace panel

// What the recording lock guards.
struct Recording {
  Preferences prefs;
  Pending pending;
  std::int64_t last_change = -1;  // the change count handled last; -1 for none
};

// The clipboard history's locks in the one order a thread may take them: the configuration lock, then
// the recording lock, then the panel lock (the pasteboard's lock comes after all three). A thread that
// takes one while it holds the same or a later one ends the program at once with a message naming
// both, so that a wrong order fails the first test that runs it instead of deadlocking now and then.
enum class LockRank : unsigned { configuration = 0, recording = 1, panel = 2 };

// One of those locks, held until this goes.
class RankedLock {
 public:
  RankedLock(std::mutex& mutex, LockRank rank);
  ~RankedLock();
  RankedLock(const RankedLock&) = delete;
  RankedLock& operator=(const RankedLock&) = delete;

 private:
  LockRank rank_;
  std::unique_lock<std::mutex> lock_;
};

// A lock held with what it guards.
template <class T>
class Locked {
 public:
  Locked(std::mutex& mutex, LockRank rank, T& value) : lock_(mutex, rank), value_(&value) {}
  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }

 private:
  RankedLock lock_;
  T* value_;
};

// A change to some of the preferences, as a page sends it: every key optional (absent or null leaves
// the preference as it is); an unknown key or one given twice is refused; the array form holds the five
// values in order.
struct PreferenceChange {
  std::optional<bool> enabled;
  std::optional<std::string> excluded;
  std::optional<std::uint16_t> retentionDays;
  std::optional<bool> saveImages;
  std::optional<bool> ocrImages;

  static Result<PreferenceChange> from_node(const json::Node& node);
  // The new preferences; "clip.failed" (localized) for a retention other than 0, 1, 7, 30 or 90 days or
  // an exclusion list longer than 4,096 bytes.
  Result<Preferences> apply(const Preferences& current) const;
};

// Whether `source` names a password manager (ignoring case).
bool is_password_manager(std::string_view source);
// Whether a line of `excluded` (trimmed, ignoring case, empty lines skipped) occurs in `source`.
bool is_excluded(std::string_view source, std::string_view excluded);

// The localized text every failure of the history reaches the pages as.
std::string failed();

// What the history's state works with.
struct Parts {
  native::Bridge& bridge;
  clock::Clock& clock;
  platform::PageChannel& pages;
  // The threads the capture thread sleeps with, woken so that it sees `wake` (none: no thread runs).
  app::Threads* threads = nullptr;
};

class Clipboard final : private pasteboard::Watcher {
 public:
  // `db`: "clipboard.sqlite3" in the data directory. The parts outlive the clipboard. From now on each
  // change of the clipboard wakes the capture thread (`wake`).
  Clipboard(std::filesystem::path db, Parts parts, Preferences prefs, std::int64_t last_change);
  ~Clipboard();
  Clipboard(const Clipboard&) = delete;
  Clipboard& operator=(const Clipboard&) = delete;

  const std::filesystem::path& db() const { return db_; }
  // "clipboard-media" beside the database.
  std::filesystem::path media_folder() const;
  native::Bridge& bridge() const { return parts_.bridge; }
  pasteboard::Pasteboard& pasteboard() const { return *pasteboard_; }
  clock::Clock& clock() const { return parts_.clock; }

  // The recording lock with what it guards.
  Locked<Recording> lock_recording() { return {recording_mutex_, LockRank::recording, recording_}; }
  // Held by a change of the preferences for its whole run, so that changes run one at a time.
  RankedLock lock_configuration() { return {configuration_mutex_, LockRank::configuration}; }

  // Asks the capture thread for a pass now (at most one request waits): each change of the clipboard
  // does.
  void wake();
  // Whether a wake-up is waiting, taking it.
  bool take_wake() { return woken_.exchange(false); }

  // The panel lock with the history panel's session (none while the panel is closed). The lock is held
  // only to read or change the session, and around the panel's own copy of a clip (which holds the
  // clipboard inside it); it may be taken while the recording lock is held, never the other way
  // round, and never inside a read or a write of the pasteboard.
  Locked<std::optional<panel::Session>> lock_panel() const { return {panel_mutex_, LockRank::panel, panel_}; }

  // Whether the history panel of the bubble is open (takes the panel lock): the history's events then
  // go to the bubble too.
  bool panel_open() const;

  // Sends `event` to the Quimbly window, and to the bubble while the panel is open; failures ignored.
  // Takes the panel lock for the look: never call it with that lock held.
  void announce(std::string_view event, const json::Record& payload) const;

  // Runs for each picture stored without recognised text while text recognition is on (none: nothing).
  std::function<void(std::int64_t id, const std::string& png)> recognise;

 private:
  void pasteboard_changed(std::int64_t change) override;

  std::mutex configuration_mutex_;
  std::mutex recording_mutex_;
  Recording recording_;
  mutable std::mutex panel_mutex_;
  mutable std::optional<panel::Session> panel_;
  std::filesystem::path db_;
  Parts parts_;
  std::shared_ptr<pasteboard::Pasteboard> pasteboard_;
  std::atomic<bool> woken_{false};
};

// What a read of the clipboard took into the pending queue; `busy` when one of the program's writes held
// the clipboard (nothing was read: look again).
struct Captured {
  enum class Kind { nothing, busy, text, image };
  Kind kind = Kind::nothing;
  std::string text;  // for `text`
};

// Reads the clipboard change `change` into the queue, under the recording lock (held by the caller):
// busy when one of the program's writes holds the clipboard; nothing when the count moved (before or
// while it was read) or is the program's own write, or the content must not be recorded; else a text (due in 1.12 s) or, when pictures are recorded, a
// picture (due in 0.2 s). A change suppressed on the pasteboard is read but never queued.
Captured capture(Clipboard& clipboard, Recording& recording, std::int64_t change);

// Whether recording is on.
bool enabled(Clipboard& clipboard);

// The clip was used again (copied or pasted from the panel): it moves to the top. Failures are ignored.
void touch_entry(Clipboard& clipboard, std::int64_t id);

// The clip's text or PNG bytes; "clip.failed" (localized) when it cannot be read or is gone.
Result<store::Payload> payload(Clipboard& clipboard, std::int64_t id);

// Drops the pending samples and the pasteboard's suppressed counts and takes the clipboard's current content as handled
// (`recording_on`) or handles none: nothing on the clipboard now is recorded. Under the recording lock.
void reset(Clipboard& clipboard, Recording& recording, bool recording_on);

// Binds `media::delete_unused` to the clipboard's media folder, for the store's reading operations.
store::ReleaseMedia release_media(const Clipboard& clipboard);

}  // namespace quimbly::clipboard
