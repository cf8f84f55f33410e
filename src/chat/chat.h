// The chat turn's state, the brain's notifications of a turn, and the bubble window the companion talks
// in.
//
// At most one chat turn runs at a time. It runs exactly while `Chat` holds an active turn: `send_chat`
// makes its turn the active one with `RunningTurn::begin` (test and set under one lock) and the
// `RunningTurn` clears it when it ends, whatever the outcome. While it runs, the brain's notifications
// of that turn (`notify`) keep its streamed text and latest steps.
//
// Threads: every function may be called from any thread. `Chat` guards its two parts with a lock each;
// neither lock is held during a brain call, a database access or an event emission.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "attachments/attachments.h"
#include "base/result.h"
#include "brain/hooks/hooks.h"
#include "chat_images/chat_images.h"
#include "core/state.h"
#include "platform/page_channel.h"
#include "platform/shell.h"
#include "platform/window_labels.h"

namespace quimbly::chat {

inline constexpr std::string_view kBubbleLabel = window_labels::kBubble;
inline constexpr std::string_view kBubblePage = window_labels::kBubbleWindow.page;

// The pet window's event that makes the pet act out what the companion does: {"kind": "thinking",
// "authorization", "idle", "error", ...}.
inline constexpr std::string_view kMotionEvent = "companion-motion";

// The running turn: the page's turn token, the answer text streamed so far (UTF-8 bytes as they came)
// and the latest step list the brain sent (any JSON; null when the brain sent none).
struct ActiveTurn {
  std::string token;
  std::string text;
  json::Value steps = json::Value::array();

  bool operator==(const ActiveTurn&) const = default;
};

// The clipboard history panel as the bubble sees it (clipboard/panel/panel.h, built on this module,
// gives the program's side of it). While a panel session is open the bubble is the panel's: new content
// goes under it (`keep_underlay`, with whether the bubble takes the focus once the panel closes), and
// the bubble is placed with the panel's size, or not moved at all while the panel is centred.
class ClipboardPanel {
 public:
  virtual ~ClipboardPanel() = default;
  virtual bool active() const = 0;
  virtual bool centered() const = 0;
  virtual void keep_underlay(bool focusable) = 0;
};

// The chat state, registered at start-up for the program's life. Three independent parts, each behind
// its own lock: the active turn, the last payload shown in the bubble, and the clipboard panel.
class Chat {
 public:
  // Whether a turn runs.
  bool is_running() const;
  // A copy of the active turn; none when no turn runs.
  std::optional<ActiveTurn> active() const;
  // Applies `change` to the active turn, under its lock, when a turn runs and its token is `token`
  // (compared byte for byte). True when it was applied. `change` must not block.
  bool change_active(std::string_view token, const std::function<void(ActiveTurn&)>& change);

  // The payload last shown in the bubble (a copy), none when nothing is shown.
  std::optional<json::Value> last_bubble() const;
  void remember_bubble(json::Value payload);
  void forget_bubble();

  // The clipboard panel that may hold the bubble, once the history exists (replacing any before).
  // Without one, no panel is ever open.
  void attach_panel(std::shared_ptr<ClipboardPanel> panel);
  // The panel's answers, asked without any lock of `Chat` held: false and nothing without a panel.
  bool panel_active() const;
  bool panel_centered() const;
  void keep_underlay(bool focusable) const;

 private:
  friend class RunningTurn;

  mutable std::mutex turn_mutex_;
  std::optional<ActiveTurn> turn_;  // guarded by turn_mutex_

  mutable std::mutex bubble_mutex_;
  std::optional<json::Value> bubble_;  // guarded by bubble_mutex_

  std::shared_ptr<ClipboardPanel> panel() const;
  mutable std::mutex panel_mutex_;
  std::shared_ptr<ClipboardPanel> panel_;  // guarded by panel_mutex_
};

// The active turn of `chat` for as long as this object lives: made active by `begin`, cleared when
// the object is destroyed, whatever ended the turn (an answer, an error, a cancel, an exception).
// Move-only; a moved-from object clears nothing. `chat` must outlive it.
class RunningTurn {
 public:
  // Makes {token, "", []} the active turn when no turn runs. Error: t("chat.stopFirst") when one runs
  // (that turn is left as it is).
  static Result<RunningTurn> begin(Chat& chat, std::string token);

