#include "platform/gtk/shell.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <unistd.h>
#include <xcb/xcb.h>
// Xlib (through gdkx.h) names its status type with a macro that would hide the program's own.
#undef Status

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "base/resources.h"
#include "platform/gtk/exact_box.h"
#include "platform/pages.h"

namespace quimbly::platform::gtk {
namespace {

constexpr char kScheme[] = "quimbly";
constexpr char kPageRoot[] = "quimbly://app/";
constexpr char kHandler[] = "quimbly";
// Keys of a transparent window's own data: a clear is due at its next draw; the size it was last cleared at.
constexpr char kClearNext[] = "quimbly-clear-next";
constexpr char kClearedSize[] = "quimbly-cleared-size";
constexpr char kFiles[] = "files/";  // the page files' addresses: "quimbly://app/files/pet-sheet"

// WebKit starts a page's web process inheriting every descriptor of this process that is not marked
// close-on-exec. The program marks all of its own as it opens them; this, called where WebKit may start
// one, marks whatever a library opened without, so that a page process never holds the program's files or
// sockets (a listener it held would keep a port open after the program closed it).
void keep_descriptors_from_page_processes() { ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC); }

int to_logical(double physical, double scale) { return static_cast<int>(std::lround(physical / scale)); }

// A page's event as JavaScript: a call of the listener that bridge.js installs. JSON text is a valid
// JavaScript expression, so neither the name nor the payload can break out of the call.
std::string event_script(std::string_view event, const json::Record& payload) {
  return fmt::format("window.__quimblyEvent && window.__quimblyEvent({}, {});", json::compact(json::Value(event)),
                     json::compact(payload));
}

// What a window's own decorations (a header bar and the borders GTK draws around it) add around its page,
// in logical pixels: `width` and `height` in all, `left` and `top` of them before the window's position,
// which is the top-left corner of the header bar.
struct Frame {
  int width = 0;
  int height = 0;
  int left = 0;
  int top = 0;
};

// Measured on the realized window, before it is first shown: GTK has sized its X window around the page
// by then. The borders lie evenly around the header bar and the page.
Frame measure_frame(GtkWindow* window) {
  GdkWindow* outer = gtk_widget_get_window(GTK_WIDGET(window));
  if (outer == nullptr) return {};
  int width = 0, height = 0, bar = 0;
  gtk_window_get_size(window, &width, &height);
  if (GtkWidget* titlebar = gtk_window_get_titlebar(window)) gtk_widget_get_preferred_height(titlebar, nullptr, &bar);
  Frame frame;
  frame.width = std::max(0, gdk_window_get_width(outer) - width);
  frame.height = std::max(0, gdk_window_get_height(outer) - height);
  frame.left = frame.width / 2;
  frame.top = std::max(0, frame.height - bar) / 2;
  return frame;
}

// The place along one axis of a window `extent` long whose frame starts `before` ahead of its position:
// `position` moved in so that the whole lies within [start, start + length); at the start when it
// cannot.
int clamp_axis(int position, int extent, int before, int start, int length) {
  const int low = start + before;
  const int high = start + length - extent + before;
  return high < low ? low : std::clamp(position, low, high);
}

// The window's size limits as geometry hints (logical pixels); `fit` (the room the window has) caps
// the minimum.
void set_size_limits(GtkWindow* widget, const std::optional<LogicalSize>& min_size,
                     const std::optional<LogicalSize>& max_size, std::optional<std::pair<int, int>> fit) {
  GdkGeometry hints{};
  int mask = 0;
  if (min_size) {
    hints.min_width = static_cast<int>(std::lround(min_size->width));
    hints.min_height = static_cast<int>(std::lround(min_size->height));
    if (fit) {
      hints.min_width = std::min(hints.min_width, fit->first);
      hints.min_height = std::min(hints.min_height, fit->second);
    }
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (max_size) {
    hints.max_width = static_cast<int>(std::lround(max_size->width));
    hints.max_height = static_cast<int>(std::lround(max_size->height));
    mask |= GDK_HINT_MAX_SIZE;
  }
  if (mask != 0) gtk_window_set_geometry_hints(widget, nullptr, &hints, static_cast<GdkWindowHints>(mask));
}

// A window's backdrop (`WindowConfig::backdrop`): its frame, and the frame as the X server keeps it for the
// window, made at the window's first draw. Every draw paints the part it redraws from the server's copy,
// beneath the page: a page redraws only what changed and lays its translucent parts over what is
// there, so the backdrop goes under each of its frames, and nothing is sent to the server again.
//
// Its dimming (`WindowConfig::backdrop_dim`) is laid over it until the page says its own shade lies over
// the picture (bridge.js's `shaded`), and then from the window's next draw on, which a new frame of the
// page's brings: a frame reaches the window through the page's compositor, a tenth of a second or more
// after the message under load, and undimmed at once the picture would show bare until then.
class Backdrop {
 public:
  static constexpr char kKey[] = "quimbly-backdrop";

  Backdrop(platform::Frame frame, double dim) : frame_(std::move(frame)), dim_(std::clamp(dim, 0.0, 1.0)) {}
  ~Backdrop() {
    if (on_server_ != nullptr) cairo_surface_destroy(on_server_);
  }
  Backdrop(const Backdrop&) = delete;
  Backdrop& operator=(const Backdrop&) = delete;

  static gboolean draw(GtkWidget* window, cairo_t* cairo, gpointer data) {
    auto* backdrop = static_cast<Backdrop*>(data);
    const int width = gtk_widget_get_allocated_width(window);
    const int height = gtk_widget_get_allocated_height(window);
    if (backdrop->on_server_ == nullptr || backdrop->width_ != width || backdrop->height_ != height) {
      backdrop->send(gtk_widget_get_window(window), width, height);
    }
    if (backdrop->on_server_ == nullptr) return FALSE;
    if (backdrop->page_shades_ && backdrop->dim_ > 0) {
      backdrop->dim_ = 0;
      gtk_widget_queue_draw(window);  // where this draw does not reach as well
    }
    cairo_save(cairo);
    cairo_set_operator(cairo, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cairo, backdrop->on_server_, 0, 0);
    cairo_paint(cairo);
    if (backdrop->dim_ > 0) {
      cairo_set_operator(cairo, CAIRO_OPERATOR_OVER);
      cairo_set_source_rgba(cairo, 0, 0, 0, backdrop->dim_);
      cairo_paint(cairo);
    }
    cairo_restore(cairo);
    return FALSE;  // the page next
  }

  // The page of `window` shades the picture itself: undimmed from the window's next draw on, which is
  // asked for here, since a page that has drawn its last frame (an overlay without the bar) brings none.
  // Nothing for a window without a backdrop.
  static void page_shades(GtkWidget* window) {
    auto* backdrop = static_cast<Backdrop*>(g_object_get_data(G_OBJECT(window), kKey));
    if (backdrop == nullptr) return;
    backdrop->page_shades_ = true;
    gtk_widget_queue_draw(window);
  }

 private:
  // The frame, stretched over `width` × `height` logical pixels (one to one when the window is as big as
  // the frame), into a surface of the server's, once.
  void send(GdkWindow* window, int width, int height) {
    if (on_server_ != nullptr) cairo_surface_destroy(on_server_);
    on_server_ = nullptr;
    if (window == nullptr || width <= 0 || height <= 0 || frame_.width() == 0 || frame_.height() == 0) return;
    cairo_surface_t* image = pixels();
    if (image == nullptr) return;
    on_server_ = gdk_window_create_similar_surface(window, CAIRO_CONTENT_COLOR, width, height);
    width_ = width;
    height_ = height;
    cairo_t* into = cairo_create(on_server_);
    // In logical pixels: on a display of two pixels a point, the server's surface has two pixels a
    // logical one, and the frame's pixels land one to one.
    cairo_scale(into, static_cast<double>(width) / frame_.width(), static_cast<double>(height) / frame_.height());
    cairo_set_operator(into, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(into, image, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(into), CAIRO_FILTER_GOOD);
    cairo_paint(into);
    cairo_destroy(into);
    cairo_surface_destroy(image);
  }

  // The frame as a cairo image: its own pixels where they are laid out as cairo's (the X server's usual
  // 32-bit words), else converted.
  cairo_surface_t* pixels() {
    const int width = static_cast<int>(frame_.width());
    const int height = static_cast<int>(frame_.height());
    if (frame_.layout() == platform::Frame::Layout::bgrx && frame_.stride() % 4 == 0) {
      return cairo_image_surface_create_for_data(const_cast<unsigned char*>(frame_.bytes()), CAIRO_FORMAT_RGB24, width,
                                                 height, static_cast<int>(frame_.stride()));
    }
    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(image);
      return nullptr;
    }
    cairo_surface_flush(image);
    unsigned char* out = cairo_image_surface_get_data(image);
    const int out_stride = cairo_image_surface_get_stride(image);
    const image::Picture rgba = frame_.picture();
    for (int y = 0; y < height; ++y) {
      auto* row = reinterpret_cast<std::uint32_t*>(out + static_cast<std::size_t>(y) * out_stride);
      for (int x = 0; x < width; ++x) {
        const std::uint8_t* pixel = rgba.pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
        row[x] = (std::uint32_t{pixel[0]} << 16) | (std::uint32_t{pixel[1]} << 8) | pixel[2];
      }
    }
    cairo_surface_mark_dirty(image);
    return image;
  }

  platform::Frame frame_;
  double dim_ = 0;  // the alpha of the black laid over the picture; 0 once the page shades it
  bool page_shades_ = false;
  cairo_surface_t* on_server_ = nullptr;
  int width_ = 0;
  int height_ = 0;
};

// What the user does on a window with a backdrop before its page listens. Such a window is on the
// screen, showing its backdrop, from its first frame on, and the user may well press, drag or type on it
// before the page could hear it: the page would never learn of a press it missed, and a drag begun
// then would be lost. So the web view's input is held from its making until its page says it listens
// (bridge.js's `listening`, once its handlers are in place), then handed to it in the order it came.
// Neither the end of the load nor a frame drawn after it tells that: WebKit reports the load finished
// before it has run the page's module scripts (which come in through the page scheme, served on this
// loop), and a frame may be drawn before them too; input handed on then reaches a page without its
// handlers, and the drag is lost. Consecutive moves of the pointer are held as the last one.
class HeldInput {
 public:
  // Events held at most: a slip of the hand is a few presses and keys; beyond, the oldest are the ones
  // a page is least likely to need.
  static constexpr std::size_t kMost = 256;

  ~HeldInput() {
    for (GdkEvent* event : events_) gdk_event_free(event);
  }

  static void hold(WebKitWebView* view) {
    auto* held = new HeldInput;
    g_object_set_data_full(G_OBJECT(view), kKey, held, +[](gpointer owned) { delete static_cast<HeldInput*>(owned); });
    for (const char* signal : {"button-press-event", "button-release-event", "motion-notify-event", "key-press-event",
                               "key-release-event", "scroll-event"}) {
      g_signal_connect(view, signal, G_CALLBACK(&HeldInput::take), held);
    }
  }

  // The page of `view` listens: what it holds goes to the page, after the message that said so has
  // been answered, and from then on the input goes to the page as it comes. Nothing for a view that
  // holds nothing.
  static void page_listens(WebKitWebView* view) {
    if (g_object_get_data(G_OBJECT(view), kKey) == nullptr) return;
    g_object_ref(view);
    g_idle_add_full(G_PRIORITY_DEFAULT, +[](gpointer widget) -> gboolean {
      if (auto* held = static_cast<HeldInput*>(g_object_get_data(G_OBJECT(widget), kKey))) held->release();
      g_object_unref(widget);
      return G_SOURCE_REMOVE;
    }, view, nullptr);
  }

 private:
  static constexpr char kKey[] = "quimbly-held-input";

  static gboolean take(GtkWidget*, GdkEvent* event, gpointer data) {
    auto* held = static_cast<HeldInput*>(data);
    if (held->listening_) return FALSE;
    if (event->type == GDK_MOTION_NOTIFY && !held->events_.empty() && held->events_.back()->type == GDK_MOTION_NOTIFY) {
      gdk_event_free(held->events_.back());
      held->events_.back() = gdk_event_copy(event);
      return TRUE;
    }
    if (held->events_.size() == kMost) {
      gdk_event_free(held->events_.front());
      held->events_.erase(held->events_.begin());
    }
    held->events_.push_back(gdk_event_copy(event));
    return TRUE;
  }

  void release() {
    if (listening_) return;
    listening_ = true;
    auto events = std::move(events_);
    events_.clear();
    for (GdkEvent* given : events) {
      gtk_main_do_event(given);  // as GTK hands on the events it reads, grabs included
      gdk_event_free(given);
    }
  }

  std::vector<GdkEvent*> events_;
  bool listening_ = false;  // the page listens: the held input has gone to it
};

}  // namespace

PageSource packed_pages() {
  return [](std::string_view path) -> std::optional<std::string> {
    auto resource = page_resource(path);
    if (!resource) return std::nullopt;
    auto bytes = resources::find(*resource);
    if (!bytes) return std::nullopt;
    return std::string(*bytes);
  };
}

// ---- The GTK side --------------------------------------------------------------------------------------

// What a window's signals need: its shell and which window it is.
struct Binding {
  Shell* shell;
  std::uint64_t id;
  std::string label;
};

// How often a web process checks its memory use.
constexpr double kMemoryCheckSeconds = 300;

struct Shell::Native {
  GMainLoop* loop = nullptr;
  WebKitWebContext* web_context = nullptr;
  xcb_connection_t* xcb = nullptr;  // thread-safe: the pointer is asked from any thread
  xcb_window_t root = 0;
  gboolean system_prefers_dark = FALSE;
  struct View {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool closing_by_program = false;
    Frame frame;
    bool overlay = false;  // covers what it was given, never fitted into the work area
  };

