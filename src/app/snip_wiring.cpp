/*
 * Implements the interfaces through which the snips and the card reach the companion, the screen
 * switch, the bubble, the chat panel and the window release, and builds them all as program
 * members. `make_snips` runs once the chat, its panel and the screen capture exist;
 * `Companion::opened` may come later and fills in the settings, brain and tips. Until then the
 * companion answers with its defaults. Those three pointers are guarded by one mutex, held only
 * while they are copied.
 */
#include "app/snip_wiring.h"

#include "brain/methods.h"
#include "chat/bubble.h"
#include "core/state.h"
#include "idle_release/idle_release.h"
#include "permissions/permissions.h"

namespace quimbly::snip_wiring {

// Replaces the three pointers under the lock, since snips on other threads may be reading them.
// They are stored weakly, so the caller must keep the objects alive elsewhere.
void Companion::opened(const std::shared_ptr<companion::SettingsView>& settings,
                       const std::shared_ptr<host::BrainCalls>& brain, const std::shared_ptr<tips::Tips>& tips) {
  std::lock_guard lock(mutex_);
  settings_ = settings;
  brain_ = brain;
  tips_ = tips;
}

// The lock covers only turning the weak pointer into a strong one. The strong pointer keeps the
// view alive while its settings are read outside the lock.
snip::CompanionSwitches Companion::switches() const {
  std::shared_ptr<companion::SettingsView> view;
  {
    std::lock_guard lock(mutex_);
    view = settings_.lock();
  }
  if (!view) return {};
  const companion::Settings settings = view->settings();
  return {.enabled = settings.enabled,
          .vision = settings.vision,
          .translation = settings.translation,
          .chat_snip_shortcut = settings.chat_snip_shortcut};
}

// The brain is called after the lock is released; otherwise a slow answer would hold up `opened`
// and the other readers.
Result<json::Value> Companion::vision_info(json::Record params) const {
  std::shared_ptr<host::BrainCalls> calls;
  {
    std::lock_guard lock(mutex_);
    calls = brain_.lock();
  }
  if (!calls) return fail("disabled");
  const brain::Client client = QUIMBLY_TRY(calls->client());
  return client.call(brain::methods::kVisionInfo, std::move(params));
}

void Companion::tip_used(std::string_view feature) {
  std::shared_ptr<tips::Tips> tips;
  {
    std::lock_guard lock(mutex_);
    tips = tips_.lock();
  }
  // Does nothing before the companion is opened or after its tips are gone.
  if (tips) tips::used(*tips, clock_, pages_, feature);
}

bool ScreenSwitch::screen_allowed() const {
  const auto& permissions = program_.permissions;
  // Allowed while the program has no permission switches. The locked root state lives until the
  // end of this expression, long enough for the check, and is null when there is none.
  return !permissions || permissions::is_enabled(*permissions, program_.root.lock().get(), "screen");
}

Status Bubble::show(const json::Value& payload) { return chat::show(shell_, *chat_, payload, false); }

bool Bubble::turn_running() const { return chat::busy(*chat_); }

bool Bubble::hide_for_snip() { return chat::hide_bubble_temporarily(shell_); }

void Bubble::restore_after_snip() { chat::restore_bubble_temporarily(shell_); }

bool ChatPanel::hide_for_snip() { return chat_window::hide_temporarily(app_.shell(), *panel_); }

void ChatPanel::restore_after_snip() { chat_window::restore_temporarily(app_.shell(), *panel_); }

Status ChatPanel::attach(image::Picture picture, const std::optional<std::string>& draft) {
  // An absent draft is handed over as an empty text.
  return chat_window::attach_snip(*panel_, std::move(picture), draft.value_or(""));
}

void CardRelease::destroy_later(std::string label) {
  idle_release::destroy_later(app_.shell(), app_, std::move(label));
}

// The order of the steps is binding. The card is given the companion, the bubble and the release
// by dereferencing the members made just above, and the snips also take the card, so each must
// exist before it is used. The screen capture must already be in the program.
void make_snips(app::App& app, app::Program& program) {
  platform::Shell& shell = app.shell();
  // The chat and its panel are made first, for the whole run.
  std::shared_ptr<chat::Chat> chat = program.chat;
  std::shared_ptr<chat_window::ChatWindow> panel = program.chat_window;
  program.snip_companion = std::make_unique<Companion>(app.clock(), shell);
  program.screen_switch = std::make_unique<ScreenSwitch>(program);
  program.bubble = std::make_unique<Bubble>(shell, std::move(chat));
  program.chat_panel = std::make_unique<ChatPanel>(app, std::move(panel));
  program.card_release = std::make_unique<CardRelease>(app);
  program.cards = std::make_shared<snip_card::Cards>(shell, app, app.clock(), *program.snip_companion, *program.bubble,
                                                     *program.card_release, ocr::Recognizer(program.text_recognition));
  program.snips = std::make_shared<snip::Snips>(shell, *program.screen_capture, app, app.clock(), *program.screen_switch,
                                                *program.snip_companion, *program.bubble, *program.chat_panel,
                                                *program.cards);
  // Only the snips are registered here; the card waits for `register_cards`.
  app.manage(program.snips);
}

// Must run after `make_snips`, which fills in `program.cards`.
void register_cards(app::App& app, app::Program& program) { app.manage(program.cards); }

// Takes the cards directly, so the caller has already settled whether they exist and the only
// errors are the card's own.
Result<chat::turn::SnipInput> snip_input(snip_card::Cards& cards, std::uint64_t generation) {
  snip_card::ChatInput input = QUIMBLY_TRY(cards.chat_input(generation));
  chat::turn::SnipInput given{.files = std::move(input.files), .picture = std::nullopt};
  // A model that cannot see gets the recognized text alone.
  if (input.can_see) given.picture = std::move(input.picture);
  return given;
}

}  // namespace quimbly::snip_wiring