  RunningTurn(RunningTurn&& other) noexcept : chat_(std::exchange(other.chat_, nullptr)) {}
  RunningTurn& operator=(RunningTurn&& other) noexcept;
  RunningTurn(const RunningTurn&) = delete;
  RunningTurn& operator=(const RunningTurn&) = delete;
  ~RunningTurn() { end(); }

  // What was streamed so far: the active turn's copy.
  ActiveTurn streamed() const;

 private:
  explicit RunningTurn(Chat* chat) : chat_(chat) {}
  void end();

  Chat* chat_;
};

// Whether a turn runs: for the chat panel, the topic commands and the snips (`busy`) and the feature
// tips after a turn (`answering`). The two are the same question.
bool busy(const Chat& chat);
bool answering(const Chat& chat);

// The active pet at the moment of asking, its name and description in the user's language.
struct ActivePet {
  std::string id;
  std::string name;
  std::string description;

  bool operator==(const ActivePet&) const = default;
};

// One question to the brain, as the turn's worker takes it over.
struct Turn {
  std::optional<std::int64_t> snip_topic;  // the topic chosen on a snip card; none: a new topic (from a snip)
  std::string token;                       // the page's turn token
  ActivePet pet;                           // the active pet when the turn began
  std::string question;                    // as stored in the history and shown in topic lists
  std::string text;                        // exactly as typed, not trimmed
  std::vector<attachments::AttachedFile> files;  // the attached files, already bounded
  std::optional<chat_images::Picture> picture;   // the question's picture
  std::optional<json::Value> image_part;         // that picture's image part for the brain
  bool force_search = false;               // the page asked for a web search
  bool from_snip = false;                  // the question came from a snip card
};

// The active pet of the pet settings (read under the root state's lock). Errors: t("host.pickPet")
// when no pet is active; the settings' poisoned-lock text; those of `library::read_pet` as they are
// (a pet whose folder is gone gives the reader's text).
Result<ActivePet> pet(const State& state);

// Now in Unix milliseconds; 0 while `clock` reads before 1970.
std::int64_t now(const clock::Clock& clock);

// What the brain's notifications of a turn change on the screen beyond the chat state: the bubble, and
// a screen snip under way. The program implements it; called on the brain link's threads.
class Screen {
 public:
  virtual ~Screen() = default;
  // Opens the bubble on `payload` (as `chat::show` does); its error is ignored by the notifications.
  virtual Status show_bubble(const json::Value& payload, bool focus) = 0;
  // Ends any screen snip under way.
  virtual void end_snip() = 0;
};

// What the chat turn's notification handler works with, lent by the program at set-up. Everything
// must outlive the notification table.
struct NotifyContext {
  std::shared_ptr<Chat> chat;
  clock::Clock& clock;            // the bubble payloads' "at"
  platform::PageChannel& pages;   // the pet's motion
  std::shared_ptr<Screen> screen;  // the bubble and the snip (none: neither is shown nor ended)
};

// Applies one notification of the brain (its method name and parameters) to the chat turn and the
// bubble; every method not listed is ignored. Never fails and never waits on the main loop: it runs
// on the brain link's supervisor thread, in the order the brain sent its lines (so deltas are appended
// in order), and for "approval.ask" on the thread of that approval.
//   "chat.steps"   {"token", "steps"}  the active turn of that token: steps := a copy of "steps" (null
//                                      when absent)
//   "chat.delta"   {"token", "delta"}  the active turn of that token: "delta", when a string, appended
//   "chat.rewind"  {"token", "text"}   the active turn of that token: text := "text", or "" when it is
//                                      not a string
//   "crash"                            the screen snip ended, then the bubble shown unfocused with
//                                      {"at": now, "mode": "error", "reason": "crash"}
//   "approval.ask" (any)               the bubble shown focused with {"at": now, "mode":
//                                      "authorization", "request": the parameters}, then "companion-
//                                      motion" {"kind": "authorization"} to the pet window, whether the
//                                      bubble could be shown or not
// A token that is missing, not a string or not the active turn's (an older turn, a memory review, a
// scheduled task) changes nothing.
void notify(const NotifyContext& context, std::string_view method, const json::Value& params);

// The chat turn sees every notification the others pass on (`notify`), before the pages do.
void add_notifications(brain::hooks::Notifications& table, NotifyContext context);

}  // namespace quimbly::chat
