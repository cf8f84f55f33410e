/*
 * Runs the life of one window, found by kLabel: built on demand, released while hidden, rebuilt at
 * its old place. Events for it wait in a queue while show_pending_ is set; open sets that flag and
 * starts build on a thread, and quimbly_ready clears it and sends the queue in order. hidden
 * schedules a release that a later open makes stale by raising the shared generation counter. The
 * queue, the saved rectangle and the remembered block each have their own mutex.
 */
#include "quimbly_window/quimbly_window.h"

#include <algorithm>
#include <array>
#include <iostream>

#include "locale/locale.h"

namespace quimbly::quimbly_window {
namespace {

// Queued events that decide which block the page opens on.
constexpr std::array<std::string_view, 6> kBlockDeciders = {"guide-open",    "pet-arrived",    "quimbly-block",
                                                             "draft-arrived", "companion-open", "settings-section"};
// The block names quimbly_remember_block accepts.
constexpr std::array<std::string_view, 5> kBlocks = {"pet", "focus", "memory", "settings", "reminders"};
// Page events that setup passes to keep_from_page. A queued skill-book-open, unlike the other
// three, leaves the remembered block in force.
constexpr std::array<std::string_view, 4> kPageEvents = {"companion-open", "quimbly-block", "skill-book-open",
                                                         "guide-open"};

}  // namespace

Quimbly::Quimbly(platform::Shell& shell, app::Threads& threads, std::optional<platform::WindowConfig> entry)
    : shell_(shell), threads_(threads), entry_(std::move(entry)) {}

std::vector<Queued> Quimbly::queued() const {
  std::lock_guard lock(queue_mutex_);
  return {queue_.begin(), queue_.end()};
}

std::optional<SavedRect> Quimbly::saved_rect() const {
  std::lock_guard lock(rect_mutex_);
  return saved_rect_;
}

Status open(Quimbly& quimbly) {
  // Raised before either path returns, so a release token from an earlier hide no longer matches
  // in quimbly_release. If hidden handed out 5, this makes the counter 6 and the release stops.
  quimbly.counters_->generation.fetch_add(1);

  auto& shell = quimbly.shell_;
  if (shell.has_window(kLabel)) {
    QUIMBLY_TRY(shell.show(kLabel));
    QUIMBLY_TRY(shell.set_focus(kLabel));
    return ok();
  }

  // Set before the build thread starts, so events emitted from here on are queued rather than sent
  // to a page that cannot hear them yet.
  quimbly.show_pending_.store(true);
  // exchange returns the old value, so of several concurrent calls just one sees false and builds.
  // The result of the build does not reach the caller: a failure goes to stderr.
  if (quimbly.building_.exchange(true)) return ok();  // a build is under way
  idle_release::start_or_stop(quimbly.threads_, [&quimbly] {
    if (auto built = build(quimbly); !built) {
      std::cerr << "quimbly: " << built.error() << "\n" << std::flush;
      quimbly.show_pending_.store(false);
    }
    // Cleared after success and failure alike, or no later open could build again.
    quimbly.building_.store(false);
  });
  return ok();
}

Status build(Quimbly& quimbly) {
  if (!quimbly.entry_ || quimbly.entry_->label != kLabel) return fail("no quimbly window in the config");
  // A copy, so that entry_ keeps its configured values for the next build.
  platform::WindowConfig config = *quimbly.entry_;
  config.title = locale::t("host.quimblyTitle");
  config.visible = false;  // shown below, once it stands where it was

  auto& shell = quimbly.shell_;
  QUIMBLY_TRY(shell.create_window(config));
  {
    std::lock_guard lock(quimbly.rect_mutex_);
    if (quimbly.saved_rect_) {
      // The shell sizes in logical pixels: the saved physical size over the window's scale factor.
      auto scale = shell.scale_factor(kLabel);
      // A saved width of 1200 at factor 1.5 is set as 800. An unreadable or non-positive factor
      // counts as 1, which also avoids dividing by zero.
      double factor = scale && *scale > 0 ? *scale : 1.0;
      (void)shell.set_inner_size(kLabel, {quimbly.saved_rect_->size.width / factor,
                                          quimbly.saved_rect_->size.height / factor});
      (void)shell.set_outer_position(kLabel, quimbly.saved_rect_->position);
    }
  }
  // Shown at once, before its page has drawn (its placeholder stands for the page meanwhile): the user
  // sees the window come as soon as it is asked for, not once the page engine has started and drawn.
  QUIMBLY_TRY(shell.show(kLabel));
  QUIMBLY_TRY(shell.set_focus(kLabel));

  auto& threads = quimbly.threads_;
  // The deadline is taken here, so the time the thread needs to start counts towards the wait.
  std::int64_t deadline = threads.clock().now_ms() + kShowFallback.count();
  idle_release::start_or_stop(threads, [&threads, &quimbly, deadline] {
    if (!threads.sleep_until(deadline)) return;
    // If the page has reported ready by now the flag is clear and nothing happens; otherwise the
    // queue is sent without waiting for it any longer.
    if (quimbly.is_show_pending()) quimbly_ready(quimbly.shell_, quimbly);
  });
  return ok();
}

void quimbly_ready(platform::WindowsAndPages desk, Quimbly& quimbly) {
  std::deque<Queued> events;
  {
    // Cleared under the queue's lock, so that an event is either queued before the queue is taken or
    // sent directly after: none is left behind in the queue.
    std::lock_guard lock(quimbly.queue_mutex_);
    quimbly.show_pending_.store(false);
    events.swap(quimbly.queue_);
  }
  // Sent from the local deque after the lock is released, so a slow send does not hold up callers
  // of keep.
  for (const auto& queued : events) (void)desk.pages->emit_to(kLabel, queued.event, queued.payload);
}

// Returns true if the event was queued; on false the caller has to deliver it itself. The flag is
// read under the lock that quimbly_ready holds while clearing it.
bool keep(Quimbly& quimbly, std::string_view event, const json::Record& payload) {
  std::lock_guard lock(quimbly.queue_mutex_);
  if (!quimbly.show_pending_.load()) return false;
  quimbly.queue_.push_back({std::string(event), payload});
  return true;
}

// With neither a window nor a pending show, the event is queued all the same and waits for the
// next quimbly_ready. With a window that is already ready, nothing is queued or sent here.
void keep_from_page(Quimbly& quimbly, bool exists, std::string_view event, const json::Record& payload) {
  if (exists || quimbly.show_pending_.load()) {
    (void)keep(quimbly, event, payload);
    return;
  }
  std::lock_guard lock(quimbly.queue_mutex_);
  quimbly.queue_.push_back({std::string(event), payload});
}

void emit(platform::PageChannel& pages, Quimbly& quimbly, std::string_view event, const json::Record& payload) {
  if (keep(quimbly, event, payload)) return;
  (void)pages.emit_to(kLabel, event, payload);
}

void emit_text(platform::PageChannel& pages, Quimbly& quimbly, std::string_view event, std::string_view text) {
  emit(pages, quimbly, event, json::Record(std::string(text)));
}

void emit_all(platform::PageChannel& pages, Quimbly& quimbly, std::string_view event, std::string_view text) {
  json::Record payload(std::string{text});
  if (keep(quimbly, event, payload)) return;
  (void)pages.emit_all(event, payload);
}

void quimbly_release(Quimbly& quimbly) {
  auto& shell = quimbly.shell_;
  if (!shell.has_window(kLabel)) return;
  auto visible = shell.is_visible(kLabel);
  // A failed visibility query also keeps the window.
  if (!visible || *visible) return;  // a shown window is never released
  if (quimbly.counters_->generation.load() != quimbly.counters_->release_token.load()) return;  // stale
  auto position = shell.outer_position(kLabel);
  auto size = shell.inner_size(kLabel);
  // Saved only when both values were read, else the earlier rectangle stays. Outer position and
  // inner size are the pair that build sets again.
  if (position && size) {
    std::lock_guard lock(quimbly.rect_mutex_);
    quimbly.saved_rect_ = SavedRect{*position, *size};
  }
  idle_release::destroy_later(shell, quimbly.threads_, std::string(kLabel));
}

// Gives no block when a queued event will decide it. quimbly_ready empties the queue, so a page
// has to ask this before it reports ready. The two locks are taken one after the other, never
// nested.
std::optional<std::string> quimbly_last_block(const Quimbly& quimbly) {
  {
    std::lock_guard lock(quimbly.queue_mutex_);
    bool decided = std::any_of(quimbly.queue_.begin(), quimbly.queue_.end(), [](const Queued& queued) {
      return std::find(kBlockDeciders.begin(), kBlockDeciders.end(), queued.event) != kBlockDeciders.end();
    });
    if (decided) return std::nullopt;
  }
  std::lock_guard lock(quimbly.block_mutex_);
  return quimbly.block_;
}

void quimbly_remember_block(Quimbly& quimbly, std::string_view block) {
  // An unknown name is ignored and the earlier block stays; the command still answers ok.
  if (std::find(kBlocks.begin(), kBlocks.end(), block) == kBlocks.end()) return;
  std::lock_guard lock(quimbly.block_mutex_);
  quimbly.block_ = std::string(block);
}

// The listeners hold quimbly by reference, so it must outlive them. Whether the window exists is
// asked at each event, not at setup.
void setup(platform::WindowsAndPages desk, Quimbly& quimbly) {
  for (std::string_view name : kPageEvents) {
    desk.pages->listen(name, [desk, &quimbly](const platform::PageEvent& page) {
      keep_from_page(quimbly, desk.windows->has_window(kLabel), page.event, json::Record(page.payload));
    });
  }
}

void hidden(Quimbly& quimbly) {
  // fetch_add returns the old value, so the added 1 gives the generation this hide created.
  std::uint64_t generation = quimbly.counters_->generation.fetch_add(1) + 1;
  idle_release::schedule(quimbly.shell_, quimbly.threads_, std::string(kLabel), quimbly.counters_, generation,
                         std::string(kReleaseCheckEvent));
}

// Opening comes first: if the window has to be built, the pending flag is then set and the message
// waits in the queue for its page.
void settings_failed(Quimbly& quimbly, std::string_view error) {
  (void)open(quimbly);
  std::string text = locale::t("host.settingsSave") + ": " + std::string(error);
  emit_all(quimbly.shell(), quimbly, kSettingsErrorEvent, text);
}

// Rows are added in order and the first failure returns at once, leaving the later ones out.
Status add_rows(commands::Table& table) {
  using commands::Mode;
  using commands::state;
  QUIMBLY_TRY(table.add(commands::row(
      "open_quimbly", Mode::sync, [](Quimbly& quimbly) { return open(quimbly); }, state<Quimbly>)));
  QUIMBLY_TRY(table.add(commands::row(
      "quimbly_ready", Mode::sync,
      [](platform::Windows& windows, platform::PageChannel& pages, Quimbly& quimbly) -> Status {
        quimbly_ready({windows, pages}, quimbly);
        return ok();
      },
      commands::windows, commands::pages, state<Quimbly>)));
  QUIMBLY_TRY(table.add(commands::row(
      "quimbly_release", Mode::sync,
      [](Quimbly& quimbly) -> Status {
        quimbly_release(quimbly);
        return ok();
      },
      state<Quimbly>)));
  QUIMBLY_TRY(table.add(commands::row(
      "quimbly_last_block", Mode::sync,
      [](Quimbly& quimbly) -> Result<std::optional<std::string>> { return quimbly_last_block(quimbly); },
      state<Quimbly>)));
  return table.add(commands::row(
      "quimbly_remember_block", Mode::sync,
      [](Quimbly& quimbly, const std::string& block) -> Status {
        quimbly_remember_block(quimbly, block);
        return ok();
      },
      state<Quimbly>, commands::key<std::string>("block")));
}

// The text is a function, so the title is looked up when the entry is asked for it, not when the
// list is made. The command must match the row name in add_rows.
std::vector<pet_menu::Entry> pet_menu_entries() {
  return {{.text = [] { return locale::t("host.petMenuOpen"); }, .command = "open_quimbly"}};
}

}  // namespace quimbly::quimbly_window
