/*
 * Passes the brain's word of a notebook write on to three windows. The Quimbly window is only told
 * that something changed, the bubble gets the parameters with the undo receipt added, and the pet
 * gets them untouched.
 */
#include "memory/notifications.h"

#include <string>
#include <utility>

#include "brain/methods.h"
#include "chat/chat.h"
#include "chat/tips.h"
#include "platform/window_labels.h"

namespace quimbly::memory {

Status add_notifications(brain::hooks::Notifications& table, platform::PageChannel& pages, ReceiptNotice receipt) {
  return table.on(std::string(brain::methods::kChatRemembered),
                  [&pages, receipt = std::move(receipt)](const std::string& method, const json::Value& params) {
                    tips::noticed("memory");
                    (void)pages.emit_to(window_labels::kQuimbly, kMemoryChangedEvent, json::Record(nullptr));
                    std::string token;
                    // A missing or non-text token leaves `token` empty, and the receipt is still
                    // asked for with it.
                    if (params.is_object()) {
                      auto found = params.find("token");
                      if (found != params.end() && found->is_string()) token = found->get<std::string>();
                    }
                    // The receipt goes into a copy, since `params` itself is sent to the pet
                    // below.
                    json::Value copy = params;
                    if (!copy.is_object()) copy = json::Value::object();
                    // An unset `receipt` function gives null as well; calling it would throw.
                    copy["receipt"] = receipt ? receipt(token).value_or(json::Value()) : json::Value();
                    (void)pages.emit_to(chat::kBubbleLabel, brain::hooks::kBrainEvent,
                                        brain::hooks::payload(method, copy));
                    (void)pages.emit_to(window_labels::kPet, brain::hooks::kBrainEvent, brain::hooks::payload(method, params));
                    return brain::hooks::Next::stop;
                  });
}

}  // namespace quimbly::memory
