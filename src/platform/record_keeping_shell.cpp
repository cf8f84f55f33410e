/*
 * Carries out a window shell's bookkeeping and leaves the desktop's part to virtual hooks. An
 * operation on a window changes its record under `mutex_`, copies the result, and hands that copy
 * to `apply` once the lock is let go. Work for the main thread passes through `post` into
 * `tasks_`, from which the backend's loop draws with `take_task` or `wait_for_task` until `exit`
 * sets a status; `run` then closes the queue for good. Calls and events from pages travel as such
 * tasks too. Positions have their own mutex, and handlers are held by shared pointers so that they
 * can be copied under the lock and called outside it.
 */
#include "platform/record_keeping_shell.h"

#include <algorithm>
#include <cmath>
#include <iostream>

#include <fmt/format.h>

namespace quimbly::platform {
std::unexpected<std::string> no_window(std::string_view label) { return fail("no window `{}`", label); }

// Rounds before it clamps, so 100.5 at scale 1.25 gives 125.625 and then 126. The finite check
// must precede the cast, since converting a NaN or an out-of-range double to an integer is
// undefined; a negative size becomes 0.
Result<std::uint32_t> to_physical(double logical, double scale) {
  const double value = std::round(logical * scale);
  if (!std::isfinite(value)) return fail("size is not a number");
  return value <= 0 ? 0u : static_cast<std::uint32_t>(std::min(value, 4294967295.0));
}

RecordKeepingShell::RecordKeepingShell(Folders folders)
    : folders_(std::move(folders)), main_thread_(std::this_thread::get_id()) {}

RecordKeepingShell::~RecordKeepingShell() = default;

// ---- Event loop -----------------------------------------------------------------------------------------

Status RecordKeepingShell::adopt(const Context& context) {
  {
    std::lock_guard lock(mutex_);
    identifier_ = context.identifier;
  }
  // The lock is released before this loop because `create_window` takes the same non-recursive
  // mutex. The first window that fails ends the loop, and those already made stay in the records.
  for (const auto& config : context.windows) {
    if (!config.create_at_start) continue;
    QUIMBLY_TRY(create_window(config));
  }
  return ok();
}

// Runs at most once for a shell: `closed_` stays set after any outcome past the first check, a
// failed `adopt` or `ready` included, so a second call is refused.
Result<int> RecordKeepingShell::run(const Context& context, std::function<Status()> ready) {
  {
    std::lock_guard lock(mutex_);
    if (running_ || closed_) return fail("the event loop has already run");
    running_ = true;
    // Set before the windows are made and `ready` runs, so that both already see the calling
    // thread as the main one.
    main_thread_ = std::this_thread::get_id();
  }
  if (auto adopted = adopt(context); !adopted) {
    close_queue();
    return fail(std::move(adopted).error());
  }
  if (auto started = ready(); !started) {
    close_queue();
    return fail(std::move(started).error());
  }
  // `adopt` or `ready` may already have led to `exit`; after `exit(2)` inside `ready` the loop is
  // skipped and 2 is returned. A loop that returns without any exit status counts as 0.
  if (!exit_status()) run_loop();
  const int status = exit_status().value_or(0);
  close_queue();
  return status;
}

// Sets `closed_` and takes the tasks under one lock, so a concurrent `post` either lands in the
// dropped batch or is refused; no task can be left behind in the queue.
void RecordKeepingShell::close_queue() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    closed_ = true;
    dropped.swap(tasks_);
  }
  // Tasks never run are destroyed outside the lock: a call inside one answers its page on the way.
  dropped.clear();
}

void RecordKeepingShell::exit(int status) {
  std::lock_guard lock(mutex_);
  // The first status wins: `exit(3)` followed by `exit(0)` ends with 3. The wake-up and
  // `exit_asked` happen on a repeated call as well.
  if (!exit_status_) exit_status_ = status;
  wake_.notify_all();
  exit_asked();
}