  std::map<std::uint64_t, View> views;
  std::map<std::uint64_t, std::unique_ptr<Binding>> bindings;

  ~Native() {
    // The windows' signals no longer reach the shell, which is going.
    for (auto& [id, binding] : bindings) binding->shell = nullptr;
    auto remaining = std::move(views);
    for (auto& [id, view] : remaining) gtk_widget_destroy(view.window);
    if (web_context != nullptr) g_object_unref(web_context);
    if (loop != nullptr) g_main_loop_unref(loop);
    if (xcb != nullptr) xcb_disconnect(xcb);
  }

  // The pages' one web context, made with the first window (`run` has named the application's folders
  // by then). What WebKit keeps on disk (the pages' storage, its caches) goes under the application's own
  // data and cache folders, never into the folders WebKit would name after the executable; with either
  // folder unknown it keeps nothing.
  void make_web_context(Shell* shell, const Result<std::filesystem::path>& data,
                        const Result<std::filesystem::path>& cache) {
    WebKitWebsiteDataManager* manager =
        data && cache ? webkit_website_data_manager_new("base-data-directory", (*data / "webkit").c_str(),
                                                        "base-cache-directory", (*cache / "webkit").c_str(), nullptr)
                      : webkit_website_data_manager_new_ephemeral();
    // A web process checks its own memory use at every poll of WebKit's memory pressure handler by
    // reading its whole memory map, some ten milliseconds each time, by default every 30 s all day long.
    // The pages are small and long-lived, so a check every few minutes is enough for them.
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_poll_interval(pressure, kMemoryCheckSeconds);
    web_context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager,
                                                  "memory-pressure-settings", pressure, nullptr));
    webkit_memory_pressure_settings_free(pressure);
    g_object_unref(manager);
    webkit_web_context_register_uri_scheme(web_context, kScheme, &Native::serve, shell, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    // Nothing the pages do is worth keeping on disk between runs.
    webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  }

  View* find(std::uint64_t id) {
    auto it = views.find(id);
    return it == views.end() ? nullptr : &it->second;
  }

  // Serves the page set, and the page files (under "files/") from the program's file handler: any other
  // path does not exist.
  static void serve(WebKitURISchemeRequest* request, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
    while (path.starts_with('/')) path.erase(0, 1);
    if (path.empty()) path = "quimbly.html";
    const bool ours = std::string_view(webkit_uri_scheme_request_get_uri(request)).starts_with(kPageRoot);
    if (ours && path.starts_with(kFiles)) return serve_file(shell, request, path.substr(sizeof kFiles - 1));
    std::optional<std::string> body;
    if (ours) body = shell->pages_(path);
    if (!body) return refuse(request, path);
    finish(request, std::move(*body), std::string(page_content_type(path)), false);
  }

