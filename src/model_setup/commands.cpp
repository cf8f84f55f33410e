// The six set-up commands: each checks its caller, then runs its work; work that ends abnormally
// (an exception) is answered with the command's own text, never with the exception's.
#include <memory>

#include "locale/locale.h"
#include "model_setup/setup.h"

namespace quimbly::model_setup {
namespace {

using commands::Mode;
using commands::Window;
using companion::Companion;
using draft::Draft;

// Runs `work` for a caller the command accepts; an abnormal end gives the text `abnormal` makes.
template <class Work, class Text>
auto guarded(std::string_view command, const Window& caller, Text abnormal, Work&& work) -> decltype(work()) {
  if (auto accepted = commands::check_caller(command, caller.label); !accepted) return fail(accepted.error());
  try {
    return work();
  } catch (...) {
    return fail(abnormal());
  }
}

}  // namespace

Status add_rows(commands::Table& table) {
  // Passed tests live as long as the table, which lives as long as the program.
  auto checks = std::make_shared<Checks>();
  QUIMBLY_TRY(table.add(commands::row(
      "model_setup_view", Mode::async,
      [](const Window& caller, Companion& companion, std::optional<std::string> service, std::optional<Draft> draft) {
        return guarded("model_setup_view", caller, [] { return locale::t("host.modelRead"); }, [&] { return view(companion, service, draft); });
      },
      commands::window, commands::state<Companion>, commands::optional<std::string>("service"),
      commands::optional<Draft>("draft"))));
  QUIMBLY_TRY(table.add(commands::row(
      "model_setup_models", Mode::async,
      [](const Window& caller, app::App& app, Companion& companion, Draft draft, std::string revision) {
        return guarded("model_setup_models", caller, [] { return locale::t("host.listRead"); },
                       [&] { return models(companion, app.clock(), draft, revision); });
      },
      commands::window, commands::app, commands::state<Companion>, commands::key<Draft>("draft"),
      commands::key<std::string>("revision"))));
  QUIMBLY_TRY(table.add(commands::row(
      "model_setup_save_key", Mode::async,
      [](const Window& caller, Companion& companion, Draft draft, std::string key) {
        return guarded("model_setup_save_key", caller, [] { return locale::t("host.keySaveShort"); },
                       [&] { return save_key(companion, draft, key); });
      },
      commands::window, commands::state<Companion>, commands::key<Draft>("draft"), commands::key<std::string>("key"))));
  QUIMBLY_TRY(table.add(commands::row(
      "model_setup_clear_key", Mode::async,
      [](const Window& caller, app::App& app, Companion& companion, Draft draft, std::string revision) {
        return guarded("model_setup_clear_key", caller, [] { return locale::t("host.keyClearShort"); },
                       [&] { return clear_key(app, companion, draft, revision); });
      },
      commands::window, commands::app, commands::state<Companion>, commands::key<Draft>("draft"),
      commands::key<std::string>("revision"))));
  QUIMBLY_TRY(table.add(commands::row(
      "model_setup_test", Mode::async,
      [checks](const Window& caller, app::App& app, Companion& companion, Draft draft, std::string revision) {
        return guarded("model_setup_test", caller, [] { return locale::t("host.testFailed"); },
                       [&] { return test(app, companion, *checks, draft, revision); });
      },
      commands::window, commands::app, commands::state<Companion>, commands::key<Draft>("draft"),
      commands::key<std::string>("revision"))));
  QUIMBLY_TRY(table.add(commands::row(
      "model_setup_use", Mode::async,
      [checks](const Window& caller, app::App& app, Companion& companion, std::string ticket) {
        return guarded("model_setup_use", caller, [] { return locale::t("host.enableFailed"); },
                       [&] { return use(app, companion, *checks, ticket); });
      },
      commands::window, commands::app, commands::state<Companion>, commands::key<std::string>("ticket"))));
  return ok();
}

}  // namespace quimbly::model_setup