Status RecordKeepingShell::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return fail("event loop closed");
    tasks_.push_back(std::move(task));
    // Called while the lock is held, so the hook must not call back into methods that take
    // `mutex_`.
    task_queued();
  }
  // Woken after the lock is let go, the main thread does not wake only to wait for it.
  wake_.notify_one();
  return ok();
}

bool RecordKeepingShell::is_main_thread() const {
  std::lock_guard lock(mutex_);
  return std::this_thread::get_id() == main_thread_;
}

// With `stop_at_exit`, an exit status hides tasks that are still queued; they stay there until
// `close_queue` drops them. `queue_emptied` is called in that case too. The task is moved out and
// returned, so it runs without the lock and may post others.
std::function<void()> RecordKeepingShell::take_task(bool stop_at_exit) {
  std::lock_guard lock(mutex_);
  if (tasks_.empty() || (stop_at_exit && exit_status_)) {
    queue_emptied();
    return {};
  }
  std::function<void()> task = std::move(tasks_.front());
  tasks_.pop_front();
  return task;
}

std::function<void()> RecordKeepingShell::wait_for_task() {
  std::unique_lock lock(mutex_);
  // The condition is checked before sleeping and after every wake-up, so a task posted before the
  // wait is not missed and a spurious wake-up does no harm. Exit goes first: queued tasks are left
  // alone once a status is set.
  wake_.wait(lock, [this] { return exit_status_.has_value() || !tasks_.empty(); });
  if (exit_status_) return {};
  std::function<void()> task = std::move(tasks_.front());
  tasks_.pop_front();
  return task;
}

bool RecordKeepingShell::is_running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

std::optional<int> RecordKeepingShell::exit_status() const {
  std::lock_guard lock(mutex_);
  return exit_status_;
}

// ---- Folders -------------------------------------------------------------------------------------------

Result<std::filesystem::path> RecordKeepingShell::app_data_dir() const {
  // The lock is for `identifier_`, which `adopt` writes, possibly on another thread.
  // `resource_dir` does not use it and so takes no lock.
  std::lock_guard lock(mutex_);
  return folders_.app_data_dir(identifier_);
}

Result<std::filesystem::path> RecordKeepingShell::app_cache_dir() const {
  std::lock_guard lock(mutex_);
  return folders_.app_cache_dir(identifier_);
}

Result<std::filesystem::path> RecordKeepingShell::resource_dir() const { return folders_.resources(); }

// ---- Windows -------------------------------------------------------------------------------------------

WindowRecord* RecordKeepingShell::live(std::string_view label) {
  // Destroyed records are passed over, so a label whose window is gone counts as free although
  // `record` still finds it.
  for (auto& window : windows_) {
    if (!window.destroyed && window.config.label == label) return &window;
  }
  return nullptr;
}

const WindowRecord* RecordKeepingShell::live(std::string_view label) const {
  return const_cast<RecordKeepingShell*>(this)->live(label);
}

WindowRecord* RecordKeepingShell::live(std::uint64_t id) {
  for (auto& window : windows_) {
    if (!window.destroyed && window.id == id) return &window;
  }
  return nullptr;
}

// `change` runs with `mutex_` held and must not call a shell method that locks it. The answer is a
// copy, which callers can pass to `apply` after the lock is gone, while other threads go on
// changing the record.
Result<WindowRecord> RecordKeepingShell::change_window(std::string_view label,
                                                       const std::function<void(WindowRecord&)>& change) {
  std::lock_guard lock(mutex_);
  WindowRecord* window = live(label);
  if (window == nullptr) return no_window(label);
  change(*window);
  return *window;
}

std::vector<WindowRecord> RecordKeepingShell::records() const {
  std::lock_guard lock(mutex_);
  return windows_;
}

std::optional<WindowRecord> RecordKeepingShell::record(std::string_view label) const {
  std::lock_guard lock(mutex_);
  for (const auto& window : windows_) {
    if (window.config.label == label) return window;
  }
  return std::nullopt;
}

