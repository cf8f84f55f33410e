// The application handle's background threads.
#include "core/app.h"

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <utility>
#include <thread>
#include <vector>
#include <future>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "platform/sim/services.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quimbly::app {
namespace {

// Virtual memory of this process in KiB, from /proc.
std::size_t virtual_kib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmSize:") {
      std::size_t kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(1 << 16, '\n');
  }
  return 0;
}

// Each finished thread keeps its stack (8 MiB of address space) until it is joined. A long session
// starts threads for every hidden window; finished ones must not pile up.
TEST(AppThreads, FinishedThreadsDoNotKeepTheirStacks) {
  testing::TempDir dir;
  platform::sim::Desktop desktop(platform::Folders{.data_home = dir / "data"});
  clock::TestClock clock;
  App app(desktop.services(), clock, 1);

  auto run_one = [&] {
    std::promise<void> ran;
    auto done = ran.get_future();
    ASSERT_TRUE(app.start_thread([&ran] { ran.set_value(); }));
    testing::wait(done);
  };
  for (int i = 0; i < 8; ++i) run_one();
  const std::size_t before = virtual_kib();
  for (int i = 0; i < 64; ++i) run_one();
  // 64 unjoined stacks would add 512 MiB.
  EXPECT_LT(virtual_kib(), before + 128 * 1024);
}

// A background loop that waits for its deadline or for a change: a change wakes it long before the
// deadline, the deadline wakes it without a change, and the App's end wakes it for good.
TEST(AppThreads, ASleepEndsAtItsDeadlineAtAChangeOrWhenTheAppEnds) {
  testing::TempDir dir;
  platform::sim::Desktop desktop(platform::Folders{.data_home = dir / "data"});
  clock::TestClock clock;
  std::atomic<int> changes{0};
  std::promise<void> ended;
  auto end = ended.get_future();
  std::mutex mutex;
  std::vector<std::pair<bool, int>> woke;  // (still running, changes seen)
  std::condition_variable noted;
  {
    App app(desktop.services(), clock, 1);
    ASSERT_TRUE(app.start_thread([&] {
      for (;;) {
        const bool running = app.sleep_until(clock.now_ms() + 3'600'000, [&] { return changes.load() > 0; });
        {
          std::lock_guard lock(mutex);
          woke.emplace_back(running, changes.exchange(0));
        }
        noted.notify_all();
        if (!running) break;
      }
      ended.set_value();
    }));
    auto woken = [&](std::size_t count) {
      std::unique_lock lock(mutex);
      if (!noted.wait_for(lock, testing::kWaitBound, [&] { return woke.size() >= count; })) ADD_FAILURE() << "no wake";
    };
    ASSERT_TRUE(clock.await_waiters(1, testing::kWaitBound));
    changes = 1;
    app.wake();
    woken(1);
    ASSERT_TRUE(clock.await_waiters(1, testing::kWaitBound));
    clock.advance(std::chrono::hours(1));
    woken(2);
    ASSERT_TRUE(clock.await_waiters(1, testing::kWaitBound));
  }
  testing::wait(end);
  EXPECT_EQ(woke, (std::vector<std::pair<bool, int>>{{true, 1}, {true, 0}, {false, 0}}));
}

// Workers start only as tasks come, yet tasks posted together all run at once, up to the limit: a
// handler that blocks (a chat waiting on the brain) holds no other command back.
TEST(AppThreads, TasksPostedTogetherRunAtOnceUpToTheLimit) {
  testing::TempDir dir;
  platform::sim::Desktop desktop(platform::Folders{.data_home = dir / "data"});
  clock::TestClock clock;
  constexpr int kLimit = 4;
  App app(desktop.services(), clock, kLimit);

  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  int most = 0;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::future<void>> ended;
  for (int i = 0; i < kLimit + 2; ++i) {
    auto end = std::make_shared<std::promise<void>>();
    ended.push_back(end->get_future());
    app.spawn([&, end] {
      {
        std::lock_guard lock(mutex);
        most = std::max(most, ++running);
      }
      changed.notify_all();
      released.wait();
      {
        std::lock_guard lock(mutex);
        --running;
      }
      end->set_value();
    });
  }
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, testing::kWaitBound, [&] { return running == kLimit; }));
  }
  release.set_value();
  for (auto& end : ended) testing::wait(end);
  EXPECT_EQ(most, kLimit);
}

// A task goes to the worker that became idle last, not to each idle worker in turn: its thread's kept
// connections and caches are warm, and the workers idle longest are left to end.
TEST(AppThreads, ATaskGoesToTheWorkerIdleLast) {
  testing::TempDir dir;
  platform::sim::Desktop desktop(platform::Folders{.data_home = dir / "data"});
  clock::TestClock clock;
  constexpr int kLimit = 4;
  App app(desktop.services(), clock, kLimit);

  // Four workers, all started by tasks that run at once, then all idle.
  std::atomic<int> running = 0;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < kLimit; ++i) {
    app.spawn([&running, released] {
      ++running;
      released.wait();
    });
  }
  testing::eventually([&] { return running.load() == kLimit; });
  release.set_value();
  testing::eventually([&] { return app.idle_workers() == kLimit; });

  std::vector<std::thread::id> ran_on;
  for (int i = 0; i < 3 * kLimit; ++i) {
    auto where = std::make_shared<std::promise<std::thread::id>>();
    auto answered = where->get_future();
    app.spawn([where] { where->set_value(std::this_thread::get_id()); });
    ran_on.push_back(testing::get(answered));
    testing::eventually([&] { return app.idle_workers() == kLimit; });
  }
  for (const std::thread::id& id : ran_on) EXPECT_EQ(id, ran_on.front());
}

}  // namespace
}  // namespace quimbly::app
