/*
 * Stands in for the keyboard path between the program and other applications. `send_key` checks
 * the target, records the key, moves text to or from the clipboard, and then calls the hook, all
 * on the calling thread.
 */
#include "platform/sim/synthetic_keys.h"

namespace quimbly::platform::sim {

SyntheticKeys::SyntheticKeys(const Applications& applications, Clipboard& clipboard)
    : applications_(applications), clipboard_(clipboard) {}

bool SyntheticKeys::send_key(Pid pid, SyntheticKey key) {
  std::shared_ptr<std::function<void(Pid, SyntheticKey)>> hook;
  {
    std::lock_guard lock(mutex_);
    if (keys_fail_) return false;
    auto front = applications_.frontmost();
    // A refused key leaves no trace: it is not recorded, moves no text and calls no hook.
    if (!front || front->pid != pid) return false;
    auto app = applications_.find(pid);
    if (!app) return false;
    keys_.emplace_back(pid, key);
    if (key == SyntheticKey::copy || key == SyntheticKey::terminal_copy) {
      // A terminal copies only on its own copy key, any other application only on Control+C.
      if (app->copies && !app->selection.empty() && app->terminal == (key == SyntheticKey::terminal_copy))
        clipboard_.other_program_writes({BoardItem{{{std::string(board_type::text), app->selection}}}}, app->id);
    } else if (app->terminal == (key == SyntheticKey::terminal_paste)) {
      // A terminal takes only its own paste key; any other application only Control+V.
      std::string text;
      // The first non-empty text on the board wins. With none, an empty string is still recorded,
      // so the paste is counted.
      for (const auto& item : clipboard_.board())
        for (const auto& [type, bytes] : item.data)
          if (type == board_type::text && text.empty()) text = bytes;
      pasted_[pid].push_back(text);
    }
    // Sharing ownership keeps the function alive through the call below, even if `on_key` replaces
    // it meanwhile.
    hook = key_hook_;
  }
  if (hook && *hook) (*hook)(pid, key);
  return true;
}

void SyntheticKeys::on_key(std::function<void(Pid, SyntheticKey)> hook) {
  std::lock_guard lock(mutex_);
  // An empty function is stored as null, which removes the hook.
  key_hook_ = hook ? std::make_shared<std::function<void(Pid, SyntheticKey)>>(std::move(hook)) : nullptr;
}

void SyntheticKeys::set_keys_fail(bool fail) {
  std::lock_guard lock(mutex_);
  keys_fail_ = fail;
}

std::vector<std::pair<Pid, SyntheticKey>> SyntheticKeys::keys() const {
  std::lock_guard lock(mutex_);
  return keys_;
}

std::vector<std::string> SyntheticKeys::pasted(Pid pid) const {
  std::lock_guard lock(mutex_);
  auto it = pasted_.find(pid);
  return it == pasted_.end() ? std::vector<std::string>{} : it->second;
}

}  // namespace quimbly::platform::sim
