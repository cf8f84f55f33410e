#include "platform/x11/accessibility.h"
#include "platform/thread_name.h"

#include <atspi/atspi.h>
#include <dbus/dbus.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace quimbly::platform::x11 {

namespace {

constexpr int kBusWaitMs = 1000;
// Bounds of the search for the focused element in one application's tree.
constexpr int kMostElements = 4000;
constexpr int kDeepest = 64;

void forget(GError*& error) {
  if (error != nullptr) g_error_free(error);
  error = nullptr;
}

bool has_state(AtspiAccessible* element, AtspiStateType state) {
  AtspiStateSet* states = atspi_accessible_get_state_set(element);
  if (states == nullptr) return false;
  const bool present = atspi_state_set_contains(states, state);
  g_object_unref(states);
  return present;
}

// Depth first through showing elements; returns a new reference to the focused one, or null.
AtspiAccessible* find_focused(AtspiAccessible* element, int depth, int& budget) {
  if (--budget < 0 || depth > kDeepest) return nullptr;
  if (depth > 0 && has_state(element, ATSPI_STATE_FOCUSED)) return static_cast<AtspiAccessible*>(g_object_ref(element));
  if (depth > 0 && !has_state(element, ATSPI_STATE_SHOWING)) return nullptr;
  GError* error = nullptr;
  const int children = atspi_accessible_get_child_count(element, &error);
  if (error != nullptr) {
    forget(error);
    return nullptr;
  }
  for (int index = 0; index < children && budget >= 0; ++index) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(element, index, &error);
    forget(error);
    if (child == nullptr) continue;
    AtspiAccessible* found = find_focused(child, depth + 1, budget);
    g_object_unref(child);
    if (found != nullptr) return found;
  }
  return nullptr;
}

std::optional<std::string> selected_text(AtspiAccessible* element) {
  AtspiText* text = atspi_accessible_get_text_iface(element);
  if (text == nullptr) return std::nullopt;
  std::optional<std::string> selected;
  GError* error = nullptr;
  const int selections = atspi_text_get_n_selections(text, &error);
  if (error == nullptr && selections > 0) {
    AtspiRange* range = atspi_text_get_selection(text, 0, &error);
    if (error == nullptr && range != nullptr) {
      gchar* chars = atspi_text_get_text(text, range->start_offset, range->end_offset, &error);
      if (error == nullptr && chars != nullptr) selected = std::string(chars);
      if (chars != nullptr) g_free(chars);
    }
    if (range != nullptr) g_free(range);
  }
  forget(error);
  g_object_unref(text);
  return selected;
}

}  // namespace

namespace {

// The session bus's address as the session gives it now: its variable, else the user's bus in the
// runtime folder. Read on every call (the library's own shared connection keeps the first it saw).
std::string session_bus_address() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && address[0] != '\0') {
    return address;
  }
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] != '\0') {
    return "unix:path=" + std::string(runtime) + "/bus";
  }
  return {};
}

// A call on `bus` answered within the bound, or null.
DBusMessage* call_bounded(DBusConnection* bus, const char* destination, const char* path, const char* interface,
                          const char* method) {
  DBusMessage* call = dbus_message_new_method_call(destination, path, interface, method);
  if (call == nullptr) return nullptr;
  DBusError error;
  dbus_error_init(&error);
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, call, kBusWaitMs, &error);
  dbus_error_free(&error);
  dbus_message_unref(call);
  return reply;
}

// The accessibility bus's address as the session bus gives it (org.a11y.Bus, started on demand where
// the desktop installs it); none without a session bus or an answer within the bound.
std::optional<std::string> accessibility_bus() {
  const std::string address = session_bus_address();
  if (address.empty()) return std::nullopt;
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* bus = dbus_connection_open_private(address.c_str(), &error);
  dbus_error_free(&error);
  if (bus == nullptr) return std::nullopt;
  dbus_connection_set_exit_on_disconnect(bus, FALSE);
  std::optional<std::string> found;
  // Joining the bus is a call like any other, bounded the same (the library's own join waits without
  // a limit of ours).
  if (DBusMessage* hello = call_bounded(bus, DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "Hello")) {
    dbus_message_unref(hello);
    if (DBusMessage* reply = call_bounded(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress")) {
      const char* bus_address = nullptr;
      dbus_error_init(&error);
      if (dbus_message_get_args(reply, &error, DBUS_TYPE_STRING, &bus_address, DBUS_TYPE_INVALID) &&
          bus_address != nullptr && bus_address[0] != '\0') {
        found = bus_address;
      }
      dbus_error_free(&error);
      dbus_message_unref(reply);
    }
  }
  dbus_connection_close(bus);
  dbus_connection_unref(bus);
  return found;
}

}  // namespace

