// The Quimbly window (label "quimbly"): built on demand and shown as it is made (its placeholder stands
// for the page until the page has drawn), hidden on close, released a minute after hiding when its page
// agrees, and rebuilt on the next open where it was.
//
// States: absent → (open) building → shown, loading → (page ready, or 3 s later) shown, ready → (close)
// hidden → (open) shown, or (60 s and the page's consent) absent. Events meant only for this window go
// through `emit`: while a build is asked for and the page is not ready yet ("show pending") they wait in
// a queue and are sent in order when it is. Page events that open a section of the window ("companion-open", "quimbly-block",
// "skill-book-open", "guide-open") wait in the same queue while the window is absent.
//
// `Quimbly` is a managed object (one per program), made with the shell it builds the window on and the
// program's threads (building, the show fallback, the release check and the destroy thread); its
// functions take it.
//
// Threads: every function may be called from any thread. Threads started here (through the state's
// thread starter): the build thread (one at a time), the 3-second show fallback (one per build), one
// release check per hide and one destroy thread per release. Each lock is held only to copy, append or
// take, and no shell call is made under a lock, except that the build holds the saved rectangle while
// it sizes and places the new window.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "core/commands.h"
#include "core/threads.h"
#include "idle_release/idle_release.h"
#include "pet_menu/pet_menu.h"
#include "platform/shell_parts.h"
#include "platform/window_labels.h"

namespace quimbly::quimbly_window {

inline constexpr std::string_view kLabel = window_labels::kQuimbly;
inline constexpr std::string_view kReleaseCheckEvent = "quimbly-release-check";
inline constexpr std::chrono::milliseconds kShowFallback{3000};
// The event that leads the window's page to one of its sections; payload: the section's name.
inline constexpr std::string_view kBlockEvent = "quimbly-block";
// The event that tells the pages a settings file could not be read or written.
inline constexpr std::string_view kSettingsErrorEvent = "settings-error";

// Where the window was when it was last released, in physical pixels.
struct SavedRect {
  platform::PhysicalPosition position;  // outer
  platform::PhysicalSize size;          // inner
  bool operator==(const SavedRect&) const = default;
};

struct Queued {
  std::string event;
  json::Record payload;
  bool operator==(const Queued&) const = default;
};

class Quimbly {
 public:
  // `entry` is the window configuration's "quimbly" entry (none: every build fails). `threads` start the
  // state's threads. `shell` and `threads` outlive the object.
  Quimbly(platform::Shell& shell, app::Threads& threads, std::optional<platform::WindowConfig> entry);

  platform::Shell& shell() const { return shell_; }

  // Observers, for the commands and for tests.
  bool is_building() const { return building_.load(); }
  bool is_show_pending() const { return show_pending_.load(); }
  std::uint64_t generation() const { return counters_->generation.load(); }
  std::vector<Queued> queued() const;
  std::optional<SavedRect> saved_rect() const;

 private:
  friend Status open(Quimbly& quimbly);
  friend Status build(Quimbly& quimbly);
  friend void quimbly_ready(platform::WindowsAndPages desk, Quimbly& quimbly);
  friend bool keep(Quimbly& quimbly, std::string_view event, const json::Record& payload);
  friend void keep_from_page(Quimbly& quimbly, bool exists, std::string_view event, const json::Record& payload);
  friend void quimbly_release(Quimbly& quimbly);
  friend std::optional<std::string> quimbly_last_block(const Quimbly& quimbly);
  friend void quimbly_remember_block(Quimbly& quimbly, std::string_view block);
  friend void hidden(Quimbly& quimbly);

  platform::Shell& shell_;
  app::Threads& threads_;
  const std::optional<platform::WindowConfig> entry_;

  std::shared_ptr<idle_release::Counters> counters_ = std::make_shared<idle_release::Counters>();
  std::atomic<bool> building_{false};
  std::atomic<bool> show_pending_{false};

  mutable std::mutex rect_mutex_;
  std::optional<SavedRect> saved_rect_;

  mutable std::mutex queue_mutex_;
  std::deque<Queued> queue_;

