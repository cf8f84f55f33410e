#include "platform/x11/accessibility.h"

#include <atspi/atspi.h>
#include <dbus/dbus.h>

#include <string>
#include <vector>

namespace quimbly::platform {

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

bool Accessibility::available() const {
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* bus = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
  if (bus == nullptr) {
    dbus_error_free(&error);
    return false;
  }
  dbus_connection_set_exit_on_disconnect(bus, FALSE);
  bool answers = false;
  DBusMessage* call = dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress");
  if (call != nullptr) {
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, call, kBusWaitMs, &error);
    if (reply != nullptr) {
      const char* address = nullptr;
      answers = dbus_message_get_args(reply, &error, DBUS_TYPE_STRING, &address, DBUS_TYPE_INVALID) &&
                address != nullptr && address[0] != '\0';
      dbus_message_unref(reply);
    }
    dbus_message_unref(call);
  }
  dbus_error_free(&error);
  dbus_connection_close(bus);
  dbus_connection_unref(bus);
  return answers;
}

std::optional<FocusedElement> Accessibility::focused_element(Pid pid, std::chrono::milliseconds timeout) {
  if (pid <= 0 || !available()) return std::nullopt;
  std::lock_guard lock(mutex_);
  if (!initialized_) {
    if (atspi_init() > 1) return std::nullopt;
    initialized_ = true;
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

}  // namespace quimbly::platform
