#include "platform/sim/shell.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace quimbly::platform::sim {
namespace {

std::unexpected<std::string> no_window(std::string_view label) { return fail("no window `{}`", label); }

std::uint32_t to_physical(double logical, double scale) {
  double value = std::round(logical * scale);
  return value <= 0 ? 0u : static_cast<std::uint32_t>(std::min(value, 4294967295.0));
}

}  // namespace

Shell::Shell(Folders folders) : folders_(std::move(folders)), main_thread_(std::this_thread::get_id()) {
  Display primary;
  primary.name = "sim-1";
  primary.size = {1920, 1080};
  primary.work_position = {0, 30};
  primary.work_size = {1920, 1050};
  primary.scale_factor = 1.0;
  primary.is_primary = true;
  displays_.push_back(primary);
  pointer_ = {960, 540};
}

Shell::~Shell() = default;

// ---- Event loop -----------------------------------------------------------------------------------------

Status Shell::adopt(const Context& context) {
  std::lock_guard lock(mutex_);
  identifier_ = context.identifier;
  for (const auto& config : context.windows) {
    if (!config.create_at_start) continue;
    if (auto made = create_locked(config); !made) return made;
  }
  return ok();
}

Result<int> Shell::run(const Context& context, std::function<Status()> ready) {
  {
    std::lock_guard lock(mutex_);
    if (running_ || closed_) return fail("the event loop has already run");
    running_ = true;
    main_thread_ = std::this_thread::get_id();
  }
  auto close = [this] {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mutex_);
      running_ = false;
      closed_ = true;
      dropped.swap(tasks_);
    }
    // Tasks never run are destroyed outside the lock: a call inside one answers its page on the way.
    dropped.clear();
  };
  if (auto adopted = adopt(context); !adopted) {
    close();
    return fail(std::move(adopted).error());
  }
  if (auto started = ready(); !started) {
    close();
    return fail(std::move(started).error());
  }
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return exit_status_.has_value() || !tasks_.empty(); });
      if (exit_status_) break;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
  int status = *exit_status();
  close();
  return status;
}

void Shell::exit(int status) {
  std::lock_guard lock(mutex_);
  if (!exit_status_) exit_status_ = status;
  wake_.notify_all();
}

Status Shell::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (closed_) return fail("event loop closed");
  tasks_.push_back(std::move(task));
  wake_.notify_all();
  return ok();
}

bool Shell::is_main_thread() const {
  std::lock_guard lock(mutex_);
  return std::this_thread::get_id() == main_thread_;
}

std::size_t Shell::pump() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) return ran;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
    ++ran;
  }
}

bool Shell::is_running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

std::optional<int> Shell::exit_status() const {
  std::lock_guard lock(mutex_);
  return exit_status_;
}

// ---- Folders -------------------------------------------------------------------------------------------

Result<std::filesystem::path> Shell::app_data_dir() const {
  std::lock_guard lock(mutex_);
  return folders_.app_data_dir(identifier_);
}

Result<std::filesystem::path> Shell::app_cache_dir() const {
  std::lock_guard lock(mutex_);
  return folders_.app_cache_dir(identifier_);
}

Result<std::filesystem::path> Shell::resource_dir() const { return folders_.resources(); }

// ---- Windows -------------------------------------------------------------------------------------------

Window* Shell::live(std::string_view label) {
  for (auto& window : windows_) {
    if (!window.destroyed && window.config.label == label) return &window;
  }
  return nullptr;
}

const Window* Shell::live(std::string_view label) const { return const_cast<Shell*>(this)->live(label); }

Status Shell::create_locked(const WindowConfig& config) {
  if (live(config.label) != nullptr) return fail("window `{}` already exists", config.label);
  const Display& display = displays_.front();
  Window window;
  window.config = config;
  window.title = config.title;
  window.scale_factor = display.scale_factor;
  window.size = {to_physical(config.size.width, window.scale_factor),
                 to_physical(config.size.height, window.scale_factor)};
  // New windows open centred on the primary display.
  window.position = {
      display.position.x + (static_cast<std::int32_t>(display.size.width) - static_cast<std::int32_t>(window.size.width)) / 2,
      display.position.y + (static_cast<std::int32_t>(display.size.height) - static_cast<std::int32_t>(window.size.height)) / 2};
  window.visible = config.visible;
  window.focused = config.visible && config.focus;
  std::erase_if(windows_, [&](const Window& old) { return old.destroyed && old.config.label == config.label; });
  windows_.push_back(std::move(window));
  return ok();
}

Status Shell::create_window(const WindowConfig& config) {
  std::lock_guard lock(mutex_);
  return create_locked(config);
}

bool Shell::has_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return live(label) != nullptr;
}

std::vector<std::string> Shell::window_labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> labels;
  for (const auto& window : windows_) {
    if (!window.destroyed) labels.push_back(window.config.label);
  }
  return labels;
}

Status Shell::show(std::string_view label) {
  std::lock_guard lock(mutex_);
  Window* window = live(label);
  if (window == nullptr) return no_window(label);
  window->visible = true;
  return ok();
}

