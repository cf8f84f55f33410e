/*
 * Turns settings texts into a table from combination to action and brings the service's claims
 * into line with it. A strict pass (`apply`) takes its own claims back when it fails; the lenient
 * ones (`resume`, `retry`) put what cannot be claimed on the held list and go on. One mutex guards
 * the binding table and the held list, another the remembered settings, and the two are not held
 * together. News of the held list goes out after the table's lock is dropped, and a press looks up
 * its action under that lock but runs it outside.
 */
#include "shortcuts/shortcuts.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <set>
#include <vector>

#include "locale/locale.h"

namespace quimbly::shortcuts {
namespace {

// ---- Accelerator vocabulary ----

struct ModifierName {
  std::string_view name;  // lower case
  std::uint8_t bit;
};

// Names here must be lower case: `parse` lowers each token before it compares, so an entry with a
// capital would never match.
constexpr ModifierName kModifierNames[] = {
    {"shift", kShift},
    {"control", kControl},
    {"ctrl", kControl},
    {"alt", kAlt},
    {"option", kAlt},
    {"super", kSuper},
    {"cmd", kSuper},
    {"command", kSuper},
    {"cmdorctrl", kControl},
    {"cmdorcontrol", kControl},
    {"commandorctrl", kControl},
    {"commandorcontrol", kControl},
};

// Printed modifier words, in printing order.
constexpr std::pair<std::uint8_t, std::string_view> kModifierWords[] = {
    {kControl, "Control"},
    {kAlt, "Alt"},
    {kShift, "Shift"},
    {kSuper, "Super"},
};

std::string lower(std::string_view text) {
  std::string out(text);
  // The parameter is unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a byte above 127 gives where char is signed.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Lower-case name → printed name, for every main key.
const std::map<std::string, std::string>& key_names() {
  // Built once, on first use; the language makes that initialization thread-safe, and the map is
  // only read afterwards, so passes and presses may share it.
  static const std::map<std::string, std::string> names = [] {
    std::map<std::string, std::string> out;
    auto add = [&](std::string printed, std::initializer_list<std::string_view> aliases) {
      // The printed name is a key of its own, which lets `parse` read back what `print` wrote:
      // "arrowup" and "up" both give "ArrowUp". emplace keeps an existing entry, so a name listed
      // twice keeps its first meaning.
      out.emplace(lower(printed), printed);
      for (auto alias : aliases) out.emplace(lower(alias), printed);
    };
    for (char c = 'A'; c <= 'Z'; ++c) add(std::string(1, c), {"Key" + std::string(1, c)});
    for (char c = '0'; c <= '9'; ++c) add(std::string(1, c), {"Digit" + std::string(1, c)});
    for (int n = 1; n <= 24; ++n) add("F" + std::to_string(n), {});
    for (char c = '0'; c <= '9'; ++c) add("Numpad" + std::string(1, c), {"Num" + std::string(1, c)});
    add("Space", {});
    add("ArrowUp", {"Up"});
    add("ArrowDown", {"Down"});
    add("ArrowLeft", {"Left"});
    add("ArrowRight", {"Right"});
    add("Enter", {"Return"});
    add("Tab", {});
    add("Backspace", {});
    add("Delete", {"Del"});
    add("Insert", {});
    add("Home", {});
    add("End", {});
    add("PageUp", {});
    add("PageDown", {});
    add("Escape", {"Esc"});
    // Signs can be aliases as long as they are not "+": `parse` splits there, so a "+" alias could
    // never be looked up.
    add("Minus", {"-"});
    add("Equal", {"="});
    add("BracketLeft", {"["});
    add("BracketRight", {"]"});
    add("Backslash", {"\\"});
    add("Semicolon", {";"});
    add("Quote", {"'"});
    add("Comma", {","});
    add("Period", {"."});
    add("Slash", {"/"});
    add("Backquote", {"`"});
    add("NumpadAdd", {});
    add("NumpadSubtract", {});
    add("NumpadMultiply", {});
    add("NumpadDivide", {});
    add("NumpadDecimal", {});
    add("NumpadEnter", {});
    add("NumpadEqual", {});
    add("MediaPlayPause", {});
    add("MediaStop", {});
    add("MediaTrackNext", {});
    add("MediaTrackPrevious", {});
    add("AudioVolumeUp", {});
    add("AudioVolumeDown", {});
    add("AudioVolumeMute", {});
    add("CapsLock", {});
    add("NumLock", {});
    add("ScrollLock", {});
    add("PrintScreen", {});
    add("Pause", {});
    return out;
  }();
  return names;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into the caller's text, valid only as long as that text is.
std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

bool is_blank(std::string_view text) { return trim(text).empty(); }

// ---- The settings that feed the table ----

constexpr std::string_view kDefaultClipboard = "Control+Shift+2";

// One earlier default to rewrite.
struct Rewrite {
  std::string Settings::*field;
  std::vector<std::string_view> earlier;
  std::string_view suffix;  // empty: no generated forms
  std::string_view current;
};

const std::array<Rewrite, 5>& rewrites() {
  static const std::array<Rewrite, 5> table = {{
      {&Settings::chatShortcut, {"Alt+Space"}, "Space", ""},
      {&Settings::panelShortcut, {"Alt+Shift+Space"}, "C", "Control+Shift+1"},
      {&Settings::visionShortcut, {"Shift+Super+2", "Alt+Shift+S"}, "S", "Control+Shift+4"},
      {&Settings::translationShortcut, {"", "Alt+Shift+T"}, "T", "Control+Shift+3"},
      {&Settings::clipboardShortcut, {"", "Alt+Shift+V"}, "", kDefaultClipboard},
  }};
  return table;
}

}  // namespace

// ---- Accelerators -------------------------------------------------------------------------------------

std::optional<Accelerator> parse(std::string_view text) {
  // "ctrl + shift+2" gives the tokens "ctrl", "shift" and "2": the bits 1 and 4 make modifiers 5,
  // the key is "2", and `print` writes "Control+Shift+2".
  Accelerator accelerator;
  bool has_key = false;
  std::size_t start = 0;
  for (;;) {
    std::size_t plus = text.find('+', start);
    std::string_view token = trim(text.substr(start, plus == std::string_view::npos ? text.npos : plus - start));
    // Once the main key is read a further token is an error, so "2+Ctrl" fails at "Ctrl" and "A+B"
    // at "B".
    if (token.empty() || has_key) return std::nullopt;
    std::string name = lower(token);
    auto modifier = std::ranges::find(kModifierNames, name, &ModifierName::name);
    if (modifier != std::end(kModifierNames)) {
      // The bits are or-ed, so a repeated modifier does no harm: "Ctrl+Control+A" equals
      // "Control+A".
      accelerator.modifiers |= modifier->bit;
    } else if (auto key = key_names().find(name); key != key_names().end()) {
      // The printed name is stored, not the token, so "Alt+Up" and "Alt+ArrowUp" compare equal as
      // table keys.
      accelerator.key = key->second;
      has_key = true;
    } else {
      return std::nullopt;
    }
    if (plus == std::string_view::npos) break;
    // After a trailing "+" this equals the text's length, where substr still yields an empty view;
    // the next round then rejects the empty token.
    start = plus + 1;
  }
  if (!has_key) return std::nullopt;
  return accelerator;
}

std::string print(const Accelerator& accelerator) {
  std::string text;
  // The fixed order of the words gives each combination one printed form, so a claim and its later
  // release name it by the same text.
  for (const auto& [bit, word] : kModifierWords) {
    if ((accelerator.modifiers & bit) != 0) {
      text += word;
      text += '+';
    }
  }
  return text + accelerator.key;
}

// ---- Settings -----------------------------------------------------------------------------------------

Result<Table> desired(const Settings& settings) {
  Table table;
  auto add = [&](const std::string& text, std::string_view bad_key, std::string_view action) -> Status {
    auto accelerator = parse(text);
    if (!accelerator) return fail(locale::t(bad_key));
    // emplace refuses a key already present, and keys compare as parsed: "Ctrl+Shift+2" and
    // "shift+control+2" clash although their texts differ.
    if (!table.emplace(std::move(*accelerator), std::string(action)).second) return fail(locale::t("host.keysSame"));
    return ok();
  };
  // Texts of features that are switched off are not checked, so a malformed one is reported only
  // when its feature is switched on.
  if (settings.enabled) {
    if (!is_blank(settings.chatShortcut)) QUIMBLY_TRY(add(settings.chatShortcut, "host.chatKeyBad", "chat"));
    QUIMBLY_TRY(add(settings.panelShortcut, "host.panelKeyBad", "panel"));
    if (settings.vision) {
      QUIMBLY_TRY(add(settings.visionShortcut, "host.snipKeyBad", "vision"));
      if (!is_blank(settings.chatSnipShortcut)) {
        QUIMBLY_TRY(add(settings.chatSnipShortcut, "host.snipKeyBad", "chat-snip"));
      }
    }
    if (settings.translation) QUIMBLY_TRY(add(settings.translationShortcut, "host.translateKeyBad", "translate"));
  }
  QUIMBLY_TRY(add(settings.clipboardShortcut, "clip.badKey", "clipboard"));
  // Switched off, the companion's other combinations are free for other programs, but the chat panel's
  // stays the program's: its press says what the panel needs instead of reaching nothing.
  if (!settings.enabled) {
    if (auto accelerator = parse(settings.panelShortcut)) table.emplace(std::move(*accelerator), std::string(kPanelOff));
  }
  return table;
}

bool refresh_defaults(Settings& settings) {
  bool changed = false;
  for (const auto& rewrite : rewrites()) {
    std::string& text = settings.*rewrite.field;
    // Leaving today's default alone keeps `changed` false for it, so a second run over refreshed
    // settings reports nothing.
    if (text == rewrite.current) continue;
    bool earlier = std::ranges::find(rewrite.earlier, std::string_view(text)) != rewrite.earlier.end();
    if (!rewrite.suffix.empty()) {
      // With the suffix "S", the texts "Control+Alt+S", "Control+Alt+Shift+S" and
      // "Control+Alt+Shift+Super+S" all become "Control+Shift+4". Another spelling, such as
      // "ctrl+alt+s", is kept as it is.
      for (std::string_view prefix : {"Control+Alt+", "Control+Alt+Shift+", "Control+Alt+Shift+Super+"}) {
        if (text == std::string(prefix) + std::string(rewrite.suffix)) earlier = true;
      }
    }
    if (earlier) {
      text = rewrite.current;
      changed = true;
    }
  }
  return changed;
}

// ---- Bindings -----------------------------------------------------------------------------------------

Table Bindings::table() const {
  std::lock_guard lock(table_mutex_);
  return table_;
}

std::vector<Held> Bindings::held() const {
  std::lock_guard lock(table_mutex_);
  std::vector<Held> list;
  for (const auto& [accelerator, action] : held_) list.push_back({print(accelerator), action});
  return list;
}

void install(Bindings& bindings) {
  bindings.service_.set_handler([&bindings](const std::string& accelerator, platform::KeyState state) {
    handle_press(bindings, accelerator, state);
  });
}

void tell_held(Bindings& bindings) {
  // `held` locks the table's mutex, which is not recursive, so callers must have released it
  // before they come here. The list is read anew, so it may already show a later pass.
  bindings.actions_->held_changed(held_json(bindings.held()));
}

Status apply(Bindings& bindings, const Settings& settings) {
  bool held_changed = false;
  // The pass is a function of its own so that its lock is gone before the news goes out. A failed
  // pass leaves `held_changed` false, so nothing is told then.
  Status applied = apply_pass(bindings, settings, held_changed);
  if (held_changed) tell_held(bindings);
  return applied;
}

Status apply_pass(Bindings& bindings, const Settings& settings, bool& changed) {
  Table wanted = QUIMBLY_TRY(desired(settings));
  {
    std::lock_guard lock(bindings.settings_mutex_);
    // Stored before the pause check, so that settings applied during a pause are the ones `resume`
    // claims.
    bindings.settings_ = settings;
  }
  if (bindings.is_paused()) return ok();

  auto& service = bindings.service_;
  std::lock_guard lock(bindings.table_mutex_);
  Table& current = bindings.table_;
  std::vector<Accelerator> added;
  auto release_added = [&] {
    for (const auto& accelerator : added) (void)service.unregister_shortcut(print(accelerator));
  };
  std::vector<Accelerator> tolerated;
  // New combinations are claimed before old ones are released, so a refused claim can be undone
  // while the former shortcuts are still claimed.
  for (const auto& [accelerator, action] : wanted) {
    // Only the combination is compared; an action that changed arrives when `wanted` replaces the
    // table at the end.
    if (current.contains(accelerator)) continue;
    if (service.register_shortcut(print(accelerator))) {
      added.push_back(accelerator);
      continue;
    }
    // The default clipboard combination is often held by a clipboard manager; the program then goes
    // without it rather than refusing the whole settings.
    // Nor does a switched-off companion refuse its settings over the panel's combination.
    if ((action == "clipboard" && settings.clipboardShortcut == kDefaultClipboard) || action == kPanelOff) {
      tolerated.push_back(accelerator);
      continue;
    }
    release_added();
    return fail(locale::t("host.keyTaken"));
  }
  // Released combinations are collected first, since erasing the current entry inside this loop
  // would invalidate its iterator.
  std::vector<Accelerator> released;
  for (const auto& [accelerator, action] : current) {
    if (wanted.contains(accelerator)) continue;
    // Say the table holds A, B and C, and C and D are wanted: D is claimed, A released, then B's
    // release fails. D is given back, A is erased, and the table is left with B and C, both still
    // claimed.
    if (!service.unregister_shortcut(print(accelerator))) {
      // The table keeps mirroring what is claimed: this pass's claims go back, and what was already
      // released leaves the table.
      release_added();
      for (const auto& gone : released) current.erase(gone);
      return fail(locale::t("host.keyRelease"));
    }
    released.push_back(accelerator);
  }
  Table held;
  for (const auto& left_out : tolerated) {
    // The action must be read before the erase on the next line; the other way round, `at` would
    // throw.
    held.emplace(left_out, wanted.at(left_out));
    wanted.erase(left_out);
  }
  current = std::move(wanted);
  // Compared before the move below overwrites the old list. Actions count too: the same
  // combination held for another action is a change.
  changed = held != bindings.held_;
  bindings.held_ = std::move(held);
  return ok();
}

Status resume(Bindings& bindings) {
  // The exchange lets just one of two simultaneous calls see true, so the claims are made once per
  // pause.
  if (!bindings.paused_.exchange(false, std::memory_order_acq_rel)) return ok();
  std::optional<Settings> settings;
  {
    std::lock_guard lock(bindings.settings_mutex_);
    // Copied, so the settings' mutex is free again before the service is called.
    settings = bindings.settings_;
  }
  if (!settings) return ok();
  Table wanted = QUIMBLY_TRY(desired(*settings));
  if (claim_held(bindings, std::move(wanted))) tell_held(bindings);
  return ok();
}

// Claims what of `wanted` is not claimed yet, leaving out (held elsewhere) what cannot be claimed, and
// releases what is claimed but not wanted. True when the combinations held elsewhere changed.
bool claim_held(Bindings& bindings, Table wanted) {
  auto& service = bindings.service_;
  std::lock_guard lock(bindings.table_mutex_);
  // Looked at under the mutex because a pause sets the flag before it locks: an earlier pause is
  // seen here, and a later one waits and then releases what this pass claimed.
  if (bindings.is_paused()) return false;
  Table& current = bindings.table_;
  for (auto it = current.begin(); it != current.end();) {
    // An unwanted combination whose release fails stays in the table, because the service still
    // has it claimed.
    if (!wanted.contains(it->first) && service.unregister_shortcut(print(it->first))) {
      it = current.erase(it);
    } else {
      ++it;
    }
  }
  Table held;
  for (auto& [accelerator, action] : wanted) {
    if (auto claimed = current.find(accelerator); claimed != current.end()) {
      // Already claimed, so only the action is updated and the service is not called.
      claimed->second = action;
    } else if (service.register_shortcut(print(accelerator))) {
      current.emplace(accelerator, action);
    } else {
      held.emplace(accelerator, action);
    }
  }
  const bool changed = held != bindings.held_;
  bindings.held_ = std::move(held);
  return changed;
}

bool retry(Bindings& bindings) {
  auto& service = bindings.service_;
  bool changed = false;
  bool still_held = false;
  {
    // A pass under way decides the table itself; the next try comes soon enough.
    std::unique_lock lock(bindings.table_mutex_, std::try_to_lock);
    // The pause check comes after the lock is taken, for the same reason as in `claim_held`.
    if (!lock.owns_lock() || bindings.is_paused()) return false;
    Table& held = bindings.held_;
    for (auto it = held.begin(); it != held.end();) {
      if (service.register_shortcut(print(it->first))) {
        // The entry is copied into the binding table first, as the erase that follows invalidates
        // `it`.
        bindings.table_.insert(*it);
        it = held.erase(it);
        changed = true;
      } else {
        ++it;
      }
    }
    // Noted while the lock is held, since another pass may change the list once it is released.
    still_held = !held.empty();
  }
  if (changed) tell_held(bindings);
  return still_held;
}

json::Value held_json(const std::vector<Held>& held) {
  json::Value list = json::Value::array();
  for (const Held& one : held) list.push_back(json::Value{{"keys", one.keys}, {"action", one.action}});
  return list;
}

Status pause_shortcuts(Bindings& bindings, bool paused) {
  if (!paused) return resume(bindings);
  // The flag goes up before the lock is taken, so a resume or retry that locks afterwards finds it
  // set and claims nothing.
  bindings.paused_.store(true, std::memory_order_release);
  bool held_changed = false;
  {
    std::lock_guard lock(bindings.table_mutex_);
    for (const auto& [accelerator, action] : bindings.table_) {
      (void)bindings.service_.unregister_shortcut(print(accelerator));
    }
    bindings.table_.clear();
    // Read before the list is cleared; a second pause finds it empty and sends no news.
    held_changed = !bindings.held_.empty();
    bindings.held_.clear();
  }
  if (held_changed) tell_held(bindings);
  return ok();
}

void handle_press(Bindings& bindings, std::string_view accelerator, platform::KeyState state) {
  if (state != platform::KeyState::pressed) return;
  // Parsing the reported text makes the lookup independent of how the service spells the
  // combination.
  auto combination = parse(accelerator);
  if (!combination) return;
  std::string action;
  {
    std::unique_lock lock(bindings.table_mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    auto found = bindings.table_.find(*combination);
    if (found == bindings.table_.end()) return;
    // Copied, because a pass may erase the entry as soon as the lock is released.
    action = found->second;
  }
  // The lock is gone by now, so an action may itself apply settings or pause the shortcuts without
  // a deadlock.
  Actions& actions = *bindings.actions_;
  if (action == "chat") {
    actions.chat();
  } else if (action == "panel") {
    actions.panel();
  } else if (action == kPanelOff) {
    actions.panel_off();
  } else if (action == "vision") {
    actions.vision();
  } else if (action == "chat-snip") {
    actions.chat_snip();
  } else if (action == "translate") {
    actions.translate();
  } else {
    // "clipboard" is the one name from `desired` without a branch of its own; a new action needs
    // one above, or its press would land here.
    actions.clipboard();
  }
}

Status add_rows(commands::Table& table) {
  using commands::Mode;
  // The first row that cannot be added ends the function, and the second is then not tried.
  QUIMBLY_TRY(table.add(commands::row(
      "pause_shortcuts", Mode::sync, [](Bindings& bindings, bool paused) { return pause_shortcuts(bindings, paused); },
      commands::state<Bindings>, commands::key<bool>("paused"))));
  return table.add(commands::row(
      "shortcuts_held", Mode::sync, [](Bindings& bindings) -> Result<json::Value> { return held_json(bindings.held()); },
      commands::state<Bindings>));
}

}  // namespace quimbly::shortcuts
