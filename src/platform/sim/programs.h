// Stand-ins of `Programs`, `FileManager` and `InputIdle` for tests and the headless program.
//
// `sim::Programs` records every start in order and starts nothing; a test can make the next starts
// fail. `sim::FileManager` records every folder it is asked to open. `sim::InputIdle` keeps its own last-input time on a clock: the idle time is the clock's time
// since the last `input()` (since it was made, before any), so a test moves the clock instead of
// waiting; a test can also make it unable to tell.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>

#include "base/clock.h"
#include "platform/programs.h"

namespace quimbly::platform::sim {

struct Started {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const Started&) const = default;
};

class Programs final : public platform::Programs {
 public:
  Status start(const std::string& program, const std::vector<std::string>& args) override;

  // Every successful start, in order.
  std::vector<Started> started() const;
  // From now on every start fails with `text`; std::nullopt lets them succeed again.
  void refuse(std::optional<std::string> text);

 private:
  mutable std::mutex mutex_;
  std::vector<Started> started_;
  std::optional<std::string> refusal_;
};

class FileManager final : public platform::FileManager {
 public:
  Status open_folder(const std::filesystem::path& folder) override;

  // Every folder opened, in order.
  std::vector<std::filesystem::path> opened() const;
  // From now on every open fails with `text`; std::nullopt lets them succeed again.
  void refuse(std::optional<std::string> text);

 private:
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> opened_;
  std::optional<std::string> refusal_;
};

class InputIdle final : public platform::InputIdle {
 public:
  // `clock` outlives this object.
  explicit InputIdle(clock::Clock& clock);

  std::optional<double> idle_seconds() override;

  // The user touched keyboard or pointer now.
  void input();
  // Whether the idle time can be told at all (true at first).
  void set_available(bool available);

 private:
  clock::Clock& clock_;
  mutable std::mutex mutex_;
  std::int64_t last_input_ms_;
  bool available_ = true;
};

}  // namespace quimbly::platform::sim
