// To-do planning by the brain. The user writes what is on their mind and asks for it to be split into
// steps ("split") or broken down into to-dos ("break"); the brain answers with proposed to-dos, which
// are picked out of its reply, tidied and handed to the page as drafts. Nothing is stored: the page
// shows the drafts, the user edits them, and the ones kept are added with the ordinary to-do commands.
//
// Command "todo_plan" (on the worker pool, since the brain may take as long as the model needs):
//   {"text": string, "mode": "split" | "break"} → array of at most 8 drafts (possibly empty).
// Errors: t("host.todoMissing") for another mode (case counts); the brain's: "disabled" when none runs,
// "crash" or the brain's own message when the call fails. A reply that holds no readable list of
// drafts is no error: it gives no drafts.
//
// The prompt is the same in every language: the brain is told today's date and weekday in Chinese and
// answers in the user's language on its own.
//
// Pure functions besides the command; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_reader.h"
#include "base/result.h"
#include "core/commands.h"
#include "todo/when.h"

namespace quimbly::todo::plan {

// The most text of the user's that is sent, in characters; the rest is dropped.
inline constexpr std::size_t kMaxInput = 4000;
// The most drafts returned.
inline constexpr std::size_t kMaxDrafts = 8;

// One proposed to-do. Read from an object ("title" absent reads as empty; "day", "time", "note" absent
// or null read as none; other keys skipped; a key given twice or a value of the wrong type is an error)
// or from an array of the values in this order, trailing ones left out. Written compactly in this order,
// the missing optional ones left out.
struct Draft {
  std::string title;
  std::optional<std::string> day;   // "%Y-%m-%d" as the brain wrote it
  std::optional<std::string> time;  // "%H:%M"
  std::optional<std::string> note;
  static Result<Draft> from_node(const json::Node& node);
  friend bool operator==(const Draft&, const Draft&) = default;
};
json::Record to_json(const Draft& draft);

// The prompt: "今天：<today as %Y-%m-%d> <weekday, 周一 to 周日>", a line feed, then the text without white
// space around it, cut to its first 4000 characters.
std::string input(std::string_view text, when::Day today);

// The drafts of a reply: the text from its first "[" to its last "]" read as an array of drafts (none
// when there is no such part or it does not read), each tidied — the title's white space collapsed,
// the day kept (trimmed) only when it is a real date, the time rewritten as "%H:%M" only when it reads
// as one, the note kept (trimmed) only when not empty — leaving out drafts whose title is then empty or
// longer than 200 characters; the first 8 kept, in the reply's order.
std::vector<Draft> drafts(std::string_view reply);

// The row of "todo_plan", whose answer may come late (the brain's "translate" has no time limit); it
// needs the brain's calls (`host::BrainCalls`) registered.
Status add_rows(quimbly::commands::Table& table);

}  // namespace quimbly::todo::plan
