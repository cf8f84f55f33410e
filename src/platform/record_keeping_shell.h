// What every window shell keeps the same way, written once: a record of each window (what the program
// asked for, and what the desktop reported since), the queue of tasks for the main thread, the exit
// status, the application's folders, the displays, the window-event handler, and the pages' traffic
// (listeners, sinks, the command handler). A backend adds only its desktop: the loop itself, and what a
// change of the record means on the screen.
//
// Queries are answered from the records at once; the program's own operations change the record first
// and then reach the backend (`apply`), so their echoes from the desktop are not reported as the user's
// doing. A destroyed window's record stays, marked, until a window of the same label is made again.
//
// Threads: every public method may be called from any thread. The backend's hooks say where they run.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/folders.h"
#include "platform/page_events.h"
#include "platform/page_host.h"
#include "platform/shell.h"

namespace quimbly::platform {

// A window as a shell keeps it. Positions and sizes are kept in physical pixels; the logical forms
// divide by the scale factor.
struct WindowRecord {
  std::uint64_t id = 0;  // tells a window from a later one of the same label
  WindowConfig config;   // as the window was made
  std::string title;
  PhysicalPosition position;
  PhysicalSize size;
  double scale_factor = 1.0;
  bool visible = false;
  bool focused = false;
  bool focusable = true;  // as made, then as `set_focusable` last left it
  bool always_on_top = false;  // as made, then as `set_always_on_top` last left it
  bool destroyed = false;
  // What the program asked of the window's material, where the backend keeps it.
  TitleBarStyle title_bar_style = TitleBarStyle::visible;
  Appearance appearance = Appearance::follow_system;
  WindowEffects effects;
  std::optional<double> corner_radius;  // as last rounded
  bool overlay = false;
  // Every frame set through `set_frame` (logical position and size), in order.
  std::vector<std::pair<LogicalPosition, LogicalSize>> frames;

  LogicalPosition logical_position() const { return {position.x / scale_factor, position.y / scale_factor}; }
  LogicalSize logical_size() const { return {size.width / scale_factor, size.height / scale_factor}; }
};

// The error of every operation on a label that names no window: "no window `<label>`".
std::unexpected<std::string> no_window(std::string_view label);

// The top-left corner of `size` centred in the area `area` at `origin`.
PhysicalPosition centred(PhysicalPosition origin, PhysicalSize area, PhysicalSize size);

// `logical` pixels at `scale`, rounded to whole physical pixels (none below zero, at most 2^32 − 1).
// Error: "size is not a number" when the product is not finite (a NaN or an infinity reached no window).
Result<std::uint32_t> to_physical(double logical, double scale);

class RecordKeepingShell : public Shell, public PageHost {
 public:
  ~RecordKeepingShell() override;

  // ---- EventLoop ----
  // Runs the backend's loop (`run_loop`) between making the context's windows and closing the queue.
  Result<int> run(const Context& context, std::function<Status()> ready) final;
  void exit(int status) final;
  Status post(std::function<void()> task) final;
  bool is_main_thread() const final;

  // ---- AppFolders ----
  Result<std::filesystem::path> app_data_dir() const final;
  Result<std::filesystem::path> app_cache_dir() const final;
  Result<std::filesystem::path> resource_dir() const final;

  // ---- Windows ----
  // A new window opens on the primary display (`place_new_window`), at that display's scale.
  Status create_window(const WindowConfig& config) final;
  bool has_window(std::string_view label) const final;
  std::vector<std::string> window_labels() const final;
  Status show(std::string_view label) final;
  Status hide(std::string_view label) final;
  Result<bool> is_visible(std::string_view label) const final;
  Result<bool> is_focused(std::string_view label) const final;
  Status set_always_on_top(std::string_view label, bool on) final;
  Status set_title(std::string_view label, std::string_view title) final;
  Status set_focusable(std::string_view label, bool focusable) final;
  Result<PhysicalSize> inner_size(std::string_view label) const final;
  Status set_inner_size(std::string_view label, LogicalSize size) final;
  Result<PhysicalPosition> outer_position(std::string_view label) const final;
  Status set_outer_position(std::string_view label, PhysicalPosition position) override;
  Result<double> scale_factor(std::string_view label) const final;
  Status destroy(std::string_view label) final;
  // Keeps the frame in the record, then moves and resizes the window.
  Status set_frame(std::string_view label, LogicalPosition position, LogicalSize size) final;
  void set_window_event_handler(std::function<void(WindowEvent& event)> handler) final;
  void set_context_menu_source(MenuSource source) final;

  // ---- Displays ----
  std::vector<Display> displays() const final;

  // ---- PageChannel ----
  Status emit_all(std::string_view event, const json::Record& payload) final;
  Status emit_to(std::string_view label, std::string_view event, const json::Record& payload) final;
  Status emit_position(std::string_view label, std::string_view event, double x, double y) final;
  ListenerId listen(std::string_view event, std::function<void(const PageEvent&)> listener) final;
  void unlisten(ListenerId id) final;
  void set_command_handler(CommandHandler handler) final;
  void set_file_handler(FileHandler handler) final;

  // ---- PageHost ----
  void invoke(std::string label, std::string command, json::Value args, Answer::Sink sink) final;
  void page_emit(std::string label, std::string event, json::Value payload) final;
  void add_page_sink(std::function<void(const Emitted&)> sink) final;
  void page_file(std::string name, FileAnswer answer) final;