Status RecordKeepingShell::create_window(const WindowConfig& config) {
  WindowRecord window;
  {
    std::lock_guard lock(mutex_);
    // The check and the insertion below share one lock, so two threads making the same label
    // cannot both succeed.
    if (live(config.label) != nullptr) return fail("window `{}` already exists", config.label);
    // With no display known, a 1920 by 1080 area stands in so that the window still gets a size
    // and a place.
    const Display primary = displays_.empty() ? Display{.size = {1920, 1080}, .work_size = {1920, 1080}}
                                              : displays_.front();
    // Both conversions come before the id is taken and the list is touched, so a refused size
    // leaves the records as they were.
    const std::uint32_t width = QUIMBLY_TRY(to_physical(config.size.width, primary.scale_factor));
    const std::uint32_t height = QUIMBLY_TRY(to_physical(config.size.height, primary.scale_factor));
    window.id = next_window_id_++;
    window.config = config;
    window.title = config.title;
    window.scale_factor = primary.scale_factor;
    window.size = {width, height};
    window.visible = config.visible;
    window.always_on_top = config.always_on_top;
    window.focusable = config.focusable;
    // Needs the size set above, since centring depends on it.
    place_new_window(window, primary);
    // Removes the old record of this label, so the list holds at most one record for a label, live
    // or destroyed.
    std::erase_if(windows_, [&](const WindowRecord& old) { return old.destroyed && old.config.label == config.label; });
    windows_.push_back(window);
  }
  apply(window, Change::created);
  return ok();
}

// The sizes are made signed before subtracting, so a window larger than its area gets a negative
// offset instead of wrapping around. A 400 by 300 window in 1920 by 1080 at the origin lands at
// 760, 390; one 2000 wide starts at -40.
PhysicalPosition centred(PhysicalPosition origin, PhysicalSize area, PhysicalSize size) {
  return {origin.x + (static_cast<std::int32_t>(area.width) - static_cast<std::int32_t>(size.width)) / 2,
          origin.y + (static_cast<std::int32_t>(area.height) - static_cast<std::int32_t>(size.height)) / 2};
}

void RecordKeepingShell::place_new_window(WindowRecord& window, const Display& primary) const {
  window.position = centred(primary.work_position, primary.work_size, window.size);
  window.focused = false;
}

bool RecordKeepingShell::has_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return live(label) != nullptr;
}

std::vector<std::string> RecordKeepingShell::window_labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> labels;
  for (const auto& window : windows_) {
    if (!window.destroyed) labels.push_back(window.config.label);
  }
  return labels;
}

Status RecordKeepingShell::show(std::string_view label) {
  const WindowRecord now = QUIMBLY_TRY(change_window(label, [](WindowRecord& w) { w.visible = true; }));
  apply(now, Change::shown);
  return ok();
}

Status RecordKeepingShell::hide(std::string_view label) {
  auto hidden = [](WindowRecord& w) {
    w.visible = false;
    // Focus is dropped with visibility, so the record does not call a hidden window focused while
    // the desktop has yet to report it.
    w.focused = false;
  };
  const WindowRecord now = QUIMBLY_TRY(change_window(label, hidden));
  apply(now, Change::hidden);
  return ok();
}

Status RecordKeepingShell::set_title(std::string_view label, std::string_view title) {
  const WindowRecord now = QUIMBLY_TRY(change_window(label, [&](WindowRecord& w) { w.title = title; }));
  apply(now, Change::titled);
  return ok();
}

Status RecordKeepingShell::set_focusable(std::string_view label, bool focusable) {
  const WindowRecord now = QUIMBLY_TRY(change_window(label, [&](WindowRecord& w) { w.focusable = focusable; }));
  apply(now, Change::focusability);
  return ok();
}

Status RecordKeepingShell::set_always_on_top(std::string_view label, bool on) {
  const WindowRecord now = QUIMBLY_TRY(change_window(label, [&](WindowRecord& w) { w.always_on_top = on; }));
  apply(now, Change::layer);
  return ok();
}

