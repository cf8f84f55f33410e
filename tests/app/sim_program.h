// The whole program on a sim desktop on a temporary home, run on a thread of its own (which becomes the
// main thread), with time moved by the test clock: what the app tests that need the program running
// share.
#pragma once

#include <future>
#include <optional>
#include <source_location>
#include <sstream>
#include <string>
#include <vector>

#include "app/app_runtime.h"
#include "platform/sim/services.h"
#include "testing/page_events.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quimbly::testing {

// The folders of a program whose home is `dir`: data, cache and executables below it, no runtime folder.
platform::Folders folders_in(const TempDir& dir);

class SimProgram {
 public:
  explicit SimProgram(platform::Folders folders, std::vector<std::string> args = {"quimbly"});
  // Ends a program still running (as a desktop's end of session would) and waits for its thread.
  ~SimProgram();
  SimProgram(const SimProgram&) = delete;
  SimProgram& operator=(const SimProgram&) = delete;

  // Starts the program; `on_ready` runs on its main thread when setup has succeeded, `bound_exit` when
  // it starts to end.
  void start(std::function<void(app::App&)> on_ready = {}, std::function<void(int)> bound_exit = {});
  // The same, `on_ready` also given the program object (as `main`'s is).
  void start_with_program(std::function<void(app::App&, app::Program&)> on_ready,
                          std::function<void(int)> bound_exit = {});
  // Starts the program and returns once its setup has succeeded (within the wait bound).
  void start_and_wait_ready();

  // Returns once the companion's brain, a child program started by the set-up, has said it is ready:
  // within a bound that allows for a loaded machine starting a process.
  void wait_brain_ready(std::source_location where = std::source_location::current());

  // The exit status, once the program has ended (within the wait bound).
  int status();

  // A page in window `label` calls `command`; the answer, once it comes (within the wait bound).
  Result<json::Record> call(std::string label, std::string command, json::Value args = json::Value::object());

  // The brain program the companion starts, set before `start`; empty: the one beside the running
  // executable.
  std::function<Result<std::filesystem::path>()> brain_program;
  // The keychain the companion reads its keys from, set before `start`; none: the companion cannot
  // start its brain.
  platform::Keychain* keychain = nullptr;
  // Set before `start`: the set-up runs what the pet's first frame needs, and the rest once the pet's page
  // says it is drawn (as on the screen; `on_ready` comes between the two).
  bool wait_for_first_frame = false;

  testing::SimDesktop& desktop() { return desktop_; }
  clock::TestClock& clock() { return clock_; }
  // What the program wrote to its error stream.
  std::string err() const { return err_.str(); }

 private:
  testing::SimDesktop desktop_;
  std::vector<std::string> args_;
  clock::TestClock clock_;
  std::ostringstream err_;
  std::promise<int> status_;
  std::optional<int> status_value_;
  Thread thread_;
};

}  // namespace quimbly::testing
