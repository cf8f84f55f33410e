// The chat panel (label "chat", page "chat.html"): the larger conversation window beside the
// bubble. The core keeps where it stood and how big it was (`chat-window.json` in the data directory),
// what waits to be handed to its page, whether it floats above the other windows, and the counters that
// let a hidden panel be released after a minute and built again later.
//
// States: absent → (show) shown → (close request, `hide_chat_window`, a snip) hidden → shown again, or
// (60 s hidden and the page's consent) destroyed → absent. A new panel is built hidden and then placed
// like a hidden one, so the remembered place (or the default right-edge place) applies to it too.
//
// Geometry: positions are physical screen pixels; widths and heights in the file are logical pixels.
// The file is written when the panel hides, once a move has settled (300 ms after the last move) and
// while resizing at most once a second.
//
// Threads: every function may be called from any thread. Each slot of `ChatWindow` has its own lock,
// held only for short copies (the place lock also for the file write); no shell call is made under a
// lock except the write. Threads started here (through the program's threads): one settle thread per
// burst of moves, one release check per hide and one destroy thread per release.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/image.h"
#include "base/json.h"
#include "base/result.h"
#include "chat/chat.h"
#include "core/commands.h"
#include "core/threads.h"
#include "idle_release/idle_release.h"
#include "platform/shell_parts.h"
#include "platform/window_labels.h"

namespace quimbly::chat_window {

inline constexpr std::string_view kLabel = window_labels::kChat;
inline constexpr std::string_view kPage = window_labels::kChatWindow.page;
inline constexpr std::string_view kGeometryFile = "chat-window.json";

// Events to the panel's page, and the one to the bubble's.
inline constexpr std::string_view kOpenEvent = "chat-window-open";
inline constexpr std::string_view kCloseEvent = "chat-window-close";
inline constexpr std::string_view kTranslationsEvent = "chat-translations";
inline constexpr std::string_view kReleaseCheckEvent = "chat-release-check";
inline constexpr std::string_view kBubblePanelOpenEvent = "bubble-panel-open";

// Logical pixels: the width the panel keeps, its limits and its size when made.
inline constexpr double kDefaultWidth = 400;
inline constexpr double kMinWidth = 340;
inline constexpr double kMaxWidth = 640;
inline constexpr double kMinHeight = 360;
inline constexpr double kMaxHeight = 10000;
inline constexpr double kDefaultHeight = 640;
// The default place keeps this margin (logical pixels) from the work area's edges; a saved position
// closer than kEdgeRoom physical pixels to a display's right or bottom edge is not used.
inline constexpr double kMargin = 8;
inline constexpr std::int32_t kEdgeRoom = 80;
// A move is saved this long after the last one; resizes are saved at most once per kResizeSaveGap.
inline constexpr std::chrono::milliseconds kMoveSettle{300};
inline constexpr std::chrono::milliseconds kResizeSaveGap{1000};

// The panel's remembered geometry. `width` is kept within kMinWidth..kMaxWidth.
struct Place {
  double width = kDefaultWidth;
  std::optional<double> height;
  std::optional<platform::PhysicalPosition> pos;  // outer position
  bool operator==(const Place&) const = default;
};

// {"width", "height" (number or null), "pos" ([x, y] or null)}, in that order.
json::Record to_json(const Place& place);
// The Place of a geometry file's text: the defaults when the text is not JSON, is not an object, lacks
// a numeric "width" or holds a "height" or "pos" of the wrong kind. The width comes back clamped.
Place read_place(std::string_view text);

// A screenshot waiting for the panel's page.
struct PendingSnip {
  std::string data;     // the PNG in standard Base64 with padding
  std::string preview;  // "data:image/png;base64," + data
  std::optional<std::string> draftText;
  bool operator==(const PendingSnip&) const = default;
};

// {"data", "preview", "draftText" (left out when absent)}.
json::Record to_json(const PendingSnip& snip);

// The flags of `chat_window_state`. JSON: {"pinned", "translations"}.
struct ViewState {
  bool pinned = true;
  bool translations = false;
  bool operator==(const ViewState&) const = default;
};
json::Record to_json(const ViewState& state);

// Events to the panel's page when something was handed to it.
inline constexpr std::string_view kFilesAttachedEvent = "chat-files-attached";
inline constexpr std::string_view kSnipAttachedEvent = "chat-snip-attached";

// Where the panel's Place is kept: the application's folders (its file lies in the data directory) and
// the clock that spaces the saves while resizing. Both are borrowed.
struct Book {
  const platform::AppFolders& folders;
  const clock::Clock& clock;
};

// The panel's state, one per program.
class ChatWindow {
 public:
  // `shell` is where the panel is made, shown and placed, `threads` the program's threads and clock,
  // which start the state's threads; both outlive the panel. `chat` is the chat whose bubble the panel
  // hands back to and whose running turn keeps a hidden panel (none: there is no bubble to show and no
  // turn runs).
  ChatWindow(platform::Shell& shell, app::Threads& threads, std::shared_ptr<chat::Chat> chat = {});

