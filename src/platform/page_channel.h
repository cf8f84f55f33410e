// The pages' traffic with the core: named commands from the pages, named events to them and from them.
//
// Threads: every method may be called from any thread. The command handler and the listeners are called
// on the main thread (or, before the event loop runs, on the thread that delivers the call).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "platform/invocation.h"

namespace quimbly::platform {

// An event that a page sent to the core.
struct PageEvent {
  std::string label;  // the sending window
  std::string event;
  json::Value payload;
};

using ListenerId = std::uint64_t;

// A file of the user's data that a page loads by its address instead of through a command, so that its
// bytes reach the page as they are (the pet's sheet, drawn from an image): the bytes and their media type.
struct PageFile {
  std::string bytes;
  std::string type;
};

// Receives a page file, or why there is none; called exactly once, on any thread.
using FileAnswer = std::function<void(Result<PageFile>)>;

// Answers the page file `name` (the address below "files/": "pet-sheet") through `answer`. Only names
// the handler knows are answered, each resolved by the program itself: nothing of the name is used as a
// path. Error: no such file, or it cannot be read. Called on any thread; the reading, which may block on
// the disk, is the handler's to hand to a worker.
using FileHandler = std::function<void(std::string name, FileAnswer answer)>;

class PageChannel {
 public:
  virtual ~PageChannel() = default;

  // Sends `event` with `payload` to every page. Never fails for want of pages.
  virtual Status emit_all(std::string_view event, const json::Record& payload) = 0;
  // Sends `event` to the page of window `label`; a missing window drops it without error.
  virtual Status emit_to(std::string_view label, std::string_view event, const json::Record& payload) = 0;
  // Sends `event` with {"x", "y"} to the page of window `label`, for a stream of positions of which a
  // page shows only the newest (the pointer): a position of the same stream that has not reached the
  // page yet is replaced by this one instead of being followed by it. Events sent later through
  // `emit_to` or `emit_all` reach the pages after it. Cheap enough to call many times a second from any
  // thread: no payload is built on the calling thread, and at most one task waits on the main thread.
  virtual Status emit_position(std::string_view label, std::string_view event, double x, double y) = 0;

  // Calls `listener` for every event named `event` that any page sends.
  virtual ListenerId listen(std::string_view event, std::function<void(const PageEvent&)> listener) = 0;
  virtual void unlisten(ListenerId id) = 0;

  // Installs the one handler of the pages' commands (the dispatcher). The shell hands it every call;
  // the handler answers true when it took the call (and then answers it through `call.answer`), or
  // false, leaving the call untouched, when it does not know the name: the shell then answers
  // "Command <name> not found".
  virtual void set_command_handler(CommandHandler handler) = 0;

  // Installs the one source of the page files (`FileHandler`); none: every page file is missing.
  virtual void set_file_handler(FileHandler handler) = 0;
};

}  // namespace quimbly::platform