  // Takes the context without running the loop: records the identifier and makes the windows marked
  // `create_at_start`. `run` does this itself.
  Status adopt(const Context& context);

  bool is_running() const;
  // Set once `exit` was asked for.
  std::optional<int> exit_status() const;

 protected:
  // The thread that makes the shell counts as the main thread until `run`.
  explicit RecordKeepingShell(Folders folders);

  // What a program's own operation changed in a window's record.
  enum class Change { created, shown, hidden, titled, resized, moved, focusability, layer, destroyed };

  // ---- What the backend adds ----

  // Runs the event loop on the calling thread (the main thread) until `exit`; not called when `exit`
  // was asked for before. Queued tasks are the backend's to run (`take_task`, `wait_for_task`).
  virtual void run_loop() = 0;
  // A task was queued, or `exit` was first asked for. Called with `mutex_` held, on the calling thread.
  virtual void task_queued() {}
  virtual void exit_asked() {}
  // `take_task` found the queue empty. Called with `mutex_` held.
  virtual void queue_emptied() {}
  // Carries out `change` of window `now` (its record as the change left it) on the desktop. Called
  // outside the lock, on the calling thread.
  virtual void apply(const WindowRecord& now, Change change) {
    (void)now;
    (void)change;
  }
  // Sends an event to the page of `window` (none: every page). Called outside the lock.
  virtual void send_to_pages(std::optional<std::uint64_t> window, std::string_view event,
                             const json::Record& payload) {
    (void)window;
    (void)event;
    (void)payload;
  }
  // Places a new window (its size already set) on `primary` and says whether it starts focused. The
  // default centres it on the display's work area, unfocused until the desktop says otherwise. Called
  // with `mutex_` held.
  virtual void place_new_window(WindowRecord& window, const Display& primary) const;

  // ---- What the backend uses ----

  // The next queued task; none when the queue is empty (or, with `stop_at_exit`, once `exit` was asked).
  std::function<void()> take_task(bool stop_at_exit);
  // Blocks until a task is queued (returned) or `exit` is asked for (none).
  std::function<void()> wait_for_task();

  // The live window `label` or `id`; null when there is none. `mutex_` must be held.
  WindowRecord* live(std::string_view label);
  const WindowRecord* live(std::string_view label) const;
  WindowRecord* live(std::uint64_t id);
  // Every record, destroyed ones included. `mutex_` must be held.
  std::vector<WindowRecord>& records_locked() { return windows_; }
  // Changes the record of live window `label` with `change` and answers the record as it then is.
  // Error: "no window `<label>`".
  Result<WindowRecord> change_window(std::string_view label, const std::function<void(WindowRecord&)>& change);
  // Every record, destroyed ones included, in creation order; the record of `label`, destroyed or not.
  std::vector<WindowRecord> records() const;
  std::optional<WindowRecord> record(std::string_view label) const;

  // The displays as the desktop now has them; the primary one goes first.
  void set_displays(std::vector<Display> displays);
  // The displays. `mutex_` must be held.
  const std::vector<Display>& displays_locked() const { return displays_; }

  // Hands `event` to the window-event handler on the calling thread. A close request nobody refuses
  // closes the window (its record is destroyed and `apply` hears of it), and the handler then hears
  // that it is gone.
  void deliver(WindowEvent& event);

  // The entries of window `label`'s own menu from the installed source; none without one.
  std::vector<MenuEntry> menu_entries(std::string_view label) const;
  // The user chose `entry` in window `label`'s menu: its command is called as that window's page calls
  // it; a failure it answers is written to standard error.
  void menu_entry_chosen(std::string label, const MenuEntry& entry);

  // Guards the records, the queue and whatever the backend keeps beside them.
  mutable std::mutex mutex_;

 private:
  void close_queue();
  // Sends the positions that wait (`emit_position`), oldest stream first.
  void send_positions();
  // `emit_to` without handing on the positions that wait first.
  void send_to(std::string_view label, std::string_view event, const json::Record& payload);
  // `member` of the live window `label`. Error: "no window `<label>`".
  template <typename T>
  Result<T> field(std::string_view label, T WindowRecord::*member) const;

  Folders folders_;
  std::condition_variable wake_;
  std::thread::id main_thread_;
  std::string identifier_;
  bool running_ = false;
  bool closed_ = false;
  std::optional<int> exit_status_;
  std::deque<std::function<void()>> tasks_;

  std::vector<WindowRecord> windows_;
  std::uint64_t next_window_id_ = 1;
  std::vector<Display> displays_;

  PageEvents page_events_;
  // The newest position of each stream of `emit_position`, and whether it still waits to be sent. A stream
  // is kept once made, so that sending a position allocates nothing.
  struct Position {
    std::string label;
    std::string event;
    double x = 0;
    double y = 0;
    bool waiting = false;
  };
  std::mutex positions_mutex_;
  std::vector<Position> positions_;
  bool positions_task_ = false;  // a task that sends them waits on the main thread
  std::shared_ptr<CommandHandler> command_handler_;
  std::shared_ptr<FileHandler> file_handler_;
  std::shared_ptr<std::function<void(WindowEvent&)>> window_event_handler_;
  std::shared_ptr<MenuSource> menu_source_;
};

}  // namespace quimbly::platform