  mutable std::mutex block_mutex_;
  std::optional<std::string> block_;
};

// Shows the window, building it when absent. Raises the generation first (so a pending release check
// of the hidden window is not sent). When the window exists: show, then focus. When absent: marks show pending and starts the build
// thread unless a build is under way, and returns without waiting. A failed build writes
// "quimbly: <error>" to standard error and clears show pending. Errors: the shell's texts of showing
// or focusing.
Status open(Quimbly& quimbly);

// Makes the window from the configuration entry, titled with "host.quimblyTitle", at the saved rectangle
// when one is saved (errors of sizing and placing ignored), shows and focuses it, and starts the show
// fallback: kShowFallback later, `quimbly_ready` runs if the page has not reported ready. Errors: "no
// quimbly window in the config"; the shell's text when the window cannot be made, shown or focused.
Status build(Quimbly& quimbly);

// The page is ready: clears show pending and sends every queued event to the window, in queued order.
// The window is not shown again: the user may have closed it while its page loaded.
void quimbly_ready(platform::WindowsAndPages desk, Quimbly& quimbly);

// Queues (event, payload) while show pending is set: true. Otherwise false and nothing is kept.
bool keep(Quimbly& quimbly, std::string_view event, const json::Record& payload);

// A page event for the window: while the window exists or a build is asked for, as `keep`; while it is
// absent and no build is asked for, queued for the next build.
void keep_from_page(Quimbly& quimbly, bool exists, std::string_view event, const json::Record& payload);

// Sends `event` to the Quimbly window, or queues it while the window is being built or loading. An
// event sent while the window is absent and nothing is building is lost. Sending errors are ignored.
void emit(platform::PageChannel& pages, Quimbly& quimbly, std::string_view event, const json::Record& payload);
// The same with a text payload, sent as a JSON text.
void emit_text(platform::PageChannel& pages, Quimbly& quimbly, std::string_view event, std::string_view text);

// Like `emit_text`, but an event that is not queued goes to every page.
void emit_all(platform::PageChannel& pages, Quimbly& quimbly, std::string_view event, std::string_view text);

// The page agrees to a release: when the window exists, is hidden (asking counts as visible when it
// fails) and the release token equals the generation, saves the window's outer position and inner size
// (when both can be read) and destroys it later. Otherwise nothing happens.
void quimbly_release(Quimbly& quimbly);

// The remembered block, or none while an event that decides where the page goes waits in the queue
// ("guide-open", "pet-arrived", "quimbly-block", "draft-arrived", "companion-open",
// "settings-section").
std::optional<std::string> quimbly_last_block(const Quimbly& quimbly);

// Remembers `block` when it is one of "pet", "focus", "memory", "settings", "reminders"; ignores any
// other text.
void quimbly_remember_block(Quimbly& quimbly, std::string_view block);

// Listens, application-wide, to the page events that open a section of the window and hands them to
// `keep_from_page`. Called once by the setup hook; the shell's slices and `quimbly` outlive the listeners.
void setup(platform::WindowsAndPages desk, Quimbly& quimbly);

// The window was hidden: raises the generation and schedules the release check for it.
void hidden(Quimbly& quimbly);

// Reports a failed settings change to the user: opens the Quimbly window (a failure to open it is
// ignored), then sends "settings-error" with the JSON text "<text of host.settingsSave in the current
// locale>: <error>" through `emit_all`: to every page, or queued for the Quimbly window while it is
// being built. Errors of the event itself are ignored.
void settings_failed(Quimbly& quimbly, std::string_view error);

// The synchronous rows of the window's page: "open_quimbly", "quimbly_ready", "quimbly_release",
// "quimbly_last_block" and "quimbly_remember_block" (`block`), on the managed `Quimbly`. Errors:
// `Table::add`'s.
Status add_rows(commands::Table& table);

// The pet menu's way into the window: "host.petMenuOpen" → "open_quimbly".
std::vector<pet_menu::Entry> pet_menu_entries();

}  // namespace quimbly::quimbly_window
