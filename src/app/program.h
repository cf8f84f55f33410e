// The program object: one a run, whose members are the subsystems' objects. The start-up
// (`app_runtime::build`) and the set-up steps (`app_setup`) make them in dependency order as what they
// need comes to exist; a member made by a later step stays empty until that step has run. Each
// subsystem takes what it uses in its constructor: references to the real objects, or a narrow
// interface declared in its own header where the real object sits above it, which an adapter in `app/`
// implements. The managed-state registry gets the members the command rows take.
//
// Lifetime: made before the App it is built on, ended after it, so that the App's threads and workers,
// which use the members, are joined while the members still exist.
#pragma once

#include <memory>

#include "base/result.h"

#include "platform/screen_capture.h"
#include "platform/text_recognition.h"

namespace quimbly {
class State;
}
namespace quimbly::permissions {
class Permissions;
}
namespace quimbly::platform {
class FileManager;
}
namespace quimbly::shortcuts {
class Bindings;
}
namespace quimbly::focus {
class Focus;
}
namespace quimbly::todo {
class Todos;
}
namespace quimbly::focus_clock {
class Head;
class Peek;
class Full;
}  // namespace quimbly::focus_clock
namespace quimbly::commands {
class Dispatcher;
}
namespace quimbly::tips {
class Tips;
}
namespace quimbly::reminders {
class Switch;
}
namespace quimbly::clipboard {
class Clipboard;
}
namespace quimbly::translation {
class Translation;
}
namespace quimbly::app_setup {
struct Pending;
}
namespace quimbly::native {
class Bridge;
}
namespace quimbly::companion::runtime {
class Companion;
}
namespace quimbly::chat {
class Chat;
}
namespace quimbly::chat_window {
class ChatWindow;
}
namespace quimbly::quimbly_window {
class Quimbly;
}
namespace quimbly::snip {
class Snips;
}
namespace quimbly::snip_card {
class Cards;
}
namespace quimbly::snip_wiring {
class Companion;
class ScreenSwitch;
class Bubble;
class ChatPanel;
class CardRelease;
}  // namespace quimbly::snip_wiring
namespace quimbly::phone {
class Phone;
class Incoming;
class Outgoing;
}  // namespace quimbly::phone
namespace quimbly::file_transfer::state {
class Lab;
}
namespace quimbly::phone_wiring {
class Edges;
class HoldingEdges;
}

namespace quimbly::app {

struct Program {
  Program();
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The switches of what the program may use (made at start), and the root state (the data folder, the
  // settings, the library), registered by its set-up step, which ends with the App.
  std::shared_ptr<permissions::Permissions> permissions;
  std::weak_ptr<State> root;

  // The bridge over the desktop session (the application in front, the clipboard and its one owner, the
  // keys sent), made when the set-up starts watching which application comes forward; the clipboard
  // history and copy twice are made on it.
  std::shared_ptr<native::Bridge> bridge;

  // The companion, opened by its set-up step. It ends with the App, whose threads and whose brain's
  // callbacks use it, so the registry owns it and the program only sees it. Its handles (folder, brain
  // calls, settings) are read from it. Made with it: the feature tips of its folder and the reminder
  // switch with its clock.
  std::weak_ptr<companion::runtime::Companion> companion;
  std::shared_ptr<tips::Tips> tips;
  std::shared_ptr<reminders::Switch> reminder_switch;

  // The chat (the bubble's turns and the panel that may hold the bubble) and the chat panel, made at
  // start for the whole run.
  std::shared_ptr<chat::Chat> chat;
  std::shared_ptr<chat_window::ChatWindow> chat_window;
  // The Quimbly window, made at start; the set-up builds its window.
  std::shared_ptr<quimbly_window::Quimbly> quimbly;

  // The desktop's file manager (its stand-in where the desktop gives none), made at start.
  std::shared_ptr<platform::FileManager> file_manager;

  // The screen snips and their card, on the desktop's screen capture and text recognizer (none: the
  // desktop reads no text), with the program's side of their narrow interfaces (app/snip_wiring.h).
  std::shared_ptr<platform::ScreenCapture> screen_capture;
  std::shared_ptr<platform::TextRecognition> text_recognition;
  std::unique_ptr<snip_wiring::Companion> snip_companion;
  std::unique_ptr<snip_wiring::ScreenSwitch> screen_switch;
  std::unique_ptr<snip_wiring::Bubble> bubble;
  std::unique_ptr<snip_wiring::ChatPanel> chat_panel;
  std::unique_ptr<snip_wiring::CardRelease> card_release;
  std::shared_ptr<snip_card::Cards> cards;
  std::shared_ptr<snip::Snips> snips;
  // The phone link and the holding area, each with the program's side of its edges (app/phone_wiring.h):
  // the link with its two halves (made at start), the held files (made by their set-up step).
  std::unique_ptr<phone_wiring::Edges> phone_edges;
  std::shared_ptr<phone::Phone> phone;
  std::shared_ptr<phone::Incoming> phone_incoming;
  std::shared_ptr<phone::Outgoing> phone_outgoing;
  std::unique_ptr<phone_wiring::HoldingEdges> holding_edges;
  std::shared_ptr<file_transfer::state::Lab> held_files;
  // The global shortcuts' bindings, with the actions of the members above that carry them out (made at
  // start; their presses come once the start-up has installed them).
  std::shared_ptr<shortcuts::Bindings> bindings;
  // The to-dos of the companion folder, made when the companion opens (before the brain's host methods,
  // which reach them), their clock started by their set-up step (app/todo_wiring.h).
  std::shared_ptr<todo::Todos> todos;
  // The focus timer (made at start, idle until its set-up step gives it the companion folder) and the
  // focus clock's anchor, open flag (with its animation) and full size.
  std::shared_ptr<focus::Focus> focus;
  std::shared_ptr<focus_clock::Head> clock_head;
  std::shared_ptr<focus_clock::Peek> clock_peek;
  std::shared_ptr<focus_clock::Full> clock_full;

  // The clipboard history (its state, capture thread and panel), and translation with its copy-twice
  // watch, made by their set-up steps on the bridge.
  std::shared_ptr<clipboard::Clipboard> clipboard;
  std::shared_ptr<translation::Translation> translation;

  // The command table's dispatcher, made last by the start-up over the members above.
  std::shared_ptr<commands::Dispatcher> dispatcher;
  // The set-up under way when it runs in two parts (`app_setup::start`); used on the main thread only.
  std::shared_ptr<app_setup::Pending> setup;
};

// The root state and the companion the program sees, for the wiring that runs after the steps that make
// them. Errors: "the root state is not made", "the companion is not open".
Result<std::shared_ptr<State>> root_of(const Program& program);
Result<std::shared_ptr<companion::runtime::Companion>> companion_of(const Program& program);

}  // namespace quimbly::app
