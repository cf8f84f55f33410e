// The pages over loopback: lets a real browser be any window's page.
//
// An HTTP server on 127.0.0.1 only, on a port the system picks, with a secret made fresh at each start.
// It serves the packed page set (`frontend/`: "/" the Quimbly window's page, "/<page>.html", "/assets/..."),
// the locale texts ("/locales/<file>" from `apps/shared/locales/`) and the model services' catalogue
// ("/companion/services.json") to anyone on the machine, and carries the pages' traffic for those who hold the secret:
//
//   POST /ipc/invoke   {"command": name, "args": {...}}   headers X-Quimbly-Secret, X-Quimbly-Window,
//                      and X-Quimbly-Command: name (optional; when given, the body must name the same
//                      command, else 400)  -> 200 {"ok": value} or {"error": value}
//   POST /ipc/emit     {"event": name, "payload": value}  same headers  -> 204
//   GET  /ipc/events?window=<label>&secret=<secret>       server-sent events ("event: name", "data: json")
//   GET  /files/<name>?secret=<secret>                      a page file (platform/page_channel.h): the
//                      user's data a page loads as it is, the pet's sheet; 404 when there is none
//
// A request without the right secret is refused with 403 and nothing runs. The Host header must name
// 127.0.0.1 or localhost (a page of another site reached through DNS rebinding is refused, 403). No
// cross-origin headers are sent. A page learns its secret and label from its URL's fragment, which
// browsers never send to the server.
//
// The server is the HTTP core (platform/http/server.h) with these routes and its limits. Any process on
// the machine can connect, and later the local network too, so no peer is trusted to behave. The core
// bounds what every server's peers can make it hold (the header block, 431; every body, chunked ones
// too, 413; one deadline per request, not renewed by each byte; the open connections; the event streams'
// budget and a stream that stops reading; no exception text in a response, 500); on top of it:
//  - The Host, the secret and the window are checked as soon as a request's header block is in, before
//    any of its body is read; a refused body is never read beyond a bounded drain.
//  - A body's cap is `Limits::max_body_bytes`, unless the call's X-Quimbly-Command header names a
//    command whose `CallBounds` (`Hooks::bounds`) state a cap of its own: a command that takes a document
//    or a picture. The cap is known from the header block, before any of the body is read.
//  - When the connections are full, a new connection closes the one that has waited longest among those
//    not carrying a call with the secret (idle, still sending its header block, being refused); so
//    connections held open by others cannot keep a page's call out. Connections that carry such a call,
//    and event streams, are never closed to make room.
//  - Event streams are opened only for the program's windows (`Hooks::has_window`; any other label
//    answers 404), and only up to a budget of their own, smaller than the connections' cap: past it a
//    new stream is refused (503), so streams never take the room that calls and pages need.
//  - Each window label keeps at most a few event streams; a new one closes its oldest (even when the
//    streams' budget is spent). A stream that stops reading is closed once its backlog passes a bound.
//  - A call whose answer does not come within a bound answers 504; its late answer is dropped. A call
//    of a command whose `CallBounds` say its answer may come late (a chat turn, a test of a model) is
//    waited for as long as it takes.
// Every deadline is taken from the server's Clock, so tests move time instead of waiting.
//
// The server decides nothing about commands: it hands each call to `Hooks::invoke` and answers with
// whatever the call's Answer receives, exactly once.
//
// Threads: the core's two, one that runs every connection, one that waits on the Clock for the next
// deadline. The hooks are called on the first and must hand their work off rather than block it.
// `deliver` and `stream_count` may be called from any thread, and an Answer may answer from any thread,
// even after the server is gone (the answer is then dropped). Destroying the server closes every
// connection and joins its threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"
#include "platform/invocation.h"
#include "platform/page_channel.h"
#include "platform/shell.h"

namespace quimbly::platform::loopback {

class PageServer {
 public:
  struct Hooks {
    // A page's command. The server waits for `call.answer` and sends what it receives.
    std::function<void(Invocation call)> invoke;
    // A page's event for the core's listeners.
    std::function<void(PageEvent event)> page_event;
    // Whether the program has a window labelled `label`; only those get event streams. None: no label
    // does.
    std::function<bool(std::string_view label)> has_window;
    // A page file ("/files/<name>"): hands the read to a worker and answers through `answer`. None: no
    // page file exists.
    std::function<void(std::string name, FileAnswer answer)> file;
    // What a call of a command may need beyond `Limits`: a larger body, a later answer. None: every
    // command keeps the limits.
    CallBoundsOf bounds;
  };

  // The defaults; a command may state more of its own (`Hooks::bounds`).
  struct Limits {
    std::size_t max_body_bytes = 1 << 20;
    std::size_t max_header_bytes = 16 << 10;  // request line and every header field together
    // From the moment the server waits for a request until it is read whole; also the bound for writing
    // a response, and for a refused request's body to drain.
    std::chrono::milliseconds request_deadline{10'000};
    // How long a call may wait for its answer before it answers 504 (a command that answers late: as long
    // as it takes).
    std::chrono::milliseconds answer_deadline{120'000};
    std::size_t max_connections = 256;  // event streams included
    // Event streams of every window together; always fewer than `max_connections`, so the rest is left
    // for calls and pages.
    std::size_t max_streams = 64;
    std::size_t max_streams_per_window = 8;
  };

  // Binds 127.0.0.1 on a free port and starts serving; deadlines come from `clock`, which must outlive
  // the server. Error: "page server: cannot listen on 127.0.0.1".
  static Result<std::unique_ptr<PageServer>> start(Hooks hooks, Limits limits, clock::Clock& clock);

  virtual ~PageServer() = default;

  virtual std::uint16_t port() const = 0;
  virtual const std::string& secret() const = 0;

  // The address of a window's page: "http://127.0.0.1:<port>/pet.html#window=pet&secret=<secret>".
  // `page` is the window's page in the packed set ("quimbly.html", "pet.html").
  virtual std::string page_url(std::string_view label, std::string_view page) const = 0;

  // Sends an event to the open streams of window `label`, or of every window when `label` is empty.
  virtual void deliver(std::optional<std::string_view> label, std::string_view event,
                       const json::Record& payload) = 0;

  // Number of event streams open for `label` (every label when empty); lets callers and tests wait until
  // a page listens.
  virtual std::size_t stream_count(std::optional<std::string_view> label) const = 0;
};

}  // namespace quimbly::platform::loopback