Status Shell::hide(std::string_view label) {
  std::lock_guard lock(mutex_);
  Window* window = live(label);
  if (window == nullptr) return no_window(label);
  window->visible = false;
  window->focused = false;
  return ok();
}

Status Shell::set_focus(std::string_view label) {
  std::lock_guard lock(mutex_);
  Window* window = live(label);
  if (window == nullptr) return no_window(label);
  for (auto& other : windows_) other.focused = false;
  window->focused = true;
  return ok();
}

Result<bool> Shell::is_visible(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const Window* window = live(label);
  if (window == nullptr) return no_window(label);
  return window->visible;
}

Status Shell::set_title(std::string_view label, std::string_view title) {
  std::lock_guard lock(mutex_);
  Window* window = live(label);
  if (window == nullptr) return no_window(label);
  window->title = title;
  return ok();
}

Result<PhysicalSize> Shell::inner_size(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const Window* window = live(label);
  if (window == nullptr) return no_window(label);
  return window->size;
}

Status Shell::set_inner_size(std::string_view label, LogicalSize size) {
  std::lock_guard lock(mutex_);
  Window* window = live(label);
  if (window == nullptr) return no_window(label);
  window->size = {to_physical(size.width, window->scale_factor), to_physical(size.height, window->scale_factor)};
  return ok();
}

Result<PhysicalPosition> Shell::outer_position(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const Window* window = live(label);
  if (window == nullptr) return no_window(label);
  return window->position;
}

Status Shell::set_outer_position(std::string_view label, PhysicalPosition position) {
  std::lock_guard lock(mutex_);
  Window* window = live(label);
  if (window == nullptr) return no_window(label);
  window->position = position;
  // A window takes the scale factor of the display its corner is on.
  for (const auto& display : displays_) {
    if (position.x >= display.position.x &&
        position.x < display.position.x + static_cast<std::int64_t>(display.size.width) &&
        position.y >= display.position.y &&
        position.y < display.position.y + static_cast<std::int64_t>(display.size.height)) {
      window->scale_factor = display.scale_factor;
      break;
    }
  }
  return ok();
}

Result<double> Shell::scale_factor(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const Window* window = live(label);
  if (window == nullptr) return no_window(label);
  return window->scale_factor;
}

Status Shell::destroy(std::string_view label) {
  std::lock_guard lock(mutex_);
  Window* window = live(label);
  if (window == nullptr) return no_window(label);
  window->destroyed = true;
  window->visible = false;
  window->focused = false;
  return ok();
}

Status Shell::set_title_bar_style(std::string_view label, TitleBarStyle style) {
  std::lock_guard lock(mutex_);
  Window* window = live(label);
  if (window == nullptr) return no_window(label);
  window->title_bar_style = style;
  return ok();
}

Status Shell::set_appearance(std::string_view label, Appearance appearance) {
  std::lock_guard lock(mutex_);
  Window* window = live(label);
  if (window == nullptr) return no_window(label);
  window->appearance = appearance;
  return ok();
}

Status Shell::set_effects(std::string_view label, const WindowEffects& effects) {
  std::lock_guard lock(mutex_);
  Window* window = live(label);
  if (window == nullptr) return no_window(label);
  window->effects = effects;
  return ok();
}

Status Shell::set_frame(std::string_view label, LogicalPosition position, LogicalSize size) {
  {
    std::lock_guard lock(mutex_);
    Window* window = live(label);
    if (window == nullptr) return no_window(label);
    window->frames.emplace_back(position, size);
  }
  return platform::Shell::set_frame(label, position, size);
}

Status Shell::set_corner_radius(std::string_view label, double radius) {
  std::lock_guard lock(mutex_);
  Window* window = live(label);
  if (window == nullptr) return no_window(label);
  window->corner_radius = radius;
  return ok();
}

Status Shell::set_overlay(std::string_view label) {
  std::lock_guard lock(mutex_);
  Window* window = live(label);
  if (window == nullptr) return no_window(label);
  window->overlay = true;
  return ok();
}

void Shell::set_window_event_handler(std::function<void(WindowEvent&)> handler) {
  std::lock_guard lock(mutex_);
  window_event_handler_ =
      handler ? std::make_shared<std::function<void(WindowEvent&)>>(std::move(handler)) : nullptr;
}

void Shell::deliver(WindowEvent event) {
  auto task = [this, event = std::move(event)]() mutable {
    std::shared_ptr<std::function<void(WindowEvent&)>> handler;
    {
      std::lock_guard lock(mutex_);
      handler = window_event_handler_;
    }
    if (handler) (*handler)(event);
    if (event.kind != WindowEventKind::close_requested || event.refuse_close) return;
    // Nobody kept the window: it closes, as a real desktop's would.
    bool closed = false;
    {
      std::lock_guard lock(mutex_);
      if (Window* window = live(event.label)) {
        window->destroyed = true;
        window->visible = false;
        window->focused = false;
        closed = true;
      }
    }
    if (closed && handler) {
      WindowEvent gone{event.label, WindowEventKind::destroyed};
      (*handler)(gone);
    }
  };
  (void)run_on_main(std::move(task));
}

