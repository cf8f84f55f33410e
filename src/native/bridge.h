// The native bridge over the desktop session: which application was in front before the program,
// bringing an application forward, reading the selected text of another application (through
// accessibility, or by a synthetic copy that leaves the user's clipboard as it was), reading and writing
// the clipboard, pasting into another application by a synthetic paste key, the pointer and the
// preferred languages.
//
// A `Bridge` is made once for the process over the parts of the desktop session it uses and the clock;
// it keeps the little state the functions share: whether the activation watch is installed, the last
// other application to come forward, how many times another application came forward, and the
// program's one owner of the clipboard (pasteboard/pasteboard.h: its lock, its marks, its watchers),
// on which it sets the own write sequence (the clipboard's change count right after the program's own
// last write, by which the clipboard capture and copy twice tell the program's writes from the user's).
//
// The bridge is the program's one door to the clipboard: every write and paste here holds the clipboard
// for its whole run (`Pasteboard::write`) and marks it as whose it is (`Whose`); `companion_clipboard_text`
// waits for a write to end. The readers of a change (the history's capture, copy twice) read inside
// `pasteboard().read_change` with `clip_source`, `clip_plain` and `clip_image`, which take no lock of
// their own. The change count is `pasteboard().change()`.
//
// Nothing here fails loudly: failures are empty results, false, or the negative statuses given per
// function; nothing is logged. Texts are UTF-8; images are PNG bytes.
//
// Threads: every method may be called from any thread; the shared state is atomic (a reader may see a
// value one activation old). The waiting ones (`activate_target`, `companion_selection`, `paste_text`
// and the functions over it) block their caller on the clock, bounded as each says.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "pasteboard/pasteboard.h"
#include "platform/accessibility.h"
#include "platform/applications.h"
#include "platform/clipboard.h"
#include "platform/pointer.h"
#include "platform/synthetic_keys.h"
#include "platform/user_info.h"

namespace quimbly::native {

using platform::Pid;

// The clipboard's plain text is taken when it has 1 to this many UTF-16 units and UTF-8 bytes.
inline constexpr std::size_t kPlainMaxUnits = 65'536;
inline constexpr std::size_t kPlainMaxBytes = 65'536;
// A TIFF image larger than this is not converted; a PNG larger than this is not handed out.
inline constexpr std::size_t kTiffMaxBytes = 32 * 1024 * 1024;
inline constexpr std::size_t kPngMaxBytes = 15 * 1024 * 1024;
// A picture offered only as TIFF, JPEG or BMP is converted to PNG when it has at most this many pixels
// (a screen of 6K by 4K; the history keeps no larger picture) and, as JPEG or BMP, at most this many
// bytes (room for an uncompressed BMP of that size).
inline constexpr std::uint64_t kConvertMaxPixels = 25'000'000;
inline constexpr std::size_t kConvertMaxBytes = 100 * 1024 * 1024;

// Bounds of the waits, each a number of checks a fixed step apart.
inline constexpr std::chrono::milliseconds kPollStep{10};
inline constexpr int kActivationChecks = 50;
inline constexpr std::chrono::milliseconds kActivationGrace{80};
inline constexpr std::chrono::milliseconds kAccessibilityTimeout{350};
inline constexpr int kCopyChecks = 40;
inline constexpr int kSettleChecks = 70;
inline constexpr int kSettledInARow = 10;
inline constexpr std::chrono::milliseconds kPasteRestoreDelay{350};

// `companion_selection`'s status.
enum class SelectionStatus : std::int32_t {
  not_trusted = -1,
  nothing = 0,        // nothing selected, or nothing could be read
  accessibility = 1,  // read through accessibility
  copied = 2,         // read through a synthetic copy
  primary = 3,        // the selected text the application in front holds (X11's PRIMARY selection)
  copy_failed = -2,   // the synthetic copy failed
};

// `paste_text`'s status.
enum class PasteStatus : std::int32_t {
  not_trusted = -1,
  failed = 0,
  pasted = 1,
};

// Whether the application id (a desktop entry id or a window class) names a terminal emulator, which
// takes Control+Shift+V to paste (Control+V goes to the program running in it). Compared ignoring
// case, as a part of the id: "org.gnome.Terminal", "konsole", "XTerm", "Alacritty", "kitty",
// "terminator", "tilix", "org.wezfurlong.wezterm", "foot", "URxvt" and their kin.
bool is_terminal(std::string_view id);

struct AxText {
  std::optional<std::string> text;
  bool secure = false;  // the focused element is a password field
};

struct Selection {
  std::optional<std::string> text;
  SelectionStatus status = SelectionStatus::nothing;
};

// Whose content one of the program's writes puts on the clipboard, as its readers tell them apart
// (pasteboard/pasteboard.h).
enum class Whose {
  history,   // a clip the history holds already (its panel's copy): the own write, which no reader takes
  programs,  // the program's copy (a translation, a snip's picture): recorded by the history like the
             // user's copy, never taken by copy twice for one
};

// The parts of the desktop session the bridge works over.
struct BridgeParts {
  platform::Applications& applications;
  platform::Accessibility& accessibility;
  platform::Clipboard& clipboard;
  platform::SyntheticKeys& synthetic_keys;
  platform::PointerSource& pointer;
  platform::UserInfo& user_info;
};

class Bridge {
 public:
  // The parts and `clock` outlive the bridge.
  Bridge(BridgeParts parts, clock::Clock& clock);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // ---- Applications ----

