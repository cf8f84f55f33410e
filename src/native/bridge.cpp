#include "native/bridge.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "base/image.h"
#include "base/utf8.h"

namespace quimbly::native {

namespace {

namespace type = platform::board_type;

// Content the clipboard history must not record, whatever the data under the type: marked so by the
// program that wrote it, or files copied in a file manager.
constexpr std::array kDoNotRecord = {type::concealed, type::transient, type::auto_generated, type::password_manager,
                                     type::gnome_copied_files};

// The URI lists, judged by what they hold, in the order they are read.
constexpr std::array kUriLists = {type::uri_list, type::kde_uri_list};

// The pictures converted to PNG when no PNG is offered, in the order taken, with the formats their
// bytes are decoded as.
struct Convertible {
  std::string_view type;
  image::Formats formats;
  std::size_t max_bytes;
};
const std::array kConvertible = {
    Convertible{type::tiff, image::Formats{image::Format::tiff}, kTiffMaxBytes},
    Convertible{type::jpeg, image::Formats{image::Format::jpeg}, kConvertMaxBytes},
    Convertible{type::bmp, image::Formats{image::Format::bmp}, kConvertMaxBytes},
    Convertible{type::x_bmp, image::Formats{image::Format::bmp}, kConvertMaxBytes},
};

bool is_web_link(std::string_view uri) {
  auto starts = [&](std::string_view scheme) {
    if (uri.size() <= scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(uri[i])) != scheme[i]) return false;
    return true;
  };
  if (!starts("http://") && !starts("https://")) return false;
  // A URI has no spaces or control characters (RFC 3986): anything else is not one link.
  return std::none_of(uri.begin(), uri.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; });
}

