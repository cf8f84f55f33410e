// Opens the shell's windows to a real browser: starts the loopback page server on the shell's page seams
// (platform/page_host.h; the in-process shell and the desktop shell both have them) and publishes where
// each window's page is. Event streams are opened for those windows only.
//
// At start it writes "bridge.json" — {"port", "secret", "windows": {label: page URL}} — into the
// runtime folder "<$XDG_RUNTIME_DIR>/<identifier>/" (the cache folder "<cache>/<identifier>/" when the
// session has no runtime folder). The folder is made owner-only (0700) and the file is 0600, because
// the secret in it opens the program's whole command surface. The file is removed when the bridge
// stops.
//
// The desktop's file dialogs are a service of the shell, not a command of the program: a page asks one
// with the call "shell:file_dialog" and the arguments {"kind": "open_file" | "open_files" |
// "open_folder" | "save_file", "title"?: text, "filters"?: [{"name", "extensions": [text]}], "startAt"?:
// path}; the answer is the chosen path (for "open_files" an array of paths), or null when the user
// cancelled. Such a call never reaches the command
// table. The dialog is asked on a thread of its own, since it waits for the user, and its answer is
// waited for as long as the user takes.
//
// What each command may need of the server beyond its defaults (a larger body, a later answer) comes
// from `bounds`, the command table's own statement.
//
// Threads: made and destroyed on one thread; the server's own threads call into the shell's seams,
// which may be called from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "platform/file_dialogs.h"
#include "platform/folders.h"
#include "platform/loopback/page_server.h"
#include "platform/page_host.h"

namespace quimbly::platform::loopback {

// The windows that have pages, with each one's page in the packed set.
struct PageWindow {
  std::string label;
  std::string page;
};

// The windows of the program with their pages, from the program's window list
// (`window_labels::kProgramWindows`).
std::vector<PageWindow> program_windows();

class PageBridge {
 public:
  // The page server's deadlines come from `clock`. `dialogs` answers the pages' file dialogs (none:
  // every such call fails with "no file dialogs"). Both must outlive the bridge. `bounds` says what a
  // command's call may need beyond the server's limits (none: no command needs more); it is called on
  // the server's thread. Errors: the page server's, or "cannot write <path>: <system text>" for
  // bridge.json.
  static Result<std::unique_ptr<PageBridge>> start(PageHost& shell, const Folders& folders,
                                                   const std::string& identifier,
                                                   std::vector<PageWindow> windows, clock::Clock& clock,
                                                   FileDialogs* dialogs = nullptr, CallBoundsOf bounds = {});
  ~PageBridge();

  PageServer& server() { return *server_; }
  // The page URL of `label` ("" when it has none).
  std::string url(std::string_view label) const;
  const std::filesystem::path& bridge_file() const { return bridge_file_; }

 private:
  struct Relay {
    std::mutex mutex;
    PageServer* server = nullptr;
  };

  PageBridge() = default;
  std::shared_ptr<Relay> relay_;
  std::unique_ptr<PageServer> server_;
  std::vector<PageWindow> windows_;
  std::filesystem::path bridge_file_;
};

// Where bridge.json goes for these folders; error "no runtime or cache folder" when neither is known.
Result<std::filesystem::path> bridge_folder(const Folders& folders, const std::string& identifier);

}  // namespace quimbly::platform::loopback