  static void refuse(WebKitURISchemeRequest* request, const std::string& path) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  }

  // Answers `request` with `body` of media type `type`; a page file is never kept in a cache, so a
  // changed file is read again.
  static void finish(WebKitURISchemeRequest* request, std::string body, const std::string& type, bool uncached) {
    auto* text = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(text->data(), text->size(),
                                               [](gpointer owned) { delete static_cast<std::string*>(owned); }, text);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    // WebKit takes the response's type from these headers once they are given, and refuses a stylesheet
    // or a script of no type under "nosniff": the type goes in them too.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", kPageSecurityPolicy);
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    if (uncached) soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // Keeps a reference to a WebKit object that a worker answers. WebKit's objects belong to the main
  // thread, and the worker's copy of the answer may well be the last one to go: the reference is let go
  // on the main thread. Once the loop has ended it is kept, since letting it go on a worker could race
  // the shell's own teardown.
  template <typename T, typename Release>
  static std::shared_ptr<T> held_on_main(Shell* shell, T* object, Release release) {
    return std::shared_ptr<T>(object, [shell, release](T* held) {
      (void)shell->run_on_main([held, release] { release(held); });
    });
  }

  // A page file comes from the program's file handler, which reads it on a worker; the request is
  // finished back on the main thread.
  static void serve_file(Shell* shell, WebKitURISchemeRequest* request, std::string name) {
    auto held = held_on_main(shell, WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)),
                             [](WebKitURISchemeRequest* kept) { g_object_unref(kept); });
    shell->page_file(name, [shell, held, name](Result<PageFile> file) {
      (void)shell->run_on_main([held, name, file = std::move(file)]() mutable {
        if (file) return finish(held.get(), std::move(file->bytes), file->type, true);
        refuse(held.get(), kFiles + name);
      });
    });
  }

  // Pages stay in the page set: any other navigation, and every new window, is refused.
  // A page's alert and confirmation questions, asked in the page's own window with its title: WebKit's
  // own dialog is titled with the page's address.
  static gboolean script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer) {
    const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    GtkWindow* parent = GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
    const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
    GtkWidget* asked = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                              confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                              confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
                                              webkit_script_dialog_get_message(dialog));
    if (parent != nullptr && gtk_window_get_title(parent) != nullptr) {
      gtk_window_set_title(GTK_WINDOW(asked), gtk_window_get_title(parent));
    }
    const gint answer = gtk_dialog_run(GTK_DIALOG(asked));
    gtk_widget_destroy(asked);
    if (confirm) webkit_script_dialog_confirm_set_confirmed(dialog, answer == GTK_RESPONSE_OK);
    return TRUE;
  }

  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri == nullptr || !std::string_view(uri).starts_with(kPageRoot)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  // A page's message: a command call or an event. The window is the one this handler belongs to.
  //
  // WebKit lends the JavaScript context of the message only while this handler runs, and lets it go
  // once it has been idle a while: a value made in it afterwards, or a context kept beyond WebKit's own
  // use, takes strings WebKit still uses down with it when it goes, and the program dies in WebKit's
  // allocator. So the message is read into plain data here, and the reply is given before the handler
  // returns: the answer itself when it came meanwhile, else null, and the answer follows as plain data
  // (JSON text in a call of window.__quimblyAnswer(id, answer) in the calling page) whenever and from
  // whichever thread it comes.
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* binding = static_cast<Binding*>(data);
    Shell* shell = binding->shell;
    if (shell == nullptr) return FALSE;
    char* text = jsc_value_to_json(value, 0);
    auto message = json::parse(text != nullptr ? text : "");
    g_free(text);
    auto kind = [&](std::string_view name) {
      return message && message->is_object() && message->value("kind", "") == name;
    };
    auto reply_with = [&](const std::optional<std::string>& answer) {
      JSCContext* context = jsc_value_get_context(value);
      JSCValue* result = answer ? jsc_value_new_from_json(context, answer->c_str()) : jsc_value_new_null(context);
      webkit_script_message_reply_return_value(reply, result);
      g_object_unref(result);
    };
    // The call's id, as the page gave it: only the page's own answers are routed by it.
    std::optional<std::string> id;
    if (message && message->is_object() && message->contains("id") &&
        ((*message)["id"].is_string() || (*message)["id"].is_number_integer())) {
      id = json::compact((*message)["id"]);
    }
    if (!id) {
      reply_with(json::compact(json::Record{{"error", "bad message"}}));
      return TRUE;
    }
    // What the answer finds when it comes: still in this handler (it is replied with), or after it.
    struct Pending {
      bool in_handler = true;
      std::optional<std::string> early;
    };
    auto pending = std::make_shared<Pending>();
    auto answer = [shell, window = binding->id, id = *id, pending](Result<json::Record> outcome) {
      json::Record wrapped = json::Record::object();
      if (outcome) {
        wrapped["ok"] = std::move(*outcome);
      } else {
        wrapped["error"] = std::move(outcome).error();
      }
      (void)shell->run_on_main([shell, window, id, pending, text = json::compact(wrapped)]() mutable {
        if (pending->in_handler) {
          pending->early = std::move(text);
          return;
        }
        Native::View* view = shell->native_->find(window);
        if (view == nullptr) return;  // the window has gone, and its page with it
        const std::string script =
            fmt::format("window.__quimblyAnswer && window.__quimblyAnswer({}, {});", id, text);
        webkit_web_view_evaluate_javascript(view->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
      });
    };
    if (kind("invoke") && message->contains("command") && (*message)["command"].is_string()) {
      json::Value args = message->contains("args") ? (*message)["args"] : json::Value::object();
      if ((*message)["command"] == kFileDialogCall) {
        answer_dialog_call(shell->dialogs_, args, Answer(std::string(kFileDialogCall), answer));
      } else {
        shell->invoke(binding->label, (*message)["command"].get<std::string>(), std::move(args), answer);
      }
    } else if (kind("listening")) {
      if (Native::View* view = shell->native_->find(binding->id)) HeldInput::page_listens(view->view);
      answer(json::Record(nullptr));
    } else if (kind("shaded")) {
      if (Native::View* view = shell->native_->find(binding->id)) Backdrop::page_shades(view->window);
      answer(json::Record(nullptr));
    } else if (kind("emit") && message->contains("event") && (*message)["event"].is_string()) {
      json::Value payload = message->contains("payload") ? (*message)["payload"] : json::Value(nullptr);
      shell->page_emit(binding->label, (*message)["event"].get<std::string>(), std::move(payload));
      answer(json::Record(nullptr));
    } else {
      answer(std::unexpected(std::string("bad message")));
    }
    pending->in_handler = false;
    reply_with(pending->early);
    return TRUE;
  }

  // ---- Context menus ----

  // What a right click shows. WebKit's own menu of a web page (Back, Forward, Stop, Reload, open a
  // link, save an image) never shows: over an editable field or selected text only its editing entries
  // stay (cut, copy, paste, select all, spelling), and elsewhere the window's own entries take its
  // place, or nothing shows when the window has none. A page that handles the right click itself (its
  // own menu, or none) has no menu here.
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                                  gpointer data) {
    auto* binding = static_cast<Binding*>(data);
    if (binding->shell == nullptr) return TRUE;
    if (webkit_hit_test_result_context_is_editable(hit) || webkit_hit_test_result_context_is_selection(hit)) {
      keep_editing(menu);
      return webkit_context_menu_get_n_items(menu) == 0;
    }
    // An empty menu is a right click the page took for itself (it prevented the default): WebKit asks
    // to show one all the same once it has shown any menu in this view.
    if (webkit_context_menu_get_n_items(menu) == 0) return TRUE;
    const std::vector<MenuEntry> entries = binding->shell->menu_entries(binding->label);
    if (entries.empty()) return TRUE;
    webkit_context_menu_remove_all(menu);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const MenuEntry& entry = entries[i];
      // WebKit finds a chosen entry's action by its name: each has its own.
      GSimpleAction* action = g_simple_action_new(fmt::format("entry-{}", i).c_str(), nullptr);
      g_signal_connect_data(action, "activate", G_CALLBACK(&Native::on_entry_chosen), new Chosen{binding, entry},
                            +[](gpointer chosen, GClosure*) { delete static_cast<Chosen*>(chosen); }, GConnectFlags{});
      webkit_context_menu_append(menu, webkit_context_menu_item_new_from_gaction(G_ACTION(action), entry.text.c_str(), nullptr));
      g_object_unref(action);
    }
    return FALSE;
  }

  // An entry of a window's own menu, as its action carries it.
  struct Chosen {
    Binding* binding;
    MenuEntry entry;
  };

  static void on_entry_chosen(GSimpleAction*, GVariant*, gpointer data) {
    auto* chosen = static_cast<Chosen*>(data);
    if (chosen->binding->shell != nullptr) chosen->binding->shell->menu_entry_chosen(chosen->binding->label, chosen->entry);
  }

  static bool is_editing(WebKitContextMenuAction action) {
    switch (action) {
      case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
      case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
      case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
      case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
      case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
      case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
      case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
      case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
        return true;
      default:
        return false;
    }
  }

  // Takes every entry but the editing ones out of `menu`, and the separators left at its ends or
  // side by side.
  static void keep_editing(WebKitContextMenu* menu) {
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    bool after_separator = true;  // none at the top
    for (GList* at = items; at != nullptr; at = at->next) {
      auto* item = WEBKIT_CONTEXT_MENU_ITEM(at->data);
      const bool separator = webkit_context_menu_item_is_separator(item);
      const bool kept = separator ? !after_separator : is_editing(webkit_context_menu_item_get_stock_action(item));
      if (kept) {
        after_separator = separator;
      } else {
        webkit_context_menu_remove(menu, item);
      }
    }
    g_list_free(items);
    WebKitContextMenuItem* last = webkit_context_menu_last(menu);
    if (last != nullptr && webkit_context_menu_item_is_separator(last)) webkit_context_menu_remove(menu, last);
  }

  // ---- Files dragged out of a window ----
  //
  // The drag's source is an invisible widget of its own, not the web view: WebKit runs its own page
  // drags through the web view's drag signals and would take this one for one of them. The widget and
  // what the drag needs live until the drag ends.

  struct OutDrag {
    Shell* shell = nullptr;
    GtkWidget* source = nullptr;
    GtkWidget* view = nullptr;  // the web view pressed on; null once it is gone (a weak pointer)
    std::vector<std::string> uris;
    std::function<void(const FileDragEnd&)> ended;
    bool failed = false;  // GTK gave the drag up: cancelled, or let go where nothing takes files
    bool reported = false;

    ~OutDrag() {
      if (view != nullptr) g_object_remove_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&view));
    }
  };

  // The drag held the pointer from the press on: the web view never saw the button go up and would
  // take the next press for none. It hears the release now, where the pointer is, and, when the pointer
  // has left it meanwhile, that it has left: the crossing came while the drag held the pointer, and the
  // page would keep whatever it shows while the pointer is on it (an open pile) until the pointer came
  // back and left again.
  static void end_press_in(GtkWidget* view) {
    GdkWindow* window = gtk_widget_get_window(view);
    if (window == nullptr) return;
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(window)));
    double x = 0, y = 0;
    gdk_window_get_device_position_double(window, pointer, &x, &y, nullptr);
    gint root_x = 0, root_y = 0;
    gdk_window_get_origin(window, &root_x, &root_y);

    // What the two events say alike: where, when and from which device, sent by us.
    auto at_pointer = [&](GdkEvent* event, auto& fields) {
      fields.window = GDK_WINDOW(g_object_ref(window));
      fields.send_event = TRUE;
      fields.time = GDK_CURRENT_TIME;
      fields.x = x;
      fields.y = y;
      fields.x_root = root_x + x;
      fields.y_root = root_y + y;
      gdk_event_set_device(event, pointer);
    };

    GdkEvent* release = gdk_event_new(GDK_BUTTON_RELEASE);
    at_pointer(release, release->button);
    release->button.button = 1;
    release->button.state = GDK_BUTTON1_MASK;
    gtk_widget_event(view, release);
    gdk_event_free(release);

    const bool inside = x >= 0 && y >= 0 && x < gdk_window_get_width(window) && y < gdk_window_get_height(window);
    if (inside) return;
    GdkEvent* leave = gdk_event_new(GDK_LEAVE_NOTIFY);
    at_pointer(leave, leave->crossing);
    leave->crossing.mode = GDK_CROSSING_NORMAL;
    leave->crossing.detail = GDK_NOTIFY_NONLINEAR;
    gtk_widget_event(view, leave);
    gdk_event_free(leave);
  }

  static void on_out_data(GtkWidget*, GdkDragContext*, GtkSelectionData* selection, guint, guint, gpointer data) {
    auto* drag = static_cast<OutDrag*>(data);
    std::vector<gchar*> list;
    for (std::string& uri : drag->uris) list.push_back(uri.data());
    list.push_back(nullptr);
    gtk_selection_data_set_uris(selection, list.data());
  }

  // Keeps GTK from sliding the icon back to where the drag began: the pile it came from is no longer
  // under it. The end is reported by "drag-end", which follows.
  static gboolean on_out_failed(GtkWidget*, GdkDragContext*, GtkDragResult, gpointer data) {
    static_cast<OutDrag*>(data)->failed = true;
    return TRUE;
  }

  static void on_out_end(GtkWidget*, GdkDragContext* context, gpointer data) {
    auto* drag = static_cast<OutDrag*>(data);
    if (drag->reported) return;
    drag->reported = true;
    FileDragEnd end;
    // GTK reports a drop on the bare desktop (no program there) as a success at the X level; it has
    // given the drag up all the same.
    end.cancelled = drag->failed || !gdk_drag_drop_succeeded(context);
    if (drag->shell != nullptr) end.position = drag->shell->pointer_position();
    auto ended = std::move(drag->ended);
    // The widget goes once GTK has finished with the drag that ends in this signal.
    g_idle_add(+[](gpointer widget) -> gboolean {
      gtk_widget_destroy(static_cast<GtkWidget*>(widget));
      return G_SOURCE_REMOVE;
    }, drag->source);
    if (drag->view != nullptr) end_press_in(drag->view);
    if (ended) ended(end);
  }

  // ---- Files dragged from other programs onto a window ----
  //
  // GTK hands a drag's data only when asked: it is asked once when the drag comes over the window (to
  // tell whether it carries files) and again when it is dropped. The web view's own drop handling is
  // kept out: a file dropped on a page must not open in it.

  struct Drag {
    Binding* binding = nullptr;
    bool over = false;     // the drag is over the window and its files are known
    bool asking = false;   // its data was asked for on arrival, not answered yet
    bool dropping = false; // its data was asked for at the drop
    int x = 0;
    int y = 0;
  };

  static GdkAtom uri_list() { return gdk_atom_intern_static_string("text/uri-list"); }

  static std::vector<std::string> local_paths(GtkSelectionData* data) {
    std::vector<std::string> paths;
    if (data == nullptr || gtk_selection_data_get_length(data) < 0) return paths;
    gchar** uris = gtk_selection_data_get_uris(data);
    if (uris == nullptr) return paths;
    for (gchar** uri = uris; *uri != nullptr; ++uri) {
      if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
        paths.emplace_back(path);
        g_free(path);
      }
    }
    g_strfreev(uris);
    return paths;
  }

  static gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    auto* drag = static_cast<Drag*>(data);
    drag->x = x;
    drag->y = y;
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    if (drag->over) {
      if (drag->binding->shell != nullptr) drag->binding->shell->drag_event(drag->binding->id, WindowEventKind::drag_moved, {}, x, y);
    } else if (!drag->asking) {
      drag->asking = true;
      gtk_drag_get_data(widget, context, uri_list(), time);
    }
    return TRUE;
  }

  static void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
    auto* drag = static_cast<Drag*>(data);
    const bool was_over = drag->over;
    drag->over = false;
    drag->asking = false;
    g_signal_stop_emission_by_name(widget, "drag-leave");
    if (was_over && drag->binding->shell != nullptr) {
      drag->binding->shell->drag_event(drag->binding->id, WindowEventKind::drag_left, {}, drag->x, drag->y);
    }
  }

  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    auto* drag = static_cast<Drag*>(data);
    drag->x = x;
    drag->y = y;
    drag->dropping = true;
    gtk_drag_get_data(widget, context, uri_list(), time);
    return TRUE;
  }

  static void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection,
                           guint, guint time, gpointer data) {
    auto* drag = static_cast<Drag*>(data);
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    std::vector<std::string> paths = local_paths(selection);
    Shell* shell = drag->binding->shell;
    if (drag->dropping) {
      drag->dropping = false;
      drag->over = false;
      drag->asking = false;
      gtk_drag_finish(context, !paths.empty(), FALSE, time);
      if (shell != nullptr) shell->drag_event(drag->binding->id, WindowEventKind::dropped, std::move(paths), drag->x, drag->y);
      return;
    }
    if (!drag->asking) return;  // the drag left before its data came
    drag->asking = false;
    drag->over = true;
    if (shell != nullptr) shell->drag_event(drag->binding->id, WindowEventKind::drag_entered, std::move(paths), drag->x, drag->y);
  }

  static void accept_file_drops(GtkWidget* view, Binding* binding) {
    static const GtkTargetEntry kTargets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
    gtk_drag_dest_set(view, static_cast<GtkDestDefaults>(0), kTargets, 1,
                      static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_MOVE | GDK_ACTION_LINK));
    auto* drag = new Drag{binding};
    g_object_set_data_full(G_OBJECT(view), "quimbly-drag", drag, +[](gpointer p) { delete static_cast<Drag*>(p); });
    g_signal_connect(view, "drag-motion", G_CALLBACK(&Native::on_drag_motion), drag);
    g_signal_connect(view, "drag-leave", G_CALLBACK(&Native::on_drag_leave), drag);
    g_signal_connect(view, "drag-drop", G_CALLBACK(&Native::on_drag_drop), drag);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(&Native::on_drag_data), drag);
  }

  // ---- Window signals: the desktop's and the user's doing ----

  static gboolean on_configure(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* binding = static_cast<Binding*>(data);
    if (binding->shell != nullptr) binding->shell->window_changed(binding->id, GTK_WINDOW(widget));
    return FALSE;
  }

  // GTK also reports the focus lost while another program holds the keyboard for a moment (our own
  // global shortcuts grab their keys): the window keeps the focus all along, and a shortcut that asks
  // whether it has the focus must hear yes. So the record follows where the X server sends the keys.
  static gboolean on_focus(GtkWidget* widget, GdkEventFocus*, gpointer data) {
    auto* binding = static_cast<Binding*>(data);
    if (binding->shell != nullptr) binding->shell->focus_changed(binding->id, holds_keyboard(widget));
    return FALSE;
  }

  // Whether the X server's keyboard focus is on `widget`'s window or a window inside it. The windows on
  // the way up belong to other programs too (the window manager's frames, a dialog), which may be gone by
  // the time they are asked about: such an error is caught here, where GDK would end the program.
  static bool holds_keyboard(GtkWidget* widget) {
    GdkWindow* own = gtk_widget_get_window(widget);
    if (own == nullptr || !GDK_IS_X11_WINDOW(own)) return gtk_window_has_toplevel_focus(GTK_WINDOW(widget));
    GdkDisplay* display = gdk_window_get_display(own);
    gdk_x11_display_error_trap_push(display);
    const bool holds = focus_within(GDK_WINDOW_XDISPLAY(own), GDK_WINDOW_XID(own));
    gdk_x11_display_error_trap_pop_ignored(display);
    return holds;
  }

  static bool focus_within(::Display* x, ::Window target) {
    ::Window focused = 0;
    int revert = 0;
    XGetInputFocus(x, &focused, &revert);
    const ::Window root = DefaultRootWindow(x);
    while (focused != 0 && focused != PointerRoot && focused != root) {
      if (focused == target) return true;
      ::Window root_return = 0, parent = 0, *children = nullptr;
      unsigned int count = 0;
      if (XQueryTree(x, focused, &root_return, &parent, &children, &count) == 0) return false;
      if (children != nullptr) XFree(children);
      focused = parent;
    }
    return false;
  }

  static void on_scale(GObject* widget, GParamSpec*, gpointer data) {
    auto* binding = static_cast<Binding*>(data);
    if (binding->shell != nullptr) binding->shell->window_changed(binding->id, GTK_WINDOW(widget));
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* binding = static_cast<Binding*>(data);
    if (binding->shell != nullptr) binding->shell->close_requested(binding->id);
    return TRUE;  // the shell decides whether the window goes
  }

  static void on_web_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
    // The program's own termination (none today) is no crash to recover from.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    keep_descriptors_from_page_processes();
    webkit_web_view_reload(view);
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* binding = static_cast<Binding*>(data);
    if (binding->shell != nullptr) binding->shell->window_gone(binding->id);
  }
};

