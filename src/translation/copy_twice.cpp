#include "translation/copy_twice.h"

#include <algorithm>
#include <mutex>

#include "base/utf8.h"
#include "native/pasteboard.h"

namespace quimbly::copy_twice {
namespace {

bool blank(std::string_view text) { return utf8::trim(text).empty(); }

// Differences of the thread's times never go below 0.
std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

}  // namespace

std::optional<std::vector<std::int64_t>> Detector::observe(std::int64_t change, std::uint64_t now, std::int64_t pid,
                                                           std::string_view text) {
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
  first_ = Copy{.text = std::string(text), .changes = {change}, .at = now, .pid = pid};
  return std::nullopt;
}

std::optional<std::string> safe_text(native::Bridge& bridge) {
  std::unique_lock borrowed(selection::CLIPBOARD, std::try_to_lock);
  if (!borrowed.owns_lock()) return std::nullopt;
  auto source = bridge.clip_source(false);
  if (!source || clipboard::is_password_manager(utf8::sanitize(*source))) return std::nullopt;
  auto text = bridge.clip_plain();
  if (!text) return std::nullopt;
  return utf8::sanitize(*text);
}

Watch::Watch(Parts parts) : parts_(std::move(parts)) {
  started_ms_ = parts_.clock.steady_ms();
  last_change_ = parts_.bridge.companion_clipboard_count();
}

std::uint64_t Watch::now() const {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(parts_.clock.steady_ms() - started_ms_, 0));
}

void Watch::rebase() {
  detector_.forget();
  last_change_ = parts_.bridge.companion_clipboard_count();
}

std::optional<std::chrono::milliseconds> Watch::pass() {
  const bool was_reset = reset_.exchange(false);
  const int announced = announced_.load();
  const bool on = announced == kUnknown ? parts_.on && parts_.on() : announced == kOn;
  if (was_reset || !on) {
    rebase();
    if (!on) return std::nullopt;
    return kPollOn;
  }
  native::Bridge& bridge = parts_.bridge;
  const std::int64_t change = bridge.companion_clipboard_count();
  if (change == last_change_) return kPollOn;
  last_change_ = change;
  {
    std::unique_lock borrowed(selection::CLIPBOARD, std::try_to_lock);
    if (!borrowed.owns_lock() || change == copy_twice::OWN_WRITE.load() ||
        change == bridge.companion_temporary_sequence()) {
      detector_.forget();
      return kPollOn;
    }
  }
  const std::uint64_t seen_at = now();
  const std::int64_t pid = bridge.companion_target();
  clipboard::Clipboard* history = parts_.history ? parts_.history() : nullptr;
  const bool through_history = history != nullptr && clipboard::enabled(*history);
  std::optional<std::string> text = through_history ? clipboard::key_sample(*history, change) : safe_text(bridge);
  // Overtaken while it was read: the next pass reads the newer copy.
  if (bridge.companion_clipboard_count() != change) return kPollOn;
  if (!text || blank(*text)) {
    detector_.forget();
    return kPollOn;
  }
  auto fired = detector_.observe(change, seen_at, pid, *text);
  if (!fired) return kPollOn;
  fired->push_back(change);
  if (through_history) clipboard::translated(*history, *fired);
  const std::int64_t at = std::max<std::int64_t>(parts_.clock.now_ms(), 0);
  if (parts_.show) parts_.show(bubble_payload(*text, at, pid));
  if (parts_.used) parts_.used();
  return kPollOn;
}

json::Value bubble_payload(std::string_view text, std::int64_t at, std::int64_t pid) {
  return json::Value{{"at", at},
                     {"generation", at},
                     {"mode", "translate"},
                     {"source", std::string(text)},
                     {"source_kind", "copy"},
                     {"target", pid}};
}

}  // namespace quimbly::copy_twice
