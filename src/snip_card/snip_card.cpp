/*
 * Keeps the current snip card and drives the window that shows it. Cards::present stores the card,
 * makes sure of a window, sends the contents to its page, and has the text read on another thread,
 * which sends a second event. The window is created hidden, and it is the size command that places
 * and shows it. The card is shared between threads and is touched under the mutex, which is let go
 * before windows, pages, the bubble or the clipboard are called. A generation number ties the
 * steps together: requests and results that carry the number of a replaced or closed card no
 * longer act on it.
 */
#include "snip_card/snip_card.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/data_url.h"
#include "base/utf8.h"
#include "capture_image/capture_image.h"
#include "chat/chat.h"
#include "companion/folder/folder.h"
#include "core/state.h"
#include "locale/locale.h"
#include "platform/window_labels.h"
#include "topics/topics.h"

namespace quimbly::snip_card {
namespace {

constexpr std::string_view kLabel = window_labels::kSnipCard;
constexpr std::string_view kPet = window_labels::kPet;

// Anything but a plain true counts as no, including a missing key or a value of another type.
bool can_see(const json::Value& answer) {
  if (!answer.is_object()) return false;
  auto found = answer.find("canSee");
  return found != answer.end() && found->is_boolean() && found->get<bool>();
}

// `low` when `value` is below it or not a number, `high` when above.
double clamp(double value, double low, double high) {
  // The test is negated because a comparison with NaN is false: NaN takes this branch, whereas
  // value < low would let it through.
  if (!(value >= low)) return low;
  return std::min(value, high);
}

// Where a side `size` long goes in the range [`start`, `start` + `length`] when it would begin at
// `wanted`: inside the range, or at its start when it does not fit.
double inside(double wanted, double size, double start, double length) {
  // In a range from 0 to 1000, a size of 300 gives 700, so a wanted 850 becomes 700 and a wanted
  // -20 becomes 0. A size of 1200 would give -200 and is raised to 0, which also keeps the lower
  // bound of std::clamp from exceeding the upper one.
  const double last = std::max(start + length - size, start);
  return std::clamp(wanted, start, last);
}

}  // namespace

// The page gets the picture as the data URL in preview; the raw PNG and the placement stay behind.
// A null ocr means that no result is stored yet, which differs from a result with empty text.
json::Record payload(const Card& card) {
  json::Record record = json::Record::object();
  record["generation"] = card.generation;
  record["preview"] = card.preview;
  record["canVision"] = card.can_vision;
  record["brainEnabled"] = card.brain_enabled;
  record["translation"] = card.translation;
  record["ocr"] = card.ocr ? ocr::to_json(*card.ocr) : json::Record(nullptr);
  return record;
}

// `size`, no larger than `room` (a whole number of points) when there is room at all.
double within(double size, double room) { return room >= 1 ? std::min(size, std::floor(room)) : size; }

// The limits apply to the unscaled size, and the scale comes after. A width of 300.5 within the
// limits at scale 1.5 is 450.75, rounded up to 451; in an area 430.6 wide it is cut to 430.
Area frame(const snip::Placement& placement, const Area& area, double width, double height) {
  const double scale = placement.scale > 0 ? placement.scale : 1.0;
  // Never larger than the area: the page lets its content scroll in what it gets.
  const double w = within(std::ceil(clamp(width, kMinWidth, kMaxWidth) * scale), area.width);
  const double h = within(std::ceil(clamp(height, kMinHeight, kMaxHeight) * scale), area.height);
  // The card is centred on the snip: a snip at 100 that is 200 wide has its middle at 200, so a
  // card 300 wide wants to begin at 50.
  const double x = inside(placement.x + placement.width / 2 - w / 2, w, area.x, area.width);
  // The top edges of card and snip line up unless the card would run past the bottom of the area.
  const double y = inside(placement.y, h, area.y, area.height);
  return {.x = x, .y = y, .width = w, .height = h};
}

// Picks the display the snip was taken on and returns its free part, cut to the display recorded
// in the placement. An equal origin decides; the middle of the snip is the second choice.
Area work_area(const snip::Placement& placement, const std::vector<platform::Display>& displays) {
  const Area whole{placement.display_x, placement.display_y, placement.display_width, placement.display_height};
  // Divides by each display's own scale so that the numbers compare with the placement's: a width
  // of 2880 at scale 2 becomes 1440.
  auto logical = [](const platform::Display& display) {
    const double scale = display.scale_factor > 0 ? display.scale_factor : 1.0;
    return std::pair<Area, Area>{
        {display.position.x / scale, display.position.y / scale, display.size.width / scale, display.size.height / scale},
        {display.work_position.x / scale, display.work_position.y / scale, display.work_size.width / scale,
         display.work_size.height / scale}};
  };
  const double cx = placement.x + placement.width / 2;
  const double cy = placement.y + placement.height / 2;
  std::optional<Area> found;
  for (const auto& display : displays) {
    auto [bounds, work] = logical(display);
    // The tolerance absorbs fractions left by the division: an origin of 2561 at scale 1.5 gives
    // 1707.33 and still matches 1707.
    if (std::abs(bounds.x - whole.x) < 1 && std::abs(bounds.y - whole.y) < 1) {
      found = work;
      break;
    }
    // Keeps the first display that holds the middle, but the loop goes on because a later one may
    // match by origin. The far edges are excluded, so a point on the border of two adjoining
    // displays belongs to one of them.
    if (!found && cx >= bounds.x && cx < bounds.x + bounds.width && cy >= bounds.y && cy < bounds.y + bounds.height) {
      found = work;
    }
  }
  // A desktop that names no free part, or one outside the display, leaves the whole display.
  if (!found || !(found->width > 0) || !(found->height > 0)) return whole;
  // With a display of 1440 by 900 at 0, 0 and a free part of the same size that starts at y 25,
  // the bottom is cut from 925 to 900 and the height becomes 875.
  const double left = std::max(found->x, whole.x);
  const double top = std::max(found->y, whole.y);
  const double right = std::min(found->x + found->width, whole.x + whole.width);
  const double bottom = std::min(found->y + found->height, whole.y + whole.height);
  if (!(right > left) || !(bottom > top)) return whole;
  return {left, top, right - left, bottom - top};
}

// The three pointers in desk must be set, since they are dereferenced here.
Cards::Cards(platform::WindowsDisplaysAndPages desk, app::Threads& threads, const clock::Clock& clock,
             snip::Companion& companion, snip::Bubble& bubble, WindowRelease& release,
             ocr::Recognizer recognizer)
    : windows_(*desk.windows),
      displays_(*desk.displays),
      pages_(*desk.pages),
      threads_(threads),
      clock_(clock),
      companion_(companion),
      bubble_(bubble),
      release_(release),
      recognizer_(std::move(recognizer)) {
  platform::PageChannel* pages = &pages_;
  // Passes each topic event on to the card's window. The listener captures the channel and not
  // this, so it does not reach into the card's state.
  relay_ = pages->listen(kTopicEvent, [pages](const platform::PageEvent& sent) {
    (void)pages->emit_to(kLabel, kTopicEvent, json::Record(sent.payload));
  });
}

Cards::~Cards() {
  if (relay_) pages_.unlisten(*relay_);
}

// Encoding and the questions to the companion come before the lock, so other calls are not held up
// by them. If the encoding fails, the previous card is still in place.
Status Cards::present(std::uint64_t generation, image::Picture picture, const snip::Placement& placement) {
  std::string png = QUIMBLY_TRY(capture_image::png(picture));
  const snip::CompanionSwitches switches = companion_.switches();
  bool seeing = false;
  // The companion is asked only when both switches are on, and an answer that fails counts as not
  // seeing.
  if (switches.enabled && switches.vision) {
    auto answer = companion_.vision_info(json::Record::object());
    seeing = answer && can_see(*answer);
  }
  Card card{.png = std::move(png),
            .preview = {},
            .ocr = std::nullopt,
            .generation = generation,
            .placement = placement,
            .can_vision = seeing,
            .brain_enabled = switches.enabled,
            .translation = switches.enabled && switches.translation};
  card.preview = png_data_url(card.png);
  // Taken now because the card is moved from just below.
  const json::Record shown = payload(card);
  {
    std::lock_guard lock(mutex_);
    card_ = std::move(card);
  }
  // The card is stored by this point, so a page that was not yet listening when the event went out
  // can fetch the same contents through current.
  QUIMBLY_TRY(ensure());
  QUIMBLY_TRY(pages_.emit_to(kLabel, kCardEvent, shown));
  // The body owns the picture, so the pixels outlast this call. It also uses this, so the object
  // has to outlive the thread.
  auto body = [this, generation, picture = std::move(picture)] { recognize(generation, picture); };
  // Without a thread the text is read right here: the call takes longer, but the card still gets
  // its result.
  if (!threads_.start_thread(body)) body();
  return ok();
}

// The reading itself runs without the lock, so the card can be resized, replaced or closed in the
// meantime.
void Cards::recognize(std::uint64_t generation, const image::Picture& picture) {
  // Read from the snip's pixels as they are: the card's PNG is a smaller copy for its page.
  const ocr::Recognized result = recognizer_.read(picture);
  {
    std::lock_guard lock(mutex_);
    if (!card_ || card_->generation != generation) return;  // replaced or closed meanwhile
    card_->ocr = result;
  }
  // The event names its generation, because the card may still be replaced between the check above
  // and the sending.
  json::Record done = json::Record::object();
  done["generation"] = generation;
  done["ocr"] = ocr::to_json(result);
  (void)pages_.emit_to(kLabel, kOcrEvent, done);
}

// Returns true only when this call hid a window that was visible. A window that fails to be
// created is not reported, since present calls ensure again and does report it.
bool Cards::prepare() {
  bool hidden = false;
  if (windows_.has_window(kLabel)) {
    auto visible = windows_.is_visible(kLabel);
    hidden = visible && *visible && windows_.hide(kLabel);
  }
  (void)ensure();
  return hidden;
}

void Cards::glasses(bool on) {
  (void)pages_.emit_to(kPet, snip::kGlassesEvent, json::Record(on));
}

// Unlike close, asks for no generation: whatever card there is goes, and the window is released
// even when there is none.
void Cards::dismiss() {
  {
    std::lock_guard lock(mutex_);
    card_.reset();
  }
  release_window();
}

// The new window is neither shown nor focused; size does both once the page has told its
// measurements, so the initial size is not seen.
Status Cards::ensure() {
  platform::Windows& windows = windows_;
  if (windows.has_window(kLabel)) return ok();
  platform::WindowConfig config{
      .label = std::string(kLabel),
      .url = std::string(window_labels::kSnipCardWindow.page),
      .title = locale::t(window_labels::kSnipCardWindow.title_key),
      .size = kInitialSize,
      .create_at_start = false,
      .visible = false,
      .focus = false,
      .transparent = true,
      .decorations = false,
      .resizable = false,
      .always_on_top = true,
      .shadow = false,
      .accept_first_mouse = true,
  };
  // Two threads may both find no window: the loser's failure is not one when the window is there.
  if (!windows.create_window(config) && !windows.has_window(kLabel)) return fail(locale::t("host.cardWindow"));
  return ok();
}

// Hidden first, so the window is out of sight however long destroy_later takes. The glasses are
// switched off even when there is no window.
void Cards::release_window() {
  if (windows_.has_window(kLabel)) {
    (void)windows_.hide(kLabel);
    release_.destroy_later(std::string(kLabel));
  }
  glasses(false);
}

// Needs a picture the companion can see or some recognised text. Without vision, a card whose text
// is still being read gives host.ocrBusy, a card read as blank gives host.cantSee, and a card with
// text passes with that text as a file.
Result<ChatInput> Cards::chat_input(std::uint64_t generation) {
  const snip::CompanionSwitches switches = companion_.switches();
  // Asked afresh, because the switches may have changed since present copied them into the card.
  if (!(switches.enabled && switches.vision)) return fail("disabled");
  ChatInput input;
  std::string png;
  {
    std::lock_guard lock(mutex_);
    if (!card_ || card_->generation != generation) return fail(locale::t("host.snipAgain"));
    if (card_->ocr && !utf8::trim(card_->ocr->text).empty()) {
      input.files.push_back({.name = locale::t("host.snipTextLabel"), .text = card_->ocr->text});
    }
    if (!card_->can_vision && input.files.empty()) {
      return fail(card_->ocr ? locale::t("host.cantSee") : locale::t("host.ocrBusy"));
    }
    input.can_see = card_->can_vision;
    // Copied under the lock, so the picture can be built after it without depending on the card
    // still being there.
    png = card_->png;
  }
  input.picture = QUIMBLY_TRY(chat_images::Picture::make(std::move(png)));
  return input;
}

std::optional<json::Record> Cards::current() const {
  std::lock_guard lock(mutex_);
  if (!card_) return std::nullopt;
  return payload(*card_);
}

Status Cards::size(std::uint64_t generation, double width, double height) {
  snip::Placement placement;
  {
    std::lock_guard lock(mutex_);
    // An outdated generation is a success that does nothing: a late report from a replaced card
    // must neither move the window nor show an error.
    if (!card_ || card_->generation != generation) return ok();
    placement = card_->placement;
  }
  QUIMBLY_TRY(ensure());
  const Area area = work_area(placement, displays_.displays());
  const Area at = frame(placement, area, width, height);
  platform::Windows& windows = windows_;
  QUIMBLY_TRY(windows.set_frame(kLabel, {at.x, at.y}, {at.width, at.height}));
  auto visible = windows.is_visible(kLabel);
  // Focus is asked for only when the window goes from hidden to shown, so a card that grows while
  // visible does not take the focus again. The frame was set beforehand, so it appears in its
  // place.
  if (visible && *visible) return ok();
  QUIMBLY_TRY(windows.show(kLabel));
  (void)windows.set_focus(kLabel);
  return ok();
}

// Comparing and dropping happen under one lock, so a late close for generation 4 cannot remove
// card 5.
void Cards::close(std::uint64_t generation) {
  {
    std::lock_guard lock(mutex_);
    if (!card_ || card_->generation != generation) return;
    card_.reset();
  }
  release_window();
}

// Sends the bubble the generation, not the picture or its text; chat_input is where a generation
// is turned into those.
Status Cards::ask(std::uint64_t generation, std::string_view question, std::optional<std::int64_t> topic) {
  const std::string_view trimmed = utf8::trim(question);
  if (trimmed.empty()) return fail(locale::t("host.enterQuestion"));
  if (bubble_.turn_running()) return fail(locale::t("host.waitReply"));
  {
    std::lock_guard lock(mutex_);
    if (!card_ || card_->generation != generation) return fail(locale::t("host.snipAgain"));
  }
  json::Value asked = json::Value::object();
  asked["mode"] = "snip-ask";
  asked["generation"] = generation;
  // The key is present even without a topic, with null as its value.
  asked["topic"] = topic ? json::Value(*topic) : json::Value(nullptr);
  asked["question"] = std::string(trimmed);
  asked["at"] = clock_.now_ms();
  return bubble_.show(asked);
}

Status Cards::translate(std::string_view text) {
  const std::string_view trimmed = utf8::trim(text);
  if (trimmed.empty()) return fail(locale::t("host.nothingToTranslate"));
  // No card is involved here, so one reading of the clock serves both as the time and as the
  // generation.
  const std::int64_t at = clock_.now_ms();
  json::Value shown = json::Value::object();
  shown["mode"] = "translate";
  shown["source"] = std::string(trimmed);
  shown["at"] = at;
  shown["generation"] = at;
  return bubble_.show(shown);
}

Status Cards::copy_image(native::Bridge& bridge, std::uint64_t generation) {
  std::string png;
  {
    std::lock_guard lock(mutex_);
    if (!card_ || card_->generation != generation) return fail(locale::t("host.snipAgain"));
    // Copied out so that the lock is not held while the clipboard is waited for.
    png = card_->png;
  }
  // The program's copy: the history records the picture as the user's copy, copy-twice never takes it
  // for the first of two copies.
  if (!bridge.copy_png(png, native::Whose::programs)) return fail(locale::t("host.clipboardBusy"));
  return ok();
}

// Returns a copy with the PNG included, which stays usable after the card is replaced.
std::optional<Card> Cards::card() const {
  std::lock_guard lock(mutex_);
  return card_;
}

// ---- Rows ---------------------------------------------------------------------------------------------

namespace {

// Reports the active pet's topics and which of them is current. A failure to read either one fails
// the whole answer, so a partial list is not returned.
Result<json::Record> topics_of(const State& state, const companion::Folder& folder, const clock::Clock& clock) {
  const chat::ActivePet pet = QUIMBLY_TRY(chat::pet(state));
  auto listed = topics::list_for(folder.dir(), "", pet.id);
  if (!listed) return fail(locale::t("host.topicsRead"));
  auto current = topics::current(folder.dir(), pet.id, chat::now(clock));
  if (!current) return fail(locale::t("host.topicsRead"));
  json::Record result = json::Record::object();
  // Two layers: the outer one, tested above, says whether the read worked, and the inner one is
  // empty when the pet has no current topic.
  result["current"] = *current ? json::Record(**current) : json::Record(nullptr);
  json::Record list = json::Record::array();
  for (const auto& topic : *listed) list.push_back(topics::to_json(topic));
  result["topics"] = std::move(list);
  return result;
}

}  // namespace

// Each row names a command, its function and the sources of the arguments, which must stand in the
// order of the function's parameters. The first row that cannot be added ends the call, and the
// earlier rows have been added by then.
Status add_rows(commands::Table& table) {
  namespace c = commands;
  using c::Mode;
  // Without a card the answer is null, not an error.
  QUIMBLY_TRY(table.add(c::row(
      "snip_card", Mode::sync,
      [](const Cards& cards) -> Result<json::Record> { return cards.current().value_or(json::Record(nullptr)); },
      c::state<Cards>)));
  QUIMBLY_TRY(table.add(c::row(
      "size_snip_card", Mode::sync,
      [](Cards& cards, std::uint64_t generation, double width, double height) {
        return cards.size(generation, width, height);
      },
      c::state<Cards>, c::key<std::uint64_t>("generation"), c::key<double>("width"), c::key<double>("height"))));
  // Succeeds whether or not the generation matched, so closing a card twice is harmless to the
  // page.
  QUIMBLY_TRY(table.add(c::row(
      "snip_card_close", Mode::sync,
      [](Cards& cards, std::uint64_t generation) -> Status {
        cards.close(generation);
        return ok();
      },
      c::state<Cards>, c::key<std::uint64_t>("generation"))));
  QUIMBLY_TRY(table.add(c::row(
      "snip_card_ask", Mode::sync,
      [](Cards& cards, std::uint64_t generation, const std::string& question, std::optional<std::int64_t> topic) {
        return cards.ask(generation, question, topic);
      },
      c::state<Cards>, c::key<std::uint64_t>("generation"), c::key<std::string>("question"),
      c::optional<std::int64_t>("topic"))));
  QUIMBLY_TRY(table.add(c::row(
      "snip_card_translate", Mode::sync, [](Cards& cards, const std::string& text) { return cards.translate(text); },
      c::state<Cards>, c::key<std::string>("text"))));
  // Asynchronous: the clipboard's lock may be held for a while by another writer.
  QUIMBLY_TRY(table.add(c::row(
      "snip_copy_image", Mode::async,
      [](Cards& cards, native::Bridge& bridge, std::uint64_t generation) { return cards.copy_image(bridge, generation); },
      c::state<Cards>, c::state<native::Bridge>, c::key<std::uint64_t>("generation"))));
  QUIMBLY_TRY(table.add(c::row(
      "snip_topics", Mode::async,
      [](const State& state, const companion::Folder& folder, const clock::Clock& clock) {
        return topics_of(state, folder, clock);
      },
      c::state<State>, c::state<companion::Folder>, c::clock)));
  return ok();
}

}  // namespace quimbly::snip_card
