// A temporary sibling file that becomes its target by rename: the way the library's picture caches and
// exports appear whole or not at all. The name is ".tmp" + 6 random letters and digits, created
// exclusively in the target's folder; until `persist` succeeds the file is removed when the object goes.
//
// Not shared between threads; any thread may make its own.
#pragma once

#include <filesystem>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace quimbly::library {

class TempFile {
 public:
  // Creates the file in `folder` with permissions `mode` (before the process's creation mask).
  // Error: the system's text.
  static Result<TempFile> create(const std::filesystem::path& folder, unsigned mode);

  TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();

  const std::filesystem::path& path() const { return path_; }

  // Error: the system's text.
  Status write_all(std::string_view bytes);
  // Flushes the data to the storage device. Error: the system's text.
  Status flush();
  // Renames the file over `target`; afterwards it is no longer removed. Error: the system's text (the
  // file is then removed on destruction).
  Status persist(const std::filesystem::path& target);

 private:
  TempFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_;
};

}  // namespace quimbly::library