// Uses the window's own scale factor: 300 by 200 at 1.5 becomes 450 by 300. Both sides are
// converted before either is stored, so one bad side leaves the old size whole.
Status RecordKeepingShell::set_inner_size(std::string_view label, LogicalSize size) {
  Status refused = ok();
  auto resized = [&](WindowRecord& w) {
    auto width = to_physical(size.width, w.scale_factor);
    auto height = to_physical(size.height, w.scale_factor);
    if (!width || !height) {
      refused = fail(width ? height.error() : width.error());
      return;
    }
    w.size = {*width, *height};
  };
  const WindowRecord now = QUIMBLY_TRY(change_window(label, resized));
  // `change_window` succeeds even when the lambda refused the size, so the refusal is checked
  // separately, before `apply` can tell the desktop of a change that was not made.
  QUIMBLY_TRY(refused);
  apply(now, Change::resized);
  return ok();
}

Status RecordKeepingShell::set_outer_position(std::string_view label, PhysicalPosition position) {
  const WindowRecord now = QUIMBLY_TRY(change_window(label, [&](WindowRecord& w) { w.position = position; }));
  apply(now, Change::moved);
  return ok();
}

Status RecordKeepingShell::destroy(std::string_view label) {
  auto destroyed = [](WindowRecord& w) {
    w.destroyed = true;
    w.visible = false;
    w.focused = false;
    w.config.backdrop.reset();  // the record outlives the window; its picture goes with it
  };
  const WindowRecord now = QUIMBLY_TRY(change_window(label, destroyed));
  apply(now, Change::destroyed);
  return ok();
}

Status RecordKeepingShell::set_frame(std::string_view label, LogicalPosition position, LogicalSize size) {
  // The frame is noted first and stays in the list even if the move or resize after it fails.
  QUIMBLY_TRY(change_window(label, [&](WindowRecord& w) { w.frames.emplace_back(position, size); }));
  // The qualified name calls the base version; a plain call would come back to this override.
  return Windows::set_frame(label, position, size);
}

// Copies the member while the lock is held, so the caller gets a value and not a reference into a
// list that may be reallocated.
template <typename T>
Result<T> RecordKeepingShell::field(std::string_view label, T WindowRecord::*member) const {
  std::lock_guard lock(mutex_);
  const WindowRecord* window = live(label);
  if (window == nullptr) return no_window(label);
  return window->*member;
}

Result<bool> RecordKeepingShell::is_visible(std::string_view label) const { return field(label, &WindowRecord::visible); }

Result<bool> RecordKeepingShell::is_focused(std::string_view label) const { return field(label, &WindowRecord::focused); }

Result<PhysicalSize> RecordKeepingShell::inner_size(std::string_view label) const {
  return field(label, &WindowRecord::size);
}

Result<PhysicalPosition> RecordKeepingShell::outer_position(std::string_view label) const {
  return field(label, &WindowRecord::position);
}

Result<double> RecordKeepingShell::scale_factor(std::string_view label) const {
  return field(label, &WindowRecord::scale_factor);
}

void RecordKeepingShell::set_window_event_handler(std::function<void(WindowEvent&)> handler) {
  std::lock_guard lock(mutex_);
  // An empty handler is stored as null, so a single null test in `deliver` is enough. Replacing
  // the handler while it runs is fine: the running call holds its own shared pointer.
  window_event_handler_ =
      handler ? std::make_shared<std::function<void(WindowEvent&)>>(std::move(handler)) : nullptr;
}

void RecordKeepingShell::set_context_menu_source(MenuSource source) {
  std::lock_guard lock(mutex_);
  menu_source_ = source ? std::make_shared<MenuSource>(std::move(source)) : nullptr;
}

std::vector<MenuEntry> RecordKeepingShell::menu_entries(std::string_view label) const {
  std::shared_ptr<MenuSource> source;
  {
    std::lock_guard lock(mutex_);
    source = menu_source_;
  }
  // Asked outside the lock: the source may ask the shell about its windows.
  return source ? (*source)(label) : std::vector<MenuEntry>{};
}