  // Installs the activation watch, once (later calls do nothing): notes the frontmost application when
  // it is another one, then every other application that comes forward, as the last other application,
  // counting them.
  void companion_watch_apps();
  // How many times another application came forward since the watch began.
  std::uint64_t companion_other_sequence() const;
  // The frontmost application, 0 when none.
  Pid companion_target() const;
  // The frontmost application when it is not this program, else the last other application (0 when
  // none was seen).
  Pid companion_previous_target() const;
  // `companion_target` when `front`, else `companion_previous_target`.
  Pid companion_clip_target(bool front) const;
  // Brings `pid` forward and tells whether it is frontmost at the end: false at once when it is not
  // running or the request cannot be made; true at once when it already is; otherwise up to 50 checks
  // 10 ms apart, and when it came forward, 80 ms more for it to take the keyboard.
  bool activate_target(Pid pid);

  // ---- Accessibility ----

  // Whether this program may read other applications' elements.
  bool companion_access();
  // The same, asking the desktop to offer the user the switch.
  bool companion_request_access();
  // The selected text of `pid`'s focused element (0.35 s for the answer); a password field gives no
  // text and `secure`.
  AxText ax_text(Pid pid);
  // The selected text of `pid`, the first of:
  //   - its focused element's selection through accessibility (status accessibility), also while it
  //     is in the back; from the program's own front it is brought forward and asked again;
  //   - only while `pid` is frontmost: the selected text it holds as X11's PRIMARY selection (status
  //     primary), which touches no clipboard;
  //   - only while `pid` is frontmost: a synthetic copy (Control+Shift+C for a terminal, Control+C
  //     otherwise; status copied) that gives the user's clipboard back whole when no other program
  //     wrote meanwhile.
  // A password field is never read and never copied from (no text, status nothing). Without
  // accessibility: status not_trusted. A copy that could not be made, did not settle within 0.7 s,
  // lost the front or could not give the clipboard back: copy_failed, and the text is dropped (an
  // application that lost the front still has the clipboard given back when nothing else wrote). No
  // copy within 0.4 s: nothing.
  // The clipboard is held for the whole read, which may first wait for another use of it; `wanted` is
  // asked once it is held (none: always): when it says no, nothing is read or marked (status nothing).
  // After a read the count is the program's copy.
  Selection companion_selection(Pid pid, const std::function<bool()>& wanted = {});

  // ---- The clipboard, reading ----

  // The program's one owner of the clipboard, which lives as long as the bridge, and longer for those
  // that hold it (its watchers, which may go after the bridge): its change count, its marks, the reads
  // of a change.
  pasteboard::Pasteboard& pasteboard() const { return *pasteboard_; }
  std::shared_ptr<pasteboard::Pasteboard> shared_pasteboard() const { return pasteboard_; }
  // The plain text, if any, read once no write holds the clipboard.
  std::optional<std::string> companion_clipboard_text() const;

