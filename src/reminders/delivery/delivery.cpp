/*
 * Carries the reminder clock's results to the user through windows, speech and the brain log.
 * publish checks for the bubble window, opens it and adds motion and speech for fresh notices,
 * then sends the list, whose failure fails the delivery. The chat and root states are asked of the
 * surroundings at each use and may be null, so the code using them handles their absence. down and
 * paused return nothing, so their failed sends are dropped.
 */
#include "reminders/delivery/delivery.h"

#include <algorithm>
#include <memory>
#include <string>

#include "brain/log.h"
#include "chat/bubble.h"
#include "chat/chat.h"
#include "locale/locale.h"
#include "pet/pet_action.h"
#include "platform/window_labels.h"
#include "reminders/notifications.h"

namespace quimbly::reminders::delivery {

// The pet's motion for a delivery: {"kind": "reminder"}, with the action the first notice that carries
// one names, when the active pet has it.
json::Record Delivery::motion(const std::vector<Notice>& notices) const {
  json::Record motion{{"kind", "reminder"}};
  auto with_action = std::find_if(notices.begin(), notices.end(), [](const Notice& notice) { return notice.action.has_value(); });
  if (with_action == notices.end()) return motion;
  const std::shared_ptr<State> state = surroundings_->root();
  if (!state) return motion;
  auto pet = chat::pet(*state);
  if (!pet) return motion;
  // One notice is tried, the first with an action. If the pet lacks that action, the motion stays
  // plain and later notices are not looked at.
  if (auto played = pet_action::for_reminder(state->data_dir(), pet->id, *with_action->action)) {
    const json::Value fields = pet_action::to_json(*played);
    // A field missing from the JSON form is sent as null, so "action" and "sleep" are both present
    // whenever the pet has the action.
    motion["action"] = fields.value("action", json::Value(nullptr));
    motion["sleep"] = fields.value("sleep", json::Value(nullptr));
  }
  return motion;
}

Status Delivery::open_bubble(std::int64_t now) const {
  const std::shared_ptr<chat::Chat> chat = surroundings_->chat();
  if (!chat) return fail("disabled");
  return chat::show(desk_, *chat, json::Value{{"at", now}, {"mode", "reminder"}}, false);
}

Status Delivery::ready() { return chat::ensure(*desk_.windows); }

bool Delivery::holds() const { return surroundings_->holds(); }

Status Delivery::publish(const std::vector<Notice>& notices, bool fresh) {
  if (!desk_.windows->has_window(window_labels::kBubble)) return fail("disabled");
  if (fresh) {
    auto visible = desk_.windows->is_visible(window_labels::kBubble);
    if (!visible) return fail(locale::t("host.bubbleDown"));
    if (!*visible) QUIMBLY_TRY(open_bubble(chat::now(clock_)));
    // A focus phase holds back motion and speech, while the bubble's opening, the log entry and
    // the list go ahead.
    if (!surroundings_->focusing()) {
      (void)desk_.pages->emit_to(window_labels::kPet, kMotionEvent, motion(notices));
      if (!notices.empty()) surroundings_->speak(notices.front().message);
    }
    brain::log(logs_, "reminder delivery: " + std::to_string(notices.size()) + " items", clock_);
  }
  // Built for repeated deliveries as well as fresh ones, and zero notices give an empty array
  // rather than no event.
  json::Record list = json::Record::array();
  for (const Notice& notice : notices) list.push_back(to_json(notice));
  QUIMBLY_TRY(desk_.pages->emit_to(window_labels::kBubble, kDueEvent, list));
  (void)desk_.pages->emit_to(window_labels::kQuimbly, kRemindersChangedEvent, json::Record(nullptr));
  return ok();
}

void Delivery::down(const std::string&) {
  brain::log(logs_, "reminder scheduler unavailable", clock_);
  (void)desk_.pages->emit_all(kErrorEvent, json::Record(locale::t("host.clockDown")));
}

void Delivery::paused(const std::vector<Paused>& paused) {
  for (const Paused& one : paused) {
    brain::log(logs_, "reminder " + std::to_string(one.id) + " paused: " + one.error, clock_);
    const std::string text = locale::tf("host.reminderPaused", {{"name", one.name}, {"e", one.error}});
    (void)desk_.pages->emit_all(kErrorEvent, json::Record(text));
    // Without a chat state the bubble is skipped, but the log entry and the error event have gone
    // out already and the loop goes on to the next reminder.
    if (const std::shared_ptr<chat::Chat> chat = surroundings_->chat()) {
      (void)chat::show(desk_, *chat, json::Value{{"mode", "error"}, {"reason", text}}, false);
    }
  }
  (void)desk_.pages->emit_to(window_labels::kQuimbly, kRemindersChangedEvent, json::Record(nullptr));
}

}  // namespace quimbly::reminders::delivery