// ---- Opening and the event loop ------------------------------------------------------------------------

Shell::Shell(Folders folders, PageSource pages)
    : RecordKeepingShell(std::move(folders)), pages_(std::move(pages)), native_(std::make_unique<Native>()) {}

Shell::~Shell() {
  // A drain still scheduled would run on a shell that is gone.
  {
    std::lock_guard lock(mutex_);
    if (drain_source_ != nullptr) {
      g_source_destroy(drain_source_);
      g_source_unref(drain_source_);
    }
    drain_source_ = nullptr;
    if (idle_source_ != 0) g_source_remove(idle_source_);
    idle_source_ = 0;
  }
  // The windows and their pages go with the GTK side, on the main thread that made them.
  native_.reset();
}

Result<std::unique_ptr<Shell>> Shell::open(Folders folders, PageSource pages) {
  // WebKit's system-wide memory monitor reads the system's and the session's memory figures every few
  // seconds, all day long, on a thread of this process (about 5 ms of CPU each time on a slow machine,
  // more than everything else the resting pet does), to tell web processes when the system runs short.
  // The pages here are few and small, and each web process still checks its own use (see
  // kMemoryCheckSeconds). Read when the first web context is made; a value the user set is kept.
  g_setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", FALSE);
  // GTK opens the display the environment names; only X11 is supported (XWayland included).
  gdk_set_allowed_backends("x11");
  // The program keeps the C library's "C" locale (numbers, texts); its languages are its own business.
  gtk_disable_setlocale();
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the X display");
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return fail("cannot open the X display");
  std::unique_ptr<Shell> shell(new Shell(std::move(folders), std::move(pages)));
  Native& native = *shell->native_;
  native.loop = g_main_loop_new(nullptr, FALSE);
  {
    // The source that drains the posted tasks: made once, and made ready by the first task after each
    // drain. A hand-off to the main thread comes up to 28 times a second (the pointer tracker's), so it
    // allocates and attaches nothing: it only wakes the loop.
    struct DrainSource {
      GSource source;
      Shell* shell;
    };
    static GSourceFuncs drain_functions = {
        nullptr, nullptr,
        +[](GSource* source, GSourceFunc, gpointer) -> gboolean {
          g_source_set_ready_time(source, -1);
          reinterpret_cast<DrainSource*>(source)->shell->drain();
          return G_SOURCE_CONTINUE;
        },
        nullptr, nullptr, nullptr};
    GSource* drain = g_source_new(&drain_functions, sizeof(DrainSource));
    reinterpret_cast<DrainSource*>(drain)->shell = shell.get();
    g_source_set_priority(drain, G_PRIORITY_DEFAULT);
    g_source_attach(drain, nullptr);
    std::lock_guard lock(shell->mutex_);
    shell->drain_source_ = drain;
  }
  // The pointer is asked from any thread: a connection of its own, which XCB makes thread-safe.
  int screen_number = 0;
  native.xcb = xcb_connect(gdk_display_get_name(display), &screen_number);
  if (xcb_connection_has_error(native.xcb) != 0) return fail("cannot open the X display");
  auto screens = xcb_setup_roots_iterator(xcb_get_setup(native.xcb));
  for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
  native.root = screens.data->root;

  GtkSettings* settings = gtk_settings_get_default();
  if (settings != nullptr) {
    g_object_get(settings, "gtk-application-prefer-dark-theme", &native.system_prefers_dark, nullptr);
  }
  Shell* raw = shell.get();
  g_signal_connect_swapped(display, "monitor-added", G_CALLBACK(+[](Shell* s) { s->refresh_displays(); }), raw);
  g_signal_connect_swapped(display, "monitor-removed", G_CALLBACK(+[](Shell* s) { s->refresh_displays(); }), raw);
  g_signal_connect_swapped(gdk_display_get_default_screen(display), "monitors-changed",
                           G_CALLBACK(+[](Shell* s) { s->refresh_displays(); }), raw);
  shell->refresh_displays();
  return shell;
}