bool AtSpiAccessibility::accessibility_trusted() const { return accessibility_bus().has_value(); }

// The desktop has no switch to offer: the accessibility bus runs or it does not.
bool AtSpiAccessibility::request_accessibility() { return accessibility_trusted(); }

namespace {

// On the AT-SPI thread: the search itself. The library joins the accessibility bus once for the
// process and cannot start over on another one (its shutdown leaves it unusable).
std::optional<FocusedElement> search(Pid pid, std::chrono::milliseconds timeout) {
  static bool initialized = false;
  if (!initialized) {
    if (atspi_init() > 1) return std::nullopt;
    initialized = true;
  }
  const int bound = static_cast<int>(std::max<std::int64_t>(1, timeout.count()));
  atspi_set_timeout(bound, bound);
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (desktop == nullptr) return std::nullopt;
  std::optional<FocusedElement> result;
  GError* error = nullptr;
  const int applications = atspi_accessible_get_child_count(desktop, &error);
  forget(error);
  for (int index = 0; index < applications && !result; ++index) {
    AtspiAccessible* application = atspi_accessible_get_child_at_index(desktop, index, &error);
    forget(error);
    if (application == nullptr) continue;
    const guint process = atspi_accessible_get_process_id(application, &error);
    if (error == nullptr && static_cast<Pid>(process) == pid) {
      int budget = kMostElements;
      if (AtspiAccessible* focused = find_focused(application, 0, budget)) {
        FocusedElement element;
        element.is_password = atspi_accessible_get_role(focused, &error) == ATSPI_ROLE_PASSWORD_TEXT;
        forget(error);
        // A password is never read.
        if (!element.is_password) element.selected_text = selected_text(focused);
        g_object_unref(focused);
        result = element;
      }
    }
    forget(error);
    g_object_unref(application);
  }
  g_object_unref(desktop);
  return result;
}

// The one thread of the process that calls AT-SPI. It lives as long as the process: a call stuck in
// the library cannot be taken back, and the library's connection is the process's anyway.
class AtspiThread {
 public:
  static AtspiThread& instance() {
    static auto* thread = new AtspiThread();
    return *thread;
  }

  // Runs `task` there; false when it did not end within `bound` (it then ends on its own, so it must
  // own what it touches).
  bool run(std::function<void()> task, std::chrono::milliseconds bound) {
    auto job = std::make_shared<Job>();
    job->task = std::move(task);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::unique_lock lock(mutex_);
    // Another caller's task first, within the same bound.
    if (!changed_.wait_until(lock, deadline, [&] { return !busy_; })) return false;
    busy_ = true;
    pending_ = job;
    changed_.notify_all();
    return changed_.wait_until(lock, deadline, [&] { return job->done; });
  }

 private:
  struct Job {
    std::function<void()> task;
    bool done = false;
  };

  AtspiThread() {
    std::thread([this] {
      name_this_thread("accessibility");
      loop();
    }).detach();
  }

  void loop() {
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [&] { return pending_ != nullptr; });
      std::shared_ptr<Job> job = std::move(pending_);
      pending_.reset();
      lock.unlock();
      job->task();
      lock.lock();
      job->done = true;
      busy_ = false;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<Job> pending_;
  bool busy_ = false;
};

}  // namespace

std::optional<FocusedElement> AtSpiAccessibility::focused_element(Pid pid, std::chrono::milliseconds timeout) {
  if (pid <= 0 || !accessibility_trusted()) return std::nullopt;
  // What the task finds is handed over through a shared box, so a task that ends after its caller gave
  // up writes into memory that is still there.
  auto found = std::make_shared<std::optional<FocusedElement>>();
  if (!AtspiThread::instance().run([found, pid, timeout] { *found = search(pid, timeout); }, timeout)) {
    return std::nullopt;
  }
  return *found;
}

}  // namespace quimbly::platform::x11
