// The chat panel page's commands over the conversation history and the files it is handed: it lists
// and searches the topics, reads a topic's turns, finds the active pet's current topic, deletes a topic
// (with or without the planner's tasks made from it) or opens it again, and takes files held in the
// file holding area for its next question.
//
// Topic read errors are all answered "host.topicsRead" and reopen errors "host.topicDeleted"; the
// errors of deleting and of the linked tasks pass through unchanged. The events these commands send
// ("chat-updated", "reminders-changed", "chat-files-attached") never fail a command.
//
// Threads: the rows are synchronous; the database work is serialized by the topic functions' own
// transactions. A running turn is checked first and not held afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "core/commands.h"
#include "topics/topics.h"

namespace quimbly::chat_window::commands {

// The commands' neighbours beyond the conversations, which the program gives at set-up: the file
// holding area and the reminder clock. Each answer as given here is the one of an absent neighbour.
// Called on the event loop.
class Neighbours {
 public:
  virtual ~Neighbours() = default;
  // The paths of the items the file holding area holds now (their staged copies). Absent: nothing is
  // held, so no file can be attached.
  virtual std::vector<std::string> held_paths() const { return {}; }
  // Wakes the reminder clock so that it reads the reminders again. Absent: there is no clock to wake.
  virtual void reminders_changed() {}
};

// The active pet's open topic with its turns. JSON: {"id" (number or null), "turns"}.
struct CurrentTopic {
  std::optional<std::int64_t> id;
  topics::Turns turns;
};
json::Record to_json(const CurrentTopic& topic);

// The rows, synchronous and open to every window:
//   "chat_topics" (`query`)          the topics of every pet matching the query
//   "chat_topic_turns" (`id`)        a topic's turns
//   "current_chat_topic"             the active pet's open topic ("host.pickPet" without one)
//   "linked_topic_tasks" (`id`)      the planner's tasks made from a topic
//   "delete_chat_topic" (`id`, `removeTasks`, `expected`)
//                                    "host.finishReply" while a turn runs; the tasks too when
//                                    `removeTasks` (the reminder clock woken, "reminders-changed" to
//                                    all windows); then "chat-updated" to all windows
//   "reopen_chat_topic" (`id`)       "chat.stopFirst" while a turn runs; the topic made the active pet's
//                                    open one, then "chat-updated" to all windows
//   "attach_files_to_chat" (`paths`) "disabled" while the companion is off (or absent), "host.noFileName"
//                                    for no path, "host.fileBad" (nothing attached) for a path the
//                                    holding area does not hold; else `chat_window::attach_files` of
//                                    the paths, each once
// Errors: `Table::add`'s.
Status add_rows(quimbly::commands::Table& table, std::shared_ptr<Neighbours> neighbours);

}  // namespace quimbly::chat_window::commands