void Shell::run_loop() { g_main_loop_run(native_->loop); }

void Shell::exit_asked() {
  // Thread-safe; a loop not yet running sees the status when `ready` returns.
  g_main_loop_quit(native_->loop);
}

void Shell::task_queued() {
  if (drain_scheduled_ || drain_source_ == nullptr) return;
  drain_scheduled_ = true;
  // From another thread this wakes the loop.
  g_source_set_ready_time(drain_source_, 0);
}

Status Shell::post_when_idle(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  idle_tasks_.push_back(std::move(task));
  if (idle_source_ != 0) return ok();
  idle_source_ = g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        auto* shell = static_cast<Shell*>(data);
        std::function<void()> task;
        {
          std::lock_guard lock(shell->mutex_);
          if (shell->idle_tasks_.empty()) {
            shell->idle_source_ = 0;
            return G_SOURCE_REMOVE;
          }
          task = std::move(shell->idle_tasks_.front());
          shell->idle_tasks_.pop_front();
        }
        // One task a turn of the loop, so that what came meanwhile goes first.
        task();
        return G_SOURCE_CONTINUE;
      },
      this, nullptr);
  return ok();
}

void Shell::queue_emptied() { drain_scheduled_ = false; }

void Shell::drain() {
  while (auto task = take_task(true)) task();
}

// ---- Windows -------------------------------------------------------------------------------------------

