// The X11 plumbing the session's parts share, for this folder's own sources only (it brings in Xlib):
// one `Connection` to the display with an event thread of its own, the atoms and window properties,
// and a bounded wait for an event.
//
// A connection holds two X connections to one display:
//   events  used by the event thread alone (and, before `start`, by the parts setting themselves up):
//           it owns selections, answers other programs and receives the notices the parts asked for.
//           Each part adds a handler that sees every event, and may say when it next has work due.
//   query   shared by every thread under its lock: reads, keys, the pointer, idle time, requests.
// X errors on these connections (a window that went away between two requests) are answered by the
// failing request's result; errors on other connections go to the handler installed before.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"

// After every header of the program: Xlib defines Status, Bool, True, False and None as macros.
#include <X11/Xlib.h>

namespace quimbly::platform::x11 {

// How long a query waits for another program's answer (a selection transfer, or the next chunk of an
// incremental one) or for the event thread.
inline constexpr std::chrono::milliseconds kAnswerWait{1000};

class Connection {
 public:
  // Opens the display `display_name` (empty: $DISPLAY) twice. Fails with the reason when the display
  // cannot be opened or lacks the XFixes extension, which the clipboard and the drag counter need.
  static Result<std::unique_ptr<Connection>> open(const std::string& display_name);
  // Stops the event thread (when `stop` has not) and closes both connections.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // ---- The event thread's connection ----

  ::Display* events() const { return events_; }
  int fixes_event_base() const { return fixes_event_base_; }
  // `handler` is called on the event thread with every event. Only before `start`.
  void on_event(std::function<void(const XEvent&)> handler);
  // Asked on the event thread before it waits: the milliseconds until the asker has work due (-1:
  // none). Only before `start`.
  void on_wait(std::function<int()> next_due);
  // Starts the event thread.
  void start();
  // Stops the event thread and waits for it; the handlers are not called after. Idempotent.
  void stop();
  // Runs `task` on the event thread and waits for it (bounded); false when it did not run in time. On
  // the event thread itself it runs at once.
  bool on_event_thread(std::function<void()> task);
  // On the event thread: hands every event already received to the handlers.
  void dispatch_pending();

  // ---- The query connection ----

  // Hold the lock while using `query()`.
  std::unique_lock<std::mutex> lock_query() const { return std::unique_lock(query_mutex_); }
  ::Display* query() const { return query_; }

 private:
  Connection() = default;
  void run();

  ::Display* events_ = nullptr;
  int fixes_event_base_ = 0;
  std::vector<std::function<void(const XEvent&)>> handlers_;
  std::vector<std::function<int()>> next_due_;

  // Work handed to the event thread; `wake_` is an eventfd it polls besides the connection.
  int wake_ = -1;
  std::mutex tasks_mutex_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread thread_;
  std::atomic<std::thread::id> event_thread_;  // set by the event thread as it starts

  mutable std::mutex query_mutex_;
  ::Display* query_ = nullptr;
};

// X errors on `display` are answered by the failing request's result from now on (`adopt_display`),
// and go to the handler installed before again after `release_display`. For a connection of a part's own.
void adopt_display(::Display* display);
void release_display(::Display* display);

// ---- Atoms and properties ----

Atom atom(::Display* display, std::string_view name);
std::string atom_name(::Display* display, Atom value);

// A window property's items as longs (format 32) or bytes (format 8).
struct Property {
  Atom type = None;
  int format = 0;
  std::string bytes;          // format 8
  std::vector<long> numbers;  // format 32 (and 16)
};

// The property `name` of `window` (deleted as it is read when `remove`); none when absent or unreadable.
std::optional<Property> read_property(::Display* display, Window window, Atom name, bool remove);
// A property naming a window; none when absent, unreadable or zero.
std::optional<Window> window_property(::Display* display, Window window, Atom name);

// Waits until an event of `type` for `window` (and, when given, that `wanted` accepts) is queued on
// `display`, up to `bound`. Events of the type that `wanted` refuses are dropped.
bool wait_for_event(::Display* display, Window window, int type, XEvent& event, std::chrono::milliseconds bound,
                    const std::function<bool(const XEvent&)>& wanted = {});

}  // namespace quimbly::platform::x11
