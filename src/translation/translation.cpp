/*
 * Runs translation from the user's request to the finished text. A selection read happens on a
 * thread of its own and ends in a bubble holding the source, an empty input or an error; typed
 * input and copy twice open the same bubble directly. Translating is a separate command that calls
 * the brain, records plain translations and returns the answer, which other commands paste or
 * copy. Settings are asked again at each stage because they can change while a read waits, and a
 * generation number keeps an overtaken read from showing its result.
 */
#include "translation/translation.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/utf8.h"
#include "brain/log.h"
#include "brain/methods.h"
#include "chat/bubble.h"
#include "history/translations.h"
#include "locale/locale.h"
#include "platform/thread_name.h"
#include "platform/window_labels.h"
#include "selection/selection.h"
#include "translation/copy_twice.h"

namespace quimbly::translation {
namespace {

using commands::Mode;

bool blank(std::string_view text) { return utf8::trim(text).empty(); }
// Searches the whole view, so a NUL in the middle of the text is found too.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The bridge's statuses as the bubble and the log name them.
std::string_view kind_of(native::SelectionStatus status) {
  switch (status) {
    case native::SelectionStatus::accessibility:
      return "accessibility";
    case native::SelectionStatus::copied:
      return "copy";
    case native::SelectionStatus::primary:
      return "primary";
    // Every other status gives an empty name, which `read_selection` takes as having no text to
    // use.
    default:
      return "";
  }
}

}  // namespace

Translation::Translation(app::Threads& threads, platform::WindowsDisplaysAndPages desk, native::Bridge& bridge,
                         const companion::SettingsView& settings, const companion::Folder& folder,
                         const host::BrainCalls& calls, chat::Chat& chat, tips::Tips& tips,
                         permissions::Permissions& permissions, const State& state, TranslationsView& view)
    : threads_(threads),
      desk_(desk),
      bridge_(bridge),
      settings_(settings),
      folder_(folder),
      calls_(calls),
      chat_(chat),
      tips_(tips),
      permissions_(permissions),
      state_(state),
      view_(view) {}

// None when the settings cannot be had; the callers here treat that as switched off.
std::optional<companion::Settings> Translation::settings() const { return settings_.settings(); }

std::int64_t Translation::unix_now() const { return std::max<std::int64_t>(threads_.clock().now_ms(), 0); }

// Focus is requested only with the mode "translate-input"; the other payloads pass false.
Status Translation::show(const json::Value& payload, bool focus) { return chat::show(desk_, chat_, payload, focus); }

void Translation::tip(std::string_view feature) { tips::used(tips_, threads_.clock(), *desk_.pages, feature); }

// The program's own accessibility switch (on when it was never set).
bool Translation::accessibility_switch_on() { return permissions::is_enabled(permissions_, &state_, "accessibility"); }

// A motion that cannot be delivered is ignored, so it never fails the translation it accompanies.
void Translation::motion(std::string_view kind) {
  (void)desk_.pages->emit_to(window_labels::kPet, kMotionEvent, json::Record(json::Value{{"kind", kind}}));
}

bool Translation::available() const {
  auto current = settings();
  return current && current->enabled && current->translation;
}

void Translation::start_read() {
  if (!available()) return;
  tip("menu-translate");
  // Taken before the thread starts and the bubble appears, since either could come after a change
  // of the application in front.
  const native::Pid target = bridge_.companion_previous_target();
  const std::int64_t at = unix_now();
  // Numbered here and not on the new thread, so that the order of the requests decides which read
  // is newest, not the order in which their threads happen to run.
  const std::uint64_t generation = selection::begin_read();
  (void)threads_.start_thread([this, at, generation, target] {
    platform::name_this_thread("selection-read");
    read_selection(at, generation, target);
  });
}

// Runs on the "selection-read" thread, because the bridge may wait for the clipboard. It has no
// caller to return an error to, so the outcomes the user must know of are shown in the bubble.
void Translation::read_selection(std::int64_t at, std::uint64_t generation, native::Pid target) {
  if (!available()) return;
  // The program's own switch is checked before the bridge is asked for anything. Its reason,
  // "permissionOff", differs from "permission" below, which stands for the bridge reporting that
  // it is not trusted.
  if (!accessibility_switch_on()) {
    (void)show(json::Value{{"at", at}, {"mode", "error"}, {"reason", "permissionOff"}}, false);
    return;
  }
  // Shown before the read so the user sees that it is under way; if the bubble cannot be shown, no
  // selection is read.
  if (!show(json::Value{{"at", at}, {"generation", generation}, {"mode", "selecting"}}, false)) return;
  // A newer read may have begun while this one waited for the clipboard.
  const native::Selection read = bridge_.companion_selection(target, [generation] { return selection::generation() == generation; });
  // Checked again after the wait. If this read is generation 5 and the current one is 6, it leaves
  // without showing anything, so the newer read's bubble is not overwritten.
  if (selection::generation() != generation || !available()) return;
  // Only these two failures are reported as errors. Any other status without usable text leads to
  // the input bubble, where the user can type instead.
  if (read.status == native::SelectionStatus::not_trusted || read.status == native::SelectionStatus::copy_failed) {
    const char* reason = read.status == native::SelectionStatus::not_trusted ? "permission" : "clipboard";
    (void)show(json::Value{{"at", at}, {"mode", "error"}, {"reason", reason}}, false);
    return;
  }
  const std::string_view kind = kind_of(read.status);
  // Sanitized before the blank test, so the decision is made on the same text that would be sent
  // to the bubble.
  const std::string text = kind.empty() || !read.text ? std::string() : utf8::sanitize(*read.text);
  if (blank(text)) {
    (void)show(json::Value{{"at", at}, {"mode", "translate-input"}}, true);
    return;
  }
  // Logs only how the text was obtained, for example "selection copy", never the text itself.
  brain::log(folder_.dir() / "logs", "selection " + std::string(kind), threads_.clock());
  (void)show(json::Value{{"at", at}, {"generation", generation}, {"mode", "translate"}, {"source", text}, {"target", target}},
             false);
}

// Toggles the translations view and does not read the selection, though it counts as the same used
// feature as the menu entry.
void Translation::translate_shortcut() {
  if (!available()) return;
  tip("menu-translate");
  (void)view_.toggle_translations();
}

Status Translation::open_translate_input() {
  if (!available()) return fail("disabled");
  // Done before showing the input: in the other order, a read finishing in between could put its
  // own bubble over it.
  selection::void_pending_reads();
  return show(json::Value{{"at", unix_now()}, {"mode", "translate-input"}}, true);
}

Status Translation::open_translations() { return view_.open_translations(); }

// Blocks until the brain answers and returns that answer or error unchanged; recording it in the
// history is a side effect that cannot turn a good answer into a failure.
Result<json::Value> Translation::translate(const std::string& text, const std::string& token,
                                           const std::optional<std::string>& action,
                                           const std::optional<std::string>& tone) {
  // One copy of the settings serves both the check and the target language below, so the two
  // cannot come from different settings.
  auto current = settings();
  if (!current || !current->enabled || !current->translation) return fail("disabled");
  brain::Client client = QUIMBLY_TRY(calls_.client());
  const std::string chosen = action.value_or("translate");
  // Comes after the early returns, so a disabled feature or a missing client does not leave the
  // pet thinking. From here on the motion at the end is reached.
  motion("thinking");
  json::Value params{{"action", chosen},
                     {"target", current->translation_target},
                     {"text", text},
                     {"token", token},
                     {"tone", tone ? json::Value(*tone) : json::Value(nullptr)}};
  Result<json::Value> answer = client.call(brain::methods::kTranslate, json::Record(params));
  // Other actions are not recorded, and neither is an answer without a string "text"; both are
  // still returned to the caller.
  if (answer && chosen == "translate" && answer->is_object() && answer->contains("text") && (*answer)["text"].is_string()) {
    // Stays none when the answer names no language as a string; the translation is recorded all
    // the same.
    std::optional<std::string> into;
    if (answer->contains("into") && (*answer)["into"].is_string()) into = (*answer)["into"].get<std::string>();
    // The chat panel's translations view, when it shows, lists the new one at once.
    if (history::translations::record(folder_.dir(), text, (*answer)["text"].get<std::string>(), into, unix_now()))
      (void)desk_.pages->emit_to(window_labels::kChat, kHistoryChangedEvent, json::Record(nullptr));
  }
  // An error of "stopped" counts as a normal end, so stopping a translation does not show the
  // error motion.
  motion(answer || answer.error() == "stopped" ? "idle" : "error");
  return answer;
}

Status Translation::watch_copy_twice() {
  // Once a watch exists, further calls return ok without making a second one, which would detect
  // each pair again.
  if (watch_) return ok();
  watch_ = std::make_shared<copy_twice::Watch>(bridge_, threads_.clock(), *this);
  return copy_twice::start(watch_, threads_);
}

void Translation::settings_changed(const companion::Settings& settings) {
  if (!watch_) return;
  // Uses the settings passed in, not `settings()`, which may still give the old ones at this
  // moment.
  watch_->reset(settings.enabled && settings.translation && settings.copy_twice);
  // `reset` only sets flags. The wake must follow it, or the sleeping thread would find no request
  // and go back to sleep.
  threads_.wake();
}

// The watch asks this only until the first `settings_changed`; after that it follows what it was
// told.
bool Translation::copy_twice_on() const {
  auto current = settings();
  return current && current->enabled && current->translation && current->copy_twice;
}

void Translation::show_copy(const json::Value& payload) { (void)show(payload, false); }

void Translation::copy_twice_used() { tip("copy-translate"); }

Status replace(native::Bridge& bridge, std::string_view text, native::Pid target) {
  // Refused before the target application is touched.
  if (has_nul(text)) return fail(locale::t("host.badChars"));
  // Every status but `pasted` gives the same message, so the caller cannot tell the causes apart.
  if (bridge.companion_replace(target, text) != native::PasteStatus::pasted) return fail(locale::t("host.replaceFailed"));
  return ok();
}

Status copy(native::Bridge& bridge, std::string_view text) {
  if (has_nul(text)) return fail(locale::t("host.badChars"));
  // Marked as the program's own copy, which is how the copy-twice watch knows to ignore it;
  // otherwise copying a translation twice could open a new bubble.
  if (!bridge.copy(text, native::Whose::programs)) return fail(locale::t("host.clipboardBusy"));
  return ok();
}

// An empty clipboard and one without readable text both give "".
std::string clipboard_text(native::Bridge& bridge) {
  auto text = bridge.companion_clipboard_text();
  return text ? utf8::sanitize(*text) : std::string();
}

std::vector<pet_menu::Entry> pet_menu_entries() {
  // The text is a function, so the label is looked up when it is called and follows the current
  // language. The command must match the row name in `add_rows`.
  return {{.text = [] { return locale::t("host.petMenuTranslate"); }, .command = "translate_selection_from_menu"}};
}

// Stops at the first row the table refuses and returns that error; the rows after it are not
// added.
Status add_rows(commands::Table& table) {
  // Shared by the menu and the retry command, so a retry is a fresh read with a new target and
  // generation. It returns ok at once, while the read's outcome appears later in the bubble.
  const auto start = [](Translation& translation) -> Status {
    translation.start_read();
    return ok();
  };
  QUIMBLY_TRY(table.add(commands::row("translate_selection_from_menu", Mode::sync, start, commands::state<Translation>)));
  QUIMBLY_TRY(table.add(commands::row("retry_selection", Mode::sync, start, commands::state<Translation>)));
  QUIMBLY_TRY(table.add(commands::row(
      "open_translate_input", Mode::sync, [](Translation& translation) { return translation.open_translate_input(); },
      commands::state<Translation>)));
  // The brain's "translate" waits without a limit until it answers or the user stops it.
  QUIMBLY_TRY(table.add(commands::row(
                            "translate_selection", Mode::async,
                            [](Translation& translation, std::string text, std::string token,
                               std::optional<std::string> action, std::optional<std::string> tone) {
                              return translation.translate(text, token, action, tone);
                            },
                            commands::state<Translation>, commands::key<std::string>("text"), commands::key<std::string>("token"),
                            commands::optional<std::string>("action"), commands::optional<std::string>("tone"))
                            .answers_late()));
  // The replacement waits for the application to come forward and for the paste before it restores.
  QUIMBLY_TRY(table.add(commands::row(
      "replace_with_translation", Mode::async,
      [](native::Bridge& bridge, std::string text, std::int64_t target) { return replace(bridge, text, target); },
      commands::state<native::Bridge>, commands::key<std::string>("text"), commands::key<std::int64_t>("target"))));
  // Both wait for the clipboard while a selection read or a replacement holds it.
  QUIMBLY_TRY(table.add(commands::row(
      "copy_translation", Mode::async, [](native::Bridge& bridge, std::string text) { return copy(bridge, text); },
      commands::state<native::Bridge>, commands::key<std::string>("text"))));
  QUIMBLY_TRY(table.add(commands::row(
      "read_clipboard_text", Mode::async,
      [](native::Bridge& bridge) -> Result<std::string> { return clipboard_text(bridge); },
      commands::state<native::Bridge>)));
  QUIMBLY_TRY(table.add(commands::row(
      "open_translations", Mode::sync, [](Translation& translation) { return translation.open_translations(); },
      commands::state<Translation>)));
  QUIMBLY_TRY(table.add(commands::row(
      "translation_history", Mode::sync,
      [](companion::Folder& folder) -> Result<json::Record> {
        auto entries = history::translations::list(folder.dir());
        // The history's own error is replaced by a text in the user's language.
        if (!entries) return fail(locale::t("host.translationsRead"));
        json::Record list = json::Record::array();
        for (const auto& entry : *entries) list.push_back(history::translations::to_json(entry));
        return list;
      },
      commands::state<companion::Folder>)));
  QUIMBLY_TRY(table.add(commands::row(
      "delete_translation", Mode::sync,
      [](companion::Folder& folder, std::optional<std::int64_t> id) -> Status {
        // A missing id is passed on as none, not refused here.
        if (!history::translations::remove(folder.dir(), id)) return fail(locale::t("host.translationsDelete"));
        return ok();
      },
      commands::state<companion::Folder>, commands::optional<std::int64_t>("id"))));
  // Answers for the bridge's access alone; the program's own switch, which a selection read checks
  // as well, is not part of it.
  QUIMBLY_TRY(table.add(commands::row(
      "selection_access", Mode::sync, [](native::Bridge& bridge) -> Result<bool> { return bridge.companion_access(); },
      commands::state<native::Bridge>)));
  // Synthetic keys need no permission of their own on this desktop.
  QUIMBLY_TRY(table.add(commands::row("copy_key_preferences", Mode::sync, []() -> Status { return ok(); })));
  QUIMBLY_TRY(table.add(commands::row("copy_key_access", Mode::sync, []() -> Result<bool> { return true; })));
  return ok();
}

}  // namespace quimbly::translation
