// The reminder clock's wake-up. Whatever changes reminders, notices or task runs rings the alarm after
// it has committed, so that the clock plans again at once instead of at its next regular pass.
//
// The clock owns a `Channel` and hands the alarm its sending end while it runs; without a running clock
// the alarm holds nothing and ringing it does nothing.
//
// Any thread: the channel and the alarm each have a lock, held only while a signal is queued or taken
// or the sending end is replaced.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "base/clock.h"

namespace quimbly::reminders {

enum class Signal {
  stop,     // the clock is being dropped
  changed,  // something the clock plans from has changed
};

// The clock's queue of signals: many senders, one receiver; signals come out in the order sent, so a
// change sent while the clock runs a pass causes one more pass.
class Channel {
 public:
  void send(Signal signal);
  // The next signal, waiting on `clock` until `deadline_ms`; none when the deadline came first.
  std::optional<Signal> receive_until(clock::Clock& clock, std::int64_t deadline_ms);

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Signal> signals_;
};

class Alarm {
 public:
  // Hands the alarm the running clock's channel, in place of any before.
  void connect(std::shared_ptr<Channel> channel);
  // Takes the channel back (the clock stops); null when none was held.
  std::shared_ptr<Channel> disconnect();
  // Sends `Signal::changed` to the running clock, if there is one.
  void changed();

 private:
  std::mutex mutex_;
  std::shared_ptr<Channel> channel_;
};

}  // namespace quimbly::reminders
