// The snip card: a small floating window beside the place a card snip was taken, showing the picture
// that was cut out. It offers the text found in the picture (recognized in the background; the card is
// updated when it is done), copying that text or the picture, translating the text in the speech
// bubble, and asking the companion about the picture in a topic of the user's choice. At most one card
// exists: the next card snip replaces it. While a card is up the pet wears its glasses.
//
// The card is known by the generation of the snip session that made it; every command names it, and a
// command for another generation finds no card ("host.snipAgain") or, for sizing and closing, does
// nothing. The window "snipcard" (snipcard.html) is built hidden and shown only once its page has
// reported the size it needs; releasing it hides it and destroys it from another thread, so the next
// card builds a new one.
//
// The card takes what it uses in its constructor: the desktop's windows, displays and pages, the
// program's threads and clock, the program's text recognition, the snips' narrow interfaces to the
// companion and the bubble, and its own to release its window; `app/` hands them over. It is the snips'
// `snip::CardPresenter`.
//
// Threads: every member may be called from any thread. The card's lock is held only to read or replace
// the card, never while windows are built, sized or shown, the brain is called, the clipboard is
// written or the text is recognized. Recognition runs on a thread of its own per card and stores its
// result only in the card of its generation.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "attachments/attachments.h"
#include "base/clock.h"
#include "base/image.h"
#include "base/json.h"
#include "base/result.h"
#include "chat_images/chat_images.h"
#include "core/commands.h"
#include "core/threads.h"
#include "native/bridge.h"
#include "ocr/ocr.h"
#include "platform/displays.h"
#include "platform/page_channel.h"
#include "platform/shell_parts.h"
#include "platform/windows.h"
#include "screen/snip.h"

namespace quimbly::snip_card {

// The card page's events: a card presented (its payload); the text of the card's picture recognized
// ({"generation", "ocr"}).
inline constexpr std::string_view kCardEvent = "snip-card";
inline constexpr std::string_view kOcrEvent = "snip-card-ocr";
// From the bubble's page to the card's: the topic a question about the card went to ({"generation",
// "topic"}), which the card's topic choice then shows.
inline constexpr std::string_view kTopicEvent = "snip-topic";
// The window's size when built, and the limits of the size the page asks for, in logical pixels.
inline constexpr platform::LogicalSize kInitialSize{420, 320};
inline constexpr double kMinWidth = 320;
inline constexpr double kMaxWidth = 900;
inline constexpr double kMinHeight = 160;
inline constexpr double kMaxHeight = 900;

// The card of one card snip.
struct Card {
  std::string png;      // the snip as PNG, its longer side at most capture_image::kMaxSide
  std::string preview;  // `png` as a data URL
  std::optional<ocr::Recognized> ocr;  // none until recognition ended (also when it failed)
  std::uint64_t generation = 0;
  snip::Placement placement;
  bool can_vision = false;     // the companion and its vision on, and the model said it can see
  bool brain_enabled = false;  // the companion on
  bool translation = false;    // the companion and its translation on
};

// What the page gets: {"generation", "preview", "canVision", "brainEnabled", "translation", "ocr": null
// or the recognized text}.
json::Record payload(const Card& card);

// The card as the input of a chat turn: the recognized text as one file (none while recognition runs or
// when it found nothing), whether the model can see, and the picture.
struct ChatInput {
  std::vector<attachments::AttachedFile> files;
  bool can_see = false;
  chat_images::Picture picture;
};

// A rectangle in desktop points.
struct Area {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Area&) const = default;
};

// Where the card of `placement` goes when its page asks for `width` × `height`: both clamped to
// kMin..kMax (times the placement's scale, rounded up) and then to the size of `area` (the part of the
// display panels leave free, whole points), centred on the selection horizontally with its top at the
// selection's top, then moved into `area`. A card cut to the area scrolls its content in its page.
Area frame(const snip::Placement& placement, const Area& area, double width, double height);

// The part of the placement's display that panels and docks leave free, in desktop points: the work
// area of the display of `displays` at the placement's display origin (else the one under the
// selection's centre); the placement's display itself when none matches.
Area work_area(const snip::Placement& placement, const std::vector<platform::Display>& displays);

// Windows the card lets go of: destroyed from another thread, after the calling command returned.
class WindowRelease {
 public:
  virtual ~WindowRelease() = default;
  virtual void destroy_later(std::string label) = 0;
};

