#include "reminders/clock.h"

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

#include "platform/thread_name.h"

namespace quimbly::reminders {
namespace {

std::int64_t now(const clock::Clock& clock) { return std::max<std::int64_t>(clock.now_ms(), 0); }

// Whether `list` holds a notice (id, revision) that `delivered` does not.
bool fresh(const std::vector<Notice>& list, const std::vector<Notice>& delivered) {
  std::set<std::pair<std::int64_t, std::int64_t>> known;
  for (const Notice& notice : delivered) known.emplace(notice.id, notice.revision);
  return std::any_of(list.begin(), list.end(),
                     [&](const Notice& notice) { return !known.contains({notice.id, notice.revision}); });
}

// The first failure of a run is reported; the others are only retried.
void note_failure(const ClockContext& context, ClockState& state, const std::string& error) {
  if (state.failures++ == 0) context.recipient.down(error);
}

std::int64_t failed(const ClockContext& context, ClockState& state, const std::string& error) {
  state.db.reset();
  note_failure(context, state, error);
  return kFailedWait;
}

void deliver(const ClockContext& context, ClockState& state, std::vector<Notice> list) {
  const bool is_fresh = fresh(list, state.delivered);
  // Held back whole: the same notices are fresh again at the next pass, after the hold.
  if (is_fresh && context.recipient.holds()) return;
  if (list == state.delivered) return;
  if (context.recipient.publish(list, is_fresh)) state.delivered = std::move(list);
}

}  // namespace

std::int64_t pass(const ClockContext& context, ClockState& state) {
  if (!state.db) {
    auto opened = db(context.companion_dir);
    if (!opened) return failed(context, state, opened.error());
    state.db.emplace(std::move(*opened));
  }
  SQLite::Database& database = *state.db;
  if (context.tasks) {
    if (auto dispatched = context.tasks->dispatch(database); !dispatched) return failed(context, state, dispatched.error());
  }
  auto zone = context.zone.zone();
  auto advanced = advance(database, now(context.clock), state.start_ms,
                          zone ? std::optional<std::string>(*zone) : std::nullopt);
  if (!advanced) return failed(context, state, advanced.error());
  if (!advanced->paused.empty()) context.recipient.paused(advanced->paused);
  deliver(context, state, std::move(advanced->pending));

  if (!zone) {
    // The reminders that follow the computer's zone wait for it; the others went on.
    note_failure(context, state, zone.error());
    return kFailedWait;
  }
  state.failures = 0;
  auto next = next_wake(database);
  if (!next || !*next) return kLongestWait;
  return std::clamp<std::int64_t>(**next - now(context.clock), 1, kLongestWait);
}

Result<std::unique_ptr<Clock>> Clock::start(ClockContext context, Alarm& alarm) {
  auto channel = std::make_shared<Channel>();
  std::unique_ptr<Clock> clock(new Clock(alarm, channel));
  ClockState state{.start_ms = now(context.clock)};
  try {
    clock->thread_ = std::thread([context = std::move(context), state = std::move(state), channel]() mutable {
      platform::name_this_thread("reminder clock");
      for (;;) {
        const std::int64_t wait = pass(context, state);
        const auto signal = channel->receive_until(context.clock, context.clock.now_ms() + wait);
        if (signal == Signal::stop) return;
      }
    });
  } catch (const std::system_error&) {
    return fail("failed to spawn thread");
  }
  alarm.connect(channel);
  return clock;
}

Clock::~Clock() {
  // Rings from now on find no clock; the stop ends a wait at once, or the pass under way.
  (void)alarm_.disconnect();
  channel_->send(Signal::stop);
  if (thread_.joinable()) thread_.join();
}

}  // namespace quimbly::reminders
