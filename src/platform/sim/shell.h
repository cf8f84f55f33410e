// The in-process window shell: a desktop in memory, deterministic, driven by tests.
//
// Windows are records (platform::WindowRecord: label, page, title, position and size in logical and
// physical pixels, scale factor, the configuration's flags, visible, focused, destroyed, and the
// title-bar style, appearance and effects asked for), kept as every shell keeps them. Tests play the
// user on them (move, resize, focus, close), which reaches the window-event handler as the real
// desktop's events would. The desktop is a list of displays and a pointer position that tests set.
// Events sent to pages are handed to page sinks and kept nowhere (the program may run headless for
// weeks; a test records them through a sink of its own); events from pages reach the core's listeners; pages' command calls reach the command handler and are answered through a
// callback. The event loop runs posted tasks in order on the thread that called `run`.
//
// A page server (pages over HTTP, commands POSTed, events streamed) attaches through three seams:
// `invoke` (a page calls a command), `add_page_sink` (events on their way to pages) and `page_emit`
// (a page sends an event).
//
// Threads: all methods may be called from any thread. Before `run`, the thread that made the shell
// counts as the main thread, so tests that never start the loop see every call run inline; tasks posted
// from other threads then wait until `pump` or `run`.
#pragma once

#include <deque>
#include <mutex>
#include <optional>

#include "platform/folders.h"
#include "platform/record_keeping_shell.h"

namespace quimbly::platform::sim {

// A window as the stand-in keeps it.
using Window = WindowRecord;

using Emitted = platform::Emitted;

class Shell final : public RecordKeepingShell {
 public:
  // `folders` are the base folders the application folders are made from. The desktop starts with one
  // primary display of 1920 × 1080 at scale 1 (work area without a 30-pixel top panel) and the pointer
  // at its centre.
  explicit Shell(Folders folders);
  ~Shell() override;

  // ---- What only the stand-in does itself ----
  Status set_focus(std::string_view label) override;
  // A window takes the scale factor of the display its corner is on.
  Status set_outer_position(std::string_view label, PhysicalPosition position) override;
  Status set_title_bar_style(std::string_view label, TitleBarStyle style) override;
  Status set_appearance(std::string_view label, Appearance appearance) override;
  Status set_effects(std::string_view label, const WindowEffects& effects) override;
  Status set_corner_radius(std::string_view label, double radius) override;
  Status set_overlay(std::string_view label) override;
  PhysicalPosition pointer_position() const override;

  // ---- What tests and the page server drive ----

  // Runs the tasks posted so far on the calling thread (for tests that do not run the loop).
  // Returns how many ran.
  std::size_t pump();

  // The windows, destroyed ones included (a destroyed label made again replaces its record).
  std::vector<Window> windows() const { return records(); }
  // The record of `label`, destroyed or not.
  std::optional<Window> window(std::string_view label) const { return record(label); }
  // The user (or the desktop) acts on window `label`: its record changes, then the window-event handler
  // hears of it on the main thread (inline when already there). Error: "no window `<label>`".
  Status user_moves(std::string_view label, PhysicalPosition position);
  Status user_resizes(std::string_view label, PhysicalSize size);
  // Focus moves to the window (`focused` true: every other window loses it) or away from it.
  Status user_focuses(std::string_view label, bool focused);
  Status display_rescales(std::string_view label, double scale_factor);
  // A close request; unless the handler refuses it, the window is destroyed and the handler then hears
  // `destroyed`.
  Status user_closes(std::string_view label);
  // Another application drags files over window `label` (`position`: physical pixels relative to its
  // content): the handler hears `kind` with the paths and position. Error: "no window `<label>`".
  Status user_drags(std::string_view label, WindowEventKind kind, std::vector<std::string> paths,
                    PhysicalPosition position);

  // The user opens window `label`'s own menu: its entries (none without a window or a source). Then
  // chooses the entry whose command is `command`: it is called as the window's page calls it. Errors:
  // "no window `<label>`"; "no menu entry `<command>` in `<label>`".
  Result<std::vector<MenuEntry>> user_opens_menu(std::string_view label) const;
  Status user_chooses(std::string_view label, std::string_view command);

  using RecordKeepingShell::set_displays;
  void set_pointer(PhysicalPosition position);

  // ---- Files dragged out ----
  // A drag begins and runs until the test ends it (`user_ends_file_drag`). Errors: "no window `<label>`",
  // "file drags start on the main thread", the text given to `refuse_file_drags`.
  Status start_file_drag(std::string_view label, const FileDrag& drag,
                         std::function<void(const FileDragEnd&)> ended) override;
  struct StartedDrag {
    std::string label;
    FileDrag drag;
  };
  // Every drag started so far, in order.
  std::vector<StartedDrag> file_drags() const;
  // How many drags run (started and not ended).
  std::size_t running_file_drags() const;
  // The earliest running drag ends as `end` says: its callback hears it on the main thread (inline when
  // already there). False when no drag runs.
  bool user_ends_file_drag(FileDragEnd end);
  // The next drag cannot begin: its start fails with `text`.
  void refuse_next_file_drag(std::string text);

 private:
  void run_loop() override;
  // New windows open centred on the whole primary display, focused when shown with the focus asked for
  // and focusable.
  void place_new_window(WindowRecord& window, const Display& primary) const override;
  // Hands `event` to the window-event handler on the main thread.
  void deliver_on_main(WindowEvent event);

  // Guarded by `mutex_`.
  PhysicalPosition pointer_;
  std::vector<StartedDrag> file_drags_;
  std::deque<std::function<void(const FileDragEnd&)>> running_drags_;
  std::optional<std::string> drag_refusal_;
};

}  // namespace quimbly::platform::sim