// The one web link a URI list holds; none for file URIs, other schemes, several URIs or none. Lines
// end in CRLF (a bare LF is taken too); comment lines start with "#"; a NUL some programs end the list
// with is no part of it.
std::optional<std::string> web_link(std::string_view list) {
  while (!list.empty() && list.back() == '\0') list.remove_suffix(1);
  std::optional<std::string> link;
  std::size_t start = 0;
  while (start < list.size()) {
    std::size_t end = list.find('\n', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view line = list.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (link || !is_web_link(line)) return std::nullopt;
    link = std::string(line);
  }
  return link;
}

// Whether a password manager's hint marks the content as a secret (its data, spaces and NULs around it
// aside, is "secret"). A hint that cannot be read is taken as one: better a copy lost than a password
// kept.
bool marked_secret(const std::optional<std::string>& hint) {
  if (!hint) return true;
  std::string_view value = *hint;
  auto blank = [](char c) { return c == '\0' || std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  return value == type::password_manager_secret;
}

platform::BoardContent text_content(std::string_view text) {
  return {platform::BoardItem{{{std::string(type::text), std::string(text)}}}};
}

bool offers(const std::vector<std::string>& types, std::string_view type) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

// UTF-16 units of valid UTF-8: one per character, two for those beyond U+FFFF (four-byte sequences).
std::size_t utf16_units(std::string_view text) {
  std::size_t units = utf8::count(text);
  for (unsigned char c : text)
    if (c >= 0xF0) ++units;
  return units;
}

}  // namespace

Bridge::Bridge(BridgeParts parts, clock::Clock& clock)
    : applications_(parts.applications),
      accessibility_(parts.accessibility),
      clipboard_(parts.clipboard),
      synthetic_keys_(parts.synthetic_keys),
      pointer_(parts.pointer),
      user_info_(parts.user_info),
      clock_(clock),
      pasteboard_(std::make_shared<pasteboard::Pasteboard>(parts.clipboard)) {}

Bridge::~Bridge() {
  if (watching_.load()) applications_.watch_activations({});
}

void Bridge::pause(std::chrono::milliseconds duration) {
  std::mutex mutex;
  std::condition_variable never;
  std::unique_lock lock(mutex);
  clock_.wait_for(lock, never, duration, [] { return false; });
}

bool Bridge::is_frontmost(Pid pid) const {
  auto front = applications_.frontmost();
  return front && front->pid == pid;
}

// ---- Applications ----

void Bridge::companion_watch_apps() {
  if (watching_.exchange(true)) return;
  const Pid own = applications_.own_pid();
  if (auto front = applications_.frontmost(); front && front->pid != own) {
    activity_->last_other.store(front->pid);
    activity_->others.fetch_add(1);
  }
  // The notice holds the counters, not the bridge, so a late one never reaches a bridge that is gone.
  applications_.watch_activations([activity = activity_, own](const platform::Application& app) {
    if (app.pid == 0 || app.pid == own) return;
    activity->last_other.store(app.pid);
    activity->others.fetch_add(1);
  });
}

std::uint64_t Bridge::companion_other_sequence() const { return activity_->others.load(); }

Pid Bridge::companion_target() const {
  auto front = applications_.frontmost();
  return front ? front->pid : 0;
}

Pid Bridge::companion_previous_target() const {
  auto front = applications_.frontmost();
  if (front && front->pid != applications_.own_pid()) return front->pid;
  return activity_->last_other.load();
}

Pid Bridge::companion_clip_target(bool front) const {
  return front ? companion_target() : companion_previous_target();
}

bool Bridge::activate_target(Pid pid) {
  if (pid < 1 || !applications_.is_running(pid)) return false;
  if (is_frontmost(pid)) return true;
  if (!applications_.request_activation(pid)) return false;
  for (int check = 0; check < kActivationChecks; ++check) {
    if (is_frontmost(pid)) break;
    pause(kPollStep);
  }
  if (!is_frontmost(pid)) return false;
  pause(kActivationGrace);
  return true;
}

// ---- Accessibility ----

bool Bridge::companion_access() { return accessibility_.accessibility_trusted(); }

bool Bridge::companion_request_access() { return accessibility_.request_accessibility(); }

AxText Bridge::ax_text(Pid pid) {
  auto element = accessibility_.focused_element(pid, kAccessibilityTimeout);
  if (!element) return {};
  if (element->is_password) return {.text = std::nullopt, .secure = true};
  return {.text = element->selected_text, .secure = false};
}

Selection Bridge::companion_selection(Pid pid, const std::function<bool()>& wanted) {
  Selection read;
  (void)pasteboard_->write_programs_copy([&] {
    if (wanted && !wanted()) return false;
    read = read_selection(pid);
    return true;
  });
  return read;
}

Selection Bridge::read_selection(Pid pid) {
  if (!accessibility_.accessibility_trusted()) return {.status = SelectionStatus::not_trusted};
  if (pid < 1) return {};
  AxText read = ax_text(pid);
  if (read.secure) return {};
  if (read.text && !read.text->empty()) return {read.text, SelectionStatus::accessibility};

  if (!is_frontmost(pid)) {
    // Only from the program's own front may another application be brought forward for this.
    if (!is_frontmost(applications_.own_pid()) || !activate_target(pid)) return {};
    read = ax_text(pid);
    if (read.secure) return {};
    if (read.text && !read.text->empty()) return {read.text, SelectionStatus::accessibility};
  }

  // What the application in front holds selected, without touching the clipboard.
  auto front = applications_.frontmost();
  if (!front || front->pid != pid) return {};
  if (auto primary = clipboard_.primary_text();
      primary && !front->id.empty() && primary->application == front->id && !primary->text.empty()) {
    return {std::move(primary->text), SelectionStatus::primary};
  }

  // The synthetic copy, only into the frontmost application.
  const Selection failed{.status = SelectionStatus::copy_failed};
  const std::int64_t before = clipboard_.board_count();
  std::optional<platform::BoardContent> saved = clipboard_.board_snapshot();
  if (!saved || clipboard_.board_count() != before) return failed;
  const platform::SyntheticKey copy_key = is_terminal(front->id) ? platform::SyntheticKey::terminal_copy : platform::SyntheticKey::copy;
  if (!synthetic_keys_.send_key(pid, copy_key)) return failed;

  bool copied = false;
  for (int check = 0; check < kCopyChecks && !copied; ++check) {
    pause(kPollStep);
    copied = clipboard_.board_count() != before;
  }
  if (!copied) return {};

  std::int64_t settled = -1;
  int in_a_row = 0;
  for (int check = 0; check < kSettleChecks && in_a_row < kSettledInARow; ++check) {
    pause(kPollStep);
    const std::int64_t count = clipboard_.board_count();
    in_a_row = count == settled ? in_a_row + 1 : 1;
    settled = count;
  }
  if (in_a_row < kSettledInARow) return failed;

  // The text counts only while the application is still in front (else the copy may be another's).
  const bool still_front = is_frontmost(pid);
  std::optional<std::string> text = still_front ? clipboard_.board_data(type::text) : std::nullopt;
  // The user's clipboard goes back whenever nothing wrote after the copy, also when the text does not
  // count: a later write is someone else's and stays.
  if (clipboard_.board_count() != settled || !clipboard_.write_board(*saved)) return failed;
  pasteboard_->mark_own_write(clipboard_.board_count());
  if (!still_front) return failed;
  if (!text || text->empty()) return {};
  return {std::move(text), SelectionStatus::copied};
}

// ---- The clipboard, reading ----

std::optional<std::string> Bridge::companion_clipboard_text() const {
  return pasteboard_->read([&] { return clipboard_.board_data(type::text); });
}

std::optional<std::string> Bridge::clip_source(bool images) const {
  const std::vector<std::string> types = clipboard_.board_types();
  for (std::string_view marker : kDoNotRecord)
    if (offers(types, marker)) return std::nullopt;
  if (offers(types, type::password_manager_hint) && marked_secret(clipboard_.board_data(type::password_manager_hint)))
    return std::nullopt;
  // A URI list is one web link, or else files (or something no history shows as text).
  bool link = false;
  for (std::string_view list : kUriLists) {
    if (!offers(types, list)) continue;
    std::optional<std::string> data = clipboard_.board_data(list);
    if (!data || !web_link(*data)) return std::nullopt;
    link = true;
    break;
  }
  bool picture = offers(types, type::png);
  for (const Convertible& convertible : kConvertible) picture = picture || offers(types, convertible.type);
  if (!offers(types, type::text) && !link && !(images && picture)) return std::nullopt;

  std::optional<std::string> source = clipboard_.board_data(type::source);
  if (!source || source->empty()) source = clipboard_.owner_application();
  if (!source || source->empty()) {
    auto front = applications_.frontmost();
    source = front ? front->id : std::string();
  }
  if (source->empty()) return std::nullopt;
  return source;
}

std::optional<std::string> Bridge::clip_plain() const {
  std::optional<std::string> text = clipboard_.board_data(type::text);
  for (std::size_t i = 0; !text && i < kUriLists.size(); ++i) {
    std::optional<std::string> list = clipboard_.board_data(kUriLists[i]);
    if (list) text = web_link(*list);
  }
  if (!text || text->empty() || text->size() > kPlainMaxBytes || !utf8::is_valid(*text) ||
      utf16_units(*text) > kPlainMaxUnits)
    return std::nullopt;
  return text;
}

std::optional<std::string> Bridge::clip_image() const {
  const std::vector<std::string> types = clipboard_.board_types();
  std::optional<std::string> png;
  if (offers(types, type::png)) {
    png = clipboard_.board_data(type::png);
  } else {
    for (const Convertible& convertible : kConvertible) {
      if (!offers(types, convertible.type)) continue;
      std::optional<std::string> bytes = clipboard_.board_data(convertible.type);
      if (!bytes || bytes->empty() || bytes->size() > convertible.max_bytes) return std::nullopt;
      auto picture = image::decode(*bytes, kConvertMaxPixels, convertible.formats);
      if (!picture) return std::nullopt;
      auto encoded = image::encode_png(*picture);
      if (!encoded) return std::nullopt;
      png = std::move(*encoded);
      break;
    }
  }
  if (!png || png->empty() || png->size() > kPngMaxBytes) return std::nullopt;
  return png;
}

std::optional<platform::BoardContent> Bridge::snapshot() const { return clipboard_.board_snapshot(); }

// ---- The clipboard, writing and pasting ----

bool Bridge::write(const platform::BoardContent& content, bool own) {
  if (!clipboard_.write_board(content)) return false;
  if (own) pasteboard_->mark_own_write(clipboard_.board_count());
  return true;
}

bool Bridge::write_as(const platform::BoardContent& content, Whose whose) {
  if (whose == Whose::history) return pasteboard_->write([&] { return write(content, true); });
  return pasteboard_->write_programs_copy([&] { return write(content, false); });
}

bool Bridge::copy(std::string_view text, Whose whose) { return utf8::is_valid(text) && write_as(text_content(text), whose); }

std::optional<platform::BoardContent> Bridge::png_content(std::string_view png) const {
  if (png.empty() || !image::decode(png)) return std::nullopt;
  return platform::BoardContent{platform::BoardItem{{{std::string(type::png), std::string(png)}}}};
}

bool Bridge::copy_png(std::string_view png, Whose whose) {
  auto content = png_content(png);
  return content && write_as(*content, whose);
}

PasteStatus Bridge::paste_text(Pid pid, std::string_view text, bool restore) {
  if (!accessibility_.accessibility_trusted()) return PasteStatus::not_trusted;
  if (!utf8::is_valid(text)) return PasteStatus::failed;
  std::optional<platform::BoardContent> saved;
  if (restore) {
    saved = clipboard_.board_snapshot();
    if (!saved) return PasteStatus::failed;
  }
  if (!activate_target(pid)) return PasteStatus::failed;
  if (!write(text_content(text), true)) return PasteStatus::failed;
  const std::int64_t pasted = pasteboard_->own_write();
  if (!send_cmd_v(pid)) return PasteStatus::failed;
  if (restore) {
    pause(kPasteRestoreDelay);
    // The user (or another program) copied meanwhile: theirs stays.
    if (clipboard_.board_count() == pasted) write(*saved, true);
  }
  return PasteStatus::pasted;
}

PasteStatus Bridge::companion_replace(Pid pid, std::string_view text) {
  PasteStatus status = PasteStatus::failed;
  (void)pasteboard_->write_programs_copy([&] {
    status = paste_text(pid, text, true);
    return true;
  });
  return status;
}

PasteStatus Bridge::companion_history_paste(Pid pid, std::string_view text) {
  return pasteboard_->write([&] { return paste_text(pid, text, false); });
}

PasteStatus Bridge::companion_history_paste_image(Pid pid, std::string_view png) {
  if (!accessibility_.accessibility_trusted()) return PasteStatus::not_trusted;
  return pasteboard_->write([&] {
    if (png.empty() || !activate_target(pid)) return PasteStatus::failed;
    auto content = png_content(png);
    return content && write(*content, true) && send_cmd_v(pid) ? PasteStatus::pasted : PasteStatus::failed;
  });
}

bool is_terminal(std::string_view id) {
  // "term" covers xterm, uxterm, gnome-terminal, xfce4-terminal, qterminal, lxterminal, terminator,
  // terminology and wezterm; the others name themselves without it.
  static constexpr std::array<std::string_view, 10> kMarks = {"term",  "konsole", "alacritty", "kitty", "tilix",
                                                              "foot",  "rxvt",    "guake",     "tilda", "yakuake"};
  std::string lower(id);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::any_of(kMarks.begin(), kMarks.end(), [&](std::string_view mark) { return lower.find(mark) != std::string::npos; });
}

bool Bridge::send_cmd_v(Pid pid) {
  auto front = applications_.frontmost();
  const bool terminal = front && front->pid == pid && is_terminal(front->id);
  return synthetic_keys_.send_key(pid, terminal ? platform::SyntheticKey::terminal_paste : platform::SyntheticKey::paste);
}

// ---- Pointer and languages ----

platform::Pointer Bridge::lab_pointer() const { return pointer_.pointer(); }

void Bridge::companion_preferred_language(std::span<char> buffer) const {
  if (buffer.empty()) return;
  std::string joined;
  for (const std::string& language : user_info_.preferred_languages()) {
    if (!joined.empty()) joined += ',';
    joined += language;
  }
  const std::size_t length = std::min(joined.size(), buffer.size() - 1);
  std::memcpy(buffer.data(), joined.data(), length);
  buffer[length] = '\0';
}

}  // namespace quimbly::native
