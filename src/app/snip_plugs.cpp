/*
 * Registers the snips and the snip card with the App, giving each a table of functions for what it
 * needs from the rest of the program. Most of those functions look their subsystem up in the App
 * when called, so the registrations depend little on order and a missing subsystem gives a plain
 * answer: false, default switches or an error. `snip_input` goes the other way and turns a
 * finished card into input for a chat turn. The functions capture the App by reference, so it must
 * outlive both services.
 */
#include "app/snip_plugs.h"

#include "app/snapshot.h"
#include "brain/methods.h"
#include "chat/bubble.h"
#include "chat/chat.h"
#include "chat_window/chat_window.h"
#include "companion/settings_view.h"
#include "core/state.h"
#include "host/brain_calls.h"
#include "permissions/permissions.h"
#include "platform/screen_capture.h"
#include "idle_release/idle_release.h"
#include "locale/locale.h"
#include "ocr/ocr.h"
#include "platform/text_recognition.h"
#include "screen/snip.h"
#include "snip_card/snip_card.h"

namespace quimbly::snip_plugs {

// The cards are looked up at the time of a snip, so they may be registered after this runs. The
// screen capture is the exception, as it is fetched here.
void register_snips(app::App& app) {
  // Looked up once, and passed on below as a raw pointer: the App's registration keeps the capture
  // alive, and one registered later is not noticed.
  auto capture = app.state<platform::ScreenCapture>();
  platform::Shell& shell = app.shell();
  snip::Services services{
      .windows = &shell,
      .pages = &shell,
      .capture = capture ? capture->get() : nullptr,
      .screen_allowed =
          [&app] {
            auto permissions = app.state<permissions::Permissions>();
            auto state = app.state<State>();
            // With no permission switches registered the screen counts as allowed. The root state
            // may be missing too, in which case the check receives null.
            return !permissions || permissions::is_enabled(**permissions, state ? state->get() : nullptr, "screen");
          },
      .tip_used = [&app] { tip_used(app, "snip"); },
      .pause = [&app](std::chrono::milliseconds duration) { (void)app.sleep_for(duration); },
      .now_ms = [&app] { return app.clock().now_ms(); },
      .start_thread = [&app](std::function<void()> body) { return app.start_thread(std::move(body)); },
      .show_bubble =
          [&app](const json::Value& payload) {
            if (auto chat = app.state<chat::Chat>()) (void)chat::show(app.shell(), **chat, payload, false);
          },
      .chat_busy =
          [&app] {
            auto chat = app.state<chat::Chat>();
            // No chat counts as not busy.
            return chat && chat::busy(**chat);
          },
      .settings = [&app]() -> snip::CompanionSwitches {
        auto view = app.state<companion::SettingsView>();
        // Without the companion's settings the default switches are returned.
        if (!view) return {};
        // One copy is read and its fields passed on, so the switches come from the same reading of
        // the settings.
        const companion::Settings settings = (*view)->settings();
        return {.enabled = settings.enabled, .vision = settings.vision, .chat_snip_shortcut = settings.chat_snip_shortcut};
      },
      .vision_info = [&app](json::Record params) -> Result<json::Value> {
        auto calls = app.state<host::BrainCalls>();
        // The brain is fetched anew for each call; with none registered the caller gets the error
        // "disabled". A failure to get a client, on the next line, is passed on unchanged.
        if (!calls) return fail("disabled");
        const brain::Client client = QUIMBLY_TRY((*calls)->client());
        return client.call(brain::methods::kVisionInfo, std::move(params));
      },
      .hide_chat =
          [&app] {
            auto panel = app.state<chat_window::ChatWindow>();
            // False when no panel is registered, as nothing was hidden.
            return panel && chat_window::hide_temporarily(app.shell(), **panel);
          },
      .restore_chat =
          [&app] {
            if (auto panel = app.state<chat_window::ChatWindow>()) chat_window::restore_temporarily(app.shell(), **panel);
          },
      .hide_bubble = [&app] { return chat::hide_bubble_temporarily(app.shell()); },
      .restore_bubble = [&app] { chat::restore_bubble_temporarily(app.shell()); },
      .prepare_card =
          [&app] {
            auto cards = app.state<snip_card::Cards>();
            return cards && (*cards)->prepare();
          },
      .present_card = [&app](std::uint64_t generation, image::Picture picture, const snip::Placement& placement) -> Status {
        // A missing registration is returned as an error here, unlike the bubble above, where it
        // is silently ignored. The same holds for attaching to the chat.
        auto cards = QUIMBLY_TRY(app.state<snip_card::Cards>());
        return cards->present(generation, std::move(picture), placement);
      },
      .attach_to_chat = [&app](image::Picture picture, const std::optional<std::string>& draft) -> Status {
        auto panel = QUIMBLY_TRY(app.state<chat_window::ChatWindow>());
        // No draft becomes an empty text, so the chat panel cannot tell the two apart.
        return chat_window::attach_snip(*panel, std::move(picture), draft.value_or(""));
      },
  };
  app.manage(std::make_shared<snip::Snips>(std::move(services)));
}

// The table has the same shape as the one for the snips, with differences to keep in mind: the
// switches carry `translation` instead of the chat snip shortcut, and `show_bubble` reports its
// error instead of dropping it.
void register_cards(app::App& app) {
  platform::Shell& shell = app.shell();
  snip_card::Services services{
      .windows = &shell,
      .pages = &shell,
      .displays = &shell,
      .settings = [&app]() -> snip_card::Switches {
        auto view = app.state<companion::SettingsView>();
        if (!view) return {};
        const companion::Settings settings = (*view)->settings();
        return {.enabled = settings.enabled, .vision = settings.vision, .translation = settings.translation};
      },
      .vision_info = [&app](json::Record params) -> Result<json::Value> {
        auto calls = app.state<host::BrainCalls>();
        if (!calls) return fail("disabled");
        const brain::Client client = QUIMBLY_TRY((*calls)->client());
        return client.call(brain::methods::kVisionInfo, std::move(params));
      },
      .recognize = [&app](std::string_view png) {
        auto engine = app.state<platform::TextRecognition>();
        // A recognizer is made for each picture, so an engine registered later is picked up.
        // Without one it is built on a null engine.
        return ocr::Recognizer(engine ? *engine : nullptr).read(png);
      },
      .start_thread = [&app](std::function<void()> body) { return app.start_thread(std::move(body)); },
      .destroy_later =
          [&app](std::string label) {
            // The label is taken by value and moved on, so the later destruction does not depend
            // on the caller's string.
            idle_release::destroy_later(app.shell(), app, idle_release::app_threads(app), std::move(label));
          },
      .show_bubble = [&app](const json::Value& payload) -> Status {
        auto chat = QUIMBLY_TRY(app.state<chat::Chat>());
        return chat::show(app.shell(), *chat, payload, false);
      },
      .chat_busy =
          [&app] {
            auto chat = app.state<chat::Chat>();
            return chat && chat::busy(**chat);
          },
      .now_ms = [&app] { return app.clock().now_ms(); },
  };
  app.manage(std::make_shared<snip_card::Cards>(std::move(services)));
}

// `generation` picks the snip whose card is wanted, and the card's own error is returned when it
// cannot give its input. The files go along in either case; only the picture depends on the model.
Result<chat::turn::SnipInput> snip_input(app::App& app, std::uint64_t generation) {
  auto cards = app.state<snip_card::Cards>();
  // With no cards there is no snip to send, so the user gets a localized text.
  if (!cards) return fail(locale::t("host.snipAgain"));
  snip_card::ChatInput input = QUIMBLY_TRY((*cards)->chat_input(generation));
  chat::turn::SnipInput given{.files = std::move(input.files), .picture = std::nullopt};
  // A model that cannot see gets the recognized text alone.
  if (input.can_see) given.picture = std::move(input.picture);
  return given;
}

}  // namespace quimbly::snip_plugs
