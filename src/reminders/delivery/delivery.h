// The reminder clock in the program: how the pending notices reach the user, and what the clock is told
// to do when it cannot work or had to pause a reminder (`Delivery`, the clock's recipient).
//
// Runs on the clock's thread. The window shell keeps its own books, so nothing here waits for the main
// loop.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"
#include "chat/chat.h"
#include "core/state.h"
#include "platform/shell_parts.h"
#include "reminders/clock.h"
#include "reminders/reminders.h"

namespace quimbly::reminders::delivery {

// To the bubble window at every delivery: the notices' JSON forms (an array, possibly empty).
inline constexpr std::string_view kDueEvent = "reminders-due";
// To the pet window with a delivery of new notices outside a focus phase.
inline constexpr std::string_view kMotionEvent = "companion-motion";
// To every window: the clock cannot work (the text of "host.clockDown"), or a reminder was paused
// because its rule cannot be planned any more (the text of "host.reminderPaused").
inline constexpr std::string_view kErrorEvent = "reminder-error";

// What the delivery asks of the program around it, at each use, since the states it reads may come to
// exist after the clock's recipient is made.
class Surroundings {
 public:
  virtual ~Surroundings() = default;
  // The root state (the active pet) / the chat state; null while not registered.
  virtual std::shared_ptr<State> root() const = 0;
  virtual std::shared_ptr<chat::Chat> chat() const = 0;
  // Whether a focus phase runs / whether the focus timer holds reminders now.
  virtual bool focusing() const { return false; }
  virtual bool holds() const { return false; }
  // Speaks `text` in the companion's voice when the voice is on.
  virtual void speak(std::string_view /*text*/) const {}
};

// The reminder clock's recipient in the program, for the companion directory `companion_dir`. The
// windows and the clock outlive it.
class Delivery final : public Recipient {
 public:
  Delivery(platform::WindowsDisplaysAndPages desk, clock::Clock& clock, const std::filesystem::path& companion_dir,
           std::unique_ptr<const Surroundings> surroundings)
      : desk_(desk), clock_(clock), logs_(companion_dir / "logs"), surroundings_(std::move(surroundings)) {}

  // The bubble window made (`chat::ensure`).
  Status ready() override;
  // The focus timer's hold.
  bool holds() const override;

  // Delivers `notices` at the clock's now. In order:
  //  1. the bubble window must exist ("disabled" otherwise, and nothing is sent);
  //  2. only when `fresh`: the bubble opens in its "reminder" mode without the keyboard focus unless it
  //     shows already (t("host.bubbleDown") when its visibility cannot be read; the opening's error);
  //     outside a focus phase the pet moves ({"kind": "reminder"}, with "action" and "sleep" when the
  //     first notice with an action names one the active pet has) and the first notice is spoken; the
  //     brain log in the companion's "logs" gets "reminder delivery: <n> items";
  //  3. "reminders-due" with the notices to the bubble (its error is the delivery's);
  //  4. "reminders-changed" to the Quimbly window.
  // Errors of the motion, the speech, the log and step 4 are ignored.
  Status publish(const std::vector<Notice>& notices, bool fresh) override;

  // A clock that cannot work logs "reminder scheduler unavailable" and sends "reminder-error".
  void down(const std::string& error) override;
  // A paused reminder is logged, sent as "reminder-error", shown in the bubble, and the reminders' list
  // is read again.
  void paused(const std::vector<Paused>& paused) override;

 private:
  json::Record motion(const std::vector<Notice>& notices) const;
  Status open_bubble(std::int64_t now) const;

  platform::WindowsDisplaysAndPages desk_;  // the bubble, the pet and the other windows
  clock::Clock& clock_;                     // now, for the bubble and the brain log
  const std::filesystem::path logs_;
  const std::unique_ptr<const Surroundings> surroundings_;  // never null
};

}  // namespace quimbly::reminders::delivery