  platform::Shell& shell() const { return shell_; }
  app::Threads& threads() const { return threads_; }

  // True when an opened turn, a pending snip or a pending file waits for the page.
  bool has_pending() const;

  const std::shared_ptr<chat::Chat>& chat() const { return chat_; }
  bool pinned() const { return pinned_.load(); }
  bool translations_request() const { return translations_request_.load(); }
  bool translations_view() const { return translations_view_.load(); }
  std::uint64_t release_generation() const { return counters_->generation.load(); }
  std::uint64_t release_check_generation() const { return counters_->release_token.load(); }

  // What waits for the page. A newer turn or snip replaces the older one; files are added to those
  // already waiting, each path once.
  void set_opened_turn(std::int64_t topic_id, std::int64_t turn_id);
  void set_pending_snip(PendingSnip snip);
  void add_pending_files(const std::vector<std::string>& paths);

  // The page takes what waits for it: each `take_*` hands it over once and leaves its slot empty.
  std::optional<std::pair<std::int64_t, std::int64_t>> take_opened_turn();
  std::optional<PendingSnip> take_pending_snip();
  std::vector<std::string> take_pending_files();
  bool take_translations_request() { return translations_request_.exchange(false); }

  // The view the page shows now: the translations view or the chat.
  void remember_view(bool translations) { translations_view_.store(translations); }

 private:
  friend Place place(const platform::AppFolders& folders, ChatWindow& panel);
  friend void write(const Book& book, ChatWindow& panel);
  friend void update(const Book& book, ChatWindow& panel, const std::function<void(Place&)>& change, bool force);
  friend Status show_panel_window(ChatWindow& panel);
  friend Status open_chat_window(ChatWindow& panel);
  friend Status toggle_translations(ChatWindow& panel);
  friend Status open_translations(ChatWindow& panel);
  friend bool hide_temporarily(platform::Windows& windows, ChatWindow& panel);
  friend void restore_temporarily(platform::Windows& windows, ChatWindow& panel);
  friend void moved(ChatWindow& panel);
  friend void hidden(ChatWindow& panel);
  friend void release(ChatWindow& panel);
  friend Status pin(platform::Windows& windows, ChatWindow& panel, bool on);
  friend Status open_chat_turn(ChatWindow& panel, std::int64_t topic_id, std::int64_t turn_id);
  friend Status attach_files(ChatWindow& panel, const std::vector<std::string>& paths);
  friend Status attach_snip(ChatWindow& panel, image::Picture image, std::string_view draft_text);

  std::uint64_t bump() { return counters_->generation.fetch_add(1) + 1; }
  void clear_for_release();
  // Stores `next` unless it counts as unchanged; true when stored. `place_mutex_` must be held.
  bool store_locked(const Place& next);
  // Saves when dirty. `place_mutex_` must be held.
  void write_locked(const Book& book);
  Place& loaded_locked(const platform::AppFolders& folders);

