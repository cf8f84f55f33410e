// The in-process window shell: a desktop in memory, deterministic, driven by tests.
//
// Windows are records (label, page, title, position and size in logical and physical pixels, scale
// factor, the configuration's flags, visible, focused, destroyed, and the title-bar style, appearance
// and effects asked for). Tests play the user on them (move, resize, focus, close), which reaches the
// window-event handler as the real desktop's events would. The desktop is a list of displays and a pointer position that tests set.
// Events sent to pages are recorded in order and handed to page sinks; events from pages reach the
// core's listeners; pages' command calls reach the command handler and are answered through a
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

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/folders.h"
#include "platform/page_events.h"
#include "platform/page_host.h"
#include "platform/shell.h"

namespace quimbly::platform::sim {

// A window as the stand-in keeps it. Positions and sizes are kept in physical pixels; the logical
// forms divide by the scale factor.
struct Window {
  WindowConfig config;  // as the window was made
  std::string title;
  PhysicalPosition position;
  PhysicalSize size;
  double scale_factor = 1.0;
  bool visible = false;
  bool focused = false;
  bool destroyed = false;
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

using Emitted = platform::Emitted;

class Shell final : public platform::Shell, public platform::PageHost {
 public:
  // `folders` are the base folders the application folders are made from. The desktop starts with one
  // primary display of 1920 × 1080 at scale 1 (work area without a 30-pixel top panel) and the pointer
  // at its centre.
  explicit Shell(Folders folders);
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
  Status set_frame(std::string_view label, LogicalPosition position, LogicalSize size) override;
  Status set_corner_radius(std::string_view label, double radius) override;
  Status set_overlay(std::string_view label) override;
  void set_window_event_handler(std::function<void(WindowEvent& event)> handler) override;

  std::vector<Display> displays() const override;
  PhysicalPosition pointer_position() const override;

  Status emit_all(std::string_view event, const json::Record& payload) override;
  Status emit_to(std::string_view label, std::string_view event, const json::Record& payload) override;
  ListenerId listen(std::string_view event, std::function<void(const PageEvent&)> listener) override;
  void unlisten(ListenerId id) override;
  void set_command_handler(CommandHandler handler) override;

  // ---- What tests and the page server drive ----

  // Takes the context without running the loop: records the identifier and makes the windows marked
  // `create_at_start`. `run` does this itself.
  Status adopt(const Context& context);

  // A page in window `label` calls `command` with `args`; `sink` receives the answer, exactly once, on
  // whichever thread answers. The call is delivered on the main thread (inline when already there).
  void invoke(std::string label, std::string command, json::Value args, Answer::Sink sink) override;

  // A page in window `label` sends `event`; the core's listeners for it run on the main thread.
  void page_emit(std::string label, std::string event, json::Value payload) override;

  // Every event on its way to the pages is also given to `sink` (on the emitting thread).
  void add_page_sink(std::function<void(const Emitted&)> sink) override;

  // Runs the tasks posted so far on the calling thread (for tests that do not run the loop).
  // Returns how many ran.
  std::size_t pump();

  // The windows, destroyed ones included (a destroyed label made again replaces its record).
  std::vector<Window> windows() const;
  // The record of `label`, destroyed or not.
  std::optional<Window> window(std::string_view label) const;
  // Every event sent to pages so far, in order.
  std::vector<Emitted> emitted() const;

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

  void set_displays(std::vector<Display> displays);
  void set_pointer(PhysicalPosition position);

  bool is_running() const;
  // True once `exit` was asked for.
  std::optional<int> exit_status() const;

 private:
  Window* live(std::string_view label);
  const Window* live(std::string_view label) const;
  Status create_locked(const WindowConfig& config);
  void record(Emitted emitted);
  // Hands `event` to the window-event handler on the main thread.
  void deliver(WindowEvent event);

  Folders folders_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::thread::id main_thread_;
  std::string identifier_;
  bool running_ = false;
  bool closed_ = false;
  std::optional<int> exit_status_;
  std::deque<std::function<void()>> tasks_;

  std::vector<Window> windows_;
  std::vector<Display> displays_;
  PhysicalPosition pointer_;

  std::vector<Emitted> emitted_;
  PageEvents page_events_;
  std::shared_ptr<CommandHandler> command_handler_;
  std::shared_ptr<std::function<void(WindowEvent&)>> window_event_handler_;
};

}  // namespace quimbly::platform::sim
