/*
 * Runs one thread that owns the event connection and sleeps in a single poll on the X socket and
 * an eventfd. Other threads hand it work through a locked queue, write to the eventfd and wait a
 * bounded time for the result. Handlers and due-time callbacks sit in unlocked vectors, so they
 * must be registered before the thread starts. Displays listed in a process-wide set have their X
 * errors swallowed, which leaves callers to judge a request by its return value. The free
 * functions at the end work on whichever display they are given and take no lock themselves.
 */
#include "platform/x11/connection.h"

#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <future>
#include <set>

#include "platform/thread_name.h"

namespace quimbly::platform::x11 {

namespace {

// Guards the set below, since Xlib has one error handler for the whole process and can call it on
// whichever thread is using a display.
std::mutex g_error_mutex;
std::set<::Display*> g_own_displays;
XErrorHandler g_previous_handler = nullptr;
bool g_handler_installed = false;

int on_x_error(::Display* display, XErrorEvent* error) {
  {
    std::lock_guard lock(g_error_mutex);
    if (g_own_displays.contains(display)) return 0;
  }
  // Called with the mutex released, so a previous handler that adopts or releases a display does
  // not deadlock.
  return g_previous_handler != nullptr ? g_previous_handler(display, error) : 0;
}

}  // namespace

void adopt_display(::Display* display) {
  std::lock_guard lock(g_error_mutex);
  // Installed once only: a second XSetErrorHandler would return `on_x_error` itself as the
  // previous handler, and foreign errors would then recurse forever.
  if (!g_handler_installed) {
    g_previous_handler = XSetErrorHandler(&on_x_error);
    g_handler_installed = true;
  }
  g_own_displays.insert(display);
}

void release_display(::Display* display) {
  std::lock_guard lock(g_error_mutex);
  g_own_displays.erase(display);
}

Result<std::unique_ptr<Connection>> Connection::open(const std::string& display_name) {
  std::unique_ptr<Connection> connection(new Connection());
  const char* name = display_name.empty() ? nullptr : display_name.c_str();
  connection->events_ = XOpenDisplay(name);
  if (connection->events_ == nullptr) {
    return std::unexpected("cannot open the X display " + std::string(XDisplayName(name)));
  }
  adopt_display(connection->events_);
  connection->query_ = XOpenDisplay(name);
  if (connection->query_ == nullptr) {
    // The early returns rely on the destructor, which closes whatever was opened so far and skips
    // a null display or a negative `wake_`.
    return std::unexpected("cannot open the X display " + std::string(XDisplayName(name)));
  }
  adopt_display(connection->query_);

  int fixes_error = 0;
  int major = 5;
  int minor = 0;
  if (!XFixesQueryExtension(connection->events_, &connection->fixes_event_base_, &fixes_error) ||
      !XFixesQueryVersion(connection->events_, &major, &minor)) {
    return std::unexpected(std::string("the X display lacks the XFixes extension"));
  }
  connection->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (connection->wake_ < 0) return std::unexpected(std::string("cannot make the X event thread's wake-up"));
  return connection;
}

Connection::~Connection() {
  stop();
  if (wake_ >= 0) ::close(wake_);
  for (::Display* display : {events_, query_}) {
    if (display == nullptr) continue;
    // Closed before it is released, so errors arriving during the close are still swallowed.
    XCloseDisplay(display);
    release_display(display);
  }
}

void Connection::on_event(std::function<void(const XEvent&)> handler) { handlers_.push_back(std::move(handler)); }

void Connection::on_wait(std::function<int()> next_due) { next_due_.push_back(std::move(next_due)); }

void Connection::start() {
  // Makes the server process the setup requests before the thread takes over; False keeps events
  // that arrive meanwhile in the queue.
  XSync(events_, False);
  {
    std::lock_guard lock(query_mutex_);
    XSync(query_, False);
  }
  thread_ = std::thread([this] {
    event_thread_.store(std::this_thread::get_id());
    name_this_thread("x11 events");
    run();
  });
}

void Connection::stop() {
  if (!thread_.joinable()) return;
  {
    // Set under the task lock, so a task is either queued before this or refused by
    // `on_event_thread`.
    std::lock_guard lock(tasks_mutex_);
    stopping_ = true;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);
  thread_.join();
}

bool Connection::on_event_thread(std::function<void()> task) {
  // Queuing from the event thread would make it wait for itself until the time ran out.
  if (std::this_thread::get_id() == event_thread_.load()) {
    task();
    return true;
  }
  // Shared because `std::function` needs a copyable callable, and because the task may finish
  // after the waiter has given up.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  {
    std::lock_guard lock(tasks_mutex_);
    if (stopping_) return false;
    tasks_.push_back([task = std::move(task), done] {
      task();
      done->set_value();
    });
  }
  const std::uint64_t one = 1;
  if (::write(wake_, &one, sizeof one) != sizeof one) return false;
  // Waits up to 2000 ms. A false result does not withdraw the task, which may still run later, so
  // what it captures must outlive this call.
  return finished.wait_for(kAnswerWait * 2) == std::future_status::ready;
}

