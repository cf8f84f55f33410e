// The desktop's trash: a file the user may still want back is moved there instead of being deleted.
//
// A move either puts the file where the desktop's file manager lists it and can restore it to where it
// was, or fails and leaves the file where it is: a file the trash cannot take is reported, never deleted
// instead. Every method may be called from any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace quimbly::platform {

// The error when no trash can be found or made for the file (no home folder, no usable trash on the
// file's own file system).
inline constexpr std::string_view kNoTrash = "No trash can take this file";
// The error for a path the trash cannot record: no file name, or a name that is not valid UTF-8.
inline constexpr std::string_view kNotTrashable = "This file cannot be moved to the trash";

class Trash {
 public:
  virtual ~Trash() = default;

  // Moves the file (or folder, or link) at `path` into the trash. Error: kNoTrash, kNotTrashable, or the
  // system's text (the file is missing, the trash cannot be written); the file stays where it was.
  virtual Status trash(const std::filesystem::path& path) = 0;
};

}  // namespace quimbly::platform
