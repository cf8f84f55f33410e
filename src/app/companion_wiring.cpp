/*
 * Connects an opened companion to the rest of the program: the methods its brain can call, the
 * notifications it sends, and the switches in its settings. `plug_companion` makes the shared
 * states of the features first and hands the same objects to the App, the host methods and
 * `CompanionFeatures`, so a switch flipped in the settings is seen where the methods read it. The
 * to-dos, the focus timer, the shortcuts' bindings and the chat must exist by then, while
 * translation and the snips are looked up when used. Plugging comes last, so an earlier failure
 * leaves the companion unplugged.
 */
#include "app/companion_wiring.h"

#include "app/capabilities.h"
#include "app/snapshot.h"
#include "chat/bubble.h"
#include "chat/chat.h"
#include "companion/settings_view.h"
#include "documents/host_methods/methods.h"
#include "external/host_methods.h"
#include "focus/focus.h"
#include "focus/host_methods.h"
#include "history/host_methods/methods.h"
#include "host/brain_calls.h"
#include "memory/host_methods.h"
#include "memory/notifications.h"
#include "reminders/delivery/delivery.h"
#include "reminders/host_methods/methods.h"
#include "reminders/notifications.h"
#include "reminders/switch.h"
#include "reminders/tasks/tasks.h"
#include "screen/snip.h"
#include "selection/selection.h"
#include "shortcuts/shortcuts.h"
#include "todo/host_methods/methods.h"
#include "todo/runtime/todos.h"
#include "tool_cards/host_methods/methods.h"
#include "translation/translation.h"
#include "usage/host_methods.h"
#include "voice/notifications.h"

namespace quimbly::companion_wiring {
namespace {

// The screen as the brain's notifications of a turn change it: the chat's bubble on the shell, and the
// screen snip under way, looked up when one is to end (the snips are made after the notifications).
class TurnScreen final : public chat::Screen {
 public:
  TurnScreen(platform::Shell& shell, const app::Program& program) : shell_(shell), program_(program) {}

  Status show_bubble(const json::Value& payload, bool focus) override {
    // The chat is dereferenced without a check because `notifications` makes this object only
    // after finding the chat there.
    return chat::show(shell_, *program_.chat, payload, focus);
  }
  void end_snip() override {
    // The target handed back is dropped: a turn only ends the snip and has no use for what it
    // pointed at.
    if (program_.snips) (void)program_.snips->clear_and_take_target();
  }

 private:
  platform::Shell& shell_;
  const app::Program& program_;
};

}  // namespace

// Gathers the notifications feature by feature. The first failure returns its error, and the
// partly filled set is dropped with it, so a caller gets the whole set or none.
Result<brain::hooks::Notifications> notifications(app::App& app, const app::Program& program,
                                                  const std::shared_ptr<memory::Live>& memory_state) {
  brain::hooks::Notifications notifications;
  QUIMBLY_TRY(voice::add_notifications(notifications, app.shell()));
  QUIMBLY_TRY(memory::add_notifications(notifications, app.shell(), [memory_state, &app](std::string_view token) {
    // The memory's host methods are given this same mutex together with the same record, so the
    // lock must be held for as long as the notice is read from it. The callback owns a share of
    // the memory state because it outlives this call.
    std::lock_guard guard(memory_state->last_write_mutex);
    return memory_state->last_write.notice(token, app.clock());
  }));
  QUIMBLY_TRY(reminders::add_notifications(notifications, app.shell()));
  if (!program.chat) return fail("the chat is not made");
  chat::add_notifications(notifications, {.chat = program.chat,
                                          .clock = app.clock(),
                                          .pages = app.shell(),
                                          .screen = std::make_shared<TurnScreen>(app.shell(), program)});
  return notifications;
}

namespace {

// The catalogue and the tool cards' servers the program's features offer the brain in a task run.
class TaskOffers final : public scheduled::Offers {
 public:
  explicit TaskOffers(capabilities::Offered offered) : offered_(offered) {}
  Result<std::string> catalog(const std::filesystem::path& library_dir) const override {
    return offered_.catalog(library_dir);
  }
  Result<std::vector<json::Value>> tool_servers(const std::filesystem::path& data_dir) const override {
    return offered_.tool_servers(data_dir);
  }

 private:
  const capabilities::Offered offered_;
};

// Starts the oldest queued task run when none runs, with the companion's handles of the moment. They
// are looked up at each pass rather than held, since the clock that calls this lives as long as they.
class ReminderTasks final : public reminders::TaskDispatcher {
 public:
  ReminderTasks(app::App& app, const app::Program& program)
      : app_(app), program_(program), offers_(std::make_shared<TaskOffers>(capabilities::Offered(app, program))) {}