  // What a reader of a change reads, inside `pasteboard().read_change` (no lock of their own):
  // The application the content came from, for the clipboard history. None when the content must not
  // be recorded: marked concealed, transient or generated, from 1Password, marked a secret by a
  // password manager's hint, files (GNOME's copied files, or a URI list that is not one web link), or
  // neither text nor a web link (nor, with `images`, a PNG, TIFF, JPEG or BMP picture). Otherwise the
  // content's source type when present and non-empty, else the application that owns the clipboard
  // as the desktop tells it, else the frontmost application's id; none when all are empty.
  std::optional<std::string> clip_source(bool images) const;
  // The plain text (or else the one web link of a URI list) when it has 1 to 65,536 UTF-16 units and
  // at most 65,536 UTF-8 bytes; otherwise none.
  std::optional<std::string> clip_plain() const;
  // The picture as PNG: the PNG data, or else the first of TIFF (at most 32 MiB), JPEG and BMP data
  // converted (within kConvertMaxPixels and kConvertMaxBytes); none when there is none, the offered
  // picture cannot be read or converted, or the PNG is empty or larger than 15 MiB.
  std::optional<std::string> clip_image() const;
  // The whole content, every item with all its data; none when any of it cannot be read.
  std::optional<platform::BoardContent> snapshot() const;

  // ---- The clipboard, writing and pasting ----
  // Each holds the clipboard for its whole run, waiting while another thread uses it.

  // Puts `text` on the clipboard as its only content, as `whose`'s (on success the count is marked so).
  // False for invalid UTF-8 or a refused write.
  bool copy(std::string_view text, Whose whose);
  // Puts the PNG image on the clipboard, as `whose`'s. False, with the clipboard untouched, for bytes
  // that are empty or do not decode as an image (the user's clipboard is never replaced by something no
  // program can read).
  bool copy_png(std::string_view png, Whose whose);
  // Replaces the selection of `pid` by `text` (`paste_text` with the restore); the count is then the
  // program's copy, whatever the outcome.
  PasteStatus companion_replace(Pid pid, std::string_view text);
  // `paste_text` without the restore: the text stays on the clipboard.
  PasteStatus companion_history_paste(Pid pid, std::string_view text);
  // Pastes the PNG image into `pid` (`copy_png` as the history's, then the paste key); the clipboard
  // keeps the image.
  PasteStatus companion_history_paste_image(Pid pid, std::string_view png);
  // Sends the paste key to `pid`: Control+Shift+V when it is a terminal (`is_terminal` of its id),
  // Control+V otherwise. True when it was sent.
  bool send_cmd_v(Pid pid);

  // ---- Pointer and languages ----

  platform::Pointer lab_pointer() const;
  // The preferred languages joined by "," (no spaces; empty when there are none), copied into
  // `buffer` as `strlcpy` does: at most size − 1 bytes and always a terminating NUL (nothing for an
  // empty buffer).
  void companion_preferred_language(std::span<char> buffer) const;

 private:
  struct Activity {
    std::atomic<Pid> last_other{0};
    std::atomic<std::uint64_t> others{0};
  };

  // Pastes `text` into `pid`: brings it forward, puts the text on the clipboard (the own write
  // sequence), sends the paste key. With `restore`, the clipboard's content from before is put back
  // 0.35 s later unless another program wrote meanwhile. not_trusted without accessibility; failed
  // for invalid UTF-8, an unreadable clipboard (with `restore`), an activation or write that fails, or
  // keys that cannot be sent. The caller holds the clipboard.
  PasteStatus paste_text(Pid pid, std::string_view text, bool restore);
  // `companion_selection`'s read, the clipboard held by the caller.
  Selection read_selection(Pid pid);
  // Waits `duration` on the clock.
  void pause(std::chrono::milliseconds duration);
  bool is_frontmost(Pid pid) const;
  // Writes `content`, the clipboard held by the caller; on success, and when `own`, the own write
  // sequence becomes the count.
  bool write(const platform::BoardContent& content, bool own);
  // Writes `content` holding the clipboard, as `whose`'s.
  bool write_as(const platform::BoardContent& content, Whose whose);
  // The PNG item of valid image bytes, none for bytes that do not decode.
  std::optional<platform::BoardContent> png_content(std::string_view png) const;

  platform::Applications& applications_;
  platform::Accessibility& accessibility_;
  platform::Clipboard& clipboard_;
  platform::SyntheticKeys& synthetic_keys_;
  platform::PointerSource& pointer_;
  platform::UserInfo& user_info_;
  clock::Clock& clock_;
  std::atomic<bool> watching_{false};
  std::shared_ptr<Activity> activity_ = std::make_shared<Activity>();
  std::shared_ptr<pasteboard::Pasteboard> pasteboard_;
};

}  // namespace quimbly::native
