// The window shell of a real desktop: GTK 3 windows with WebKitGTK 4.1 pages, on X11 (XWayland too).
//
// The GTK main loop owns the main thread. Every method may be called from any thread: the shell keeps a
// record of each window (what the program asked for, and what the desktop reported since), answers
// queries from that record at once, and carries the GTK work to the main loop in the order it was asked
// (inline when already on the main thread). Window events come from GTK's signals and are handed to the
// handler on the main thread; the program's own operations update the record first, so their echoes
// from the desktop are not reported as the user's doing.
//
// Pages come from the packed page set only, over the "quimbly://" scheme ("quimbly://app/pet.html"),
// with a Content-Security-Policy that lets a page load nothing but the program's own files and data-URL
// images; navigation anywhere else is refused. Each web view has its own script message handler
// "quimbly" with a reply: a page posts {"kind": "invoke", "command", "args"} or {"kind": "emit",
// "event", "payload"} and receives {"ok": value} or {"error": text}. The calling window is the one whose
// web view posted the message, never a name the page gives. Events reach a page by evaluating a call of
// its listener, `window.__quimblyEvent(event, payload)` (frontend/assets/bridge.js installs it).
//
// The loopback page server attaches through the PageHost seams, so browsers can still be any window's
// page while the windows are on the screen.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/file_dialogs.h"
#include "platform/folders.h"
#include "platform/page_events.h"
#include "platform/page_host.h"
#include "platform/shell.h"

typedef struct _GtkWindow GtkWindow;

namespace quimbly::platform::gtk {

// A page's file by its path in the page set ("quimbly.html", "assets/bridge.js"); none when there is no such
// file. The program's pages are the packed "frontend/" files.
using PageSource = std::function<std::optional<std::string>(std::string_view path)>;

// The packed page set.
PageSource packed_pages();

class Shell final : public platform::Shell, public platform::PageHost {
 public:
  // Opens the X display the environment names and readies GTK on the calling thread, which becomes the
  // main thread. Error: "cannot open the X display" (no display, or one that is not X11).
  static Result<std::unique_ptr<Shell>> open(Folders folders, PageSource pages = packed_pages());
  ~Shell() override;

  // ---- platform::Shell ----
  Result<int> run(const Context& context, std::function<Status()> ready) override;
  void exit(int status) override;
  Status post(std::function<void()> task) override;
  bool is_main_thread() const override;

  Result<std::filesystem::path> app_data_dir() const override;
  Result<std::filesystem::path> app_cache_dir() const override;
  Result<std::filesystem::path> resource_dir() const override;

  Status create_window(const WindowConfig& config) override;
  bool has_window(std::string_view label) const override;
  std::vector<std::string> window_labels() const override;
  Status show(std::string_view label) override;
  Status hide(std::string_view label) override;
  Status set_focus(std::string_view label) override;
  Result<bool> is_visible(std::string_view label) const override;
  Status set_title(std::string_view label, std::string_view title) override;
  Result<PhysicalSize> inner_size(std::string_view label) const override;
  Status set_inner_size(std::string_view label, LogicalSize size) override;
  Result<PhysicalPosition> outer_position(std::string_view label) const override;
  Status set_outer_position(std::string_view label, PhysicalPosition position) override;
  Result<double> scale_factor(std::string_view label) const override;
  Status destroy(std::string_view label) override;
  Status set_title_bar_style(std::string_view label, TitleBarStyle style) override;
  Status set_appearance(std::string_view label, Appearance appearance) override;
  Status set_effects(std::string_view label, const WindowEffects& effects) override;
  void set_window_event_handler(std::function<void(WindowEvent& event)> handler) override;

  std::vector<Display> displays() const override;
  PhysicalPosition pointer_position() const override;

  Status emit_all(std::string_view event, const json::Record& payload) override;
  Status emit_to(std::string_view label, std::string_view event, const json::Record& payload) override;
  ListenerId listen(std::string_view event, std::function<void(const PageEvent&)> listener) override;
  void unlisten(ListenerId id) override;
  void set_command_handler(CommandHandler handler) override;

  // ---- platform::PageHost ----
  void invoke(std::string label, std::string command, json::Value args, Answer::Sink sink) override;
  void page_emit(std::string label, std::string event, json::Value payload) override;
  void add_page_sink(std::function<void(const Emitted&)> sink) override;

  // The pages' file dialogs (`kFileDialogCall`); none: such calls fail. Set before the first window;
  // `dialogs` must outlive the shell.
  void set_file_dialogs(FileDialogs* dialogs) { dialogs_ = dialogs; }

  struct Native;  // the GTK side, touched on the main thread only

 private:
  struct Window {
    std::uint64_t id = 0;  // tells a window from a later one of the same label
    WindowConfig config;
    std::string title;
    PhysicalPosition position;
    PhysicalSize size;
    double scale_factor = 1.0;
    bool visible = false;
    bool focused = false;
  };

  Shell(Folders folders, PageSource pages);

  FileDialogs* dialogs_ = nullptr;

  Window* live(std::string_view label);
  const Window* live(std::string_view label) const;
  // Runs `work` on the main thread: inline there, else in order after the work asked for before.
  void on_main(std::function<void()> work);
  void drain();
  void record(Emitted emitted);
  // Hands `event` to the handler, on the main thread; the handler may mark a close request refused.
  void deliver_window_event(WindowEvent& event);
  void refresh_displays();
  // Changes the record of `label` with `change`, then does `work` with the window on the main thread
  // (skipped when the window is gone by then). Error: "no window `<label>`".
  Status window_op(std::string_view label, const std::function<void(Window&)>& change,
                   std::function<void(GtkWindow*)> work);
  // On the main thread, before window `id` comes onto the screen: makes it fit the work area of its
  // display, its decorations included (no bigger, moved in from the edges).
  void fit_in_work_area(std::uint64_t id);
  // What GTK reports of window `id`.
  void window_changed(std::uint64_t id, GtkWindow* widget);
  void focus_changed(std::uint64_t id, bool focused);
  void close_requested(std::uint64_t id);
  void window_gone(std::uint64_t id);

  friend struct Native;

  Folders folders_;
  PageSource pages_;
  std::unique_ptr<Native> native_;

  mutable std::mutex mutex_;
  std::thread::id main_thread_;
  std::string identifier_;
  bool running_ = false;
  bool closed_ = false;
  std::optional<int> exit_status_;
  std::deque<std::function<void()>> tasks_;
  bool drain_scheduled_ = false;
  unsigned int drain_source_ = 0;  // the idle source of a scheduled drain, removed when the shell goes first

  std::vector<Window> windows_;
  std::uint64_t next_window_id_ = 1;
  std::vector<Display> displays_;

  PageEvents page_events_;
  std::shared_ptr<CommandHandler> command_handler_;
  std::shared_ptr<std::function<void(WindowEvent&)>> window_event_handler_;
};

}  // namespace quimbly::platform::gtk