  platform::Shell& shell_;
  app::Threads& threads_;
  const std::shared_ptr<chat::Chat> chat_;

  mutable std::mutex place_mutex_;
  std::optional<Place> place_;           // guarded by place_mutex_; absent until first loaded
  std::optional<std::int64_t> saved_at_;  // guarded by place_mutex_; the clock's steady time of the last save
  bool dirty_ = false;                    // guarded by place_mutex_

  // generation: the release generation; release_token: the release-check generation.
  std::shared_ptr<idle_release::Counters> counters_ = std::make_shared<idle_release::Counters>();
  std::atomic<std::uint64_t> move_generation_{0};

  mutable std::mutex opened_turn_mutex_;
  std::optional<std::pair<std::int64_t, std::int64_t>> opened_turn_;  // (topic id, turn id)
  mutable std::mutex snip_mutex_;
  std::optional<PendingSnip> snip_;
  mutable std::mutex files_mutex_;
  std::vector<std::string> files_;

  std::atomic<bool> translations_request_{false};
  std::atomic<bool> translations_view_{false};
  std::atomic<bool> pinned_{true};

  // The settle of a burst of moves: one thread waits until the latest move is kMoveSettle old.
  std::mutex settle_mutex_;
  std::int64_t settle_deadline_ = 0;  // guarded by settle_mutex_; App clock ms
  bool settling_ = false;             // guarded by settle_mutex_; a settle thread waits
};

// The configuration the panel is made from: hidden and unfocused, transparent, frameless, resizable,
// with a shadow, above other windows when `pinned`, 340 × 360 to 640 × 10000, 400 × 640 at first.
platform::WindowConfig config(bool pinned);

// The remembered Place, loaded from the file on first use.
Place place(const platform::AppFolders& folders, ChatWindow& panel);
// Saves the Place when it changed since the last save; a write error is ignored.
void write(const Book& book, ChatWindow& panel);
// Applies `change` to the Place (the width clamped again). Unless it counts as unchanged (a height was
// known, the same position, width and height within half a pixel), it is kept and saved: at once when
// `force`, when it was never saved or when the last save is kResizeSaveGap old; else at the next save.
void update(const Book& book, ChatWindow& panel, const std::function<void(Place&)>& change, bool force);

// Creates the panel when absent (its error returned), places it unless it reports itself visible, hides
// the bubble (its error returned), tells the bubble "bubble-panel-open" (an error ignored), then shows
// and focuses the panel. Placing: at the saved position when one of the displays holds it (kEdgeRoom
// away from its right and bottom edges), sized to the Place at the panel's scale (height 640 when none
// is saved); else full height at the right edge of the work area of the pet's display (or the primary
// one), kMargin from its edges. Window errors end the call with their text.
Status show_panel_window(ChatWindow& panel);
// Shows the panel on the chat view: the translations flags cleared, then "chat-window-open" to it.
Status open_chat_window(ChatWindow& panel);
// The panel shortcut: "chat-window-close" to a panel that is shown and focused on the chat view (the
// page closes itself); otherwise `open_chat_window`. A failing query counts as hidden / unfocused.
Status toggle(ChatWindow& panel);
// The panel shortcut while the companion is switched off, when the panel could not chat: the bubble
// shows the error "disabled" (which says what is needed and offers the companion's settings) beside the
// pet, focused. Errors: "disabled" without the chat state (`chat` null); chat::show's.
Status say_switched_off(platform::WindowsDisplaysAndPages desk, chat::Chat* chat, const clock::Clock& clock);
// The translation shortcut: "chat-window-close" to a panel that is shown and focused on the
// translations view; otherwise the panel shown with the translations flags set and "chat-translations"
// sent to it (an error of that event ignored).
Status toggle_translations(ChatWindow& panel);
// The panel shown on its translations view, never closed: a pending release check void, the
// translations flags set, `show_panel_window` (its error returned), then "chat-translations" to it (an
// error of that event ignored).
Status open_translations(ChatWindow& panel);

// Around a screen snip: hides a shown panel (true when it was hidden; no save, no release check) and
// shows and focuses it again (errors ignored).
bool hide_temporarily(platform::Windows& windows, ChatWindow& panel);
void restore_temporarily(platform::Windows& windows, ChatWindow& panel);

// Window events of the panel. Resized: the Place takes the new size (width clamped) and is saved unless
// the last save is less than kResizeSaveGap old. Moved: once no move has followed for kMoveSettle, the
// Place takes the visible panel's position and height and is saved. Hidden after a close request: saved,
// and the release check scheduled.
void remember(ChatWindow& panel);
void moved(ChatWindow& panel);
void hidden(ChatWindow& panel);

// The command `hide_chat_window`: with `return_to_bubble` and a bubble window, the bubble opens on the
// question box first (its error returned and the panel left alone); then the panel is hidden (`hidden`
// follows) or, without a panel, the geometry saved.
Status hide_chat_window(ChatWindow& panel, bool return_to_bubble);
// The command `pin_chat_window`: the flag stored, then the panel kept above (or not); without a panel
// t("host.panelClosed").
Status pin(platform::Windows& windows, ChatWindow& panel, bool on);
// The command `chat_window_release`: destroys the panel later when it exists, is hidden, no turn runs,
// nothing waits and no action came since the release check; the waiting data and the translations flags
// are dropped with it. Otherwise nothing happens.
void release(ChatWindow& panel);

// ---- Hand-overs to the page ------------------------------------------------------------------------

// The command `open_chat_turn`: (topic, turn) stored as the turn to open, replacing an earlier one, then
// `open_chat_window` (its error returned).
Status open_chat_turn(ChatWindow& panel, std::int64_t topic_id, std::int64_t turn_id);

// Files for the next question, already checked by the caller: each path not yet waiting is added, the
// translations flags cleared, `open_chat_window` (its error returned), then kFilesAttachedEvent to the
// panel (an error of the event ignored).
Status attach_files(ChatWindow& panel, const std::vector<std::string>& paths);

// A finished chat snip: `image` as PNG (`capture_image::png`, whose error "host.snipEncode" is
// returned) waits as the PendingSnip, replacing an earlier one, with `draft_text` when it holds
// anything but white space; then `open_chat_window` (its error returned) and kSnipAttachedEvent to the
// panel (an error of the event ignored).
Status attach_snip(ChatWindow& panel, image::Picture image, std::string_view draft_text);

// The most bytes an image file picked for a question may have, and the extensions it may have
// (compared without regard to ASCII case).
inline constexpr std::uint64_t kMaxImageFileBytes = 15'728'640;
inline constexpr std::string_view kImageExtensions[] = {"png", "jpg", "jpeg", "gif", "bmp", "webp"};

// The image file at `path` that the user picked for a question, in standard Base64 with padding. Only
// a regular file is read (a link is read as the file it leads to); a named pipe or a device is refused
// before it is opened, so the call never waits on one. Errors (localized): "host.noFileName" when the
// path has no last name or it is not UTF-8; "host.imageBad" for a name holding NUL, a missing or other
// extension, or anything but a regular file; "host.pkgFileSize" over kMaxImageFileBytes; the system's
// text when it cannot be read. Blocking; any thread.
Result<std::string> read_chat_image_source(std::string_view path);

// The panel's rows, open to every window and synchronous unless said: "hide_chat_window"
// (`returnToBubble`), "pin_chat_window" (`on`), "chat_window_release", "open_chat_window",
// "open_chat_turn" (`topic`, `turn`), "take_chat_turn", "take_pending_chat_files",
// "take_pending_snip_image", "take_translations_request", "chat_window_state",
// "chat_window_remember_view" (`translations`), and "chat_image_source" (`path`; asynchronous, only
// from the main window and the panel, others answered "host.docWhere"). Errors: `Table::add`'s.
Status add_rows(quimbly::commands::Table& table);

}  // namespace quimbly::chat_window
