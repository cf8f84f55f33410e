#include "reminders/delivery/delivery.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "brain/log.h"
#include "chat/bubble.h"
#include "chat/chat.h"
#include "locale/locale.h"
#include "pet/pet_action.h"
#include "platform/window_labels.h"
#include "reminders/notifications.h"

namespace quimbly::reminders::delivery {
namespace {

// The pet's motion for a delivery: {"kind": "reminder"}, with the action the first notice that carries
// one names, when the active pet has it.
json::Record motion(const Program& program, const std::vector<Notice>& notices) {
  json::Record motion{{"kind", "reminder"}};
  auto with_action = std::find_if(notices.begin(), notices.end(), [](const Notice& notice) { return notice.action.has_value(); });
  if (with_action == notices.end()) return motion;
  const std::shared_ptr<State> state = program.state ? program.state() : nullptr;
  if (!state) return motion;
  auto pet = chat::pet(*state);
  if (!pet) return motion;
  if (auto played = pet_action::for_reminder(state->data_dir(), pet->id, *with_action->action)) {
    const json::Value fields = pet_action::to_json(*played);
    motion["action"] = fields.value("action", json::Value(nullptr));
    motion["sleep"] = fields.value("sleep", json::Value(nullptr));
  }
  return motion;
}

Status open_bubble(const Program& program, std::int64_t now) {
  const std::shared_ptr<chat::Chat> chat = program.chat ? program.chat() : nullptr;
  if (!chat) return fail("disabled");
  return chat::show(program.desk, *chat, json::Value{{"at", now}, {"mode", "reminder"}}, false);
}

}  // namespace

Status publish(const Program& program, const Hooks& hooks, const std::filesystem::path& logs,
               const std::vector<Notice>& notices, bool fresh) {
  const platform::WindowsDisplaysAndPages& desk = program.desk;
  if (!desk.windows->has_window(window_labels::kBubble)) return fail("disabled");
  if (fresh) {
    auto visible = desk.windows->is_visible(window_labels::kBubble);
    if (!visible) return fail(locale::t("host.bubbleDown"));
    if (!*visible) QUIMBLY_TRY(open_bubble(program, chat::now(program.clock)));
    if (!(program.focusing && program.focusing())) {
      (void)desk.pages->emit_to(window_labels::kPet, kMotionEvent, motion(program, notices));
      if (hooks.speak && !notices.empty()) hooks.speak(notices.front().message);
    }
    brain::log(logs, "reminder delivery: " + std::to_string(notices.size()) + " items", program.clock);
  }
  json::Record list = json::Record::array();
  for (const Notice& notice : notices) list.push_back(to_json(notice));
  QUIMBLY_TRY(desk.pages->emit_to(window_labels::kBubble, kDueEvent, list));
  (void)desk.pages->emit_to(window_labels::kQuimbly, kRemindersChangedEvent, json::Record(nullptr));
  return ok();
}

ClockPlugs plugs(Program program, const std::filesystem::path& companion_dir,
                 std::function<Status(SQLite::Database&)> dispatch, Hooks hooks) {
  const std::filesystem::path logs = companion_dir / "logs";
  auto shared = std::make_shared<const Program>(std::move(program));
  return ClockPlugs{
      .clock = shared->clock,
      .companion_dir = companion_dir,
      .dispatch = std::move(dispatch),
      .holds = [shared] { return shared->holds && shared->holds(); },
      .publish = [shared, hooks = std::move(hooks), logs](const std::vector<Notice>& notices, bool fresh) {
        return publish(*shared, hooks, logs, notices, fresh);
      },
      .down = [shared, logs](const std::string&) {
        brain::log(logs, "reminder scheduler unavailable", shared->clock);
        (void)shared->desk.pages->emit_all(kErrorEvent, json::Record(locale::t("host.clockDown")));
      },
      .paused = [shared, logs](const std::vector<Paused>& paused) {
        const platform::WindowsDisplaysAndPages& desk = shared->desk;
        for (const Paused& one : paused) {
          brain::log(logs, "reminder " + std::to_string(one.id) + " paused: " + one.error, shared->clock);
          const std::string text = locale::tf("host.reminderPaused", {{"name", one.name}, {"e", one.error}});
          (void)desk.pages->emit_all(kErrorEvent, json::Record(text));
          if (const std::shared_ptr<chat::Chat> chat = shared->chat ? shared->chat() : nullptr) {
            (void)chat::show(desk, *chat, json::Value{{"mode", "error"}, {"reason", text}}, false);
          }
        }
        (void)desk.pages->emit_to(window_labels::kQuimbly, kRemindersChangedEvent, json::Record(nullptr));
      },
  };
}

}  // namespace quimbly::reminders::delivery
