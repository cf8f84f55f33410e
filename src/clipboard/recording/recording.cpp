/*
 * Turns clipboard changes into queued samples and keeps the preferences, locks and panel state
 * around that queue. A change notice sets a flag and wakes the threads; `capture` then reads the
 * change into the pending queue, and `take_due` hands samples out once their delay has passed.
 * Preference changes arrive as JSON, are checked and yield a new `Preferences` value. `capture`
 * and `reset` work on a `Recording` whose lock the caller already holds, whereas `enabled` takes
 * that lock itself and `announce` takes the panel lock.
 */
#include "clipboard/recording/recording.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "base/sqlite.h"
#include "base/utf8.h"
#include "locale/locale.h"
#include "platform/window_labels.h"

namespace quimbly::clipboard {

namespace {

// Matched as substrings of the lowered source, so each entry has to be in lower case: "keepass"
// also catches a source called "My KeePass 2".
constexpr std::array<std::string_view, 8> kPasswordManagers = {
    "1password", "onepassword", "keepass", "bitwarden", "keychainaccess", "com.apple.passwords", "lastpass",
    "dashlane"};

// ASCII letters lowered; other bytes (UTF-8 sequences included) kept.
std::string lowered(std::string_view text) {
  std::string out(text);
  // The byte goes in as `unsigned char` because `std::tolower` is undefined for negative values,
  // which bytes above 127 are where `char` is signed.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The order of the fields is the order of the values in the array form, and `from_node` takes its
// minimum length from this tuple.
constexpr auto kPreferenceChange = json::shape(
    "PreferenceChange", true,
    std::make_tuple(json::field("enabled", &PreferenceChange::enabled, json::Presence::optional),
                    json::field("excluded", &PreferenceChange::excluded, json::Presence::optional),
                    json::field("retentionDays", &PreferenceChange::retentionDays, json::Presence::optional),
                    json::field("saveImages", &PreferenceChange::saveImages, json::Presence::optional),
                    json::field("ocrImages", &PreferenceChange::ocrImages, json::Presence::optional)),
    json::Unknown::refuse);

}  // namespace

// ---- Pending ----

bool Pending::add(Sample sample, const pasteboard::Pasteboard& pasteboard) {
  if (pasteboard.is_suppressed(sample.change) || find(sample.change) != nullptr) return false;
  samples_.push_back(std::move(sample));
  return true;
}

// The pointer leads into the queue itself, so use it before samples are taken out or cleared.
const Sample* Pending::find(std::int64_t change) const {
  auto found = std::ranges::find(samples_, change, &Sample::change);
  return found == samples_.end() ? nullptr : &*found;
}

std::vector<Sample> Pending::take_due(std::int64_t now_ms, std::optional<std::int64_t>& next_due_ms,
                                      const pasteboard::Pasteboard& pasteboard) {
  // Suppressed samples go first, so that one at the front is neither handed out nor sets
  // `next_due_ms`.
  std::erase_if(samples_, [&](const Sample& sample) { return pasteboard.is_suppressed(sample.change); });
  std::vector<Sample> due;
  // The queue is in the order of capture, not of due times. A text read at 1000 is due at 2120 and
  // a picture read at 1100 at 1300; at 1300 the text in front stops the loop, so the picture
  // leaves with it at 2120.
  while (!samples_.empty() && samples_.front().due_ms <= now_ms) {
    due.push_back(std::move(samples_.front()));
    samples_.pop_front();
  }
  next_due_ms = samples_.empty() ? std::nullopt : std::optional(samples_.front().due_ms);
  return due;
}

void Pending::clear() { samples_.clear(); }

// ---- Preferences ----

Result<PreferenceChange> PreferenceChange::from_node(const json::Node& node) {
  // The array form holds all five values, null for those left as they are.
  constexpr std::size_t kFields = std::tuple_size_v<decltype(kPreferenceChange.fields)>;
  if (node.kind == json::Node::Kind::array && node.items.size() < kFields) {
    return fail(json::detail::too_short(node, kPreferenceChange.name, kFields));
  }
  return json::read_record<PreferenceChange>(node, kPreferenceChange);
}

Result<Preferences> PreferenceChange::apply(const Preferences& current) const {
  // The changes go into a copy, so a refused value leaves `current` as it was and no part of the
  // change takes effect.
  Preferences next = current;
  if (retentionDays) {
    // With 0 the store's pruning statement deletes nothing, so clips then have no age limit.
    constexpr std::array<std::uint16_t, 5> kAllowed = {0, 1, 7, 30, 90};
    if (std::ranges::find(kAllowed, *retentionDays) == kAllowed.end()) return fail(failed());
    next.retentionDays = *retentionDays;
  }
  if (excluded) {
    if (excluded->size() > kExcludedLimit) return fail(failed());
    next.excluded = *excluded;
  }
  if (enabled) next.enabled = *enabled;
  if (saveImages) next.saveImages = *saveImages;
  if (ocrImages) next.ocrImages = *ocrImages;
  return next;
}

bool is_password_manager(std::string_view source) {
  const std::string lower = lowered(source);
  return std::ranges::any_of(kPasswordManagers,
                             [&](std::string_view name) { return lower.find(name) != std::string::npos; });
}

bool is_excluded(std::string_view source, std::string_view excluded) {
  const std::string lower = lowered(source);
  std::size_t start = 0;
  // For "Foo\r\n\nBar" (9 bytes) the lines start at 0, 5 and 6: "foo" is tested without its '\r',
  // the empty line is skipped since it would match every source, and "bar" ends at 9. `start` then
  // becomes 10, which ends the loop.
  while (start <= excluded.size()) {
    std::size_t end = excluded.find('\n', start);
    if (end == std::string_view::npos) end = excluded.size();
    std::string_view line = excluded.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string name = lowered(utf8::trim(line));
    if (!name.empty() && lower.find(name) != std::string::npos) return true;
    start = end + 1;
  }
  return false;
}

std::string failed() { return locale::t("clip.failed"); }

// ---- The locks ----

namespace {

// The ranks this thread holds, a bit each.
thread_local unsigned held_ranks = 0;

const char* rank_name(unsigned rank) {
  constexpr const char* kNames[] = {"configuration", "recording", "panel"};
  return rank < std::size(kNames) ? kNames[rank] : "?";
}

}  // namespace

RankedLock::RankedLock(std::mutex& mutex, LockRank rank) : rank_(rank) {
  // The ranks become the bits 1, 2 and 4, so one comparison finds the same or a later rank.
  // Holding configuration and recording gives 3, and the panel's 4 may follow; holding the panel
  // gives 4, and asking for recording's 2 aborts. The check comes before the mutex is locked,
  // where a wrong order could otherwise wait forever.
  const unsigned bit = 1u << static_cast<unsigned>(rank);
  // The same rank or a later one already held: the order is broken.
  if (held_ranks >= bit) {
    unsigned latest = 0;
    for (unsigned r = 0; (held_ranks >> r) != 0; ++r)
      if ((held_ranks >> r) & 1u) latest = r;
    std::fprintf(stderr, "clipboard history: the %s lock taken while holding the %s lock\n",
                 rank_name(static_cast<unsigned>(rank)), rank_name(latest));
    std::abort();
  }
  lock_ = std::unique_lock(mutex);
  held_ranks |= bit;
}

// The bit belongs to the thread that took the lock, so the lock has to end on that same thread.
RankedLock::~RankedLock() { held_ranks &= ~(1u << static_cast<unsigned>(rank_)); }

// ---- Clipboard ----

Clipboard::Clipboard(std::filesystem::path db, Parts parts, Preferences prefs, std::int64_t last_change)
    : db_(std::move(db)), parts_(std::move(parts)), pasteboard_(parts_.bridge.shared_pasteboard()) {
  recording_.prefs = std::move(prefs);
  recording_.last_change = last_change;
  // Comes last because a notice may call `wake` from here on, which needs the members to be ready.
  pasteboard().watch(*this);
}

Clipboard::~Clipboard() { pasteboard().unwatch(*this); }

void Clipboard::pasteboard_changed(std::int64_t) { wake(); }

std::filesystem::path Clipboard::media_folder() const { return media::folder_for(db_); }

void Clipboard::wake() {
  // The flag is set before the threads are woken, so that a thread that wakes finds it.
  woken_.store(true);
  if (parts_.threads != nullptr) parts_.threads->wake();
}

bool Clipboard::panel_open() const { return lock_panel()->has_value(); }

void Clipboard::announce(std::string_view event, const json::Record& payload) const {
  // `panel_open` has let go of the panel lock by the time the event is sent, so no lock of this
  // call is held while the pages are reached.
  if (panel_open()) (void)parts_.pages.emit_to(window_labels::kBubble, event, payload);
  (void)parts_.pages.emit_to(window_labels::kQuimbly, event, payload);
}

// ---- Reading the clipboard ----

Captured capture(Clipboard& clipboard, Recording& recording, std::int64_t change) {
  native::Bridge& bridge = clipboard.bridge();
  const Preferences& prefs = recording.prefs;
  // Taken before the read, so the time spent reading counts towards the delay.
  const std::int64_t now = clipboard.clock().steady_ms();
  auto read = clipboard.pasteboard().read_change(change, [&]() -> std::optional<Sample> {
    auto raw_source = bridge.clip_source(prefs.saveImages);
    if (!raw_source) return std::nullopt;
    std::string source = utf8::sanitize(*raw_source);
    // The source is judged before any content is fetched, so text or pictures of an excluded
    // application are not read at all.
    if (is_password_manager(source) || is_excluded(source, prefs.excluded)) return std::nullopt;
    // Text that is blank or over the limit does not end the read: it falls through to the picture,
    // if pictures are saved.
    if (auto text = bridge.clip_plain(); text && text->size() <= kTextLimit && !utf8::trim(*text).empty()) {
      return Sample{.source = std::move(source), .content = utf8::sanitize(*text), .due_ms = now + kTextDelayMs, .change = change};
    }
    if (!prefs.saveImages) return std::nullopt;
    auto image = bridge.clip_image();
    if (!image || image->empty() || image->size() > kImageLimit) return std::nullopt;
    return Sample{.source = std::move(source),
                  .content = ImageContent{.bytes = std::move(*image), .kind = 1},
                  .due_ms = now + kImageDelayMs,
                  .change = change};
  });
  if (!read) return {read.error() == pasteboard::Unread::busy ? Captured::Kind::busy : Captured::Kind::nothing, {}};
  if (!*read) return {};
  if (const auto* text = std::get_if<std::string>(&(*read)->content)) {
    // The text is copied for the caller before the sample is moved into the queue. The result of
    // `add` is not looked at, so a suppressed or already pending change is still reported as text.
    Captured captured{Captured::Kind::text, *text};
    recording.pending.add(std::move(**read), clipboard.pasteboard());
    return captured;
  }
  recording.pending.add(std::move(**read), clipboard.pasteboard());
  return {Captured::Kind::image, {}};
}

bool enabled(Clipboard& clipboard) {
  // The temporary lock lasts until the flag has been read. A caller that already holds the
  // recording or panel lock would abort the program here.
  return clipboard.lock_recording()->prefs.enabled;
}

void touch_entry(Clipboard& clipboard, std::int64_t id) {
  auto db = store::open(clipboard.db());
  if (!db) return;
  auto changed = sqlite::guarded([&]() -> Result<int> {
    SQLite::Statement statement(*db, "UPDATE clips SET at=?1 WHERE id=?2");
    statement.bind(1, std::max<std::int64_t>(clipboard.clock().now_ms(), 0));
    statement.bind(2, id);
    return statement.exec();
  });
  // Announced when a row really changed, not for an id that is gone. `announce` takes the panel
  // lock, so the caller must not hold it.
  if (changed && *changed > 0) clipboard.announce(kClipUpdated, nullptr);
}

Result<store::Payload> payload(Clipboard& clipboard, std::int64_t id) {
  auto db = store::open(clipboard.db());
  if (!db) return fail(failed());
  // The read prunes expired clips first, so a clip past its retention fails here like a deleted
  // one.
  auto read = store::get_payload(*db, clipboard.media_folder(), id, std::max<std::int64_t>(clipboard.clock().now_ms(), 0),
                                 release_media(clipboard));
  if (!read || !*read) return fail(failed());
  return std::move(**read);
}

void reset(Clipboard& clipboard, Recording& recording, bool recording_on) {
  recording.pending.clear();
  clipboard.pasteboard().clear_suppressed();
  recording.last_change = recording_on ? clipboard.pasteboard().change() : -1;
}

store::ReleaseMedia release_media(const Clipboard& clipboard) {
  // The folder is captured by value, so the returned function does not refer to the `Clipboard`.
  return [folder = clipboard.media_folder()](SQLite::Database& db, const store::RemovedMedia& removed) {
    media::delete_unused(folder, db, removed);
  };
}

}  // namespace quimbly::clipboard
