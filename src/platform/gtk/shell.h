// The window shell of a real desktop: GTK 3 windows with WebKitGTK 4.1 pages, on X11 (XWayland too).
//
// The GTK main loop owns the main thread. Every method may be called from any thread: the shell keeps its
// records as every shell does (record_keeping_shell.h), answers queries from them at once, and carries
// the GTK work to the main loop in the order it was asked (inline when already on the main thread).
// Window events come from GTK's signals and are handed to the handler on the main thread.
//
// Pages come from the packed page set only, over the "quimbly://" scheme ("quimbly://app/pet.html"),
// with a Content-Security-Policy that lets a page load nothing but the program's own files and data-URL
// images; navigation anywhere else is refused. The page files (page_channel.h: the pet's sheet) are
// served at "quimbly://app/files/<name>" from the installed file handler, never cached.
//
// A transparent window is cleared when it is mapped or resized only; a window with a backdrop paints it
// beneath every frame of its page instead, and holds the input that comes before its page has loaded. A
// web view whose web process ended (a crash) loads its page again. Each web view has its own script
// message handler "quimbly" with a reply: a page posts {"kind": "invoke", "command", "args", "id"} or {"kind": "emit",
// "event", "payload", "id"} and receives {"ok": value} or {"error": text}: as the reply when the answer
// came while the shell handled the message, else as a call of `window.__quimblyAnswer(id, answer)` after
// a reply of null. Only plain data crosses: the shell keeps no JavaScript value or context of WebKit's past
// its handling of the message. A message without an id is refused. The calling window is the one whose
// web view posted the message, never a name the page gives. Events reach a page by evaluating a call of
// its listener, `window.__quimblyEvent(event, payload)` (frontend/assets/bridge.js installs it).
//
// The loopback page server attaches through the PageHost seams, so browsers can still be any window's
// page while the windows are on the screen.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_dialogs.h"
#include "platform/folders.h"
#include "platform/record_keeping_shell.h"

typedef struct _GSource GSource;  // as GLib declares it

typedef struct _GtkWindow GtkWindow;

namespace quimbly::platform::gtk {

// A page's file by its path in the page set ("quimbly.html", "assets/bridge.js"); none when there is no such
// file. The program's pages are the packed "frontend/" files.
using PageSource = std::function<std::optional<std::string>(std::string_view path)>;

// The packed page set.
PageSource packed_pages();

class Shell final : public RecordKeepingShell {
 public:
  // Opens the X display the environment names and readies GTK on the calling thread, which becomes the
  // main thread. Error: "cannot open the X display" (no display, or one that is not X11).
  static Result<std::unique_ptr<Shell>> open(Folders folders, PageSource pages = packed_pages());
  ~Shell() override;

  // ---- What the desktop does its own way ----
  Status set_focus(std::string_view label) override;
  // Keep-above, sticky, out of the task bar and pager; and it covers the place and size it was given,
  // panels included, where every other window is fitted into its display's work area (the snip
  // overlays cover their display whole: the picture beneath them and the region picked are the
  // display's).
  Status set_overlay(std::string_view label) override;
  Status set_title_bar_style(std::string_view label, TitleBarStyle style) override;
  Status set_appearance(std::string_view label, Appearance appearance) override;
  Status set_effects(std::string_view label, const WindowEffects& effects) override;
  PhysicalPosition pointer_position() const override;
  // At GLib's idle priority, below the web engine's messages and the windows' events and drawing.
  Status post_when_idle(std::function<void()> task) override;
  // GTK's drag source on a widget of its own inside the window's screen, holding the pointer the user
  // pressed on the window: the files as "text/uri-list", copy only, the image file as the drag icon
  // (GTK's default icon when it cannot be read), no slide back when it fails.
  Status start_file_drag(std::string_view label, const FileDrag& drag,
                         std::function<void(const FileDragEnd&)> ended) override;

  // The pages' file dialogs (`kFileDialogCall`); none: such calls fail. Set before the first window;
  // `dialogs` must outlive the shell.
  void set_file_dialogs(FileDialogs* dialogs) { dialogs_ = dialogs; }

  struct Native;  // the GTK side, touched on the main thread only

 private:
  Shell(Folders folders, PageSource pages);

  // ---- RecordKeepingShell ----
  void run_loop() override;
  void task_queued() override;
  void exit_asked() override;
  void queue_emptied() override;
  void apply(const WindowRecord& now, Change change) override;
  void send_to_pages(std::optional<std::uint64_t> window, std::string_view event,
                     const json::Record& payload) override;

  // Runs the queued tasks on the main thread until the queue is empty or `exit` was asked for.
  void drain();
  void refresh_displays();
  // On the main thread: the GTK window and web view of `window`.
  void make_window(const WindowRecord& window);
  // On the main thread, before window `id` comes onto the screen: makes it fit the work area of its
  // display, its decorations included (no bigger, moved in from the edges).
  void fit_in_work_area(std::uint64_t id);
  // On the main thread, before `window` comes onto the screen: makes it transient for the window it
  // stays above (`WindowConfig::stays_above`), as that window is now.
  void keep_above_owner(const WindowRecord& window);
  // What GTK reports of window `id`.
  void window_changed(std::uint64_t id, GtkWindow* widget);
  void focus_changed(std::uint64_t id, bool focused);
  void close_requested(std::uint64_t id);
  void window_gone(std::uint64_t id);
  // Files dragged over window `id` (`x`, `y`: logical pixels of its content).
  void drag_event(std::uint64_t id, WindowEventKind kind, std::vector<std::string> paths, int x, int y);

  friend struct Native;

  FileDialogs* dialogs_ = nullptr;
  PageSource pages_;
  std::unique_ptr<Native> native_;

  // Guarded by `mutex_`.
  bool drain_scheduled_ = false;
  GSource* drain_source_ = nullptr;  // runs `drain` when made ready; destroyed when the shell goes first
  std::deque<std::function<void()>> idle_tasks_;
  unsigned int idle_source_ = 0;  // the source that runs `idle_tasks_`, removed when the shell goes first
};

}  // namespace quimbly::platform::gtk