  // Looks up the companion, the reminder switch and the root state first; when one is absent it
  // fails before `db` is used.
  Status dispatch(SQLite::Database& db) override {
    auto companion = program_.companion.lock();
    if (!companion) return fail("the companion is not open");
    const std::shared_ptr<reminders::Switch>& reminder_switch = program_.reminder_switch;
    if (!reminder_switch) return fail("the reminder switch is not made");
    auto state = QUIMBLY_TRY(app::root_of(program_));
    // The companion serves both as the brain and as the settings. The alarm is an aliasing
    // pointer: it points at the switch's `alarm` member but shares ownership of the whole switch,
    // so the alarm stays alive for as long as a run holds the pointer.
    return scheduled::dispatch(
        {.folder = companion->folder(),
         .brain = companion,
         .settings = companion,
         .alarm = std::shared_ptr<reminders::Alarm>(reminder_switch, &reminder_switch->alarm),
         .data_dir = state->data_dir(),
         .clock = app_.clock(),
         .pages = app_.shell(),
         .offers = offers_,
         .threads = app_,
         .runs = runs_},
        db);
  }

 private:
  app::App& app_;
  const app::Program& program_;
  const std::shared_ptr<const scheduled::Offers> offers_;
  // One object is passed to every dispatch, so what it records of a run is still there at the next
  // pass; a new one each time would forget it.
  const std::shared_ptr<scheduled::Runs> runs_ = std::make_shared<scheduled::Runs>();
};

// What the reminders' delivery asks of the program: the App's states, the focus timer and the voice.
class ReminderSurroundings final : public reminders::delivery::Surroundings {
 public:
  ReminderSurroundings(app::App& app, const app::Program& program)
      : app_(app), program_(program), offered_(app, program) {}

  // Null once the root state has ended. The answers here are read when asked for, not stored, so a
  // focus round begun after set-up counts at the next question.
  std::shared_ptr<State> root() const override { return program_.root.lock(); }
  std::shared_ptr<chat::Chat> chat() const override { return program_.chat; }
  bool focusing() const override { return focus::active(program_.focus.get()); }
  bool holds() const override { return focus::holds_reminders(program_.focus.get()); }
  void speak(std::string_view text) const override { offered_.speak(text); }

 private:
  app::App& app_;
  const app::Program& program_;
  const capabilities::Offered offered_;
};

// What the companion's settings switch in the program: the global shortcuts, the bubble, the
// selection's and translation's and the snips' switches, and the features' state of the usage limits,
// the reminders and the memory. The translation is looked up when it follows, since it is set up after
// the companion.
class CompanionFeatures final : public companion::runtime::Features {
 public:
  CompanionFeatures(app::App& app, const app::Program& program, std::shared_ptr<shortcuts::Bindings> bindings,
                    std::shared_ptr<usage::Allowance> allowance, std::shared_ptr<reminders::Switch> reminder_switch,
                    std::shared_ptr<memory::Live> memory_state)
      : app_(app),
        program_(program),
        bindings_(std::move(bindings)),
        allowance_(std::move(allowance)),
        reminder_switch_(std::move(reminder_switch)),
        memory_state_(std::move(memory_state)) {}

  Status apply_shortcuts(const shortcuts::Settings& settings) override { return shortcuts::apply(*bindings_, settings); }
  Status ensure_bubble() override { return chat::ensure(app_.shell()); }
  void follow_switches(const companion::Settings& settings) override {
    // Both switches must be on to spare the pending reads: with `enabled` on and `translation` off
    // they are voided, just as with `enabled` off and `translation` on. The snip under way follows
    // the same rule with `vision`.
    if (!(settings.enabled && settings.translation)) selection::void_pending_reads();
    if (program_.translation) program_.translation->settings_changed(settings);
    if (!(settings.enabled && settings.vision) && program_.snips) (void)program_.snips->clear_and_take_target();
  }
  void switched_off() override { chat::put_bubble_away(app_.shell(), program_.chat.get()); }
  void set_limits(std::uint64_t tokens, std::uint64_t searches) override {
    // The limits are two separate atomics, not one step. Going from 100 tokens and 5 searches to
    // 200 and 9, a reader on another thread may meet 200 with 5 for a moment.
    allowance_->tokens.store(tokens, std::memory_order_release);
    allowance_->searches.store(searches, std::memory_order_release);
  }
  Status switch_reminders(bool on) override { return reminder_switch_->set(on); }
  // This is the same flag the history and memory host methods were given in `plug_companion`, so
  // nothing has to be added again after a change.
  void switch_memory(bool on) override { memory_state_->on.store(on, std::memory_order_release); }