void Connection::dispatch_pending() {
  while (XPending(events_) > 0) {
    XEvent event;
    XNextEvent(events_, &event);
    for (const auto& handler : handlers_) handler(event);
  }
}

void Connection::run() {
  while (true) {
    // Comes before the poll because events Xlib has already read into its queue no longer make the
    // socket readable.
    dispatch_pending();
    std::deque<std::function<void()>> ready;
    {
      std::lock_guard lock(tasks_mutex_);
      if (stopping_) return;
      ready.swap(tasks_);
    }
    for (auto& task : ready) task();
    // Tasks may have pulled events into Xlib's queue, so look there again before sleeping.
    if (!ready.empty()) continue;
    int wait = -1;
    for (const auto& next_due : next_due_) {
      const int due = next_due();
      // Keeps the smallest non-negative time: -1, 250 and 40 give 40, while all -1 leaves the poll
      // without a timeout.
      if (due >= 0 && (wait < 0 || due < wait)) wait = due;
    }
    pollfd descriptors[2] = {{.fd = ConnectionNumber(events_), .events = POLLIN, .revents = 0},
                             {.fd = wake_, .events = POLLIN, .revents = 0}};
    ::poll(descriptors, 2, wait);
    if (descriptors[1].revents & POLLIN) {
      std::uint64_t value = 0;
      // Resets the counter to zero, so several writes can end in one wake-up; the swap above then
      // takes all their tasks together.
      [[maybe_unused]] auto read = ::read(wake_, &value, sizeof value);
    }
  }
}

Atom atom(::Display* display, std::string_view name) { return XInternAtom(display, std::string(name).c_str(), False); }

std::string atom_name(::Display* display, Atom value) {
  char* name = XGetAtomName(display, value);
  if (name == nullptr) return {};
  std::string copy(name);
  XFree(name);
  return copy;
}

std::optional<Property> read_property(::Display* display, Window window, Atom name, bool remove) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // The length is in 4-byte units and large enough to fetch the whole property in one call. An
  // absent property still returns Success, with type None.
  if (XGetWindowProperty(display, window, name, 0, LONG_MAX / 4, remove ? True : False, AnyPropertyType, &type,
                         &format, &count, &after, &data) != Success) {
    return std::nullopt;
  }
  if (type == None) {
    if (data != nullptr) XFree(data);
    return std::nullopt;
  }
  Property property{.type = type, .format = format};
  if (data != nullptr) {
    if (format == 8) {
      property.bytes.assign(reinterpret_cast<const char*>(data), count);
    } else if (format == 16) {
      const auto* shorts = reinterpret_cast<const short*>(data);
      property.numbers.assign(shorts, shorts + count);
    } else if (format == 32) {
      // Xlib hands out format 32 items as longs, even where a long has 64 bits; `count` is in
      // items, not bytes.
      const auto* longs = reinterpret_cast<const long*>(data);
      property.numbers.assign(longs, longs + count);
    }
    XFree(data);
  }
  return property;
}

std::optional<Window> window_property(::Display* display, Window window, Atom name) {
  auto property = read_property(display, window, name, false);
  if (!property || property->format != 32 || property->numbers.empty() || property->numbers[0] == 0) {
    return std::nullopt;
  }
  return static_cast<Window>(property->numbers[0]);
}

bool wait_for_event(::Display* display, Window window, int type, XEvent& event, std::chrono::milliseconds bound,
                    const std::function<bool(const XEvent&)>& wanted) {
  // Fixed once, so unrelated events do not extend the wait: one arriving 300 ms into a 1000 ms
  // bound leaves about 700 ms for the next poll.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  XFlush(display);
  while (true) {
    // Takes only matching events off the queue; those of other types or windows stay for later
    // readers.
    while (XCheckTypedWindowEvent(display, window, type, &event)) {
      if (!wanted || wanted(event)) return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd descriptor{.fd = ConnectionNumber(display), .events = POLLIN, .revents = 0};
    ::poll(&descriptor, 1, static_cast<int>(left.count()));
    // Reads what arrived into the queue (without blocking).
    XEventsQueued(display, QueuedAfterReading);
  }
}

}  // namespace quimbly::platform::x11
