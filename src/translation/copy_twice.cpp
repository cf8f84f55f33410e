/*
 * Turns clipboard notices into translate bubbles. A notice only sets a flag and wakes the thread,
 * which then runs one pass: it reads the text of a new change count and hands it to the detector.
 * When the detector fires, the pass suppresses the pair's change counts before it opens the
 * bubble. A reset or a switched-off feature makes the pass start again from the current count.
 */
#include "translation/copy_twice.h"

#include <algorithm>
#include <mutex>

#include "base/utf8.h"
#include "clipboard/recording/recording.h"
#include "platform/thread_name.h"

namespace quimbly::translation::copy_twice {
namespace {

bool blank(std::string_view text) { return utf8::trim(text).empty(); }

// Differences of the thread's times never go below 0.
std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

}  // namespace

// With the same text and process, copies at 0, 50 and 700 ms fire at 700: the second is merged and
// moves the start to 50, leaving a gap of 650. A third copy at 820 ms has a gap of 770 and becomes
// the new first copy.
std::optional<std::vector<std::int64_t>> Detector::observe(std::int64_t change, std::uint64_t now, std::int64_t pid,
                                                           std::string_view text) {
  // After firing at 1000, a copy at 1899 is dropped and one at 1900 is remembered.
  if (pid <= 0 || blank(text) || (fired_at_ && since(now, *fired_at_) < kQuietMs)) {
    first_.reset();
    return std::nullopt;
  }
  if (first_ && first_->text == text && first_->pid == pid) {
    const std::uint64_t gap = since(now, first_->at);
    if (gap <= kSameCopyMs) {
      // The same copy written again: its later count belongs to it, and the pair is timed from here.
      first_->changes.push_back(change);
      first_->at = now;
      return std::nullopt;
    }
    if (gap <= kPairMs) {
      std::vector<std::int64_t> changes = std::move(first_->changes);
      first_.reset();
      fired_at_ = now;
      return changes;
    }
  }
  // Another text or process also lands here, so copying A, B, A does not fire.
  first_ = Copy{.text = std::string(text), .changes = {change}, .at = now, .pid = pid};
  return std::nullopt;
}

// The source is judged before the text is fetched, so a password manager's text is not read here.
std::optional<std::string> safe_text(native::Bridge& bridge) {
  auto source = bridge.clip_source(false);
  if (!source || clipboard::is_password_manager(utf8::sanitize(*source))) return std::nullopt;
  auto text = bridge.clip_plain();
  if (!text) return std::nullopt;
  return utf8::sanitize(*text);
}

Watch::Watch(native::Bridge& bridge, clock::Clock& clock, Bubble& bubble)
    : bridge_(bridge), pasteboard_(bridge.shared_pasteboard()), clock_(clock), bubble_(bubble) {
  started_ms_ = clock_.steady_ms();
  // Taken before registering for notices: a change falling between the two still differs from this
  // count at the first pass.
  last_change_ = pasteboard_->change();
  pasteboard_->watch(*this);
}

Watch::~Watch() { pasteboard_->unwatch(*this); }

void Watch::pasteboard_changed(std::int64_t) {
  // Set before waking, so that the woken thread finds the request.
  woken_.store(true);
  if (app::Threads* threads = threads_.load()) threads->wake();
}

std::uint64_t Watch::now() const {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(clock_.steady_ms() - started_ms_, 0));
}

void Watch::rebase() {
  detector_.forget();
  last_change_ = pasteboard_->change();
}

bool Watch::pass() {
  // `reset` stores its answer before this flag, so a pass that sees the flag also sees the new
  // answer.
  const bool was_reset = reset_.exchange(false);
  const int announced = announced_.load();
  const bool on = announced == kUnknown ? bubble_.copy_twice_on() : announced == kOn;
  if (was_reset || !on) {
    rebase();
    return on;
  }
  const std::int64_t change = pasteboard_->change();
  if (change == last_change_) return true;
  last_change_ = change;
  // Taken before the read, so that a slow read does not lengthen the gap between copies.
  const std::uint64_t seen_at = now();
  struct Seen {
    std::int64_t pid = 0;
    std::optional<std::string> text;
  };
  const auto seen = pasteboard_->read_change(change, [&] {
    if (pasteboard_->is_programs(change)) return Seen{};  // the program's copy
    return Seen{.pid = bridge_.companion_target(), .text = safe_text(bridge_)};
  });
  // Overtaken before or while it was read: the newer copy's notice brings the next pass.
  if (!seen && seen.error() == pasteboard::Unread::moved) return true;
  // Held by one of the program's writes, or the program's: not the user's copy.
  if (!seen || !seen->text || blank(*seen->text)) {
    detector_.forget();
    return true;
  }
  const std::int64_t pid = seen->pid;
  const std::string& text = *seen->text;
  auto fired = detector_.observe(change, seen_at, pid, text);
  if (!fired) return true;
  // If counts 7 and 8 were one copy and 9 the second, all three are suppressed.
  fired->push_back(change);
  pasteboard_->suppress(*fired);
  const std::int64_t at = std::max<std::int64_t>(clock_.now_ms(), 0);
  bubble_.show_copy(bubble_payload(text, at, pid));
  bubble_.copy_twice_used();
  return true;
}

json::Value bubble_payload(std::string_view text, std::int64_t at, std::int64_t pid) {
  return json::Value{{"at", at},
                     {"generation", at},
                     {"mode", "translate"},
                     {"source", std::string(text)},
                     {"source_kind", "copy"},
                     {"target", pid}};
}

Status start(std::shared_ptr<Watch> watch, app::Threads& threads) {
  // Set before the thread starts, so that later notices can end its sleep.
  watch->wake_on(threads);
  return threads.start_thread([&threads, watch] {
    platform::name_this_thread("copy-twice");
    while (true) {
      (void)watch->pass();
      // Between changes the thread sleeps (an hour at a time, which costs nothing).
      if (!threads.sleep_until(threads.clock().now_ms() + 3'600'000, [&watch] { return watch->take_wake(); })) return;
    }
  });
}

}  // namespace quimbly::translation::copy_twice
