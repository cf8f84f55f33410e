// Test support for the companion's running state: plugging it into a test's App the way the program
// plugs it at set-up, and a fixture with a companion on a data folder of its own.
#pragma once

#include <cstddef>
#include <future>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "brain/hooks/hooks.h"
#include "chat/bubble.h"
#include "chat/chat.h"
#include "selection/selection.h"
#include "screen/snip.h"
#include "companion/credentials.h"
#include "companion/runtime/companion.h"
#include "memory/live.h"
#include "reminders/switch.h"
#include "testing/page_events.h"
#include "usage/host_methods.h"
#include "core/app.h"
#include "core/commands.h"
#include "core/state.h"
#include "shortcuts/shortcuts.h"
#include "platform/sim/keychain.h"
#include "platform/sim/services.h"
#include "testing/english.h"
#include "testing/page_call.h"
#include "testing/stand_in.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quimbly::testing {

// The reminder switch's recipient in the tests' companions: it makes the bubble at every turn on, as
// the program's does; no clock runs, so it is never handed notices.
struct BubbleOnly final : reminders::Recipient {
  explicit BubbleOnly(platform::Windows& windows) : windows(windows) {}
  Status ready() override { return chat::ensure(windows); }
  Status publish(const std::vector<reminders::Notice>&, bool) override { return fail("disabled"); }
  platform::Windows& windows;
};

// The features' state of the companion's switches as the program registers it (the usage limits, the
// memory's, the reminder switch with no clock), registered in `app` once.
inline void manage_switches(app::App& app) {
  if (!app.states().has<usage::Allowance>()) app.manage(std::make_shared<usage::Allowance>());
  if (!app.states().has<memory::Live>()) app.manage(std::make_shared<memory::Live>());
  if (!app.states().has<reminders::Switch>()) {
    app.manage(std::make_shared<reminders::Switch>(std::make_unique<BubbleOnly>(app.shell())));
  }
}

// The features the companion's settings switch in a test's App, as the program's: the App's global
// shortcuts (their bindings must be registered for a sync to succeed), the bubble and the screen tools
// as the program has them, its chat state (when registered) and the features' switches
// (`manage_switches`). A test may override what it watches.
class AppFeatures : public companion::runtime::Features {
 public:
  explicit AppFeatures(app::App& app) : app_(app) {
    auto chat = app.state<chat::Chat>();
    chat_ = chat ? *chat : nullptr;
    manage_switches(app);
    allowance_ = *app.state<usage::Allowance>();
    memory_state_ = *app.state<memory::Live>();
    reminder_switch_ = *app.state<reminders::Switch>();
  }

  Status apply_shortcuts(const shortcuts::Settings& settings) override {
    auto bindings = QUIMBLY_TRY(app_.state<shortcuts::Bindings>());
    return shortcuts::apply(*bindings, settings);
  }
  Status ensure_bubble() override { return chat::ensure(app_.shell()); }
  void follow_switches(const companion::Settings& settings) override {
    if (!(settings.enabled && settings.translation)) selection::void_pending_reads();
    if (!(settings.enabled && settings.vision)) {
      if (auto snips = app_.state<snip::Snips>()) (void)(*snips)->clear_and_take_target();
    }
  }
  void switched_off() override { chat::put_bubble_away(app_.shell(), chat_.get()); }
  void set_limits(std::uint64_t tokens, std::uint64_t searches) override {
    allowance_->tokens.store(tokens);
    allowance_->searches.store(searches);
  }
  Status switch_reminders(bool on) override { return reminder_switch_->set(on); }
  void switch_memory(bool on) override { memory_state_->on.store(on); }

 private:
  app::App& app_;
  std::shared_ptr<chat::Chat> chat_;
  std::shared_ptr<usage::Allowance> allowance_;
  std::shared_ptr<memory::Live> memory_state_;
  std::shared_ptr<reminders::Switch> reminder_switch_;
};

// Plugs `companion` into `app`: the App's shell and clock, `features` (by default the App's, as the
// program's: `AppFeatures`) and `notifications`.
inline void plug(companion::runtime::Companion& companion, app::App& app,
                 brain::hooks::Notifications notifications = {},
                 std::shared_ptr<companion::runtime::Features> features = nullptr) {
  if (!features) features = std::make_shared<AppFeatures>(app);
  companion.plug(app.shell(), app.clock(), std::move(features), std::move(notifications));
}

