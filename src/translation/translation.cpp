#include "translation/translation.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/utf8.h"
#include "brain/log.h"
#include "brain/methods.h"
#include "chat/bubble.h"
#include "chat/tips.h"
#include "chat_window/chat_window.h"
#include "clipboard/recording/recording.h"
#include "companion/folder/folder.h"
#include "companion/settings_view.h"
#include "core/state.h"
#include "history/translations.h"
#include "host/brain_calls.h"
#include "locale/locale.h"
#include "native/pasteboard.h"
#include "permissions/permissions.h"
#include "platform/thread_name.h"
#include "platform/window_labels.h"
#include "selection/selection.h"
#include "translation/copy_twice.h"

namespace quimbly::translation {
namespace {

using commands::Mode;

std::optional<companion::Settings> settings(const app::App& app) {
  auto view = app.state<companion::SettingsView>();
  if (!view) return std::nullopt;
  return (*view)->settings();
}

bool blank(std::string_view text) { return utf8::trim(text).empty(); }
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::int64_t unix_now(const app::App& app) { return std::max<std::int64_t>(app.clock().now_ms(), 0); }

Status show(app::App& app, const json::Value& payload, bool focus) {
  auto chat = QUIMBLY_TRY(app.state<chat::Chat>());
  return chat::show(app.shell(), *chat, payload, focus);
}

void tip(app::App& app, std::string_view feature) {
  if (auto tips = app.state<tips::Tips>()) tips::used(**tips, app.clock(), app.shell(), feature);
}

// The program's own accessibility switch (on when it was never set).
bool accessibility_switch_on(app::App& app) {
  auto permissions = app.state<permissions::Permissions>();
  if (!permissions) return true;
  auto state = app.state<State>();
  return permissions::is_enabled(**permissions, state ? state->get() : nullptr, "accessibility");
}

std::optional<std::filesystem::path> companion_dir(const app::App& app) {
  auto folder = app.state<companion::Folder>();
  if (!folder) return std::nullopt;
  return (*folder)->dir();
}

void motion(app::App& app, std::string_view kind) {
  (void)app.shell().emit_to(window_labels::kPet, kMotionEvent, json::Record(json::Value{{"kind", kind}}));
}

// The bridge's statuses as the bubble and the log name them.
std::string_view kind_of(native::SelectionStatus status) {
  switch (status) {
    case native::SelectionStatus::accessibility:
      return "accessibility";
    case native::SelectionStatus::copied:
      return "copy";
    case native::SelectionStatus::primary:
      return "primary";
    default:
      return "";
  }
}

}  // namespace

bool available(const app::App& app) {
  auto current = settings(app);
  return current && current->enabled && current->translation;
}

void start_read(app::App& app) {
  if (!available(app)) return;
  tip(app, "menu-translate");
  auto bridge = app.state<native::Bridge>();
  const native::Pid target = bridge ? (*bridge)->companion_previous_target() : 0;
  const std::int64_t at = unix_now(app);
  const std::uint64_t generation = selection::begin_read();
  (void)app.start_thread([&app, at, generation, target] {
    platform::name_this_thread("selection-read");
    read_selection(app, at, generation, target);
  });
}

void read_selection(app::App& app, std::int64_t at, std::uint64_t generation, native::Pid target) {
  if (!available(app)) return;
  if (!accessibility_switch_on(app)) {
    (void)show(app, json::Value{{"at", at}, {"mode", "error"}, {"reason", "permissionOff"}}, false);
    return;
  }
  if (!show(app, json::Value{{"at", at}, {"generation", generation}, {"mode", "selecting"}}, false)) return;
  auto bridge = app.state<native::Bridge>();
  if (!bridge) return;
  native::Selection read;
  {
    std::lock_guard borrowed(selection::CLIPBOARD);
    if (selection::generation() != generation) return;
    read = (*bridge)->companion_selection(target);
    copy_twice::OWN_WRITE.store((*bridge)->companion_clipboard_count());
  }
  if (selection::generation() != generation || !available(app)) return;
  if (read.status == native::SelectionStatus::not_trusted || read.status == native::SelectionStatus::copy_failed) {
    const char* reason = read.status == native::SelectionStatus::not_trusted ? "permission" : "clipboard";
    (void)show(app, json::Value{{"at", at}, {"mode", "error"}, {"reason", reason}}, false);
    return;
  }
  const std::string_view kind = kind_of(read.status);
  const std::string text = kind.empty() || !read.text ? std::string() : utf8::sanitize(*read.text);
  if (blank(text)) {
    (void)show(app, json::Value{{"at", at}, {"mode", "translate-input"}}, true);
    return;
  }
  if (auto dir = companion_dir(app)) brain::log(*dir / "logs", "selection " + std::string(kind), app.clock());
  (void)show(app,
             json::Value{{"at", at}, {"generation", generation}, {"mode", "translate"}, {"source", text}, {"target", target}},
             false);
}

void translate_shortcut(app::App& app) {
  if (!available(app)) return;
  tip(app, "menu-translate");
  if (auto panel = app.state<chat_window::ChatWindow>()) (void)chat_window::toggle_translations(**panel);
}

Status open_translate_input(app::App& app) {
  if (!available(app)) return fail("disabled");
  selection::void_pending_reads();
  return show(app, json::Value{{"at", unix_now(app)}, {"mode", "translate-input"}}, true);
}

Status open_translations(app::App& app) {
  auto panel = QUIMBLY_TRY(app.state<chat_window::ChatWindow>());
  return chat_window::open_translations(*panel);
}

Result<json::Value> translate(app::App& app, const std::string& text, const std::string& token,
                              const std::optional<std::string>& action, const std::optional<std::string>& tone) {
  auto current = settings(app);
  if (!current || !current->enabled || !current->translation) return fail("disabled");
  auto calls = QUIMBLY_TRY(app.state<host::BrainCalls>());
  brain::Client client = QUIMBLY_TRY(calls->client());
  const std::string chosen = action.value_or("translate");
  motion(app, "thinking");
  json::Value params{{"action", chosen},
                     {"target", current->translation_target},
                     {"text", text},
                     {"token", token},
                     {"tone", tone ? json::Value(*tone) : json::Value(nullptr)}};
  Result<json::Value> answer = client.call(brain::methods::kTranslate, json::Record(params));
  if (answer && chosen == "translate" && answer->is_object() && answer->contains("text") && (*answer)["text"].is_string()) {
    std::optional<std::string> into;
    if (answer->contains("into") && (*answer)["into"].is_string()) into = (*answer)["into"].get<std::string>();
    if (auto dir = companion_dir(app)) {
      (void)history::translations::record(*dir, text, (*answer)["text"].get<std::string>(), into, unix_now(app));
    }
  }
  motion(app, answer || answer.error() == "stopped" ? "idle" : "error");
  return answer;
}

Status replace(native::Bridge& bridge, std::string_view text, native::Pid target) {
  if (has_nul(text)) return fail(locale::t("host.badChars"));
  std::lock_guard borrowed(selection::CLIPBOARD);
  const bool pasted = target != 0 && bridge.companion_replace(target, text) == native::PasteStatus::pasted;
  copy_twice::OWN_WRITE.store(bridge.companion_clipboard_count());
  if (!pasted) return fail(locale::t("host.replaceFailed"));
  return ok();
}

Status copy(native::Bridge& bridge, std::string_view text) {
  if (has_nul(text)) return fail(locale::t("host.badChars"));
  std::lock_guard borrowed(selection::CLIPBOARD);
  if (!bridge.companion_copy(text)) return fail(locale::t("host.clipboardBusy"));
  copy_twice::OWN_WRITE.store(bridge.companion_clipboard_count());
  return ok();
}

std::string clipboard_text(native::Bridge& bridge) {
  std::lock_guard borrowed(selection::CLIPBOARD);
  auto text = bridge.companion_clipboard_text();
  return text ? utf8::sanitize(*text) : std::string();
}

std::vector<pet_menu::Entry> pet_menu_entries() {
  return {{.text = [] { return locale::t("host.petMenuTranslate"); }, .command = "translate_selection_from_menu"}};
}

Status add_rows(commands::Table& table) {
  const auto start = [](app::App& app) -> Status {
    start_read(app);
    return ok();
  };
  QUIMBLY_TRY(table.add(commands::row("translate_selection_from_menu", Mode::sync, start, commands::app)));
  QUIMBLY_TRY(table.add(commands::row("retry_selection", Mode::sync, start, commands::app)));
  QUIMBLY_TRY(table.add(commands::row("open_translate_input", Mode::sync, open_translate_input, commands::app)));
  // The brain's "translate" waits without a limit until it answers or the user stops it.
  QUIMBLY_TRY(table.add(commands::row(
                            "translate_selection", Mode::async,
                            [](app::App& app, std::string text, std::string token, std::optional<std::string> action,
                               std::optional<std::string> tone) { return translate(app, text, token, action, tone); },
                            commands::app, commands::key<std::string>("text"), commands::key<std::string>("token"),
                            commands::optional<std::string>("action"), commands::optional<std::string>("tone"))
                            .answers_late()));
  // The replacement waits for the application to come forward and for the paste before it restores.
  QUIMBLY_TRY(table.add(commands::row(
      "replace_with_translation", Mode::async,
      [](native::Bridge& bridge, std::string text, std::int64_t target) { return replace(bridge, text, target); },
      commands::state<native::Bridge>, commands::key<std::string>("text"), commands::key<std::int64_t>("target"))));
  // Both wait for the clipboard while a read or a replacement borrows it.
  QUIMBLY_TRY(table.add(commands::row(
      "copy_translation", Mode::async, [](native::Bridge& bridge, std::string text) { return copy(bridge, text); },
      commands::state<native::Bridge>, commands::key<std::string>("text"))));
  QUIMBLY_TRY(table.add(commands::row(
      "read_clipboard_text", Mode::async,
      [](native::Bridge& bridge) -> Result<std::string> { return clipboard_text(bridge); },
      commands::state<native::Bridge>)));
  QUIMBLY_TRY(table.add(commands::row("open_translations", Mode::sync, open_translations, commands::app)));
  QUIMBLY_TRY(table.add(commands::row(
      "translation_history", Mode::sync,
      [](companion::Folder& folder) -> Result<json::Record> {
        auto entries = history::translations::list(folder.dir());
        if (!entries) return fail(locale::t("host.translationsRead"));
        json::Record list = json::Record::array();
        for (const auto& entry : *entries) list.push_back(history::translations::to_json(entry));
        return list;
      },
      commands::state<companion::Folder>)));
  QUIMBLY_TRY(table.add(commands::row(
      "delete_translation", Mode::sync,
      [](companion::Folder& folder, std::optional<std::int64_t> id) -> Status {
        if (!history::translations::remove(folder.dir(), id)) return fail(locale::t("host.translationsDelete"));
        return ok();
      },
      commands::state<companion::Folder>, commands::optional<std::int64_t>("id"))));
  QUIMBLY_TRY(table.add(commands::row(
      "selection_access", Mode::sync, [](native::Bridge& bridge) -> Result<bool> { return bridge.companion_access(); },
      commands::state<native::Bridge>)));
  // Synthetic keys need no permission of their own on this desktop.
  QUIMBLY_TRY(table.add(commands::row("copy_key_preferences", Mode::sync, []() -> Status { return ok(); })));
  QUIMBLY_TRY(table.add(commands::row("copy_key_access", Mode::sync, []() -> Result<bool> { return true; })));
  return ok();
}

Status watch_copy_twice(app::App& app, native::Bridge& bridge) {
  if (app.state<copy_twice::Watch>()) return ok();
  auto watch = std::make_shared<copy_twice::Watch>(copy_twice::Parts{
      .bridge = bridge,
      .clock = app.clock(),
      .on =
          [&app] {
            auto current = settings(app);
            return current && current->enabled && current->translation && current->copy_twice;
          },
      .history = [&app]() -> clipboard::Clipboard* {
        auto history = app.state<clipboard::Clipboard>();
        return history ? history->get() : nullptr;
      },
      .show = [&app](const json::Value& payload) { (void)show(app, payload, false); },
      .used = [&app] { tip(app, "copy-translate"); }});
  app.manage(watch);
  return app.start_thread([&app, watch] {
    platform::name_this_thread("copy-twice");
    while (true) {
      const auto wait = watch->pass();
      // Off, the thread sleeps until the settings change (an hour at most, which costs nothing).
      const bool going_on = wait ? app.sleep_for(*wait)
                                 : app.sleep_until(app.clock().now_ms() + 3'600'000, [&watch] { return watch->reset_pending(); });
      if (!going_on) return;
    }
  });
}

void settings_changed(app::App& app, const companion::Settings& settings) {
  auto watch = app.state<copy_twice::Watch>();
  if (!watch) return;
  (*watch)->reset(settings.enabled && settings.translation && settings.copy_twice);
  app.wake();
}

}  // namespace quimbly::translation
