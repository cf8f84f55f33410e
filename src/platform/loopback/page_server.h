// The pages over loopback: lets a real browser be any window's page.
//
// An HTTP server on 127.0.0.1 only, on a port the system picks, with a secret made fresh at each start.
// It serves the packed page set (`frontend/`: "/", "/index.html", "/assets/...") to anyone on the
// machine, and carries the pages' traffic for those who hold the secret:
//
//   POST /ipc/invoke   {"command": name, "args": {...}}   headers X-Quimbly-Secret, X-Quimbly-Window
//                      -> 200 {"ok": value} or {"error": value}
//   POST /ipc/emit     {"event": name, "payload": value}  same headers  -> 204
//   GET  /ipc/events?window=<label>&secret=<secret>       server-sent events ("event: name", "data: json")
//
// A request without the right secret is refused with 403 and nothing runs. The Host header must name
// 127.0.0.1 or localhost (a page of another site reached through DNS rebinding is refused, 403). No
// cross-origin headers are sent. Bodies over 1 MiB are refused (413), headers over 8 KiB too; a body that
// is not the JSON above answers 400. A page learns its secret and label from its URL's fragment, which
// browsers never send to the server.
//
// The server decides nothing about commands: it hands each call to `Hooks::invoke` and answers with
// whatever the call's Answer receives, exactly once.
//
// Threads: `deliver` may be called from any thread. The hooks are called on the server's worker threads.
// Destroying the server closes every event stream and joins its threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "platform/invocation.h"
#include "platform/shell.h"

namespace quimbly::platform {

class PageServer {
 public:
  struct Hooks {
    // A page's command. The server waits for `call.answer` and sends what it receives.
    std::function<void(Invocation call)> invoke;
    // A page's event for the core's listeners.
    std::function<void(PageEvent event)> page_event;
  };

  struct Limits {
    std::size_t max_body_bytes = 1 << 20;
  };

  // Binds 127.0.0.1 on a free port and starts serving. Error: "page server: cannot listen on
  // 127.0.0.1".
  static Result<std::unique_ptr<PageServer>> start(Hooks hooks, Limits limits);
  static Result<std::unique_ptr<PageServer>> start(Hooks hooks) { return start(std::move(hooks), Limits{}); }

  virtual ~PageServer() = default;

  virtual std::uint16_t port() const = 0;
  virtual const std::string& secret() const = 0;

  // The address of a window's page: "http://127.0.0.1:<port>/index.html?pet#window=pet&secret=<secret>".
  // `page` is the window's page in the packed set ("index.html", "index.html?pet").
  virtual std::string page_url(std::string_view label, std::string_view page) const = 0;

  // Sends an event to the open streams of window `label`, or of every window when `label` is empty.
  virtual void deliver(std::optional<std::string_view> label, std::string_view event,
                       const json::Record& payload) = 0;

  // Number of event streams open for `label` (every label when empty); lets callers and tests wait until
  // a page listens.
  virtual std::size_t stream_count(std::optional<std::string_view> label) const = 0;
};

}  // namespace quimbly::platform
