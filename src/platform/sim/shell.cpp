/*
 * Plays the user and the desktop on window records held in memory. The `user_` methods that act on
 * a window first check its label or change its record, then pass an event to `deliver_on_main`,
 * which hands it to `deliver` on the main thread; the plain setters send no event themselves.
 * `start_file_drag` queues a drag's callback, and `user_ends_file_drag` takes the oldest one out
 * and runs it on the main thread. Handlers and callbacks start with `mutex_` released, since they
 * may call back into the shell.
 */
#include "platform/sim/shell.h"

#include <fmt/format.h>

namespace quimbly::platform::sim {

Shell::Shell(Folders folders) : RecordKeepingShell(std::move(folders)) {
  Display primary;
  primary.name = "sim-1";
  primary.size = {1920, 1080};
  primary.work_position = {0, 30};
  primary.work_size = {1920, 1050};
  primary.scale_factor = 1.0;
  primary.is_primary = true;
  set_displays({primary});
  pointer_ = {960, 540};
}

Shell::~Shell() = default;

// ---- Event loop -----------------------------------------------------------------------------------------

void Shell::run_loop() {
  while (auto task = wait_for_task()) task();
}

// The queue is asked again after each task, so a task posted by a running one can run, and count,
// in the same call.
std::size_t Shell::pump() {
  std::size_t ran = 0;
  while (auto task = take_task(false)) {
    task();
    ++ran;
  }
  return ran;
}

// ---- Windows -------------------------------------------------------------------------------------------

void Shell::place_new_window(WindowRecord& window, const Display& primary) const {
  window.position = centred(primary.position, primary.size, window.size);
  window.focused = window.config.visible && window.config.focus && window.focusable;
}

// The label is looked up before any flag is cleared, so an unknown label leaves the focus where it
// was.
Status Shell::set_focus(std::string_view label) {
  std::lock_guard lock(mutex_);
  WindowRecord* window = live(label);
  if (window == nullptr) return no_window(label);
  for (auto& other : records_locked()) other.focused = false;
  window->focused = true;
  return ok();
}

Status Shell::set_outer_position(std::string_view label, PhysicalPosition position) {
  std::lock_guard lock(mutex_);
  WindowRecord* window = live(label);
  if (window == nullptr) return no_window(label);
  window->position = position;
  for (const auto& display : displays_locked()) {
    // Left and top edges are inside, right and bottom edges outside: on a display 1920 wide at x =
    // 0, 1919 matches and 1920 belongs to a neighbour. The first match wins; a corner on no
    // display keeps the old scale factor.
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

Status Shell::set_title_bar_style(std::string_view label, TitleBarStyle style) {
  QUIMBLY_TRY(change_window(label, [&](WindowRecord& w) { w.title_bar_style = style; }));
  return ok();
}

Status Shell::set_appearance(std::string_view label, Appearance appearance) {
  QUIMBLY_TRY(change_window(label, [&](WindowRecord& w) { w.appearance = appearance; }));
  return ok();
}

Status Shell::set_effects(std::string_view label, const WindowEffects& effects) {
  QUIMBLY_TRY(change_window(label, [&](WindowRecord& w) { w.effects = effects; }));
  return ok();
}

Status Shell::set_corner_radius(std::string_view label, double radius) {
  QUIMBLY_TRY(change_window(label, [&](WindowRecord& w) { w.corner_radius = radius; }));
  return ok();
}

Status Shell::set_overlay(std::string_view label) {
  QUIMBLY_TRY(change_window(label, [](WindowRecord& w) { w.overlay = true; }));
  return ok();
}

// ---- The user's doing ----------------------------------------------------------------------------------

void Shell::deliver_on_main(WindowEvent event) {
  (void)run_on_main([this, event = std::move(event)]() mutable { deliver(event); });
}

// Goes through `set_outer_position`, so the scale factor already follows the new place when the
// handler hears `moved`.
Status Shell::user_moves(std::string_view label, PhysicalPosition position) {
  QUIMBLY_TRY(set_outer_position(label, position));
  deliver_on_main({std::string(label), WindowEventKind::moved});
  return ok();
}

Status Shell::user_resizes(std::string_view label, PhysicalSize size) {
  QUIMBLY_TRY(change_window(label, [&](WindowRecord& w) { w.size = size; }));
  deliver_on_main({std::string(label), WindowEventKind::resized});
  return ok();
}

// With A focused, focusing B reports A's loss first, then B's gain. Taking focus away from a
// window clears that window alone and gives it to no other.
Status Shell::user_focuses(std::string_view label, bool focused) {
  std::vector<std::string> lost;
  {
    std::lock_guard lock(mutex_);
    WindowRecord* window = live(label);
    if (window == nullptr) return no_window(label);
    if (focused) {
      for (auto& other : records_locked()) {
        // The window itself is left out, so focusing it again reports no loss; destroyed records
        // are cleared silently.
        if (&other != window && !other.destroyed && other.focused) lost.push_back(other.config.label);
        other.focused = false;
      }
    }
    window->focused = focused;
  }
  for (auto& other : lost) deliver_on_main({std::move(other), WindowEventKind::focus_changed, false});
  deliver_on_main({std::string(label), WindowEventKind::focus_changed, focused});
  return ok();
}

Status Shell::display_rescales(std::string_view label, double scale_factor) {
  QUIMBLY_TRY(change_window(label, [&](WindowRecord& w) { w.scale_factor = scale_factor; }));
  deliver_on_main({std::string(label), WindowEventKind::scale_factor_changed});
  return ok();
}

Status Shell::user_closes(std::string_view label) {
  // The empty change alters nothing; it only turns an unknown label into an error before any event
  // is sent.
  QUIMBLY_TRY(change_window(label, [](WindowRecord&) {}));
  deliver_on_main({std::string(label), WindowEventKind::close_requested});
  return ok();
}

Status Shell::user_drags(std::string_view label, WindowEventKind kind, std::vector<std::string> paths,
                         PhysicalPosition position) {
  QUIMBLY_TRY(change_window(label, [](WindowRecord&) {}));
  WindowEvent event{std::string(label), kind};
  event.paths = std::move(paths);
  event.position = position;
  deliver_on_main(std::move(event));
  return ok();
}

Status Shell::start_file_drag(std::string_view label, const FileDrag& drag,
                              std::function<void(const FileDragEnd&)> ended) {
  if (!has_window(label)) return no_window(label);
  if (!is_main_thread()) return fail("file drags start on the main thread");
  std::lock_guard lock(mutex_);
  // A refusal is used up only by a start that passed both checks above. The reset is needed
  // because moving the text out leaves the optional engaged, which would refuse the next drag too.
  if (drag_refusal_) {
    std::string text = std::move(*drag_refusal_);
    drag_refusal_.reset();
    return fail(std::move(text));
  }
  // `file_drags_` is a history that never shrinks, while `running_drags_` loses its front as drags
  // end. After two starts and one end they hold 2 and 1.
  file_drags_.push_back({std::string(label), drag});
  running_drags_.push_back(std::move(ended));
  return ok();
}

std::vector<Shell::StartedDrag> Shell::file_drags() const {
  std::lock_guard lock(mutex_);
  return file_drags_;
}

std::size_t Shell::running_file_drags() const {
  std::lock_guard lock(mutex_);
  return running_drags_.size();
}

bool Shell::user_ends_file_drag(FileDragEnd end) {
  std::function<void(const FileDragEnd&)> ended;
  {
    std::lock_guard lock(mutex_);
    if (running_drags_.empty()) return false;
    // The callback leaves the queue before it runs, so it can start another drag and is never
    // called twice for one start.
    ended = std::move(running_drags_.front());
    running_drags_.pop_front();
  }
  (void)run_on_main([ended = std::move(ended), end] { ended(end); });
  return true;
}

// A second call before the next drag replaces the first text; refusals do not add up.
void Shell::refuse_next_file_drag(std::string text) {
  std::lock_guard lock(mutex_);
  drag_refusal_ = std::move(text);
}

Result<std::vector<MenuEntry>> Shell::user_opens_menu(std::string_view label) const {
  if (!has_window(label)) return no_window(label);
  return menu_entries(label);
}

Status Shell::user_chooses(std::string_view label, std::string_view command) {
  const std::vector<MenuEntry> entries = QUIMBLY_TRY(user_opens_menu(label));
  for (const MenuEntry& entry : entries) {
    // Commands must match exactly, and the first of several equal ones is chosen.
    if (entry.command != command) continue;
    menu_entry_chosen(std::string(label), entry);
    return ok();
  }
  return fail(fmt::format("no menu entry `{}` in `{}`", command, label));
}

// ---- Desktop and pages ---------------------------------------------------------------------------------

PhysicalPosition Shell::pointer_position() const {
  std::lock_guard lock(mutex_);
  return pointer_;
}

// The position is stored as given, even outside every display.
void Shell::set_pointer(PhysicalPosition position) {
  std::lock_guard lock(mutex_);
  pointer_ = position;
}

}  // namespace quimbly::platform::sim
