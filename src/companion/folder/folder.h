// The companion folder's paths, handed to whatever only reads or writes files there: the companion
// directory (the history, the notebooks, the reminders, the logs...) and the document library beside it
// in the data directory. Fixed when the companion opens; read from any thread.
#pragma once

#include <filesystem>
#include <utility>

namespace quimbly::companion {

class Folder {
 public:
  Folder(std::filesystem::path dir, std::filesystem::path library_dir)
      : dir_(std::move(dir)), library_dir_(std::move(library_dir)) {}

  // The companion directory.
  const std::filesystem::path& dir() const { return dir_; }
  // The document library.
  const std::filesystem::path& library_dir() const { return library_dir_; }

 private:
  const std::filesystem::path dir_;
  const std::filesystem::path library_dir_;
};

}  // namespace quimbly::companion
