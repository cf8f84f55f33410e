// The six set-up commands, for the Quimbly window only (the dispatcher refuses the others): work that
// ends abnormally (an exception) is answered with the command's own text, never with the exception's.
// Each may answer late: each reads or writes the keychain, whose desktop prompt waits for the user, and
// a test waits up to 420 s for the brain. And the pet's way to the set-up, from any window.
#include <memory>

#include "locale/locale.h"
#include "model_setup/setup.h"

namespace quimbly::model_setup {
namespace {

using commands::Mode;
using commands::WindowCheck;
using companion::runtime::Companion;
using draft::Draft;

// Runs `work`; an abnormal end gives the text `abnormal` makes.
template <class Work, class Text>
auto guarded(Text abnormal, Work&& work) -> decltype(work()) {
  try {
    return work();
  } catch (...) {
    return fail(abnormal());
  }
}

}  // namespace

Status open_from_pet(quimbly_window::Quimbly& quimbly, const Companion* companion) {
  QUIMBLY_TRY(quimbly_window::open(quimbly));
  if (companion == nullptr || !companion->settings().enabled) {
    quimbly_window::emit(quimbly.shell(), quimbly, quimbly_window::kBlockEvent, json::Record("model"));
  }
  return ok();
}

Status add_rows(commands::Table& table) {
  // Passed tests live as long as the table, which lives as long as the program.
  auto checks = std::make_shared<Checks>();
  QUIMBLY_TRY(table.add(commands::row(
      "model_setup_view", Mode::async,
      [](Companion& companion, std::optional<std::string> service, std::optional<Draft> draft) {
        return guarded([] { return locale::t("host.modelRead"); }, [&] { return view(companion, service, draft); });
      },
      commands::state<Companion>, commands::optional<std::string>("service"),
      commands::optional<Draft>("draft"))
      .only_from(WindowCheck::main_only, "host.modelInMain")
          .answers_late()));
  QUIMBLY_TRY(table.add(commands::row(
      "model_setup_models", Mode::async,
      [](clock::Clock& clock, Companion& companion, Draft draft, std::string revision) {
        return guarded([] { return locale::t("host.listRead"); },
                       [&] { return models(companion, clock, draft, revision); });
      },
      commands::clock, commands::state<Companion>, commands::key<Draft>("draft"),
      commands::key<std::string>("revision"))
      .only_from(WindowCheck::main_only, "host.modelInMain")
          .answers_late()));
  QUIMBLY_TRY(table.add(commands::row(
      "model_setup_save_key", Mode::async,
      [](Companion& companion, Draft draft, std::string key) {
        return guarded([] { return locale::t("host.keySaveShort"); },
                       [&] { return save_key(companion, draft, key); });
      },
      commands::state<Companion>, commands::key<Draft>("draft"), commands::key<std::string>("key"))
      .only_from(WindowCheck::main_only, "host.modelInMain")
          .answers_late()));
  QUIMBLY_TRY(table.add(commands::row(
      "model_setup_clear_key", Mode::async,
      [](platform::PageChannel& pages, Companion& companion, Draft draft, std::string revision) {
        return guarded([] { return locale::t("host.keyClearShort"); },
                       [&] { return clear_key(pages, companion, draft, revision); });
      },
      commands::pages, commands::state<Companion>, commands::key<Draft>("draft"),
      commands::key<std::string>("revision"))
      .only_from(WindowCheck::main_only, "host.modelInMain")
          .answers_late()));
  QUIMBLY_TRY(table.add(commands::row(
      "model_setup_test", Mode::async,
      [checks](clock::Clock& clock, Companion& companion, Draft draft, std::string revision) {
        return guarded([] { return locale::t("host.testFailed"); },
                       [&] { return test(clock, companion, *checks, draft, revision); });
      },
      commands::clock, commands::state<Companion>, commands::key<Draft>("draft"),
      commands::key<std::string>("revision"))
      .only_from(WindowCheck::main_only, "host.modelInMain")
          .answers_late()));
  QUIMBLY_TRY(table.add(commands::row(
      "model_setup_use", Mode::async,
      [checks](platform::PageChannel& pages, clock::Clock& clock, Companion& companion, std::string ticket) {
        return guarded([] { return locale::t("host.enableFailed"); },
                       [&] { return use(pages, clock, companion, *checks, ticket); });
      },
      commands::pages, commands::clock, commands::state<Companion>, commands::key<std::string>("ticket"))
      .only_from(WindowCheck::main_only, "host.modelInMain")
          .answers_late()));
  QUIMBLY_TRY(table.add(commands::row(
      "open_quimbly_from_pet", Mode::sync,
      [](quimbly_window::Quimbly& quimbly, const Companion* companion) { return open_from_pet(quimbly, companion); },
      commands::state<quimbly_window::Quimbly>, commands::state_if<Companion>)));
  return ok();
}

}  // namespace quimbly::model_setup
