#include "todo/plan/plan.h"

#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/utf8.h"
#include "brain/methods.h"
#include "brain/supervisor.h"
#include "host/brain_calls.h"
#include "locale/locale.h"
#include "todo/runtime/todos.h"
#include "todo/store.h"

namespace quimbly::todo::plan {
namespace {

constexpr std::string_view kSplit = "todo-split";
constexpr std::string_view kBreak = "todo-break";

using json::Presence;
constexpr auto kShape = json::shape("Draft", true,
                                    std::make_tuple(json::field("title", &Draft::title, Presence::defaulted),
                                                    json::field("day", &Draft::day, Presence::optional),
                                                    json::field("time", &Draft::time, Presence::optional),
                                                    json::field("note", &Draft::note, Presence::optional)));

// Indexed from Monday.
constexpr std::string_view kWeekdays[] = {"周一", "周二", "周三", "周四", "周五", "周六", "周日"};

// The text without white space around it, or none when nothing is left.
std::optional<std::string> trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view kept = utf8::trim(*text);
  if (kept.empty()) return std::nullopt;
  return std::string(kept);
}

// The draft as the page gets it, or none when it has no title the to-do list would take.
std::optional<Draft> tidy(const Draft& draft) {
  // The store's own rule for titles, so a kept draft is one the page can add as it is.
  auto title = store::title(draft.title);
  if (!title) return std::nullopt;
  Draft out{.title = std::move(*title)};
  if (auto day = trimmed(draft.day); day && when::parse_day(*day)) out.day = std::move(day);
  if (auto time = trimmed(draft.time)) {
    if (auto read = when::parse_time(*time)) out.time = when::time_text(*read);
  }
  out.note = trimmed(draft.note);
  return out;
}

Result<std::vector<Draft>> todo_plan(const host::BrainCalls& brain, const clock::Clock& clock,
                              const std::string& text, const std::string& mode) {
  std::string_view action;
  if (mode == "split") {
    action = kSplit;
  } else if (mode == "break") {
    action = kBreak;
  } else {
    return fail(locale::t("host.todoMissing"));
  }
  brain::Client client = QUIMBLY_TRY(brain.client());
  const std::string prompt = input(text, now(clock).today);
  json::Value answer =
      QUIMBLY_TRY(client.call(brain::methods::kTranslate, json::Value{{"action", action}, {"text", prompt}}));
  std::string_view reply;
  if (answer.is_object()) {
    if (auto found = answer.find("text"); found != answer.end() && found->is_string()) {
      reply = found->get_ref<const std::string&>();
    }
  }
  return drafts(reply);
}

}  // namespace

Result<Draft> Draft::from_node(const json::Node& node) { return json::read_record<Draft>(node, kShape); }

json::Record to_json(const Draft& draft) { return json::write_record(draft, kShape); }

std::string input(std::string_view text, when::Day today) {
  const std::string_view kept = utf8::truncate(utf8::trim(text), kMaxInput);
  const unsigned weekday = date::weekday(today).iso_encoding();  // 1 (Monday) to 7
  return fmt::format("今天：{} {}\n{}", when::day_text(today), kWeekdays[weekday - 1], kept);
}

std::vector<Draft> drafts(std::string_view reply) {
  const std::size_t first = reply.find('[');
  const std::size_t last = reply.rfind(']');
  if (first == std::string_view::npos || last == std::string_view::npos || last < first) return {};
  auto proposed = json::read_text<std::vector<Draft>>(reply.substr(first, last - first + 1));
  if (!proposed) return {};
  std::vector<Draft> kept;
  for (const Draft& draft : *proposed) {
    if (kept.size() == kMaxDrafts) break;
    if (auto tidied = tidy(draft)) kept.push_back(std::move(*tidied));
  }
  return kept;
}

Status add_rows(quimbly::commands::Table& table) {
  namespace c = quimbly::commands;
  return table.add(c::row(
      "todo_plan", c::Mode::async,
      [](const host::BrainCalls& brain, const clock::Clock& clock, const std::string& text, const std::string& mode) {
        return todo_plan(brain, clock, text, mode);
      },
      c::state<host::BrainCalls>, c::clock, c::key<std::string>("text"),
      c::key<std::string>("mode"))
                       // The brain's "translate" has no time limit.
                       .answers_late());
}

}  // namespace quimbly::todo::plan
