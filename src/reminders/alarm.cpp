/*
 * Hands signals from ringing threads to a waiting receiver through a locked queue, which an alarm
 * reaches only while connected.
 */
#include "reminders/alarm.h"

#include <utility>

namespace quimbly::reminders {

void Channel::send(Signal signal) {
  {
    std::lock_guard guard(mutex_);
    signals_.push_back(signal);
  }
  arrived_.notify_one();
}

std::optional<Signal> Channel::receive_until(clock::Clock& clock, std::int64_t deadline_ms) {
  std::unique_lock lock(mutex_);
  if (!clock.wait_until(lock, arrived_, deadline_ms, [&] { return !signals_.empty(); })) return std::nullopt;
  // Takes one signal per call: of two queued, the second stays for the next call.
  const Signal signal = signals_.front();
  signals_.pop_front();
  return signal;
}

void Alarm::connect(std::shared_ptr<Channel> channel) {
  std::lock_guard guard(mutex_);
  channel_ = std::move(channel);
}

std::shared_ptr<Channel> Alarm::disconnect() {
  std::lock_guard guard(mutex_);
  return std::exchange(channel_, nullptr);
}

void Alarm::changed() {
  std::lock_guard guard(mutex_);
  // Sent under the alarm's lock, so once `disconnect` returns, no ring through this alarm can
  // still reach the old channel.
  if (channel_) channel_->send(Signal::changed);
}

}  // namespace quimbly::reminders
