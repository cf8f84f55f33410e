/*
 * Joins a page server to the shell in both directions and records how to reach it. Calls, events
 * and file requests from pages come in through the server's hooks and go on to the shell, except
 * file dialog calls, which go to `dialogs`. What the shell emits comes back through a sink that
 * hands it to the server. That sink outlives the bridge, so it holds a shared Relay, which the
 * destructor empties under its mutex before the server goes away.
 */
#include "platform/loopback/page_bridge.h"

#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "platform/window_labels.h"

namespace quimbly::platform::loopback {
namespace {

namespace fs = std::filesystem;

// Makes `folder` (and its parents) and leaves it owner-only.
Status owner_only_folder(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return fail("cannot write {}: {}", folder.string(), files::os_error(error));
  // Creating the folders leaves an existing one's permissions alone and makes new ones subject to
  // the umask, so the mode is set explicitly; parents keep theirs.
  if (::chmod(folder.c_str(), 0700) != 0) return fail("cannot write {}: {}", folder.string(), files::os_error(errno));
  return ok();
}

// Writes `text` to `target` with permissions 0600 through `files::write_atomic`, so a reader never sees
// half a file and the secret is never readable by others, not even for a moment.
Status write_private(const fs::path& target, const std::string& text) {
  auto written = files::write_atomic(target, text, files::Permissions{.bits = 0600, .masked = false});
  if (!written) return fail("cannot write {}: {}", target.string(), written.error().text());
  return ok();
}

}  // namespace

std::vector<PageWindow> program_windows() {
  std::vector<PageWindow> windows;
  for (const auto& window : window_labels::kProgramWindows) windows.push_back({std::string(window.label), std::string(window.page)});
  return windows;
}

Result<fs::path> bridge_folder(const Folders& folders, const std::string& identifier) {
  if (folders.runtime_dir) return *folders.runtime_dir / identifier;
  if (folders.cache_home) return *folders.cache_home / identifier;
  return fail("no runtime or cache folder");
}

Result<std::unique_ptr<PageBridge>> PageBridge::start(PageHost& shell, const Folders& folders,
                                                      const std::string& identifier,
                                                      std::vector<PageWindow> windows, clock::Clock& clock,
                                                      FileDialogs* dialogs, CallBoundsOf bounds) {
  // Copied out here because `windows` is moved into the bridge further down; std::less<> lets the
  // hook look up a string_view without building a string.
  std::set<std::string, std::less<>> labels;
  for (const auto& window : windows) labels.insert(window.label);
  // The hooks are matched by position, so their order matters. They hold the shell by reference,
  // so it must outlive the server.
  PageServer::Hooks hooks{
      [&shell, dialogs](Invocation call) {
        if (call.command == kFileDialogCall) return answer_dialog_call(dialogs, call.args, std::move(call.answer));
        // The shared pointer keeps the callback copyable although the answer is moved in; all
        // copies share one answer.
        shell.invoke(std::move(call.window), std::move(call.command), std::move(call.args),
                     [answer = std::make_shared<Answer>(std::move(call.answer))](Result<json::Record> outcome) {
                       answer->send(std::move(outcome));
                     });
      },
      [&shell](PageEvent event) { shell.page_emit(std::move(event.label), std::move(event.event), std::move(event.payload)); },
      [labels = std::move(labels)](std::string_view label) { return labels.contains(label); },
      [&shell](std::string name, FileAnswer answer) { shell.page_file(std::move(name), std::move(answer)); },
      [bounds = std::move(bounds)](std::string_view command) {
        // A file dialog waits for the user, who may take their time.
        if (command == kFileDialogCall) return CallBounds{.answers_late = true};
        return bounds ? bounds(command) : CallBounds{};
      },
  };
  // The constructor is private, out of reach of std::make_unique. From here on an early error
  // return destroys a half-filled bridge, which the destructor has to cope with.
  std::unique_ptr<PageBridge> bridge(new PageBridge());
  bridge->server_ = QUIMBLY_TRY(PageServer::start(std::move(hooks), PageServer::Limits{}, clock));
  bridge->windows_ = std::move(windows);
  // The shell keeps its sinks for its whole life; the relay lets the bridge stop first.
  bridge->relay_ = std::make_shared<Relay>();
  bridge->relay_->server = bridge->server_.get();
  PageServer* server = bridge->server_.get();
  shell.add_page_sink([relay = bridge->relay_](const Emitted& emitted) {
    // Held during the delivery as well, so the destructor waits for one under way and the server
    // cannot vanish in the middle of it.
    std::lock_guard guard(relay->mutex);
    if (relay->server == nullptr) return;
    // The target "*" is passed on as no label at all.
    if (emitted.target == "*") {
      relay->server->deliver(std::nullopt, emitted.event, emitted.payload);
    } else {
      relay->server->deliver(emitted.target, emitted.event, emitted.payload);
    }
  });

  fs::path folder = QUIMBLY_TRY(bridge_folder(folders, identifier));
  QUIMBLY_TRY(owner_only_folder(folder));
  json::Record record;
  record["port"] = server->port();
  record["secret"] = server->secret();
  json::Value urls = json::Value::object();
  for (const auto& window : bridge->windows_) urls[window.label] = server->page_url(window.label, window.page);
  record["windows"] = urls;
  // Set before the write, so that when writing fails the destructor still removes a file of that
  // name left from earlier.
  bridge->bridge_file_ = folder / "bridge.json";
  QUIMBLY_TRY(write_private(bridge->bridge_file_, json::pretty(record)));
  return bridge;
}

// The relay is emptied first; server_ is destroyed only after this body, when no sink call can
// reach it any more.
PageBridge::~PageBridge() {
  // Null when the page server failed to start.
  if (relay_) {
    std::lock_guard guard(relay_->mutex);
    relay_->server = nullptr;
  }
  // Empty when start() failed before it had a folder for the file.
  if (!bridge_file_.empty()) {
    std::error_code ignored;
    fs::remove(bridge_file_, ignored);
  }
}

// When two windows share a label, the first one's page is given.
std::string PageBridge::url(std::string_view label) const {
  for (const auto& window : windows_) {
    if (window.label == label) return server_->page_url(window.label, window.page);
  }
  return "";
}

}  // namespace quimbly::platform::loopback
