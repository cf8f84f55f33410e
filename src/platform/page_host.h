// The seams a page server attaches to: a shell that lets pages outside its own windows (a browser over
// loopback) call commands, send events, and hear the events on their way to its pages.
//
// Both the in-process shell and the desktop shell offer them, so the loopback pages work with either.
//
// Threads: every method may be called from any thread.
#pragma once

#include <functional>
#include <string>

#include "base/json.h"
#include "platform/invocation.h"
#include "platform/page_channel.h"

namespace quimbly::platform {

// One event on its way to the pages.
struct Emitted {
  std::string target;  // a window label, or "*" for every page
  std::string event;
  json::Record payload;
};

class PageHost {
 public:
  virtual ~PageHost() = default;

  // A page in window `label` calls `command` with `args`; `sink` receives the answer, exactly once, on
  // whichever thread answers. The call is delivered on the main thread (inline when already there).
  virtual void invoke(std::string label, std::string command, json::Value args, Answer::Sink sink) = 0;

  // A page in window `label` sends `event`; the core's listeners for it run on the main thread.
  virtual void page_emit(std::string label, std::string event, json::Value payload) = 0;

  // Asks the installed file handler for the page file `name` (page_channel.h); `answer` receives it,
  // exactly once, on whichever thread answers. Error: no such file, or no handler.
  virtual void page_file(std::string name, FileAnswer answer) = 0;

  // Every event on its way to the pages is also given to `sink` (on the emitting thread).
  virtual void add_page_sink(std::function<void(const Emitted&)> sink) = 0;
};

}  // namespace quimbly::platform