void Shell::apply(const WindowRecord& now, Change change) {
  (void)run_on_main([this, now, change] {
    if (change == Change::created) {
      make_window(now);
      return;
    }
    Native::View* view = native_->find(now.id);
    if (view == nullptr) return;
    auto* widget = GTK_WINDOW(view->window);
    switch (change) {
      case Change::created:
        break;
      case Change::shown:
        // A window comes onto the screen within its display's work area, wherever it was put meanwhile.
        if (!gtk_widget_get_visible(view->window)) fit_in_work_area(now.id);
        keep_above_owner(now);
        gtk_widget_show(view->window);
        break;
      case Change::hidden:
        gtk_widget_hide(view->window);
        break;
      case Change::titled:
        gtk_window_set_title(widget, now.title.c_str());
        break;
      case Change::resized: {
        const int width = to_logical(now.size.width, now.scale_factor);
        const int height = to_logical(now.size.height, now.scale_factor);
        if (!gtk_window_get_resizable(widget)) {
          if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget))) gtk_widget_set_size_request(child, width, height);
        } else {
          gtk_window_resize(widget, width, height);
        }
        break;
      }
      case Change::moved:
        gtk_window_move(widget, to_logical(now.position.x, now.scale_factor),
                        to_logical(now.position.y, now.scale_factor));
        break;
      case Change::focusability:
        // The window manager reads both hints: whether a click or a switch may give the window the
        // focus, and whether mapping it does.
        gtk_window_set_accept_focus(widget, now.focusable);
        gtk_window_set_focus_on_map(widget, now.focusable);
        break;
      case Change::layer:
        gtk_window_set_keep_above(widget, now.always_on_top);
        break;
      case Change::destroyed:
        view->closing_by_program = true;
        gtk_widget_destroy(view->window);
        break;
    }
  });
}

namespace {

// Whether GTK draws dark, as the pages' `prefers-color-scheme` follows it: the dark-theme preference
// (which the appearance sets) or a dark variant of the theme, named in the settings or forced by
// GTK_THEME ("Adwaita:dark").
bool theme_is_dark() {
  gboolean prefer_dark = FALSE;
  gchar* theme = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
               &theme, nullptr);
  auto dark_name = [](const char* name) {
    return name != nullptr && (g_str_has_suffix(name, "-dark") || g_str_has_suffix(name, ":dark"));
  };
  const bool dark = prefer_dark || dark_name(theme) || dark_name(g_getenv("GTK_THEME"));
  g_free(theme);
  return dark;
}

void fill(cairo_t* cairo, std::uint32_t colour, double x, double y, double width, double height) {
  cairo_set_source_rgb(cairo, ((colour >> 16) & 0xff) / 255.0, ((colour >> 8) & 0xff) / 255.0, (colour & 0xff) / 255.0);
  cairo_rectangle(cairo, x, y, width, height);
  cairo_fill(cairo);
}

// Draws a window's placeholder (`WindowConfig::placeholder`) over the whole web view, beneath each of
// its page's frames: a page that has drawn covers it; one that has not drawn yet (transparent) lets it
// through. Beneath the web view rather than in the window, which draws its frame's background there
// after its own handlers have run (GTK's solid frame is a grey box).
gboolean draw_placeholder(GtkWidget* view, cairo_t* cairo, gpointer data) {
  const auto& placeholder = *static_cast<const Placeholder*>(data);
  const int width = gtk_widget_get_allocated_width(view);
  const int height = gtk_widget_get_allocated_height(view);
  const Placeholder::Colours& colours = theme_is_dark() ? placeholder.dark : placeholder.light;
  const int side = std::min(placeholder.side_bar_width, width);
  cairo_save(cairo);
  cairo_set_operator(cairo, CAIRO_OPERATOR_SOURCE);
  fill(cairo, colours.background, 0, 0, width, height);
  if (side > 0) {
    fill(cairo, colours.side_bar, 0, 0, side - 1, height);
    fill(cairo, colours.line, side - 1, 0, 1, height);
  }
  cairo_restore(cairo);
  return FALSE;  // the page next
}

}  // namespace

void Shell::make_window(const WindowRecord& window) {
  Native& native = *native_;
  if (native.web_context == nullptr) native.make_web_context(this, app_data_dir(), app_cache_dir());
  auto& binding = native.bindings[window.id];
  binding = std::make_unique<Binding>(Binding{this, window.id, window.config.label});
  const WindowConfig& config = window.config;
  const double scale = window.scale_factor;

  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(widget), window.title.c_str());
  gtk_window_set_decorated(GTK_WINDOW(widget), config.decorations);
  gtk_window_set_resizable(GTK_WINDOW(widget), config.resizable);
  gtk_window_set_keep_above(GTK_WINDOW(widget), window.always_on_top);
  gtk_window_set_focus_on_map(GTK_WINDOW(widget), config.focus && window.focusable);
  // A window that may not take the focus says so to the window manager (the input hint); X11 still
  // hands it every click while another window has the focus, so it takes the first click as
  // `accept_first_mouse` asks, whatever that flag says.
  gtk_window_set_accept_focus(GTK_WINDOW(widget), window.focusable);
  if (!config.decorations) {
    // A frameless tool window (the pet): not a task of its own in the task bar or the pager.
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(widget), TRUE);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(widget), TRUE);
  }
  if (config.decorations && config.hidden_title) {
    // The program's own header bar with the window buttons. The page cannot reach under it here, so a
    // bar without its text would stand empty above the page: it shows the window's title, which
    // `gtk_window_set_title` keeps up to date as the language changes.
    GtkWidget* bar = gtk_header_bar_new();
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
    gtk_header_bar_set_title(GTK_HEADER_BAR(bar), window.title.c_str());
    gtk_widget_show(bar);
    gtk_window_set_titlebar(GTK_WINDOW(widget), bar);
  }
  if (config.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(widget);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(widget, visual);
    gtk_widget_set_app_paintable(widget, TRUE);
  }
  const int width = to_logical(window.size.width, scale);
  const int height = to_logical(window.size.height, scale);
  // A window the user cannot resize is exactly as big as its page asks; others start at the default.
  if (config.resizable) gtk_window_set_default_size(GTK_WINDOW(widget), width, height);
  set_size_limits(GTK_WINDOW(widget), config.min_size, config.max_size, std::nullopt);
  gtk_window_move(GTK_WINDOW(widget), to_logical(window.position.x, scale), to_logical(window.position.y, scale));

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler, nullptr);
  g_signal_connect(content, "script-message-with-reply-received::quimbly", G_CALLBACK(&Native::on_message),
                   binding.get());
  // A related view shares its web process (and the one web context).
  WebKitWebView* related = nullptr;
  if (!config.web_process_of.empty()) {
    std::optional<std::uint64_t> related_id;
    {
      std::lock_guard lock(mutex_);
      if (const WindowRecord* record = live(config.web_process_of)) related_id = record->id;
    }
    if (Native::View* other = related_id ? native.find(*related_id) : nullptr) related = other->view;
  }
  keep_descriptors_from_page_processes();
  auto* view = WEBKIT_WEB_VIEW(related != nullptr
                                   ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                  "user-content-manager", content, nullptr)
                                   : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", native.web_context,
                                                  "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* page_settings = webkit_web_view_get_settings(view);
  webkit_settings_set_allow_file_access_from_file_urls(page_settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(page_settings, FALSE);
  webkit_settings_set_enable_developer_extras(page_settings, FALSE);
  if (config.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  if (config.backdrop) HeldInput::hold(view);
  if (config.placeholder) {
    auto* placeholder = new Placeholder(*config.placeholder);
    g_object_set_data_full(G_OBJECT(view), "quimbly-placeholder", placeholder,
                           +[](gpointer owned) { delete static_cast<Placeholder*>(owned); });
    g_signal_connect(view, "draw", G_CALLBACK(&draw_placeholder), placeholder);
  }
  g_signal_connect(view, "decide-policy", G_CALLBACK(&Native::decide_policy), nullptr);
  g_signal_connect(view, "script-dialog", G_CALLBACK(&Native::script_dialog), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(&Native::on_context_menu), binding.get());
  if (config.accept_file_drops) Native::accept_file_drops(GTK_WIDGET(view), binding.get());
  if (config.resizable) {
    gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(view));
  } else {
    // Only the program sizes this window: it follows the box's size, smaller as well as bigger.
    GtkWidget* box = exact_box_new();
    gtk_widget_set_size_request(box, width, height);
    gtk_container_add(GTK_CONTAINER(box), GTK_WIDGET(view));
    gtk_container_add(GTK_CONTAINER(widget), box);
    gtk_widget_show(box);
  }
  gtk_widget_show(GTK_WIDGET(view));

  if (config.backdrop) {
    gtk_widget_set_app_paintable(widget, TRUE);
    auto* backdrop = new Backdrop(*config.backdrop, config.backdrop_dim);
    g_object_set_data_full(G_OBJECT(widget), Backdrop::kKey, backdrop,
                           +[](gpointer owned) { delete static_cast<Backdrop*>(owned); });
    g_signal_connect(widget, "draw", G_CALLBACK(&Backdrop::draw), backdrop);
  } else if (config.transparent) {
    // The window's surface holds whatever the X server had there until something is drawn over it: it is
    // cleared once when the window comes onto the screen and whenever its size changes. The page's own
    // frames replace each other (WebKit draws its whole picture, transparent parts included), so a frame
    // that only changes the picture clears nothing: a resting pet costs no more than its frames.
    auto mark = +[](GtkWidget* window, gpointer) { g_object_set_data(G_OBJECT(window), kClearNext, GINT_TO_POINTER(1)); };
    g_signal_connect(widget, "map", G_CALLBACK(mark), nullptr);
    g_signal_connect(widget, "size-allocate", G_CALLBACK(+[](GtkWidget* window, GdkRectangle* area, gpointer) {
                       auto* last = static_cast<GdkRectangle*>(g_object_get_data(G_OBJECT(window), kClearedSize));
                       if (last != nullptr && last->width == area->width && last->height == area->height) return;
                       g_object_set_data_full(G_OBJECT(window), kClearedSize, g_memdup2(area, sizeof *area), g_free);
                       g_object_set_data(G_OBJECT(window), kClearNext, GINT_TO_POINTER(1));
                     }),
                     nullptr);
    g_signal_connect(widget, "draw", G_CALLBACK(+[](GtkWidget* window, cairo_t* cairo, gpointer) -> gboolean {
                       if (g_object_steal_data(G_OBJECT(window), kClearNext) == nullptr) return FALSE;
                       cairo_save(cairo);
                       cairo_set_operator(cairo, CAIRO_OPERATOR_CLEAR);
                       cairo_paint(cairo);
                       cairo_restore(cairo);
                       return FALSE;
                     }),
                     nullptr);
  }
  // When the page's web process ends (WebKit's renderer crashed, or the system ended it), the window
  // would stay blank for good: its page is loaded again, in a new web process.
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(&Native::on_web_process_ended), nullptr);
  g_signal_connect(widget, "configure-event", G_CALLBACK(&Native::on_configure), binding.get());
  g_signal_connect(widget, "focus-in-event", G_CALLBACK(&Native::on_focus), binding.get());
  g_signal_connect(widget, "focus-out-event", G_CALLBACK(&Native::on_focus), binding.get());
  g_signal_connect(widget, "notify::scale-factor", G_CALLBACK(&Native::on_scale), binding.get());
  g_signal_connect(widget, "delete-event", G_CALLBACK(&Native::on_delete), binding.get());
  g_signal_connect(widget, "destroy", G_CALLBACK(&Native::on_destroy), binding.get());
  gtk_widget_realize(widget);
  native.views[window.id] = Native::View{widget, view, false, measure_frame(GTK_WINDOW(widget))};
  fit_in_work_area(window.id);

  // The fragment tells the page its window, for its own use only: calls are bound to this web view.
  gchar* escaped = g_uri_escape_string(config.label.c_str(), nullptr, FALSE);
  std::string uri = fmt::format("{}{}#window={}", kPageRoot, config.url, escaped);
  g_free(escaped);
  webkit_web_view_load_uri(view, uri.c_str());
  // The record may have changed since the window was asked for; it wins.
  bool visible = false;
  {
    std::lock_guard lock(mutex_);
    if (const WindowRecord* current = live(window.id)) visible = current->visible;
  }
  if (visible) {
    keep_above_owner(window);
    gtk_widget_show(widget);
  }
}


