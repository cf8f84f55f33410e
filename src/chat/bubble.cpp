/*
 * Creates, shows, sizes and hides the chat bubble's window and tells its page through events what
 * to show. `open_chat` goes through `show`, which goes through `ensure`, so the window is built
 * when first needed. `Chat` carries the shared state: the remembered payload, which
 * "bubble_intent" returns, and whether a panel is active, in which case showing and sizing leave
 * the window itself alone.
 */
#include "chat/bubble.h"

#include <algorithm>
#include <cmath>

#include "chat/bubble_position.h"
#include "url/url.h"
#include "locale/locale.h"
#include "quimbly_window/quimbly_window.h"
#include "selection/selection.h"

namespace quimbly::chat {

// Does nothing when the window exists, so it can run before each showing. A new window starts
// hidden, which lets `show` place it before it is seen.
Status ensure(platform::Windows& windows) {
  if (windows.has_window(kBubbleLabel)) return ok();
  platform::WindowConfig config;
  config.label = std::string(kBubbleLabel);
  config.url = std::string(kBubblePage);
  config.title = locale::t(window_labels::kBubbleWindow.title_key);
  config.size = kBubbleSize;
  config.create_at_start = false;
  config.visible = false;
  config.focus = false;
  config.transparent = true;
  config.decorations = false;
  config.resizable = false;
  config.always_on_top = true;
  config.shadow = false;
  // Always there beside the pet, hidden most of the day: it costs no renderer of its own.
  config.web_process_of = std::string(window_labels::kPet);
  return windows.create_window(config);
}

Status show(platform::WindowsDisplaysAndPages desk, Chat& chat, const json::Value& payload, bool focus) {
  QUIMBLY_TRY(ensure(*desk.windows));
  if (!desk.windows->has_window(kBubbleLabel)) return fail("disabled");
  // Remembered before the steps below that can fail, so "bubble_intent" can return this payload
  // even if the event is never sent.
  chat.remember_bubble(payload);
  // With a panel active the window is neither placed, shown nor focused here; `Chat` takes note of
  // the focus wish and the page just gets the payload.
  if (chat.panel_active()) {
    chat.keep_underlay(focus);
    return desk.pages->emit_to(kBubbleLabel, kBubbleOpenEvent, json::Record(payload));
  }
  // Placing comes before showing so that the bubble does not appear at its old spot first, and the
  // focusable flag is set before focus is asked for. A failure at one step skips the rest, the
  // event included.
  QUIMBLY_TRY(bubble_position::place(desk, PanelNeighbours(chat)));
  QUIMBLY_TRY(desk.windows->set_focusable(kBubbleLabel, focus));
  QUIMBLY_TRY(desk.windows->show(kBubbleLabel));
  if (focus) QUIMBLY_TRY(desk.windows->set_focus(kBubbleLabel));
  return desk.pages->emit_to(kBubbleLabel, kBubbleOpenEvent, json::Record(payload));
}

json::Value payload(const clock::Clock& clock, std::string_view mode) {
  return {{"at", now(clock)}, {"mode", mode}};
}

// Best effort: a failed hide is ignored and the payload is forgotten anyway. With a null `chat`
// only the window is hidden.
void put_bubble_away(platform::Windows& windows, Chat* chat) {
  if (windows.has_window(kBubbleLabel)) (void)windows.hide(kBubbleLabel);
  if (chat != nullptr) chat->forget_bubble();
}

// True only when this call hid a visible bubble, which tells the caller whether there is something
// to restore. Visibility that cannot be read counts as hidden. The remembered payload is kept.
bool hide_bubble_temporarily(platform::Windows& windows) {
  auto visible = windows.is_visible(kBubbleLabel);
  if (!visible || !*visible) return false;
  return windows.hide(kBubbleLabel).has_value();
}

void restore_bubble_temporarily(platform::Windows& windows) {
  (void)windows.show(kBubbleLabel);
  (void)windows.set_focus(kBubbleLabel);
}

// The payload is forgotten even when the window is missing or cannot be hidden. Pending selection
// reads are voided only while no panel is active.
Status hide_bubble(platform::Windows& windows, Chat& chat) {
  if (!chat.panel_active()) selection::void_pending_reads();
  chat.forget_bubble();
  if (!windows.has_window(kBubbleLabel)) return ok();
  return windows.hide(kBubbleLabel);
}

Status size_bubble(platform::WindowsDisplaysAndPages desk, const Chat& chat, double width, double height) {
  if (!desk.windows->has_window(kBubbleLabel) || chat.panel_active()) return ok();
  // NaN (never from the JSON reader, but cheap to rule out) would pass a clamp unchanged.
  if (std::isnan(width)) width = kMinWidth;
  if (std::isnan(height)) height = kMinHeight;
  // Infinite values need no check of their own, as the clamp brings them to a bound. The bubble is
  // placed again once its new size is set.
  QUIMBLY_TRY(desk.windows->set_inner_size(kBubbleLabel, {std::clamp(width, kMinWidth, kMaxWidth),
                                                  std::clamp(height, kMinHeight, kMaxHeight)}));
  return bubble_position::place(desk, PanelNeighbours(chat));
}

// A pet click on a visible bubble only notifies its page, and pending selection reads go on.
// Otherwise those reads are voided, and either a visible chat window gets the focus or the bubble
// opens in "input" mode.
Status open_chat(platform::WindowsDisplaysAndPages desk, Chat& chat, const clock::Clock& clock, bool from_pet) {
  if (from_pet && desk.windows->has_window(kBubbleLabel)) {
    const bool visible = QUIMBLY_TRY(desk.windows->is_visible(kBubbleLabel));
    if (visible) {
      return desk.pages->emit_to(kBubbleLabel, kPetClickEvent, json::Record(nullptr));
    }
  }
  selection::void_pending_reads();
  if (desk.windows->has_window(window_labels::kChat)) {
    // Unlike the bubble's check above, a failed look at the visibility is not returned; it leads
    // on to opening the bubble.
    auto visible = desk.windows->is_visible(window_labels::kChat);
    if (visible && *visible) return desk.windows->set_focus(window_labels::kChat);
  }
  return show(desk, chat, payload(clock, "input"), true);
}

Status open_bubble_link(platform::Browser& browser, std::string_view text) {
  auto link = url::parse(text);
  if (!link) return fail(locale::t("host.badLink"));
  // A parsed link must also be http or https and name a host, so a mailto link is refused here.
  // The browser then gets the text as it came, not the parsed form.
  if ((link->scheme != "http" && link->scheme != "https") || !link->host || link->host->empty()) {
    return fail(locale::t("host.webOnly"));
  }
  if (!browser.open_link(std::string(text))) return fail(locale::t("host.noBrowser"));
  return ok();
}

namespace {

bool is_settings_section(const std::optional<std::string>& section) {
  return section && (*section == "tools" || *section == "online" || *section == "access");
}

// Opens the Quimbly window on the companion settings: one of their sections, else the settings with
// or without the history. The event waits in the window's queue while the window is built.
Status open_companion_page(quimbly_window::Quimbly& quimbly, bool history, const std::optional<std::string>& section) {
  QUIMBLY_TRY(quimbly_window::open(quimbly));
  // A known section wins over `history`. A missing or unknown one is no error and opens the
  // general page.
  if (is_settings_section(section)) {
    quimbly_window::emit(quimbly.shell(), quimbly, kSettingsSectionEvent, json::Record(*section));
  } else {
    quimbly_window::emit(quimbly.shell(), quimbly, kCompanionOpenEvent, json::Record(history));
  }
  return ok();
}

}  // namespace

// The entries after each handler supply its parameters in the same order, so both lists must
// change together. The first row that cannot be added ends the registration with its error.
Status add_rows(commands::Table& table) {
  using commands::Mode;
  QUIMBLY_TRY(table.add(commands::row(
      "size_bubble", Mode::sync,
      [](platform::Windows& windows, platform::Displays& displays, platform::PageChannel& pages, Chat& chat,
         double width, double height) { return size_bubble({windows, displays, pages}, chat, width, height); },
      commands::windows, commands::displays, commands::pages, commands::state<Chat>, commands::key<double>("width"),
      commands::key<double>("height"))));
  QUIMBLY_TRY(table.add(commands::row(
      "hide_bubble", Mode::sync, [](platform::Windows& windows, Chat& chat) { return hide_bubble(windows, chat); },
      commands::windows, commands::state<Chat>)));
  QUIMBLY_TRY(table.add(commands::row(
      "focus_bubble", Mode::sync,
      [](platform::Windows& windows) -> Status {
        if (!windows.has_window(kBubbleLabel)) return fail("disabled");
        // `show` without focus leaves the window unfocusable, so that is lifted first.
        QUIMBLY_TRY(windows.set_focusable(kBubbleLabel, true));
        return windows.set_focus(kBubbleLabel);
      },
      commands::windows)));
  // Gives null when no payload is remembered, as after "hide_bubble".
  QUIMBLY_TRY(table.add(commands::row(
      "bubble_intent", Mode::sync,
      [](Chat& chat) -> Result<json::Value> { return chat.last_bubble().value_or(json::Value()); },
      commands::state<Chat>)));
  QUIMBLY_TRY(table.add(commands::row(
      "open_chat", Mode::sync,
      [](platform::Windows& windows, platform::Displays& displays, platform::PageChannel& pages, Chat& chat,
         clock::Clock& clock, std::optional<bool> from_pet) {
        return open_chat({windows, displays, pages}, chat, clock, from_pet.value_or(false));
      },
      commands::windows, commands::displays, commands::pages, commands::state<Chat>, commands::clock,
      commands::optional<bool>("fromPet"))));
  QUIMBLY_TRY(table.add(commands::row(
      "open_bubble_link", Mode::sync,
      [](platform::Browser& browser, const std::string& url) { return open_bubble_link(browser, url); },
      commands::state<platform::Browser>, commands::key<std::string>("url"))));
  QUIMBLY_TRY(table.add(commands::row(
      "open_companion_page", Mode::sync,
      [](quimbly_window::Quimbly& quimbly, bool history, std::optional<std::string> section) {
        return open_companion_page(quimbly, history, section);
      },
      commands::state<quimbly_window::Quimbly>, commands::key<bool>("history"),
      commands::optional<std::string>("section"))));
  return ok();
}

}  // namespace quimbly::chat
