// The program's windows: each a page of the packed page set in a frame of the desktop, known by its
// label.
//
// Threads: every method may be called from any thread. Operations made off the main thread are carried
// out as if posted to the event loop: when they return, their effect is visible to every thread. The
// window-event handler is called on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "platform/frame.h"
#include "platform/geometry.h"

namespace quimbly::platform {

// A window's first picture, drawn by the desktop beneath its page from the window's first frame on, so
// that a window shown before its page has drawn is already the window it will be: a background with a
// side bar along its left edge and the line that ends the side bar, in the page's own colours (0xRRGGBB)
// for a light and for a dark desktop. The page, transparent until its first frame, covers it.
struct Placeholder {
  struct Colours {
    std::uint32_t background = 0;
    std::uint32_t side_bar = 0;
    std::uint32_t line = 0;  // the side bar's right edge, one pixel wide
    bool operator==(const Colours&) const = default;
  };
  Colours light;
  Colours dark;
  int side_bar_width = 0;  // logical pixels, the line included
  bool operator==(const Placeholder&) const = default;
};

// How a window is made. Sizes are logical pixels.
struct WindowConfig {
  std::string label;
  std::string url;  // page of the packed page set: "quimbly.html", "pet.html"
  std::string title;
  LogicalSize size;
  std::optional<LogicalSize> min_size;
  std::optional<LogicalSize> max_size;
  bool create_at_start = true;  // made by `EventLoop::run` before the ready hook; else built on demand
  bool visible = true;
  bool focus = true;      // focused when shown at creation
  bool focusable = true;  // may take the keyboard focus at all (`Windows::set_focusable` changes it)
  bool transparent = false;
  bool decorations = true;
  bool hidden_title = false;  // decorations without the title text
  bool resizable = true;
  bool always_on_top = false;
  bool shadow = true;
  bool accept_first_mouse = false;  // a click on the window while another has the focus acts at once
  bool accept_file_drops = false;   // files dragged from other programs reach the window-event handler
  // The label of a window whose page's process this window's page shares, when that window exists then:
  // two pages that live side by side all day (the pet and its speech bubble) cost one renderer, its
  // memory and its own periodic work, instead of two. Empty, or no such window: a process of its own.
  std::string web_process_of;
  // The label of the window this one belongs to and is laid over (the focus clock over the pet): the
  // desktop keeps it above that window, also when the user's click raises that one. Empty, or no such
  // window when this one shows: stacked on its own.
  std::string stays_above;
  // What the window shows until its page has drawn (a page engine's first frame takes from a few tenths
  // of a second to seconds while its process starts): none, the window's own background.
  std::optional<Placeholder> placeholder;
  // A picture the window shows beneath its page, filling the window at the window's scale (a frame of
  // the display's pixels for a window as big as the display): the page, transparent where it lets the
  // picture through, is drawn over it. It shows from the window's first frame on, before its page has
  // loaded, and the same with or without a compositing manager; what the user does on the window before
  // its page listens reaches the page once the page says so (bridge.js's `listening`). None: the
  // window's own background.
  std::optional<Frame> backdrop;
  // How much the backdrop is darkened (the alpha of black laid over it, 0 to 1) until the page says it
  // lays its own shade (bridge.js's `shaded`): a page that shades the picture it lies on shows it shaded
  // from the window's first frame on, where its own frame may come a second later.
  double backdrop_dim = 0;
};

// ---- Window events ------------------------------------------------------------------------------------

enum class WindowEventKind {
  moved,                 // the window's outer position changed
  resized,               // its inner size changed
  focus_changed,         // it gained or lost the keyboard focus (`focused`)
  scale_factor_changed,  // it moved to a display of another scale, or the display's scale changed
  close_requested,       // the user asked to close it (title-bar button, window manager, keyboard)
  destroyed,             // it is gone
  // Files dragged from another application over the window (drag and drop). Each carries `position`,
  // the pointer in physical pixels relative to the window's content; enter and drop carry `paths`.
  drag_entered,  // a drag came over the window; `paths`: the files it carries (none: it carries no files)
  drag_moved,    // it moved over the window
  drag_left,     // it left the window, or was given up
  dropped,       // it was dropped on the window; `paths`: the dropped files
};

// Something that happened to a window, as the handler receives it.
struct WindowEvent {
  std::string label;
  WindowEventKind kind = WindowEventKind::moved;
  bool focused = false;  // focus_changed: the new state
  // close_requested: the handler sets this to keep the window. When it stays false the shell closes
  // (destroys) the window after the handler returns.
  bool refuse_close = false;
  // Drag and drop: absolute paths of the local files the drag carries, and where the pointer is.
  std::vector<std::string> paths;
  PhysicalPosition position;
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

// ---- A window's own context menu ---------------------------------------------------------------------

// One entry of a window's own context menu: its text, and the command it calls with `args` as a call
// of that window's page.
struct MenuEntry {
  std::string text;
  std::string command;
  json::Value args = json::Value::object();
  bool operator==(const MenuEntry&) const = default;
};

// The entries of window `label`'s own menu as they are at this moment (none: the window has no menu).
using MenuSource = std::function<std::vector<MenuEntry>(std::string_view label)>;

// Every operation on a label that names no window fails with "no window `<label>`".
class Windows {
 public:
  virtual ~Windows() = default;

  // Makes a window from `config`. Error: "window `<label>` already exists".
  virtual Status create_window(const WindowConfig& config) = 0;
  virtual bool has_window(std::string_view label) const = 0;
  // Labels of the live windows, in creation order.
  virtual std::vector<std::string> window_labels() const = 0;
  virtual Status show(std::string_view label) = 0;
  virtual Status hide(std::string_view label) = 0;
  virtual Status set_focus(std::string_view label) = 0;
  // Whether the window may take the keyboard focus (a click on it, the desktop's focus switching): a
  // window that may not is shown without taking the focus from the window the user types in. Every
  // window starts focusable.
  virtual Status set_focusable(std::string_view label, bool focusable) = 0;
  virtual Result<bool> is_visible(std::string_view label) const = 0;
  // Whether the window holds the keyboard focus.
  virtual Result<bool> is_focused(std::string_view label) const = 0;
  // Keeps the window above the other windows (`on`) or lets it be covered again.
  virtual Status set_always_on_top(std::string_view label, bool on) = 0;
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
  // the focus; it covers the place and size it is given, panels included. Error where the desktop
  // cannot: "overlay windows are not supported by this desktop".
  virtual Status set_overlay(std::string_view label);

  // Installs the one handler of every window's events, called on the main thread, one event at a time,
  // in the order they happen. Replaces the previous handler; an empty one removes it (a close request
  // is then not refused). Only what the desktop or the user does produces events; the program's own
  // window operations do not.
  virtual void set_window_event_handler(std::function<void(WindowEvent& event)> handler) = 0;

  // Installs the one source of the windows' own context menus. It is asked on the main thread each time
  // the user opens a window's menu (a right click), so the entries carry the texts of that moment; a
  // window it gives no entries (or with no source) shows none. A chosen entry's command is called as
  // the window's page would call it, and a failure it answers is written to standard error. A page's
  // own menu stays possible; the desktop's menu of a web page (Back, Forward, Reload) never shows.
  virtual void set_context_menu_source(MenuSource source) = 0;
};

}  // namespace quimbly::platform