void RecordKeepingShell::menu_entry_chosen(std::string label, const MenuEntry& entry) {
  // Copied because `label` and `command` are both moved into `invoke` below, while the report
  // needs them later.
  std::string command = entry.command;
  Answer::Sink report = [label, command](const Result<json::Record>& outcome) {
    if (!outcome.has_value()) std::cerr << "menu of " << label << ": " << command << ": " << outcome.error() << std::endl;
  };
  invoke(std::move(label), std::move(command), entry.args, std::move(report));
}

// The handler runs first and without the lock, so it may call the shell and may set `refuse_close`
// on the event, which is read only afterwards.
void RecordKeepingShell::deliver(WindowEvent& event) {
  std::shared_ptr<std::function<void(WindowEvent&)>> handler;
  {
    std::lock_guard lock(mutex_);
    handler = window_event_handler_;
  }
  if (handler) (*handler)(event);
  if (event.kind != WindowEventKind::close_requested || event.refuse_close) return;
  // Nobody kept the window: it closes, and the handler hears that it is gone.
  auto closed = change_window(event.label, [](WindowRecord& w) {
    w.destroyed = true;
    w.visible = false;
    w.focused = false;
    w.config.backdrop.reset();
  });
  // The handler may have destroyed the window itself; then no live record is left, and neither
  // `apply` nor the `destroyed` event is repeated here.
  if (!closed) return;
  apply(*closed, Change::destroyed);
  if (handler) {
    WindowEvent gone{event.label, WindowEventKind::destroyed};
    (*handler)(gone);
  }
}

// ---- Displays ------------------------------------------------------------------------------------------

std::vector<Display> RecordKeepingShell::displays() const {
  std::lock_guard lock(mutex_);
  return displays_;
}

void RecordKeepingShell::set_displays(std::vector<Display> displays) {
  // Keeps the desktop's order otherwise: B, primary A, C becomes A, B, C. `create_window` relies
  // on this when it takes the front display as the primary one.
  std::stable_partition(displays.begin(), displays.end(), [](const Display& d) { return d.is_primary; });
  std::lock_guard lock(mutex_);
  displays_ = std::move(displays);
}

// ---- Pages ---------------------------------------------------------------------------------------------

Status RecordKeepingShell::emit_all(std::string_view event, const json::Record& payload) {
  // Waiting positions go out first, so that the event does not overtake a position given before
  // it.
  send_positions();
  send_to_pages(std::nullopt, event, payload);
  page_events_.record({"*", std::string(event), payload});
  return ok();
}

// Succeeds even when no live window has this label; the event is then neither sent nor recorded.
Status RecordKeepingShell::emit_to(std::string_view label, std::string_view event, const json::Record& payload) {
  send_positions();
  send_to(label, event, payload);
  return ok();
}

void RecordKeepingShell::send_to(std::string_view label, std::string_view event, const json::Record& payload) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    const WindowRecord* window = live(label);
    if (window == nullptr) return;
    // The id, not the label, goes to the backend, so if the window is replaced after the lock is
    // released, the event is not addressed to its successor.
    id = window->id;
  }
  send_to_pages(id, event, payload);
  page_events_.record({std::string(label), std::string(event), payload});
}

// Keeps just the newest position of a label and event pair: if 1,1 then 2,2 then 3,3 arrive before
// the main thread gets to its task, the page receives 3,3 alone.
Status RecordKeepingShell::emit_position(std::string_view label, std::string_view event, double x, double y) {
  {
    std::lock_guard lock(positions_mutex_);
    auto stream = std::find_if(positions_.begin(), positions_.end(),
                               [&](const Position& p) { return p.label == label && p.event == event; });
    if (stream == positions_.end()) stream = positions_.insert(positions_.end(), {std::string(label), std::string(event)});
    stream->x = x;
    stream->y = y;
    stream->waiting = true;
    // The task already waiting sends this position in place of the one it was posted for.
    if (positions_task_) return ok();
    positions_task_ = true;
  }
  // Called after the lock's scope has ended, because the task takes `positions_mutex_` itself.
  return run_on_main([this] {
    {
      std::lock_guard lock(positions_mutex_);
      // Cleared before the sending: a position that arrives from here on posts a new task. Cleared
      // afterwards, one arriving in between could wait with no task to send it.
      positions_task_ = false;
    }
    send_positions();
  });
}

