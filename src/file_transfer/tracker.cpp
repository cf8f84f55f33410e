#include "file_transfer/tracker.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <utility>
#include <vector>

#include "file_transfer/layout.h"
#include "file_transfer/scene.h"

namespace quimbly::file_transfer::tracker {
namespace {

bool same_place(const platform::Pointer& a, const platform::Pointer& b) { return a.x == b.x && a.y == b.y; }

bool any_contains(const std::vector<layout::Rect>& rects, double x, double y) {
  for (const layout::Rect& r : rects) {
    if (r.contains(x, y)) return true;
  }
  return false;
}

}  // namespace

Tracker::Tracker(platform::WindowsDisplaysAndPages desk, const FocusTimer& focus, Refit& refit,
                 std::shared_ptr<state::Lab> lab, const platform::Pointer& first, std::int64_t now_ms)
    : desk_(desk),
      focus_(focus),
      refit_(refit),
      lab_(std::move(lab)),
      previous_(first),
      last_movement_(now_ms),
      idle_check_(now_ms),
      press_point_(first),
      pre_press_count_(first.drag_sequence) {}

void Tracker::emit(std::string_view event, const json::Record& payload) {
  (void)desk_.pages->emit_to(scene::kPetLabel, event, payload);
}

void Tracker::report(const platform::Pointer& p, std::int64_t now_ms) {
  // A report comes up to 28 times a second all day long: the shell sends only the newest position a page
  // has not taken yet, and builds nothing on this thread.
  (void)desk_.pages->emit_position(scene::kPetLabel, kCursorEvent, p.x, p.y);
  if (focus_.running()) (void)desk_.pages->emit_position(kClockLabel, kCursorEvent, p.x, p.y);
  last_report_ = p;
  last_report_at_ = now_ms;
}

std::int64_t Tracker::poll(const platform::Pointer& p, std::int64_t now_ms, bool woken) {
  const bool still = same_place(p, previous_) && p.left_pressed == previous_.left_pressed &&
                     p.drag_sequence == previous_.drag_sequence;
  if (!same_place(p, previous_)) last_movement_ = now_ms;
  const bool near_flag = lab_->cursor_near.load();
  const bool open = lab_->open.load();
  const bool dragging_out = lab_->dragging_out.load();
  const bool left = p.left_pressed;
  const bool was_left = previous_.left_pressed;

  std::int64_t next = kSlowMs;
  if (!hidden_ && (left || was_left || open || dragging_out || (near_flag && now_ms - last_movement_ < kRecentMoveMs))) {
    next = kFastMs;
  }

  // Far from the pet and with the button up the pet needs no more than a few positions a second; a
  // position held back is sent by a later poll as long as the pointer stays away from the last one.
  if (!hidden_ && (!last_report_ || !same_place(p, *last_report_)) &&
      (left || near_flag || !last_report_ || now_ms - last_report_at_ >= kSlowMs)) {
    report(p, now_ms);
  }

  if (!left && !was_left) {
    // Right after a wake-up the button may read up under a fresh press: no idle look (and no refit) then.
    if (!woken && (hidden_ || now_ms - idle_check_ >= kIdleCheckMs)) {
      idle_check_ = now_ms;
      idle_check(dragging_out);
    }
  } else {
    gesture(p, dragging_out);
    idle_check_ = now_ms;
  }
  previous_ = p;
  resting_ = next == kSlowMs && still && !woken && !hidden_ && last_report_ && same_place(p, *last_report_);
  return next;
}

std::int64_t Tracker::until_idle_check(std::int64_t now_ms) const {
  return std::max<std::int64_t>(idle_check_ + kIdleCheckMs - now_ms, 0);
}

void Tracker::idle_check(bool dragging_out) {
  platform::Windows& windows = *desk_.windows;
  auto visible = windows.has_window(scene::kPetLabel) ? windows.is_visible(scene::kPetLabel) : Result<bool>(false);
  if (!visible || !*visible) {
    hidden_ = true;
    return;
  }
  hidden_ = false;
  if (!dragging_out) refit_.refit();
}

void Tracker::gesture(const platform::Pointer& p, bool dragging_out) {
  platform::Windows& windows = *desk_.windows;
  // A pet window that is gone counts as hidden: it may be made again.
  if (!windows.has_window(scene::kPetLabel)) {
    hidden_ = true;
    return;
  }
  auto visible = windows.is_visible(scene::kPetLabel);
  if (!visible || !*visible) {
    hidden_ = true;
    return;
  }
  auto outer = windows.outer_position(scene::kPetLabel);
  auto scale = windows.scale_factor(scene::kPetLabel);
  if (!outer || !scale || !(*scale > 0)) {
    hidden_ = false;
    return;
  }
  // Only where the holding area placed the pet counts; the window's corner may be far from it.
  auto anchor = lab_->pet_position();
  if (!anchor) {
    hidden_ = false;
    return;
  }
  const double s = lab_->pet_size.load();
  const double h = layout::cell_height(lab_->pet_size.load());
  const layout::Rect body = lab_->pet_body();
  const std::vector<layout::Rect> shape = lab_->pet_shape();
  const std::vector<layout::Rect> regions = lab_->regions();

  const double rx = p.x - anchor->x;
  const double ry = p.y - anchor->y;
  const layout::Rect body_points{s * body.x, h * body.y, s * body.width, h * body.height};
  const bool over_pet = shape.empty() ? body_points.contains(rx, ry) : any_contains(shape, rx / s, ry / h);
  const bool over_region = any_contains(regions, rx, ry);

  const bool left = p.left_pressed;
  const bool was_left = previous_.left_pressed;
  const std::int64_t count = p.drag_sequence;
  if (left && !was_left) {
    if (!over_region) emit(kCollapseEvent, nullptr);
    press_point_ = p;
    pre_press_count_ = previous_.drag_sequence;
    if (count == previous_.drag_sequence) {
      internal_ = over_region || over_pet;
      external_ = false;
    } else if (over_region || over_pet) {
      internal_ = true;
      external_ = true;
    } else {
      emit(kCollapseEvent, nullptr);
      internal_ = false;
      external_ = true;
    }
  } else if (left && was_left && count != pre_press_count_) {
    // A system drag began during a press on nothing of the holding area: what was open closes.
    if (!internal_ && !external_) emit(kCollapseEvent, nullptr);
    external_ = true;
  }

  const bool near = body_points.x - kNearMargin <= rx && rx <= body_points.x + body_points.width + kNearMargin &&
                    body_points.y - kNearMargin <= ry && ry <= body_points.y + body_points.height + kNearMargin;
  bool ext = false;
  bool over = false;
  if (left && std::hypot(p.x - press_point_.x, p.y - press_point_.y) > kDragSlop && !internal_ && !dragging_out) {
    ext = external_ && !lab_->pet_dragged.load();
    over = ext && (over_region || near);
  }
  if (over != drag_shown_) {
    emit(kDragOverEvent, over);
    drag_shown_ = over;
  }
  if (over) {
    json::Record look = json::Record::object();
    look["x"] = p.x;
    look["y"] = p.y;
    look["typing"] = true;
    emit(kLookEvent, look);
  }
  if (!left) {
    lab_->drag_has_files.store(false);
    lab_->pet_dragged.store(false);
  }
  if (left != was_left) {
    json::Record at = json::Record::object();
    at["x"] = p.x - outer->x / *scale;
    at["y"] = p.y - outer->y / *scale;
    at["petX"] = rx;
    at["petY"] = ry;
    at["left"] = left;
    at["external"] = ext;
    at["near"] = near;
    emit(kPointerEvent, at);
  }
  if (!left && !dragging_out) refit_.refit();
  hidden_ = false;
}

Status spawn(app::Threads& app, platform::PointerSource& pointer, std::shared_ptr<state::Lab> lab,
             platform::WindowsDisplaysAndPages desk, const FocusTimer& focus, std::shared_ptr<Refit> refit) {
  const clock::Clock& clock = app.clock();
  const platform::Pointer first = pointer.pointer();
  auto tracker = std::make_shared<Tracker>(desk, focus, *refit, std::move(lab), first, clock.steady_ms());
  return app.start_thread([&app, &pointer, &clock, tracker, refit, first] {
    auto moved = std::make_shared<std::atomic<bool>>(false);
    std::int64_t interval = kFastMs;
    platform::Pointer seen = first;  // as the last poll read it
    for (;;) {
      moved->store(false);
      // At rest the tracker sleeps until the pointer moves or the idle look is due, where the desktop
      // can tell it; otherwise it polls.
      const bool told = tracker->resting() && pointer.notify_next_activity([&app, moved] {
        moved->store(true);
        app.wake();
      });
      // What the pointer did between the last poll's reading and the arming was not heard: one more look
      // sees it.
      if (told && pointer.pointer() != seen) moved->store(true);
      const bool going_on =
          told ? app.sleep_until(clock.now_ms() + tracker->until_idle_check(clock.steady_ms()), [&moved] { return moved->load(); })
               : app.sleep_for(std::chrono::milliseconds(interval));
      if (!going_on) break;
      seen = pointer.pointer();
      interval = tracker->poll(seen, clock.steady_ms(), told && moved->load());
    }
    // Nothing may wake the App once it is gone.
    (void)pointer.notify_next_activity({});
  });
}

}  // namespace quimbly::file_transfer::tracker
