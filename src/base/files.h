// Small file helpers shared by every module that touches the disk.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace quimbly::files {

// The operating system's text for an errno value, as "No such file or directory (os error 2)".
std::string os_error(int error_number);

// The text of a std::error_code in the same form.
std::string os_error(const std::error_code& error);

// Reads a whole file. Error: the system's text.
Result<std::string> read(const std::filesystem::path& path);

// Reads a whole file only when it has at most `max_bytes` bytes; `too_big` is returned otherwise,
// before anything is read. Symbolic links are followed.
Result<std::string> read_bounded(const std::filesystem::path& path, std::uintmax_t max_bytes,
                                 const std::string& too_big);

}  // namespace quimbly::files
