// The application handle's background threads.
#include "core/app.h"

#include <fstream>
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

}  // namespace
}  // namespace quimbly::app