class Cards final : public snip::CardPresenter {
 public:
  // What the card uses of the rest of the program; every reference is borrowed and outlives the Cards.
  // `threads` runs each card's text recognition; `recognizer` reads the text in its picture's pixels
  // (where the desktop has none, every card's recognition ends with the error "recognize"). The
  // companion and the bubble are the snips' own narrow interfaces. Relays "snip-topic" from any page
  // to the card's page while it lives.
  Cards(platform::WindowsDisplaysAndPages desk, app::Threads& threads, const clock::Clock& clock,
        snip::Companion& companion, snip::Bubble& bubble, WindowRelease& release,
        ocr::Recognizer recognizer);
  ~Cards() override;
  Cards(const Cards&) = delete;
  Cards& operator=(const Cards&) = delete;

  // Makes the picture of snip `generation` the card and shows it: the picture encoded for the card
  // ("host.snipEncode"), the switches read, the brain asked whether it can see (only with vision on; a
  // failure means it cannot), the card replaced (the window of the old one stays), the window made
  // (`ensure`'s error), "snip-card" sent (its error), then the text recognized in the picture's pixels (not in
  // its PNG) on a thread of its own.
  Status present(std::uint64_t generation, image::Picture picture, const snip::Placement& placement) override;
  // Before the screen is frozen for a new snip: hides a shown card window (true when it was shown and
  // the hide worked), then makes sure the window exists (its error ignored).
  bool prepare() override;
  // "companion-glasses" with `on` to the pet; a failure is ignored.
  void glasses(bool on);
  // The card window was asked to close: the card is forgotten, whatever its generation, and the window
  // released.
  void dismiss();
  // The card of `generation` for a chat turn. Errors: "disabled" (companion or vision off),
  // "host.snipAgain" (no such card), "host.ocrBusy" (the model cannot see and the text is not
  // recognized yet), "host.cantSee" (the model cannot see and no text was found), the picture's.
  Result<ChatInput> chat_input(std::uint64_t generation);
  // The card window, built hidden when it does not exist. Error: "host.cardWindow".
  Status ensure();
  // Hides the card window and destroys it from another thread, when it exists; the glasses off either way.
  void release_window();

  // ---- What the commands do ----

  // The card's payload, none without a card.
  std::optional<json::Record> current() const;
  // Sizes, places and shows the window of the card of `generation` (nothing for another): `frame` in
  // the display's work area, then shown and focused unless it is visible already. Errors: `ensure`'s,
  // the window's.
  Status size(std::uint64_t generation, double width, double height);
  // Forgets the card of `generation` and releases the window; nothing for another generation.
  void close(std::uint64_t generation);
  // Opens the bubble asking `question` about the card in `topic` (none: a new topic). Errors:
  // "host.enterQuestion" (blank question, checked first), "host.waitReply" (a turn runs),
  // "host.snipAgain", the bubble's.
  Status ask(std::uint64_t generation, std::string_view question, std::optional<std::int64_t> topic);
  // Opens the bubble translating `text`; no card is needed. Errors: "host.nothingToTranslate", the
  // bubble's.
  Status translate(std::string_view text);
  // Puts the card's picture on the clipboard as the program's copy (native::Whose::programs): a copy
  // the history records but copy-twice ignores. Errors: "host.snipAgain", "host.clipboardBusy".
  Status copy_image(native::Bridge& bridge, std::uint64_t generation);

  // A copy of the card (for tests).
  std::optional<Card> card() const;

 private:
  void recognize(std::uint64_t generation, const image::Picture& picture);

  platform::Windows& windows_;
  platform::Displays& displays_;
  platform::PageChannel& pages_;
  app::Threads& threads_;
  const clock::Clock& clock_;
  snip::Companion& companion_;
  snip::Bubble& bubble_;
  WindowRelease& release_;
  const ocr::Recognizer recognizer_;
  std::optional<platform::ListenerId> relay_;
  mutable std::mutex mutex_;
  std::optional<Card> card_;
};

// The rows, each on the managed Cards: "snip_card" (sync), "size_snip_card" {"generation", "width",
// "height"} (sync), "snip_card_close" {"generation"} (sync), "snip_card_ask" {"generation", "question",
// "topic"} (sync), "snip_card_translate" {"text"} (sync), "snip_copy_image" {"generation"} (async, on
// the program's clipboard bridge) and "snip_topics" (async: {"current", "topics"} of the active pet;
// "host.pickPet", "host.topicsRead"). Errors: `Table::add`'s.
Status add_rows(commands::Table& table);

}  // namespace quimbly::snip_card