 private:
  app::App& app_;
  const app::Program& program_;
  const std::shared_ptr<shortcuts::Bindings> bindings_;
  const std::shared_ptr<usage::Allowance> allowance_;
  const std::shared_ptr<reminders::Switch> reminder_switch_;
  const std::shared_ptr<memory::Live> memory_state_;
};

}  // namespace

// Registers the companion's parts for the commands that look them up. The explicit type arguments
// register the companion under its interfaces instead of its concrete type, so users depend only
// on the part they need.
void manage_handles(app::App& app, const std::shared_ptr<companion::runtime::Companion>& companion) {
  app.manage(companion->folder());
  app.manage<host::BrainCalls>(companion);
  app.manage<companion::SettingsView>(companion);
  // A companion may have no secrets; then nothing is registered, rather than an empty handle.
  if (companion->secrets()) app.manage(companion->secrets());
}

// Fills the host's methods, then plugs the companion. The first failing step returns its error,
// and methods already added stay on the host.
Status plug_companion(app::App& app, app::Program& program, companion::runtime::Companion& companion) {
  const std::shared_ptr<host::Host>& host = companion.host();
  platform::Shell& shell = app.shell();
  // Each feature's state of the companion's switches, registered for its rows.
  auto allowance = std::make_shared<usage::Allowance>();
  auto memory_state = std::make_shared<memory::Live>();
  auto reminder_switch = std::make_shared<reminders::Switch>(
      app.clock(), companion.dir(),
      std::make_unique<reminders::delivery::Delivery>(shell, app.clock(), companion.dir(),
                                                      std::make_unique<ReminderSurroundings>(app, program)),
      std::make_unique<ReminderTasks>(app, program));
  // `ReminderTasks` finds the switch through this member. Holding it directly would make a cycle
  // of owners, since the switch is given the tasks to own.
  program.reminder_switch = reminder_switch;
  // The memory's host methods get the mutex by reference, as a mutex cannot be copied; the App's
  // share keeps the state behind it alive after this function returns.
  app.manage(memory_state);
  app.manage(reminder_switch);
  QUIMBLY_TRY(usage::add_host_methods(host->methods, companion.dir(), allowance->limits(), app.clock()));
  QUIMBLY_TRY(history::add_host_methods(host->methods, companion.dir(), memory_state->on));
  QUIMBLY_TRY(memory::add_host_methods(host->methods, {.companion_dir = companion.dir(),
                                                       .memory = memory_state->on,
                                                       .recent_write_mutex = memory_state->last_write_mutex,
                                                       .recent_write = memory_state->last_write,
                                                       .clock = app.clock()}));
  QUIMBLY_TRY(external::add_host_methods(host->methods, host->external(),
                                         tool_cards::connection_for(host->library_dir(), companion.secrets())));
  QUIMBLY_TRY(tool_cards::add_host_methods(host->methods, host->library_dir()));
  QUIMBLY_TRY(documents::add_host_methods(host->methods, host->library_dir()));
  // The to-dos are made with the companion, before it is plugged: the brain reaches them from its start.
  if (!program.todos) return fail("the to-dos are not made");
  // The methods ask for the to-dos through a function that may fail; this one holds its own share
  // and simply hands it out.
  QUIMBLY_TRY(todo::add_host_methods(
      host->methods,
      {.todos = [todos = program.todos]() -> Result<std::shared_ptr<todo::Todos>> { return todos; },
       .clock = app.clock(),
       .pages = shell}));
  // A round the brain starts on a to-do makes it the focused one first.
  if (!program.focus) return fail("the focus timer is not made");
  // The callback owns a share of the to-dos but only refers to `app`, so the App must outlive the
  // host's methods.
  QUIMBLY_TRY(focus::add_host_methods(host->methods, program.focus,
                                      [&app, todos = program.todos](std::int64_t id) -> Status {
                                        return todo::focus_on(app.clock(), app.shell(), *todos, id);
                                      }));
  QUIMBLY_TRY(reminders::add_host_methods(host->methods, {.companion_dir = companion.dir(),
                                                          .reminders = reminder_switch->on,
                                                          .alarm = reminder_switch->alarm,
                                                          .clock = app.clock()}));
  // Checked here because `apply_shortcuts` later dereferences the bindings without looking.
  if (!program.bindings) return fail("the shortcuts' bindings are not made");
  // Made before the plug call, which moves `memory_state` away: the memory's callback needs its
  // own share of that state first.
  auto notices = QUIMBLY_TRY(notifications(app, program, memory_state));
  // The three states are empty in this function after the move, so a step that uses them must come
  // above.
  companion.plug(shell, app.clock(),
                 std::make_shared<CompanionFeatures>(app, program, program.bindings, std::move(allowance),
                                                     std::move(reminder_switch), std::move(memory_state)),
                 std::move(notices));
  return ok();
}
}  // namespace quimbly::companion_wiring
