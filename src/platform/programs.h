// Starting other programs of the desktop (the file manager, say).
//
// `Programs` starts a program by name with a list of arguments, each handed over as one argument and
// never through a shell, so no text from a page is ever read as a command line. `FileManager` opens a
// folder; `Browser` opens a web address. All are seams: the program gets a real one at start, tests use the recording stand-ins of
// sim/programs.h. (The user's idle time is the desktop session's, platform/user_info.h.)
//
// Threads: every method may be called from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace quimbly::platform {

class Programs {
 public:
  virtual ~Programs() = default;

  // Starts `program` (looked up in PATH unless it holds a "/") with `args`, without waiting for it and
  // without reading its output. Success means the child was started, not that it did anything.
  // Error: the system's text when it cannot be started (for example "No such file or directory (os
  // error 2)").
  virtual Status start(const std::string& program, const std::vector<std::string>& args) = 0;
};

// The desktop's file manager.
// The error of a desktop with no file manager at all: nothing would show the folder.
inline constexpr std::string_view kNoFileManager = "no file manager";

class FileManager {
 public:
  virtual ~FileManager() = default;

  // Opens the folder `folder` (an absolute path) in the file manager, without waiting for it. Errors:
  // kNoFileManager when the desktop has none; the system's text when it cannot be started.
  virtual Status open_folder(const std::filesystem::path& folder) = 0;
};

// The user's web browser.
class Browser {
 public:
  virtual ~Browser() = default;

  // Opens the web address `url` in the user's browser, without waiting for it. The caller has checked
  // that it is a web address. Error: the system's text when the opener cannot be started.
  virtual Status open_link(const std::string& url) = 0;
};

}  // namespace quimbly::platform