// A companion on a data folder of its own, with the in-process keychain and the stand-in brain (which
// records what it receives in `record`), plugged into an App on the in-process desktop and the test
// clock, with the shortcut bindings registered.
class CompanionFixture : public EnglishTest {
 protected:
  void SetUp() override {
    EnglishTest::SetUp();
    app.manage(std::make_shared<shortcuts::Bindings>(app.global_shortcuts()));
  }

  // The companion opened and plugged; null (the test failed) when it cannot be opened.
  std::shared_ptr<companion::runtime::Companion> open() {
    companion::runtime::Launch launch{
        .secrets = std::make_shared<credentials::SystemSecrets>(keychain),
        .brain_program = stand_in_brain(),
    };
    auto opened = companion::runtime::Companion::open(data.path(), std::move(launch));
    EXPECT_TRUE(opened) << opened.error();
    if (!opened) return nullptr;
    plug(**opened, app);
    return *opened;
  }

  // The same, also registered as the App's managed state with its handles, as the program registers
  // them.
  std::shared_ptr<companion::runtime::Companion> open_managed() {
    auto companion = open();
    if (companion) {
      app.manage(companion->folder());
      app.manage<host::BrainCalls>(companion);
      app.manage<companion::SettingsView>(companion);
      if (companion->secrets()) app.manage(companion->secrets());
      app.manage(companion);
    }
    return companion;
  }

  // The features' state of the companion's switches, as `plug` registers it.
  usage::Allowance& allowance() {
    manage_switches(app);
    return **app.state<usage::Allowance>();
  }
  memory::Live& memory_state() {
    manage_switches(app);
    return **app.state<memory::Live>();
  }
  reminders::Switch& reminder_switch() {
    manage_switches(app);
    return **app.state<reminders::Switch>();
  }

  // The "brain-event"s of `method` sent to every window so far.
  std::size_t brain_events(const std::string& method) {
    std::size_t count = 0;
    for (const auto& sent : desktop.events.all()) {
      if (sent.event == "brain-event" && sent.payload.contains("method") && sent.payload["method"] == method) ++count;
    }
    return count;
  }
  void wait_brain_event(const std::string& method, std::size_t count) {
    eventually([&] { return brain_events(method) >= count; });
  }

  // What the brain received with each call of `method`, in order.
  std::vector<json::Value> received(const std::string& method) {
    std::vector<json::Value> params;
    for (const auto& line : received_by_brain(record)) {
      if (line.value("method", "") == method) params.push_back(line["params"]);
    }
    return params;
  }

  TempDir data;
  std::filesystem::path record = data / "brain-record.jsonl";
  platform::sim::Keychain keychain;
  quimbly::testing::SimDesktop desktop{platform::Folders{}};
  clock::TestClock clock;
  app::App app{desktop.services(), clock, 2};
};

// A companion fixture whose commands the pages call: pets in the library, the root state with an active
// pet and the chat state registered as the program registers them, the companion opened and registered,
// and the rows a test adds answering the windows' calls.
class CommandsFixture : public CompanionFixture {
 protected:
  void TearDown() override {
    desktop.shell.set_command_handler({});
    CompanionFixture::TearDown();
  }

  // `pets/<id>/pet.json` in the data folder.
  void write_pet(const std::string& id, const std::string& name, const std::string& description) {
    json::Value record{{"id", id}, {"displayName", name}, {"description", description},
                       {"spritesheetPath", "sheet.webp"}};
    write_file(data.path() / "pets" / id / "pet.json", record.dump());
  }

  // Registers the root state with `active_pet` active and the chat state, opens the companion and has
  // `table` answer the windows. The test has failed when `companion` is null afterwards.
  void serve(quimbly::commands::Table table, const std::string& active_pet) {
    Settings settings;
    settings.activeId = active_pet;
    state = std::make_shared<State>(data.path(), settings);
    app.manage(state);
    app.manage(chat);
    companion = open_managed();
    quimbly::commands::install(desktop.shell, std::make_shared<quimbly::commands::Dispatcher>(app, std::move(table)));
  }

  // The answer to `command` with `args`, called from the Quimbly window.
  Result<json::Record> call(std::string command, json::Value args) {
    return page_call(desktop.shell, "quimbly", std::move(command), std::move(args));
  }

  std::shared_ptr<State> state;
  std::shared_ptr<chat::Chat> chat = std::make_shared<chat::Chat>();
  std::shared_ptr<companion::runtime::Companion> companion;
};


}  // namespace quimbly::testing
