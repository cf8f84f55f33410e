// The user's X11 session as `platform::Session`, on an X connection and an event thread of its own (it
// needs no toolkit main loop):
//
//   clipboard    the CLIPBOARD selection. Its change count grows with every owner change XFixes
//                reports; this program's writes own the selection from a window of the event thread,
//                which answers the requests of other programs with the written types (a text also as
//                UTF8_STRING, which older programs ask for). The selection holds one item: the items of
//                a write are merged, the first holding a type giving its data. Data larger than one X
//                request (without the big-requests extension) passes incrementally (INCR) both ways,
//                each chunk waited for at most a second and a whole transfer at most ten.
//   keys         XTest key events (Control+C, Control+V) to the focused window.
//   pointer      the pointer query on the first screen, in screen pixels; the drag counter grows with
//                each new owner of the drag-and-drop selection (XdndSelection).
//   idle         the screen-saver extension's idle time; none where the server lacks it.
//   applications the window manager's _NET_ACTIVE_WINDOW and _NET_CLIENT_LIST, each window's
//                _NET_WM_PID, its id from _GTK_APPLICATION_ID (the desktop entry id) or else the class
//                of WM_CLASS; activation is the _NET_ACTIVE_WINDOW client message; activation notices
//                follow property changes of the root window and are given on the event thread.
//   accessibility AT-SPI: trusted when the accessibility bus answers on the session bus; the focused
//                element is searched in the application's tree, a password field's text is never read.
//   languages    what the languages source given to `open` answers (the operating system's).
//
// Threads: every method may be called from any thread. The event thread alone uses the owner
// connection; queries use a second connection under a lock.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "platform/session.h"

namespace quimbly::platform::x11 {

class X11Session final : public Session {
 public:
  // The session's languages, most preferred first, joined by ",".
  using LanguagesSource = std::function<std::string()>;

  // Opens the display `display_name` (empty: $DISPLAY) and starts the event thread; `languages` answers
  // `preferred_languages` (none: the session names no languages). Fails with the reason when the
  // display cannot be opened or lacks the XFixes extension.
  static Result<std::unique_ptr<X11Session>> open(const std::string& display_name = "",
                                                  LanguagesSource languages = {});
  ~X11Session() override;
  X11Session(const X11Session&) = delete;
  X11Session& operator=(const X11Session&) = delete;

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

  struct State;

 private:
  explicit X11Session(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quimbly::platform::x11
