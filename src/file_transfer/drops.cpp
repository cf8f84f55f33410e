/*
 * Turns window events of the pet window into layout updates and page events about dragged files.
 * `handle` sorts the events, converts the pointer to points and asks `drop_target` whether it is
 * over the pet or an open region. An accepted drop goes to `drop`, which prepares the files at
 * once or hands the work to `Elsewhere` when copies are needed. Between events, the Lab's
 * `drag_has_files` remembers whether the current drag carries files.
 */
#include "file_transfer/drops.h"

#include "file_transfer/scene.h"

namespace quimbly::file_transfer {
namespace {

using platform::WindowEventKind;


void hover(platform::PageChannel& pages, bool active, double x, double y) {
  json::Record payload = json::Record::object();
  payload["active"] = active;
  payload["x"] = x;
  payload["y"] = y;
  (void)pages.emit_all(kHoverEvent, payload);
}

json::Record drop_payload(const staging::DropPrepared& prepared, double x, double y) {
  json::Record payload = json::Record::object();
  // The count covers both kinds of refusal, but one reason is given and "appDataDenied" goes
  // first: 1 denied and 2 switched off give 3 and "appDataDenied".
  payload["blocked"] = prepared.denied + prepared.app_data_off;
  if (prepared.denied > 0) {
    payload["blockedReason"] = "appDataDenied";
  } else if (prepared.app_data_off > 0) {
    payload["blockedReason"] = "appDataOff";
  } else {
    payload["blockedReason"] = nullptr;
  }
  payload["paths"] = prepared.paths;
  payload["x"] = x;
  payload["y"] = y;
  return payload;
}

// What a drop works with (`handle`'s arguments).
struct Drops {
  platform::WindowsDisplaysAndPages desk;
  std::shared_ptr<state::Lab> lab;
  const AppDataSwitch& app_data;
  Elsewhere& elsewhere;
  const clock::Clock& clock;
};

void drop(const platform::WindowEvent& event, const Drops& parts, double x, double y) {
  // Read once, at the moment of the drop, so changing the switch during a long copy does not
  // affect these files.
  const bool allowed = parts.app_data.allowed();
  std::size_t copies = 0;
  for (const auto& path : event.paths) {
    if (staging::needs_staging(path, parts.lab->places())) ++copies;
  }
  platform::PageChannel* pages = parts.desk.pages;
  // The task may run after this call has returned, so it owns a copy of the paths and a share of
  // the Lab. The page channel and the clock are plain pointers and must outlive it.
  auto prepare = [pages, lab = parts.lab, paths = event.paths, allowed, clock = &parts.clock, x, y] {
    const staging::DropPrepared prepared =
        staging::prepare_drop_with_policy(lab->staged_dir(), paths, allowed, lab->places(), *clock);
    (void)pages->emit_all(kDropEvent, drop_payload(prepared, x, y));
  };
  if (copies == 0) {
    prepare();
    return;
  }
  // Sent before the task is handed over, so the pages hear of the copying before its result. With
  // three files of which one needs staging, "count" is 1.
  json::Record receiving = json::Record::object();
  receiving["count"] = copies;
  receiving["x"] = x;
  receiving["y"] = y;
  (void)pages->emit_all(kReceivingEvent, receiving);
  parts.elsewhere.run(std::move(prepare));
}

}  // namespace

bool drop_target(const platform::Windows& windows, const state::Lab& lab, double x, double y, double scale) {
  // Written as `!(scale > 0)` so that NaN is refused along with zero and negative values, before
  // the divisions below.
  if (!windows.has_window(scene::kPetLabel) || !(scale > 0)) return false;
  auto outer = windows.outer_position(scene::kPetLabel);
  auto factor = windows.scale_factor(scene::kPetLabel);
  if (!outer || !factor || !(*factor > 0)) return false;
  auto anchor = lab.pet_position();
  if (!anchor) return false;
  // Moves the pointer from window points to points relative to the pet's anchor. With the window
  // at 200 pixels, a factor of 2 and the anchor at 130, the pet starts 130 - 100 = 30 points into
  // the window; a pointer at 100 pixels is at 50 points, so `a` is 20.
  const double a = x / scale - (anchor->x - outer->x / *factor);
  const double b = y / scale - (anchor->y - outer->y / *factor);
  const double s = lab.pet_size.load();
  const double h = layout::cell_height(lab.pet_size.load());
  const layout::Rect body = lab.pet_body();
  // The body is given in fractions of the pet's cell. With a size of 100, x 0.25 and width 0.5, it
  // spans 25 to 75, and the margin widens that to 9 to 91.
  const layout::Rect grown{s * body.x - kBodyMargin, h * body.y - kBodyMargin, s * body.width + 2 * kBodyMargin,
                           h * body.height + 2 * kBodyMargin};
  if (grown.contains(a, b)) return true;
  // Open regions are tested in the same pet-relative points, but without the margin.
  for (const layout::Rect& region : lab.regions()) {
    if (region.contains(a, b)) return true;
  }
  return false;
}

void handle(const platform::WindowEvent& event, platform::WindowsDisplaysAndPages desk, std::shared_ptr<state::Lab> held,
            const AppDataSwitch& app_data, Elsewhere& elsewhere, const clock::Clock& clock) {
  const Drops parts{.desk = desk, .lab = std::move(held), .app_data = app_data, .elsewhere = elsewhere, .clock = clock};
  if (event.label != scene::kPetLabel) return;
  switch (event.kind) {
    case WindowEventKind::moved:
    case WindowEventKind::resized:
    case WindowEventKind::scale_factor_changed:
      // Runs before the check for a Lab, so the layout also follows the window while `lab` is
      // null.
      scene::sync(parts.desk, parts.lab.get());
      return;
    case WindowEventKind::drag_entered:
    case WindowEventKind::drag_moved:
    case WindowEventKind::drag_left:
    case WindowEventKind::dropped:
      break;
    default:
      return;
  }
  if (!parts.lab || parts.lab->dragging_out.load(std::memory_order_acquire)) return;
  state::Lab& lab = *parts.lab;
  platform::PageChannel& pages = *parts.desk.pages;
  auto scale = parts.desk.windows->scale_factor(scene::kPetLabel);
  // Without a usable scale factor, pixels are taken as points.
  const double k = scale && *scale > 0 ? *scale : 1.0;
  const double x = event.position.x / k;
  const double y = event.position.y / k;
  // Passes the raw pixel position, because `drop_target` divides by `k` itself; `x` and `y` would
  // be scaled twice.
  auto over_target = [&] { return drop_target(*parts.desk.windows, lab, event.position.x, event.position.y, k); };
  switch (event.kind) {
    case WindowEventKind::drag_entered: {
      const bool carries = !event.paths.empty();
      lab.drag_has_files.store(carries, std::memory_order_relaxed);
      hover(pages, carries && over_target(), x, y);
      return;
    }
    case WindowEventKind::drag_moved:
      // Uses the flag stored when the drag entered, and skips the window queries when the drag
      // carries no files.
      hover(pages, lab.drag_has_files.load(std::memory_order_relaxed) && over_target(), x, y);
      return;
    case WindowEventKind::drag_left:
      lab.drag_has_files.store(false, std::memory_order_relaxed);
      hover(pages, false, 0, 0);
      return;
    case WindowEventKind::dropped:
      lab.drag_has_files.store(false, std::memory_order_relaxed);
      if (over_target()) drop(event, parts, x, y);
      // Sent whether or not the drop landed, so the pages do not stay in the hover state after a
      // miss.
      hover(pages, false, 0, 0);
      return;
    default:
      return;
  }
}

}  // namespace quimbly::file_transfer
