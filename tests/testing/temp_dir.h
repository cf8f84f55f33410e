// A fresh folder per test, removed afterwards.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quimbly::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes `bytes` to `path`, creating folders; aborts the test on failure.
void write_file(const std::filesystem::path& path, std::string_view bytes);
// The file's whole content.
std::string read_file(const std::filesystem::path& path);
// Mode bits (permissions only) of the file.
unsigned mode_of(const std::filesystem::path& path);

}  // namespace quimbly::testing
