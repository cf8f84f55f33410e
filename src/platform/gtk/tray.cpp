#include "platform/gtk/tray.h"

// The indicator library marks its GTK 3 interface deprecated in favour of a GLib-only one that is not
// packaged here; the GTK 3 interface is the one every desktop's indicator service reads.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <dlfcn.h>

#include <string>

#include <libayatana-appindicator/app-indicator.h>

#include "base/files.h"
#include "base/image.h"

namespace quimbly::platform::gtk {

namespace {

// The indicator library's functions the tray calls. The library is opened when the tray icon is
// installed, after the pet's first frame, instead of linked: the program would otherwise load it and the
// four libraries it brings (its menus over D-Bus, its own widgets) before the pet is drawn.
struct Indicator {
  decltype(&app_indicator_new) make = nullptr;
  decltype(&app_indicator_set_icon_full) set_icon = nullptr;
  decltype(&app_indicator_set_title) set_title = nullptr;
  decltype(&app_indicator_set_menu) set_menu = nullptr;
  decltype(&app_indicator_set_status) set_status = nullptr;
};

// The bus name of the desktop's status area that StatusNotifier icons register with.
constexpr const char* kStatusNotifierWatcher = "org.kde.StatusNotifierWatcher";

// The library's file, by its ABI's name.
constexpr const char* kIndicatorLibrary = "libayatana-appindicator3.so.1";

// Why the last dlopen or dlsym failed. dlerror has no text for a symbol whose value is null, and fmt
// refuses a null string.
std::string dl_error() {
  const char* text = ::dlerror();
  return text != nullptr ? text : "unknown error";
}

// The library, opened on the first call and kept open. Error: "tray unavailable: <why>".
Result<const Indicator*> indicator() {
  static const Result<Indicator> opened = []() -> Result<Indicator> {
    void* library = ::dlopen(kIndicatorLibrary, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return fail("tray unavailable: {}", dl_error());
    Indicator found;
    auto resolve = [library]<typename Function>(Function& function, const char* name) {
      function = reinterpret_cast<Function>(::dlsym(library, name));
      return function != nullptr;
    };
    if (!resolve(found.make, "app_indicator_new") || !resolve(found.set_icon, "app_indicator_set_icon_full") ||
        !resolve(found.set_title, "app_indicator_set_title") || !resolve(found.set_menu, "app_indicator_set_menu") ||
        !resolve(found.set_status, "app_indicator_set_status")) {
      return fail("tray unavailable: {}", dl_error());
    }
    return found;
  }();
  if (!opened) return fail(opened.error());
  return &*opened;
}

}  // namespace

struct Tray::Native {
  const Indicator* api = nullptr;  // set with the indicator
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;

  ~Native() {
    if (menu != nullptr) g_object_unref(menu);
    if (indicator != nullptr) g_object_unref(indicator);
  }

  // A menu item remembers its id; choosing it calls the tray's handler of that moment.
  struct Choice {
    Tray* tray;
    std::string id;
  };

  void set_menu(Tray* tray, const std::vector<TrayItem>& items) {
    GtkWidget* fresh = gtk_menu_new();
    g_object_ref_sink(fresh);
    for (const auto& item : items) {
      GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
      g_signal_connect_data(
          entry, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
            auto* choice = static_cast<Choice*>(data);
            std::shared_ptr<std::function<void(const std::string&)>> handler;
            {
              std::lock_guard lock(choice->tray->mutex_);
              handler = choice->tray->handler_;
            }
            if (handler) (*handler)(choice->id);
          }),
          new Choice{tray, item.id}, +[](gpointer data, GClosure*) { delete static_cast<Choice*>(data); },
          GConnectFlags{});
      gtk_widget_show(entry);
      gtk_menu_shell_append(GTK_MENU_SHELL(fresh), entry);
    }
    api->set_menu(indicator, GTK_MENU(fresh));
    if (menu != nullptr) g_object_unref(menu);
    menu = fresh;
  }
};

Tray::Tray(Shell& shell, Folders folders, std::string identifier)
    : shell_(shell), folders_(std::move(folders)), identifier_(std::move(identifier)), native_(std::make_unique<Native>()) {}

Tray::~Tray() {
  // The indicator belongs to the main thread; a tray outliving the loop is taken down where it is.
  native_.reset();
}

Status Tray::install(const TrayIcon& icon) {
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) {
    return fail("bad tray image");
  }
  {
    std::lock_guard lock(mutex_);
    if (installed_) return fail("tray icon `{}` already installed", icon.id);
  }
  const Indicator* api = QUIMBLY_TRY(indicator());
  auto folder = folders_.runtime_dir ? folders_.runtime_dir : folders_.cache_home;
  if (!folder) return fail("no runtime or cache folder");
  const std::filesystem::path icons = *folder / identifier_;
  std::error_code error;
  std::filesystem::create_directories(icons, error);
  if (error) return fail("cannot write {}: {}", icons.string(), files::os_error(error));
  QUIMBLY_TRY(files::private_folder(icons));
  const std::string name = "tray-" + icon.id;
  const std::filesystem::path file = icons / (name + ".png");
  std::string png = QUIMBLY_TRY(image::encode_png(image::Picture{icon.width, icon.height, icon.rgba}));
  if (auto written = files::write_atomic(file, png, files::Permissions{.bits = 0600, .masked = false}); !written) {
    return fail("cannot write {}: {}", file.string(), written.error().text());
  }
  {
    std::lock_guard lock(mutex_);
    if (installed_) return fail("tray icon `{}` already installed", icon.id);
    installed_ = true;
  }
  // The icon goes by its file's full path, never as a name in an icon theme folder of the indicator's:
  // with such a folder set, the library's X11 status-icon fallback scans the icon theme's search path
  // past its end (it reads memory that is not its own, and crashes where that memory ends).
  (void)shell_.run_on_main([this, api, icon, file] {
    Native& native = *native_;
    native.api = api;
    native.indicator = api->make(identifier_.c_str(), file.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    api->set_icon(native.indicator, file.c_str(), icon.tooltip.c_str());
    api->set_title(native.indicator, icon.tooltip.c_str());
    native.set_menu(this, icon.menu);
    api->set_status(native.indicator, APP_INDICATOR_STATUS_ACTIVE);
  });
  return ok();
}

Status Tray::set_menu(std::vector<TrayItem> menu) {
  {
    std::lock_guard lock(mutex_);
    if (!installed_) return fail("no tray icon");
  }
  (void)shell_.run_on_main([this, menu = std::move(menu)] {
    if (native_->indicator != nullptr) native_->set_menu(this, menu);
  });
  return ok();
}

Status Tray::set_tooltip(std::string tooltip) {
  {
    std::lock_guard lock(mutex_);
    if (!installed_) return fail("no tray icon");
  }
  (void)shell_.run_on_main([this, tooltip = std::move(tooltip)] {
    if (native_->indicator == nullptr) return;
    // The indicator's title is what the desktop shows on hovering, where it shows anything.
    native_->api->set_title(native_->indicator, tooltip.c_str());
  });
  return ok();
}

bool Tray::has_host() const {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  // A short bound: the bus answers this from its own table at once, and the caller may be opening a menu.
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", kStatusNotifierWatcher), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    g_clear_error(&error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

void Tray::set_menu_handler(std::function<void(const std::string& item_id)> handler) {
  std::lock_guard lock(mutex_);
  handler_ = handler ? std::make_shared<std::function<void(const std::string&)>>(std::move(handler)) : nullptr;
}

}  // namespace quimbly::platform::gtk

#pragma GCC diagnostic pop