Status Shell::user_moves(std::string_view label, PhysicalPosition position) {
  QUIMBLY_TRY(set_outer_position(label, position));
  deliver({std::string(label), WindowEventKind::moved});
  return ok();
}

Status Shell::user_resizes(std::string_view label, PhysicalSize size) {
  {
    std::lock_guard lock(mutex_);
    Window* window = live(label);
    if (window == nullptr) return no_window(label);
    window->size = size;
  }
  deliver({std::string(label), WindowEventKind::resized});
  return ok();
}

Status Shell::user_focuses(std::string_view label, bool focused) {
  std::vector<std::string> lost;
  {
    std::lock_guard lock(mutex_);
    Window* window = live(label);
    if (window == nullptr) return no_window(label);
    if (focused) {
      for (auto& other : windows_) {
        if (&other != window && !other.destroyed && other.focused) lost.push_back(other.config.label);
        other.focused = false;
      }
    }
    window->focused = focused;
  }
  for (auto& other : lost) deliver({std::move(other), WindowEventKind::focus_changed, false});
  deliver({std::string(label), WindowEventKind::focus_changed, focused});
  return ok();
}

Status Shell::display_rescales(std::string_view label, double scale_factor) {
  {
    std::lock_guard lock(mutex_);
    Window* window = live(label);
    if (window == nullptr) return no_window(label);
    window->scale_factor = scale_factor;
  }
  deliver({std::string(label), WindowEventKind::scale_factor_changed});
  return ok();
}

Status Shell::user_closes(std::string_view label) {
  {
    std::lock_guard lock(mutex_);
    if (live(label) == nullptr) return no_window(label);
  }
  deliver({std::string(label), WindowEventKind::close_requested});
  return ok();
}

std::vector<Window> Shell::windows() const {
  std::lock_guard lock(mutex_);
  return windows_;
}

std::optional<Window> Shell::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  for (const auto& window : windows_) {
    if (window.config.label == label) return window;
  }
  return std::nullopt;
}

// ---- Desktop -------------------------------------------------------------------------------------------

std::vector<Display> Shell::displays() const {
  std::lock_guard lock(mutex_);
  return displays_;
}

PhysicalPosition Shell::pointer_position() const {
  std::lock_guard lock(mutex_);
  return pointer_;
}

void Shell::set_displays(std::vector<Display> displays) {
  std::lock_guard lock(mutex_);
  std::stable_partition(displays.begin(), displays.end(), [](const Display& d) { return d.is_primary; });
  displays_ = std::move(displays);
}

void Shell::set_pointer(PhysicalPosition position) {
  std::lock_guard lock(mutex_);
  pointer_ = position;
}

// ---- Pages ---------------------------------------------------------------------------------------------

void Shell::record(Emitted emitted) {
  {
    std::lock_guard lock(mutex_);
    emitted_.push_back(emitted);
  }
  page_events_.record(emitted);
}

Status Shell::emit_all(std::string_view event, const json::Record& payload) {
  record({"*", std::string(event), payload});
  return ok();
}

Status Shell::emit_to(std::string_view label, std::string_view event, const json::Record& payload) {
  {
    std::lock_guard lock(mutex_);
    if (live(label) == nullptr) return ok();
  }
  record({std::string(label), std::string(event), payload});
  return ok();
}

std::vector<Emitted> Shell::emitted() const {
  std::lock_guard lock(mutex_);
  return emitted_;
}

void Shell::add_page_sink(std::function<void(const Emitted&)> sink) { page_events_.add_sink(std::move(sink)); }

ListenerId Shell::listen(std::string_view event, std::function<void(const PageEvent&)> listener) {
  return page_events_.listen(event, std::move(listener));
}

void Shell::unlisten(ListenerId id) { page_events_.unlisten(id); }

void Shell::page_emit(std::string label, std::string event, json::Value payload) {
  auto deliver = [this, page = PageEvent{std::move(label), std::move(event), std::move(payload)}] {
    page_events_.deliver(page);
  };
  (void)run_on_main(std::move(deliver));
}

void Shell::set_command_handler(CommandHandler handler) {
  std::lock_guard lock(mutex_);
  command_handler_ = std::make_shared<CommandHandler>(std::move(handler));
}

void Shell::invoke(std::string label, std::string command, json::Value args, Answer::Sink sink) {
  // std::function needs a copyable task; the call (with its move-only answer) rides in a shared box.
  auto call = std::make_shared<Invocation>(
      Invocation{command, std::move(args), std::move(label), Answer(command, std::move(sink))});
  auto deliver = [this, call] {
    std::shared_ptr<CommandHandler> handler;
    {
      std::lock_guard lock(mutex_);
      handler = command_handler_;
    }
    bool taken = handler != nullptr && *handler && (*handler)(*call);
    if (!taken) call->answer.fail(fmt::format("Command {} not found", call->command));
  };
  // A closed loop drops the task; the call's answer handle then answers the page with a failure.
  (void)run_on_main(std::move(deliver));
}

}  // namespace quimbly::platform::sim
