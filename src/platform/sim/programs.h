// Stand-ins of `Programs` and `FileManager` for tests and the headless program.
//
// `sim::Programs` records every start in order and starts nothing; a test can make the next starts
// fail. `sim::FileManager` records every folder it is asked to open, `sim::Browser` every address.
//
// Thread-safe.
#pragma once

#include <mutex>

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

class Browser final : public platform::Browser {
 public:
  Status open_link(const std::string& url) override;

  // Every address opened, in order.
  std::vector<std::string> opened() const;
  // From now on every open fails with `text`; std::nullopt lets them succeed again.
  void refuse(std::optional<std::string> text);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
  std::optional<std::string> refusal_;
};

}  // namespace quimbly::platform::sim
