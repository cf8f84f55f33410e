// The window shell: windows with web pages, the event loop that owns the main thread, named commands
// from the pages and named events to them, and the per-user folders of the application.
//
// The core talks to the desktop only through this interface. `sim::Shell` (sim/shell.h) is the
// in-process stand-in the program and the tests use; a real desktop shell implements the same methods.
//
// Threads: every method may be called from any thread. Window operations made off the main thread are
// carried out as if posted to the event loop: when they return, their effect is visible to every thread.
// The command handler and the page-event listeners are called on the main thread (or, before the loop
// runs, on the thread that delivers the call).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "platform/invocation.h"

namespace quimbly::platform {

// ---- Geometry -----------------------------------------------------------------------------------------
// Physical pixels are device pixels; logical pixels are physical pixels divided by the scale factor of
// the display the window is on. The desktop is one plane of logical points: a display's physical
// position is its logical origin times its own scale factor, and the pointer's physical position is its
// logical point times the primary display's scale factor (one scale for all displays makes both plain
// device pixels).

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct LogicalPosition {
  double x = 0;
  double y = 0;
  bool operator==(const LogicalPosition&) const = default;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

// One display (monitor) of the desktop, in physical pixels.
struct Display {
  std::string name;
  PhysicalPosition position;
  PhysicalSize size;
  PhysicalPosition work_position;  // the area left free by panels and docks
  PhysicalSize work_size;
  double scale_factor = 1.0;
  bool is_primary = false;
  bool operator==(const Display&) const = default;
};

// ---- Windows ------------------------------------------------------------------------------------------

// How a window is made. Sizes are logical pixels.
struct WindowConfig {
  std::string label;
  std::string url;  // page of the packed page set: "quimbly.html", "pet.html"
  std::string title;
  LogicalSize size;
  std::optional<LogicalSize> min_size;
  bool create_at_start = true;  // made by `Shell::run` before the ready hook; else built on demand
  bool visible = true;
  bool focus = true;
  bool transparent = false;
  bool decorations = true;
  bool hidden_title = false;  // decorations without the title text
  bool resizable = true;
  bool always_on_top = false;
  bool shadow = true;
  bool accept_first_mouse = false;
};

// What the shell is started with: the application's identity and its configured windows.
struct Context {
  std::string identifier;    // "app.quimbly.desktop": names the per-user folders
  std::string product_name;  // "Quimbly"
  std::vector<WindowConfig> windows;
};

// An event that a page sent to the core.
struct PageEvent {
  std::string label;  // the sending window
  std::string event;
  json::Value payload;
};

using ListenerId = std::uint64_t;

// ---- Window events ------------------------------------------------------------------------------------

enum class WindowEventKind {
  moved,                 // the window's outer position changed
  resized,               // its inner size changed
  focus_changed,         // it gained or lost the keyboard focus (`focused`)
  scale_factor_changed,  // it moved to a display of another scale, or the display's scale changed
  close_requested,       // the user asked to close it (title-bar button, window manager, keyboard)
  destroyed,             // it is gone
};

// Something that happened to a window, as the handler receives it.
struct WindowEvent {
  std::string label;
  WindowEventKind kind = WindowEventKind::moved;
  bool focused = false;  // focus_changed: the new state
  // close_requested: the handler sets this to keep the window. When it stays false the shell closes
  // (destroys) the window after the handler returns.
  bool refuse_close = false;
};

// ---- Window material ----------------------------------------------------------------------------------
// How a window's frame and background look. A backend that cannot do something answers with an error
// text; callers that only decorate ignore it.

enum class TitleBarStyle {
  visible,  // the ordinary title bar
  overlay,  // the content reaches under the title bar
};

enum class Appearance { light, dark, follow_system };

enum class Effect {
  liquid_glass_regular,
  liquid_glass_clear,
  sidebar,
  hud_window,
  popover,
};

// Effects to put behind a window's page: the first one the desktop supports applies. Empty: none.
struct WindowEffects {
  std::vector<Effect> effects;
  std::optional<double> corner_radius;  // logical pixels
  bool operator==(const WindowEffects&) const = default;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // ---- Event loop ----

  // Creates the context's windows marked `create_at_start` (with their own visibility), then calls
  // `ready` on the main thread, then runs the event loop on the calling thread, which becomes the main
  // thread, until `exit`. Returns the exit status. When `ready` fails the loop does not run and its
  // error is returned unchanged. An `exit` asked for before or during `ready` ends the loop right after
  // `ready` returns. Other errors: the shell's own texts, when it cannot start.
  virtual Result<int> run(const Context& context, std::function<Status()> ready) = 0;

  // Ends the event loop; `run` returns `status`. Later calls change nothing.
  virtual void exit(int status) = 0;

  // Queues `task` to run on the main thread. Error "event loop closed" once the loop has ended.
  virtual Status post(std::function<void()> task) = 0;

  // True on the thread that runs (or, before `run`, created) the event loop.
  virtual bool is_main_thread() const = 0;

  // Runs `task` inline when already on the main thread, else posts it.
  Status run_on_main(std::function<void()> task) {
    if (is_main_thread()) {
      task();
      return ok();
    }
    return post(std::move(task));
  }

  // ---- Folders ----

  // The per-user application data folder: "$XDG_DATA_HOME/<identifier>" (default
  // "~/.local/share/<identifier>"). Not created here. Error: "no home folder for the application
  // data".
  virtual Result<std::filesystem::path> app_data_dir() const = 0;
  // The per-user cache folder: "$XDG_CACHE_HOME/<identifier>" (default "~/.cache/<identifier>").
  // Error: "no home folder for the application cache".
  virtual Result<std::filesystem::path> app_cache_dir() const = 0;
  // The folder of the installed application's resources (the folder of the executable).
  // Error: "no resource folder".
  virtual Result<std::filesystem::path> resource_dir() const = 0;

  // ---- Windows ----
  // Every operation on a label that names no window fails with "no window `<label>`".

  // Makes a window from `config`. Error: "window `<label>` already exists".
  virtual Status create_window(const WindowConfig& config) = 0;
  virtual bool has_window(std::string_view label) const = 0;
  // Labels of the live windows, in creation order.
  virtual std::vector<std::string> window_labels() const = 0;
  virtual Status show(std::string_view label) = 0;
  virtual Status hide(std::string_view label) = 0;
  virtual Status set_focus(std::string_view label) = 0;
  virtual Result<bool> is_visible(std::string_view label) const = 0;
  virtual Status set_title(std::string_view label, std::string_view title) = 0;
  virtual Result<PhysicalSize> inner_size(std::string_view label) const = 0;
  virtual Status set_inner_size(std::string_view label, LogicalSize size) = 0;
  virtual Result<PhysicalPosition> outer_position(std::string_view label) const = 0;
  virtual Status set_outer_position(std::string_view label, PhysicalPosition position) = 0;
  virtual Result<double> scale_factor(std::string_view label) const = 0;
  // Removes the window and its page.
  virtual Status destroy(std::string_view label) = 0;

  virtual Status set_title_bar_style(std::string_view label, TitleBarStyle style) = 0;
  virtual Status set_appearance(std::string_view label, Appearance appearance) = 0;
  // Replaces the window's effects with `effects`; an empty list removes them all.
  virtual Status set_effects(std::string_view label, const WindowEffects& effects) = 0;

  // Moves and resizes the window in one step (logical pixels of its display: `position` is its outer
  // top left, `size` its inner size) and redraws it. The default makes the two calls above.
  virtual Status set_frame(std::string_view label, LogicalPosition position, LogicalSize size);
  // Rounds the window's corners with `radius` (logical pixels): its effects and the parts of its frame
  // that are already rounded take the radius. Error where the desktop cannot: "rounded corners are not
  // supported by this desktop".
  virtual Status set_corner_radius(std::string_view label, double radius);
  // Makes the window an overlay: above every other window, shown on every workspace, left out of the
  // task switcher and pager, without open and close animations, and kept shown when the program loses
  // the focus. Error where the desktop cannot: "overlay windows are not supported by this desktop".
  virtual Status set_overlay(std::string_view label);

  // Installs the one handler of every window's events, called on the main thread, one event at a time,
  // in the order they happen. Replaces the previous handler; an empty one removes it (a close request
  // is then not refused). Only what the desktop or the user does produces events; the program's own
  // window operations do not.
  virtual void set_window_event_handler(std::function<void(WindowEvent& event)> handler) = 0;

  // ---- Desktop ----

  // The displays, the primary one first.
  virtual std::vector<Display> displays() const = 0;
  // The pointer, in physical pixels of the desktop.
  virtual PhysicalPosition pointer_position() const = 0;

  // ---- Pages ----

  // Sends `event` with `payload` to every page. Never fails for want of pages.
  virtual Status emit_all(std::string_view event, const json::Record& payload) = 0;
  // Sends `event` to the page of window `label`; a missing window drops it without error.
  virtual Status emit_to(std::string_view label, std::string_view event, const json::Record& payload) = 0;

  // Calls `listener` for every event named `event` that any page sends.
  virtual ListenerId listen(std::string_view event, std::function<void(const PageEvent&)> listener) = 0;
  virtual void unlisten(ListenerId id) = 0;

  // Installs the one handler of the pages' commands (the dispatcher). The shell hands it every call;
  // the handler answers true when it took the call (and then answers it through `call.answer`), or
  // false, leaving the call untouched, when it does not know the name: the shell then answers
  // "Command <name> not found".
  virtual void set_command_handler(CommandHandler handler) = 0;
};

}  // namespace quimbly::platform
