/*
 * Turns changes of the clipboard into stored history entries. `start` runs `pass` in a loop, and
 * each pass reads a new change into the pending samples, takes out those that are due, writes them
 * to the database and media folder, and returns how long to sleep. The recording state is shared
 * and touched only under its lock, while the retry and maintenance fields belong to the loop and
 * need none.
 */
#include "clipboard/recording/capture_thread.h"

#include <algorithm>
#include <system_error>

#include "platform/thread_name.h"

namespace quimbly::clipboard {

namespace {

// A clock set before 1970 gives 0, never a negative time.
std::int64_t unix_now(const clock::Clock& clock) { return std::max<std::int64_t>(clock.now_ms(), 0); }

}  // namespace

void CaptureLoop::maintain() {
  std::error_code error;
  if (!std::filesystem::exists(clipboard_.db(), error)) return;
  auto db = store::open(clipboard_.db());
  if (!db) return;
  const std::filesystem::path folder = clipboard_.media_folder();
  // A failed prune skips only the deletion; the orphan sweep below still runs.
  if (auto pruned = store::prune(*db, unix_now(clipboard_.clock()))) media::delete_unused(folder, *db, *pruned);
  media::sweep_orphans(folder, *db, clipboard_.clock());
}

std::chrono::milliseconds CaptureLoop::pass() {
  clock::Clock& clock = clipboard_.clock();
  if (!next_maintenance_ms_ || clock.steady_ms() >= *next_maintenance_ms_) {
    maintain();
    // Set even when `maintain` gave up early, so a database that cannot be opened is tried again
    // after the interval, not on each pass. Steady time keeps the interval unaffected by changes
    // to the system's date.
    next_maintenance_ms_ = clock.steady_ms() + kMaintenanceInterval.count();
  }

  std::vector<Sample> due;
  bool ocr = false;
  bool retry_due = false;
  std::optional<std::chrono::milliseconds> wait;  // none: until the next maintenance
  {
    auto held = clipboard_.lock_recording();
    Recording& recording = *held;
    ocr = recording.prefs.ocrImages;
    if (recording.prefs.enabled) {
      const std::int64_t change = clipboard_.pasteboard().change();
      if (change != recording.last_change) {
        // Each new change gets its full number of retries, whatever the one before it used up.
        if (change != previous_seen_) retries_ = 0;
        previous_seen_ = change;
        const Captured::Kind captured = capture(clipboard_, recording, change).kind;
        if (captured == Captured::Kind::busy) {
          // One of the program's writes holds the clipboard: what is there now is not the user's copy.
          retry_due = true;
        } else if (captured != Captured::Kind::nothing) {
          recording.last_change = change;
        } else if (retries_ < kRetries) {
          // `last_change` stays behind, so the next pass reads the same change again. If change 7
          // keeps giving nothing, passes one and two raise `retries_` to 1 and 2, and the third
          // marks 7 as seen: three reads in all.
          ++retries_;
          retry_due = true;
        } else {
          recording.last_change = change;
        }
      }
      std::optional<std::int64_t> next_due;
      const std::int64_t now = clock.steady_ms();
      due = recording.pending.take_due(now, next_due, clipboard_.pasteboard());
      if (next_due) wait = std::chrono::milliseconds(std::max<std::int64_t>(*next_due - now, 0));
    }
  }

  // One announcement covers the whole pass, however many samples were stored.
  if (store_samples(std::move(due), ocr)) clipboard_.announce(kClipUpdated, nullptr);

  const std::chrono::milliseconds to_maintenance(std::max<std::int64_t>(*next_maintenance_ms_ - clock.steady_ms(), 0));
  // The earliest need wins: a sample due in 400 ms and maintenance in 20 minutes give 400, which a
  // due retry lowers to 35.
  std::chrono::milliseconds sleep = wait ? std::min(*wait, to_maintenance) : to_maintenance;
  if (retry_due) sleep = std::min(sleep, kRetryInterval);
  return sleep;
}

bool CaptureLoop::store_samples(std::vector<Sample> samples, bool ocr) {
  bool changed = false;
  for (const Sample& sample : samples) {
    if (const auto* text = std::get_if<std::string>(&sample.content)) {
      // The store call stands left of `||` on purpose: the other way round, the first success
      // would short-circuit and the remaining samples would not be stored.
      changed = store_text(sample, *text) || changed;
    } else {
      changed = store_image(sample, std::get<ImageContent>(sample.content), ocr) || changed;
    }
  }
  return changed;
}

bool CaptureLoop::store_text(const Sample& sample, const std::string& text) {
  auto db = store::open(clipboard_.db());
  if (!db) return false;
  auto removed = store::insert(*db, text, sample.source, unix_now(clipboard_.clock()));
  if (!removed) return false;
  media::delete_unused(clipboard_.media_folder(), *db, *removed);
  return true;
}

bool CaptureLoop::store_image(const Sample& sample, const ImageContent& image, bool ocr) {
  if (image.kind != 1) return false;
  auto prepared = media::prepare_png(image.bytes);
  if (!prepared) return false;
  const std::filesystem::path folder = clipboard_.media_folder();
  // Files written before a failure stay for the orphan sweep.
  if (!media::make_folder(folder) || !media::write_atomic_if_missing(folder, prepared->png_name, prepared->png) ||
      !media::write_atomic_if_missing(folder, prepared->thumbnail_name, prepared->thumbnail)) {
    return false;
  }
  auto db = store::open(clipboard_.db());
  if (!db) return false;
  auto inserted = store::insert_image(*db, *prepared, sample.source, unix_now(clipboard_.clock()));
  if (!inserted) return false;
  media::delete_unused(folder, *db, inserted->removed);
  // Offered only once the row exists, because the recognised text is later saved under this id.
  // `recognise` is tested first since calling an empty `std::function` throws.
  if (ocr && inserted->needs_ocr && clipboard_.recognise) clipboard_.recognise(inserted->id, prepared->png);
  return true;
}

std::shared_ptr<Clipboard> open(app::Threads& threads, platform::PageChannel& pages, native::Bridge& bridge,
                                const std::filesystem::path& data_dir) {
  const std::filesystem::path db = data_dir / "clipboard.sqlite3";
  auto stored = store::preferences(db);
  Preferences prefs = stored ? *stored : Preferences{};
  // What is on the clipboard at start was copied before: never recorded.
  const std::int64_t last_change = prefs.enabled ? bridge.pasteboard().change() : -1;
  return std::make_shared<Clipboard>(
      db, Parts{.bridge = bridge, .clock = threads.clock(), .pages = pages, .threads = &threads}, std::move(prefs),
      last_change);
}

Status start(app::Threads& threads, std::shared_ptr<Clipboard> clipboard) {
  // The thread shares ownership of the clipboard but holds `threads` by reference, so `threads`
  // must outlive it. The loop object is made once, outside the `while`, because its retry count
  // and maintenance time must carry over between passes.
  return threads.start_thread([&threads, clipboard] {
    platform::name_this_thread("clip-capture");
    CaptureLoop loop(*clipboard);
    while (true) {
      const std::chrono::milliseconds sleep = loop.pass();
      if (!threads.sleep_until(threads.clock().now_ms() + sleep.count(), [&] { return clipboard->take_wake(); })) return;
    }
  });
}

// The thread is already running on return, too late to set `recognise`; a caller wanting
// recognition calls `open`, sets it, then calls `start`.
Result<std::shared_ptr<Clipboard>> setup(app::Threads& threads, platform::PageChannel& pages, native::Bridge& bridge,
                                         const std::filesystem::path& data_dir) {
  auto clipboard = open(threads, pages, bridge, data_dir);
  QUIMBLY_TRY(start(threads, clipboard));
  return clipboard;
}

}  // namespace quimbly::clipboard
