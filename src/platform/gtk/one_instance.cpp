/*
 * Claims a well-known name on the session bus, or passes the request on to the process that owns
 * it. `claim` exports the object and then calls RequestName: ownership returns the instance, while
 * any other answer leads to an `Activate` call on the owner and a null result. In the owner, an
 * incoming `Activate` goes through the vtable to `requested`, which runs the handler or, with none
 * set, raises `pending_`. `set_handler` turns that flag into one idle callback that goes through
 * `requested` again. `mutex_` guards the handler and the flag.
 */
#include "platform/gtk/one_instance.h"

#include <gio/gio.h>

namespace quimbly::platform::gtk {
namespace {

constexpr const char* kInterface = "org.freedesktop.Application";

// Only `Activate` is answered: a later start has nothing else to ask.
constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.Application'>"
    "<method name='Activate'><arg type='a{sv}' name='platform_data' direction='in'/></method>"
    "</interface></node>";

// RequestName's flag and answers (the bus's own numbers).
constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;
// The bus gives this answer when this same connection already holds the name, so `claim` counts it
// as success.
constexpr guint32 kAlreadyOwner = 4;

// Consumes the error but cannot reset the caller's pointer, which must not be used afterwards;
// each caller returns at once.
std::string text_of(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

}  // namespace

struct OneInstance::Native {
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint registration = 0;
  guint idle = 0;  // a kept request handed to the handler set later

  // The idle source goes first because its callback holds a raw pointer to the instance; the
  // object is unregistered while the bus reference is still held.
  ~Native() {
    if (idle != 0) g_source_remove(idle);
    if (registration != 0) g_dbus_connection_unregister_object(bus, registration);
    if (node != nullptr) g_dbus_node_info_unref(node);
    if (bus != nullptr) g_object_unref(bus);
  }
};

OneInstance::OneInstance() : native_(std::make_unique<Native>()) {}

OneInstance::~OneInstance() = default;

// Object paths allow no hyphen, so "app.my-tool" becomes "/app/my_tool"; an empty identifier gives
// "/".
std::string OneInstance::object_path(std::string_view identifier) {
  std::string path = "/";
  for (char c : identifier) path += c == '.' ? '/' : (c == '-' ? '_' : c);
  return path;
}

Result<std::unique_ptr<OneInstance>> OneInstance::claim(std::string_view identifier, std::chrono::milliseconds bound) {
  std::unique_ptr<OneInstance> instance(new OneInstance());
  Native& native = *instance->native_;
  GError* error = nullptr;
  native.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (native.bus == nullptr) return fail("no session bus: {}", text_of(error));
  const std::string name(identifier);
  const std::string path = object_path(identifier);
  // Applies to each of the two bus calls separately, so a start that finds the name owned may wait
  // up to twice the bound.
  const int timeout = static_cast<int>(bound.count());

  // The object answers before the name is asked for: a start that finds the name owned always finds
  // someone to ask.
  native.node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  if (native.node == nullptr) return fail(text_of(error));
  static const GDBusInterfaceVTable vtable = {
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
          GDBusMethodInvocation* invocation, gpointer data) {
        if (g_strcmp0(method, "Activate") != 0) {
          g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                                "no method %s", method);
          return;
        }
        // Replying before the handler runs keeps its running time out of the caller's timeout.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        static_cast<OneInstance*>(data)->requested();
      },
      nullptr, nullptr, {}};
  native.registration = g_dbus_connection_register_object(native.bus, path.c_str(), native.node->interfaces[0],
                                                          &vtable, instance.get(), nullptr, &error);
  if (native.registration == 0) return fail(text_of(error));

  GVariant* reply = g_dbus_connection_call_sync(native.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", name.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, timeout, nullptr, &error);
  if (reply == nullptr) return fail(text_of(error));
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  if (answer == kPrimaryOwner || answer == kAlreadyOwner) return instance;

  // Another process owns the name: it comes forward, and this one has nothing to do.
  g_dbus_connection_unregister_object(native.bus, native.registration);
  // Zero tells `~Native` that there is nothing left to unregister.
  native.registration = 0;
  GVariantBuilder data;
  g_variant_builder_init(&data, G_VARIANT_TYPE("a{sv}"));
  reply = g_dbus_connection_call_sync(native.bus, name.c_str(), path.c_str(), kInterface, "Activate",
                                      g_variant_new("(a{sv})", &data), nullptr, G_DBUS_CALL_FLAGS_NONE, timeout,
                                      nullptr, &error);
  if (reply == nullptr) return fail(text_of(error));
  g_variant_unref(reply);
  return std::unique_ptr<OneInstance>();
}

void OneInstance::requested() {
  std::function<void()> handler;
  {
    std::lock_guard lock(mutex_);
    if (!handler_) {
      pending_ = true;
      return;
    }
    // The copy lets the handler run unlocked, so it may itself call `set_handler` without a
    // deadlock.
    handler = handler_;
  }
  handler();
}

void OneInstance::set_handler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
  // An empty handler leaves a kept request pending for a later one.
  if (!pending_ || !handler_) return;
  pending_ = false;
  native_->idle = g_idle_add(
      +[](gpointer data) -> gboolean {
        auto* self = static_cast<OneInstance*>(data);
        // Cleared first because returning G_SOURCE_REMOVE ends this source, and `~Native` must not
        // remove its id again.
        self->native_->idle = 0;
        self->requested();
        return G_SOURCE_REMOVE;
      },
      this);
}

}  // namespace quimbly::platform::gtk
