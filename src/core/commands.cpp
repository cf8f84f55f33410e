/*
 * Finds the row for a page's call, checks the calling window and runs the row at once or on the
 * worker pool. The table is filled through `add`, then moved into the dispatcher as a shared
 * constant, so lookups need no lock. `install` hands the shell a handler that shares ownership of
 * the dispatcher.
 */
#include "core/commands.h"

#include <algorithm>

#include "locale/locale.h"
#include "platform/window_labels.h"

namespace quimbly::commands {
namespace detail {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

const json::Value* argument(const platform::Invocation& call, std::string_view key) {
  // Arguments that are a list, text or null count as having no keys: a required key is then
  // reported missing and an optional one reads as `nullopt`.
  if (!call.args.is_object()) return nullptr;
  auto it = call.args.find(key);
  return it == call.args.end() ? nullptr : &*it;
}

std::string exception_text(std::string_view command) { return fmt::format("command `{}` failed", command); }

}  // namespace detail

Status Row::accepts(std::string_view label) const {
  switch (window) {
    case WindowCheck::main_only:
      if (label == window_labels::kQuimbly) return ok();
      break;
    case WindowCheck::main_or_chat:
      if (label == window_labels::kQuimbly || label == window_labels::kChat) return ok();
      break;
    case WindowCheck::none:
    case WindowCheck::uses_window:
      return ok();
  }
  // Only the two restricted checks break out to here; for them `only_from` has stored the key.
  return fail(locale::t(refusal_key));
}

Status Table::add(Row row) {
  // Copied first because `row` is moved in the next statement, while the name serves as map key
  // and is needed again for the error text. On a duplicate the row already stored stays.
  std::string name = row.name;
  if (!rows_.try_emplace(name, std::move(row)).second) return fail("command `{}` is already in the table", name);
  return ok();
}

const Row* Table::find(std::string_view name) const {
  auto it = rows_.find(std::string(name));
  return it == rows_.end() ? nullptr : &it->second;
}

platform::CallBounds Table::bounds(std::string_view name) const {
  const Row* row = find(name);
  return row == nullptr ? platform::CallBounds{} : row->bounds;
}

std::vector<std::string> Table::names() const {
  std::vector<std::string> names;
  names.reserve(rows_.size());
  for (const auto& [name, row] : rows_) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

Dispatcher::Dispatcher(app::App& app, Table table)
    : app_(app), table_(std::make_shared<const Table>(std::move(table))) {}

bool Dispatcher::dispatch(platform::Invocation& call) {
  const Row* row = table_->find(call.command);
  if (row == nullptr) return false;
  // Checked before the mode, so a refused asynchronous command is answered right here and never
  // takes a worker.
  if (auto accepted = row->accepts(call.window); !accepted) {
    call.answer.fail(std::move(accepted).error());
    return true;
  }
  if (row->mode == Mode::sync) {
    row->run(app_, call);
    return true;
  }
  // The task keeps the table alive; the App (and so the pool) outlives every task by contract.
  app_.spawn([table = table_, row, &app = app_, task_call = std::move(call)]() mutable {
    // `row` points into the table's map, so it stays valid through the captured `table`, even if
    // the dispatcher goes first.
    row->run(app, task_call);
  });
  return true;
}

void install(platform::PageChannel& pages, std::shared_ptr<Dispatcher> dispatcher) {
  pages.set_command_handler(
      [dispatcher = std::move(dispatcher)](platform::Invocation& call) { return dispatcher->dispatch(call); });
}

}  // namespace quimbly::commands
