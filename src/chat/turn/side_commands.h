// The commands around a chat turn that are not the turn itself:
//   "cancel_chat" {"token"} (async) → null: asks the brain to stop that turn ("cancel" {"id": token});
//     the running turn then ends with "stopped". Touches no turn state. Errors: "disabled" (no brain),
//     the brain's message, "timeout", "crash".
//   "answer_question" {"token", "id", "answer"} (async) → the brain's result, unchanged: the user's answer
//     to a question the pet asked during the turn. Errors: as "cancel_chat".
//   "new_topic" (sync) → null: every open topic closed, so the next turn opens a fresh one, then
//     kChatUpdatedEvent to every window. Errors: t("chat.stopFirst") while a turn runs (nothing closed);
//     the active pet's (t("host.pickPet")); the database's own text.
//   "chat_history" (sync) → the 100 newest turns of all topics, newest first. Errors: the active pet's;
//     the database's own text.
//   "companion_timing" {"kind", "at"} (sync) → null, always: for the kinds "reaction" and
//     "translate-visible", when now − "at" lies in 0..59,999 ms, the brain log gets "<kind> <elapsed> ms".
#pragma once

#include <string_view>

#include "base/result.h"
#include "core/commands.h"

namespace quimbly::chat::turn {

// Every window's event after the chat history changed (a turn ended, a new topic): null payload.
inline constexpr std::string_view kChatUpdatedEvent = "chat-updated";

Status add_side_rows(commands::Table& table);

}  // namespace quimbly::chat::turn
