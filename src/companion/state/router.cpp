/*
 * Passes each brain notification on to the pages, with the method name deciding which windows get
 * it and in what form. Speech and remembered-memory notifications return early and so skip the
 * chat turn, while a changed reminder sends its own event and then continues on the general path.
 */
#include "companion/state/router.h"

#include <mutex>

#include "brain/methods.h"
#include "chat/chat.h"
#include "chat/tips.h"
#include "screen/voice.h"
#include "platform/window_labels.h"

namespace quimbly::companion {
namespace {

namespace names = brain::methods;

json::Record payload(const std::string& method, const json::Value& params) {
  json::Record record = json::Record::object();
  record["method"] = method;
  record["params"] = json::Record(params);
  return record;
}

}  // namespace

void route(app::App& app, host::Host& host, const std::string& method, const json::Value& params) {
  platform::Shell& shell = app.shell();
  if (method.starts_with(names::kSpeechPrefix)) {
    // Any other speech method clears the flag, so it stays true only until the next one arrives.
    voice::SPEAKING.store(method == names::kSpeechAudio);
    (void)shell.emit_to(window_labels::kPet, kSpeechEvent, payload(method, params));
    return;
  }
  if (method == names::kChatRemembered) {
    tips::noticed("memory");
    (void)shell.emit_to(window_labels::kQuimbly, kMemoryChangedEvent, json::Record(nullptr));
    json::Value copy = params;
    // Stays empty when the token is missing or no text; the lookup is made all the same.
    std::string token;
    if (params.is_object()) {
      auto found = params.find("token");
      if (found != params.end() && found->is_string()) token = found->get<std::string>();
    }
    json::Value receipt;
    {
      // Held for the lookup alone and released before anything is emitted; without a notice
      // `receipt` stays null.
      std::lock_guard guard(host.recent_write_mutex);
      if (auto notice = host.recent_write.notice(token)) receipt = std::move(*notice);
    }
    // Parameters that are not an object become one, so that the receipt has a place.
    if (!copy.is_object()) copy = json::Value::object();
    copy["receipt"] = std::move(receipt);
    (void)shell.emit_to(chat::kBubbleLabel, kBrainEvent, payload(method, copy));
    (void)shell.emit_to(window_labels::kPet, kBrainEvent, payload(method, params));
    return;
  }
  if (method == names::kChatReminderChanged) {
    (void)shell.emit_to(window_labels::kQuimbly, kRemindersChangedEvent, json::Record(nullptr));
    // No return here: the chat turn and all windows still get this notification.
    tips::noticed("reminder");
  }
  chat::notify(app, method, params);
  (void)shell.emit_all(kBrainEvent, payload(method, params));
}

}  // namespace quimbly::companion