void Shell::keep_above_owner(const WindowRecord& window) {
  if (window.config.stays_above.empty()) return;
  Native::View* view = native_->find(window.id);
  if (view == nullptr) return;
  std::optional<std::uint64_t> owner_id;
  {
    std::lock_guard lock(mutex_);
    if (const WindowRecord* owner = live(window.config.stays_above)) owner_id = owner->id;
  }
  Native::View* owner = owner_id ? native_->find(*owner_id) : nullptr;
  // Window managers stack a transient window above the window it is transient for whenever that one is
  // raised, as a click on it does; keep-above alone leaves the two in whatever order the last raise
  // made. The owner is looked up at each showing, as it may have been made again meanwhile.
  gtk_window_set_transient_for(GTK_WINDOW(view->window), owner != nullptr ? GTK_WINDOW(owner->window) : nullptr);
}

void Shell::fit_in_work_area(std::uint64_t id) {
  Native::View* view = native_->find(id);
  if (view == nullptr || view->overlay) return;
  auto* widget = GTK_WINDOW(view->window);
  const Frame& frame = view->frame;
  std::optional<LogicalSize> min_size;
  std::optional<LogicalSize> max_size;
  bool resizable = false;
  int width = 0, height = 0, x = 0, y = 0;
  bool resized = false, moved = false;
  {
    std::lock_guard lock(mutex_);
    WindowRecord* found_window = live(id);
    const std::vector<Display>& displays = displays_locked();
    if (found_window == nullptr || displays.empty()) return;
    WindowRecord& window = *found_window;
    const double scale = window.scale_factor;
    // The display holding the window's centre, else the primary one.
    const std::int64_t centre_x = std::int64_t{window.position.x} + window.size.width / 2;
    const std::int64_t centre_y = std::int64_t{window.position.y} + window.size.height / 2;
    auto holds_centre = [&](const Display& d) {
      return centre_x >= d.position.x && centre_x < d.position.x + static_cast<std::int64_t>(d.size.width) &&
             centre_y >= d.position.y && centre_y < d.position.y + static_cast<std::int64_t>(d.size.height);
    };
    auto found = std::find_if(displays.begin(), displays.end(), holds_centre);
    const Display& display = found == displays.end() ? displays.front() : *found;
    const int work_x = to_logical(display.work_position.x, scale);
    const int work_y = to_logical(display.work_position.y, scale);
    const int work_width = to_logical(display.work_size.width, scale);
    const int work_height = to_logical(display.work_size.height, scale);

    width = std::min(to_logical(window.size.width, scale), std::max(1, work_width - frame.width));
    height = std::min(to_logical(window.size.height, scale), std::max(1, work_height - frame.height));
    x = clamp_axis(to_logical(window.position.x, scale), width + frame.width, frame.left, work_x, work_width);
    y = clamp_axis(to_logical(window.position.y, scale), height + frame.height, frame.top, work_y, work_height);
    // The record first: GTK's echoes of the change are then no events.
    // A scale that is not a number keeps the size the window has.
    const PhysicalSize size{to_physical(width, scale).value_or(window.size.width),
                            to_physical(height, scale).value_or(window.size.height)};
    const PhysicalPosition position{static_cast<std::int32_t>(std::lround(x * scale)),
                                    static_cast<std::int32_t>(std::lround(y * scale))};
    resized = size != window.size;
    moved = position != window.position;
    window.size = size;
    window.position = position;
    min_size = window.config.min_size;
    max_size = window.config.max_size;
    resizable = window.config.resizable;
  }
  // A minimum bigger than the work area would hold the window beyond it.
  set_size_limits(widget, min_size, max_size, std::pair{width, height});
  if (resized) {
    if (resizable) {
      gtk_window_resize(widget, width, height);
    } else if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget))) {
      gtk_widget_set_size_request(child, width, height);
    }
  }
  if (moved) gtk_window_move(widget, x, y);
}


