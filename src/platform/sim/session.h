// A desktop session in memory, scripted by tests: running applications with a frontmost one, each with
// a focused element (selected text, password field) and a selection it copies when it receives the copy
// key; a clipboard with its change count; the pointer and a drag counter; languages; idle time.
//
// The applications behave as real ones do: the copy key puts the frontmost application's selection on
// the clipboard (when it copies at all and something is selected), the paste key makes it take the
// clipboard's text, which it records. An activation request brings an application forward unless the
// test made it refuse. Another program writing the clipboard, the user switching applications or
// starting a drag are test calls.
//
// The session starts with this program running (pid `own_pid`, id "app.quimbly.desktop") and in front,
// accessibility trusted, an empty clipboard at count 0, no idle source (idle time unknown).
//
// Thread-safe: every method locks; notices and hooks are called without the lock held.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "platform/session.h"

namespace quimbly::platform::sim {

// An application of the desktop in memory.
struct SimApplication {
  Pid pid = 0;
  std::string id;
  // What accessibility sees; none: the application exposes no focused element.
  std::optional<FocusedElement> focused;
  // What the user selected: the copy key puts it on the clipboard (when `copies`), empty: nothing.
  std::string selection;
  bool copies = true;
  // Whether an activation request brings it forward.
  bool comes_forward = true;
};

class Session final : public platform::Session {
 public:
  explicit Session(Pid own_pid = 4242);

  // ---- platform::Session ----
  Pid own_pid() const override;
  std::optional<Application> frontmost() const override;
  bool is_running(Pid pid) const override;
  bool request_activation(Pid pid) override;
  void watch_activations(std::function<void(const Application&)> notice) override;
  bool accessibility_trusted() const override;
  bool request_accessibility() override;
  std::optional<FocusedElement> focused_element(Pid pid, std::chrono::milliseconds timeout) override;
  std::int64_t board_count() const override;
  std::vector<std::string> board_types() const override;
  std::optional<std::string> board_data(std::string_view type) const override;
  std::optional<BoardContent> board_snapshot() const override;
  bool write_board(const BoardContent& content) override;
  bool send_key(Pid pid, SyntheticKey key) override;
  Pointer pointer() const override;
  std::vector<std::string> preferred_languages() const override;
  std::optional<double> idle_seconds() const override;

  // ---- What tests script ----

  // Starts (or replaces) an application; it does not come forward.
  void launch(SimApplication application);
  // Ends an application; when it was in front, nothing is.
  void quit(Pid pid);
  // The user brings `pid` forward (an activation notice follows). False when it is not running.
  bool bring_forward(Pid pid);
  // Changes a running application in place. False when it is not running.
  bool update(Pid pid, const std::function<void(SimApplication&)>& change);

  // Whether accessibility is on for this program; `request_accessibility` counts the requests.
  void set_trusted(bool trusted);
  int accessibility_requests() const;

  // Another program writes the clipboard (the count grows).
  void other_program_writes(BoardContent content);
  // The clipboard's content as it is now.
  BoardContent board() const;
  // From now on reads of the clipboard's data fail (true) or work again (false).
  void set_board_unreadable(bool unreadable);
  // From now on writes of the clipboard are refused (true) or work again (false).
  void set_board_refuses_writes(bool refuses);
  // Called (without the lock) after every read of clipboard data, with the type read: a test plays
  // another program that writes at that moment.
  void on_board_read(std::function<void(std::string_view type)> hook);

  // Called (without the lock) after a synthetic key reached the frontmost application.
  void on_key(std::function<void(Pid, SyntheticKey)> hook);
  // Makes `send_key` fail (the events cannot be made).
  void set_keys_fail(bool fail);
  // Every key delivered, in order.
  std::vector<std::pair<Pid, SyntheticKey>> keys() const;
  // Every text the application took on a paste key, in order.
  std::vector<std::string> pasted(Pid pid) const;

  // Activation requests made, in order.
  std::vector<Pid> activation_requests() const;

  void set_pointer(Pointer pointer);
  // A drag starts somewhere: the drag sequence grows.
  void start_drag();
  void set_languages(std::vector<std::string> languages);
  // The idle time to report; none: this desktop has no idle source.
  void set_idle_seconds(std::optional<double> seconds);

 private:
  // Under the lock: makes `pid` frontmost and returns the notice to give, if any.
  std::optional<Application> front_locked(Pid pid);
  void notify(const std::optional<Application>& app);
  void write_locked(BoardContent content);

  const Pid own_pid_;
  mutable std::mutex mutex_;
  std::map<Pid, SimApplication> apps_;
  Pid front_ = 0;
  std::shared_ptr<std::function<void(const Application&)>> notice_;
  bool trusted_ = true;
  int access_requests_ = 0;
  BoardContent board_;
  std::int64_t count_ = 0;
  bool unreadable_ = false;
  bool refuses_writes_ = false;
  std::shared_ptr<std::function<void(std::string_view)>> read_hook_;
  std::shared_ptr<std::function<void(Pid, SyntheticKey)>> key_hook_;
  bool keys_fail_ = false;
  std::vector<std::pair<Pid, SyntheticKey>> keys_;
  std::map<Pid, std::vector<std::string>> pasted_;
  std::vector<Pid> activations_;
  Pointer pointer_;
  std::vector<std::string> languages_;
  std::optional<double> idle_;
};

}  // namespace quimbly::platform::sim
