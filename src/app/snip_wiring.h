// The screen snips and the snip card in the program: the program's side of the narrow interfaces they
// declare for what sits above them (the companion, the screen switch, the bubble, the chat panel, the
// card window's release), and the start-up steps that make them as members of the program object.
//
// The edges, for a reader: a card snip goes from `snip::Snips::finish` to `snip::CardPresenter::present`,
// which `snip_card::Cards` implements; the card reads its picture's text from its pixels with
// `ocr::Recognizer`, as the clipboard history reads its pictures.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "app/program.h"
#include "base/result.h"
#include "chat/chat.h"
#include "chat/tips.h"
#include "chat/turn/features.h"
#include "chat_window/chat_window.h"
#include "companion/settings_view.h"
#include "core/app.h"
#include "host/brain_calls.h"
#include "screen/snip.h"
#include "snip_card/snip_card.h"

namespace quimbly::snip_wiring {

// The companion as the snips and the card see it. Until the set-up has opened the companion
// (`opened`): every switch off, no brain ("disabled"), no tips.
class Companion final : public snip::Companion {
 public:
  Companion(const clock::Clock& clock, platform::PageChannel& pages) : clock_(clock), pages_(pages) {}

  // The set-up opened the companion: its settings, its brain and its feature tips.
  void opened(const std::shared_ptr<companion::SettingsView>& settings, const std::shared_ptr<host::BrainCalls>& brain,
              const std::shared_ptr<tips::Tips>& tips);

  snip::CompanionSwitches switches() const override;
  Result<json::Value> vision_info(json::Record params) const override;
  void tip_used(std::string_view feature) override;

 private:
  const clock::Clock& clock_;
  platform::PageChannel& pages_;
  mutable std::mutex mutex_;
  // Held weakly: the companion ends with the App, as before the program object, whose members outlive it.
  std::weak_ptr<companion::SettingsView> settings_;
  std::weak_ptr<host::BrainCalls> brain_;
  std::weak_ptr<tips::Tips> tips_;
};

// The user's "screen" switch, in the permission switches of the data folder the root state names:
// on while the set-up has not made the root state.
class ScreenSwitch final : public snip::ScreenPermission {
 public:
  explicit ScreenSwitch(const app::Program& program) : program_(program) {}
  bool screen_allowed() const override;

 private:
  // The switches and the root state come to exist after the snips are made: read when asked.
  const app::Program& program_;
};

// The speech bubble of the chat.
class Bubble final : public snip::Bubble {
 public:
  Bubble(platform::Shell& shell, std::shared_ptr<chat::Chat> chat) : shell_(shell), chat_(std::move(chat)) {}
  Status show(const json::Value& payload) override;
  bool turn_running() const override;
  bool hide_for_snip() override;
  void restore_after_snip() override;

 private:
  platform::Shell& shell_;
  std::shared_ptr<chat::Chat> chat_;
};

// The chat panel.
class ChatPanel final : public snip::ChatPanel {
 public:
  ChatPanel(app::App& app, std::shared_ptr<chat_window::ChatWindow> panel) : app_(app), panel_(std::move(panel)) {}
  bool hide_for_snip() override;
  void restore_after_snip() override;
  Status attach(image::Picture picture, const std::optional<std::string>& draft) override;

 private:
  app::App& app_;
  std::shared_ptr<chat_window::ChatWindow> panel_;
};

// The card window destroyed from a short-lived thread of the App (`idle_release::destroy_later`).
class CardRelease final : public snip_card::WindowRelease {
 public:
  explicit CardRelease(app::App& app) : app_(app) {}
  void destroy_later(std::string label) override;

 private:
  app::App& app_;
};

// Makes the snip card and then the snips, which present their card snips on it, on the program's
// screen capture and text recognizer, the chat and the chat panel (registered before them), and
// registers the snips for their rows.
void make_snips(app::App& app, app::Program& program);
// Registers the card `make_snips` made for its rows.
void register_cards(app::App& app, app::Program& program);

// The snip card of `generation` as a chat turn's input: its text file, and its picture when the model
// can see. Errors: the card's texts.
Result<chat::turn::SnipInput> snip_input(snip_card::Cards& cards, std::uint64_t generation);

}  // namespace quimbly::snip_wiring