Status Shell::start_file_drag(std::string_view label, const FileDrag& drag,
                              std::function<void(const FileDragEnd&)> ended) {
  const std::optional<WindowRecord> window = record(label);
  if (!window || window->destroyed) return no_window(label);
  if (!is_main_thread()) return fail("file drags start on the main thread");
  Native::View* view = native_->find(window->id);
  if (view == nullptr || !gtk_widget_get_realized(view->window)) return fail("the window is not on the screen");
  auto* out = new Native::OutDrag{this, nullptr, GTK_WIDGET(view->view), {}, std::move(ended)};
  g_object_add_weak_pointer(G_OBJECT(out->view), reinterpret_cast<gpointer*>(&out->view));
  for (const std::string& path : drag.paths) {
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (uri == nullptr) {
      std::string text = error != nullptr ? error->message : "not a file path";
      if (error != nullptr) g_error_free(error);
      delete out;
      return fail(fmt::format("cannot offer `{}`: {}", path, text));
    }
    out->uris.emplace_back(uri);
    g_free(uri);
  }
  GtkWidget* source = gtk_invisible_new_for_screen(gtk_widget_get_screen(view->window));
  gtk_widget_show(source);
  out->source = source;
  g_object_set_data_full(G_OBJECT(source), "quimbly-out-drag", out,
                         +[](gpointer p) { delete static_cast<Native::OutDrag*>(p); });
  g_signal_connect(source, "drag-data-get", G_CALLBACK(&Native::on_out_data), out);
  g_signal_connect(source, "drag-failed", G_CALLBACK(&Native::on_out_failed), out);
  g_signal_connect(source, "drag-end", G_CALLBACK(&Native::on_out_end), out);
  static const GtkTargetEntry kTargets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
  GtkTargetList* targets = gtk_target_list_new(kTargets, 1);
  GdkDragContext* context = gtk_drag_begin_with_coordinates(source, targets, GDK_ACTION_COPY, 1, nullptr, -1, -1);
  gtk_target_list_unref(targets);
  if (context == nullptr) {
    out->ended = nullptr;
    gtk_widget_destroy(source);
    return fail("the desktop refused to begin the drag");
  }
  if (GdkPixbuf* icon = gdk_pixbuf_new_from_file(drag.image.c_str(), nullptr)) {
    gtk_drag_set_icon_pixbuf(context, icon, gdk_pixbuf_get_width(icon) / 2, gdk_pixbuf_get_height(icon) / 2);
    g_object_unref(icon);
  } else {
    gtk_drag_set_icon_default(context);
  }
  return ok();
}

Status Shell::set_focus(std::string_view label) {
  const WindowRecord window = QUIMBLY_TRY(change_window(label, [](WindowRecord&) {}));
  (void)run_on_main([this, id = window.id] {
    if (Native::View* view = native_->find(id)) gtk_window_present(GTK_WINDOW(view->window));
  });
  return ok();
}

Status Shell::set_overlay(std::string_view label) {
  const WindowRecord window = QUIMBLY_TRY(change_window(label, [](WindowRecord&) {}));
  (void)run_on_main([this, id = window.id] {
    Native::View* view = native_->find(id);
    if (view == nullptr) return;
    view->overlay = true;
    auto* widget = GTK_WINDOW(view->window);
    gtk_window_set_keep_above(widget, TRUE);
    gtk_window_stick(widget);
    gtk_window_set_skip_taskbar_hint(widget, TRUE);
    gtk_window_set_skip_pager_hint(widget, TRUE);
  });
  return ok();
}

Status Shell::set_title_bar_style(std::string_view label, TitleBarStyle style) {
  std::lock_guard lock(mutex_);
  if (live(label) == nullptr) return no_window(label);
  if (style == TitleBarStyle::visible) return ok();
  return fail("this desktop cannot draw a page under the title bar");
}

Status Shell::set_appearance(std::string_view label, Appearance appearance) {
  QUIMBLY_TRY(change_window(label, [&](WindowRecord& w) { w.appearance = appearance; }));
  // GTK 3 has one dark-theme preference for the whole program, not one per window.
  (void)run_on_main([this, appearance] {
    GtkSettings* settings = gtk_settings_get_default();
    if (settings == nullptr) return;
    gboolean dark = appearance == Appearance::dark ||
                    (appearance == Appearance::follow_system && native_->system_prefers_dark);
    g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
  });
  return ok();
}

Status Shell::set_effects(std::string_view label, const WindowEffects& effects) {
  std::lock_guard lock(mutex_);
  if (live(label) == nullptr) return no_window(label);
  if (effects.effects.empty()) return ok();
  return fail("this desktop has no window effects");
}


void Shell::window_changed(std::uint64_t id, GtkWindow* widget) {
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(widget));
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(widget, &x, &y);
  gtk_window_get_size(widget, &width, &height);
  std::vector<WindowEvent> events;
  {
    std::lock_guard lock(mutex_);
    WindowRecord* window = live(id);
    if (window == nullptr) return;
    const std::string& label = window->config.label;
    if (window->scale_factor != scale) {
      window->scale_factor = scale;
      events.push_back({label, WindowEventKind::scale_factor_changed});
    }
    PhysicalPosition position{x * scale, y * scale};
    if (window->position != position) {
      window->position = position;
      events.push_back({label, WindowEventKind::moved});
    }
    PhysicalSize size{static_cast<std::uint32_t>(width * scale), static_cast<std::uint32_t>(height * scale)};
    // Only the program sizes a window the user cannot resize: a size GTK reports for it is an echo of an
    // earlier request still on its way, not a change to follow.
    if (window->config.resizable && window->size != size) {
      window->size = size;
      events.push_back({label, WindowEventKind::resized});
    }
  }
  for (auto& event : events) deliver(event);
}

void Shell::drag_event(std::uint64_t id, WindowEventKind kind, std::vector<std::string> paths, int x, int y) {
  std::optional<WindowEvent> event;
  {
    std::lock_guard lock(mutex_);
    WindowRecord* window = live(id);
    if (window == nullptr) return;
    event = WindowEvent{window->config.label, kind};
    const double scale = window->scale_factor;
    event->position = {static_cast<std::int32_t>(std::lround(x * scale)), static_cast<std::int32_t>(std::lround(y * scale))};
  }
  event->paths = std::move(paths);
  deliver(*event);
}

void Shell::focus_changed(std::uint64_t id, bool focused) {
  std::optional<WindowEvent> event;
  {
    std::lock_guard lock(mutex_);
    WindowRecord* window = live(id);
    if (window != nullptr && window->focused != focused) {
      window->focused = focused;
      event = WindowEvent{window->config.label, WindowEventKind::focus_changed, focused};
    }
  }
  if (event) deliver(*event);
}

void Shell::close_requested(std::uint64_t id) {
  std::string label;
  {
    std::lock_guard lock(mutex_);
    if (const WindowRecord* window = live(id)) label = window->config.label;
  }
  if (label.empty()) return;
  WindowEvent event{label, WindowEventKind::close_requested};
  deliver(event);
}

void Shell::window_gone(std::uint64_t id) {
  Native::View* view = native_->find(id);
  if (view == nullptr) return;
  const bool by_program = view->closing_by_program;
  native_->views.erase(id);
  if (by_program) return;
  // Destroyed by someone else (the X server went away, another client killed it).
  std::string label;
  {
    std::lock_guard lock(mutex_);
    if (WindowRecord* window = live(id)) {
      label = window->config.label;
      window->destroyed = true;
      window->visible = false;
      window->focused = false;
      window->config.backdrop.reset();
    }
  }
  if (label.empty()) return;
  WindowEvent gone{label, WindowEventKind::destroyed};
  deliver(gone);
}

// ---- Desktop -------------------------------------------------------------------------------------------

void Shell::refresh_displays() {
  GdkDisplay* display = gdk_display_get_default();
  std::vector<Display> found;
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    GdkRectangle area, work;
    gdk_monitor_get_geometry(monitor, &area);
    gdk_monitor_get_workarea(monitor, &work);
    Display entry;
    const char* model = gdk_monitor_get_model(monitor);
    entry.name = model != nullptr && *model != '\0' ? model : fmt::format("monitor-{}", i + 1);
    entry.position = {area.x * scale, area.y * scale};
    entry.size = {static_cast<std::uint32_t>(area.width * scale), static_cast<std::uint32_t>(area.height * scale)};
    entry.work_position = {work.x * scale, work.y * scale};
    entry.work_size = {static_cast<std::uint32_t>(work.width * scale), static_cast<std::uint32_t>(work.height * scale)};
    entry.scale_factor = scale;
    entry.is_primary = gdk_monitor_is_primary(monitor);
    found.push_back(std::move(entry));
  }
  // A desktop that names no primary display: the first one counts as primary.
  if (!found.empty() && std::none_of(found.begin(), found.end(), [](const Display& d) { return d.is_primary; })) {
    found.front().is_primary = true;
  }
  set_displays(std::move(found));
}

PhysicalPosition Shell::pointer_position() const {
  xcb_query_pointer_reply_t* reply =
      xcb_query_pointer_reply(native_->xcb, xcb_query_pointer(native_->xcb, native_->root), nullptr);
  if (reply == nullptr) return {};
  PhysicalPosition position{reply->root_x, reply->root_y};
  free(reply);
  return position;
}

// ---- Pages ---------------------------------------------------------------------------------------------

void Shell::send_to_pages(std::optional<std::uint64_t> window, std::string_view event, const json::Record& payload) {
  (void)run_on_main([this, window, script = event_script(event, payload)] {
    for (auto& [id, view] : native_->views) {
      if (window && id != *window) continue;
      webkit_web_view_evaluate_javascript(view.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  });
}

}  // namespace quimbly::platform::gtk
