// A trash in memory, for tests and for the headless program: a trashed file leaves its place and its
// bytes are kept by the object, in the order the files came.
//
// Tests can make the next moves fail (`refuse`), to see what the callers keep when the trash cannot take
// a file.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/trash.h"

namespace quimbly::platform::sim {

class Trash final : public platform::Trash {
 public:
  struct Trashed {
    std::filesystem::path from;  // where the file was
    std::string bytes;           // a regular file's content; empty for anything else
  };

  // Error: `refuse`'s text while one is set (the file stays); the system's text when nothing is at
  // `path` or it cannot be removed.
  Status trash(const std::filesystem::path& path) override;

  // From now on every move fails with `error` and changes nothing; none: moves work again.
  void refuse(std::optional<std::string> error);

  // Every file taken so far, oldest first.
  std::vector<Trashed> trashed() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> refusal_;
  std::vector<Trashed> trashed_;
};

}  // namespace quimbly::platform::sim
