// The desktop's file dialogs. The pages use them through the shell's own services; the core may too.
//
// Threads: every method may be called from any thread except the main thread (they block until the
// user chooses).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "platform/invocation.h"

namespace quimbly::platform {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
  bool operator==(const FileFilter&) const = default;
};

struct DialogRequest {
  // open_files: one file or several.
  enum class Kind { open_file, open_files, open_folder, save_file } kind = Kind::open_file;
  std::string title;
  std::vector<FileFilter> filters;
  std::optional<std::filesystem::path> start_at;  // folder, or for saving a proposed file
  bool operator==(const DialogRequest&) const = default;
};

class FileDialogs {
 public:
  virtual ~FileDialogs() = default;

  // The chosen paths (exactly one but for open_files), none when the user cancelled. Error: the
  // desktop's own text.
  virtual Result<std::vector<std::filesystem::path>> ask(const DialogRequest& request) = 0;
};

// The call a page makes to ask a file dialog: a service of the window shell, not a command.
inline constexpr std::string_view kFileDialogCall = "shell:file_dialog";

// Answers a page's file-dialog call with `args` {"kind": "open_file" | "open_files" | "open_folder" |
// "save_file", "title", "filters": [{"name", "extensions"}], "startAt"}: the chosen path (for
// "open_files" an array of the chosen paths), null when the user cancelled, "invalid file dialog: <what>" for bad arguments, "no file dialogs" without `dialogs`. The
// dialog is asked on a thread of its own; `dialogs` must outlive it.
void answer_dialog_call(FileDialogs* dialogs, const json::Value& args, Answer answer);

}  // namespace quimbly::platform