void RecordKeepingShell::send_positions() {
  // What waits is taken before it is sent, so that a position given meanwhile waits for the next task.
  std::vector<Position> due;
  {
    std::lock_guard lock(positions_mutex_);
    for (Position& p : positions_) {
      if (!p.waiting) continue;
      due.push_back(p);
      p.waiting = false;
    }
  }
  // Sent from copies with `positions_mutex_` released, so `send_to` can take `mutex_` without the
  // two ever being held together. If an event has already flushed the positions, the posted task
  // finds nothing due.
  for (const Position& p : due) send_to(p.label, p.event, json::Record{{"x", p.x}, {"y", p.y}});
}

void RecordKeepingShell::add_page_sink(std::function<void(const Emitted&)> sink) {
  page_events_.add_sink(std::move(sink));
}

ListenerId RecordKeepingShell::listen(std::string_view event, std::function<void(const PageEvent&)> listener) {
  return page_events_.listen(event, std::move(listener));
}

void RecordKeepingShell::unlisten(ListenerId id) { page_events_.unlisten(id); }

// Listeners are called from a main-thread task. The result is dropped, so an event from a page
// after the loop has closed simply disappears.
void RecordKeepingShell::page_emit(std::string label, std::string event, json::Value payload) {
  auto deliver = [this, page = PageEvent{std::move(label), std::move(event), std::move(payload)}] {
    page_events_.deliver(page);
  };
  (void)run_on_main(std::move(deliver));
}

void RecordKeepingShell::set_command_handler(CommandHandler handler) {
  std::lock_guard lock(mutex_);
  // An empty handler is wrapped as well, which is why `invoke` tests both the pointer and the
  // function inside it; `page_file` does the same for its handler.
  command_handler_ = std::make_shared<CommandHandler>(std::move(handler));
}

void RecordKeepingShell::set_file_handler(FileHandler handler) {
  std::lock_guard lock(mutex_);
  file_handler_ = std::make_shared<FileHandler>(std::move(handler));
}

void RecordKeepingShell::page_file(std::string name, FileAnswer answer) {
  std::shared_ptr<FileHandler> handler;
  {
    std::lock_guard lock(mutex_);
    handler = file_handler_;
  }
  // The request is answered even with no handler installed, so the page is not left waiting.
  if (handler == nullptr || !*handler) return answer(fail(fmt::format("no page file {}", name)));
  (*handler)(std::move(name), std::move(answer));
}

void RecordKeepingShell::invoke(std::string label, std::string command, json::Value args, Answer::Sink sink) {
  // std::function needs a copyable task; the call (with its move-only answer) rides in a shared box.
  auto call = std::make_shared<Invocation>(
      Invocation{command, std::move(args), std::move(label), Answer(command, std::move(sink))});
  // The handler is looked up when the task runs, not when the page calls, so one installed in the
  // meantime is used.
  auto deliver = [this, call] {
    std::shared_ptr<CommandHandler> handler;
    {
      std::lock_guard lock(mutex_);
      handler = command_handler_;
    }
    // A handler returns false for a command it does not take and must then leave the answer
    // unused, as the call is failed here.
    bool taken = handler != nullptr && *handler && (*handler)(*call);
    if (!taken) call->answer.fail(fmt::format("Command {} not found", call->command));
  };
  // A closed loop drops the task; the call's answer handle then answers the page with a failure.
  (void)run_on_main(std::move(deliver));
}

}  // namespace quimbly::platform
