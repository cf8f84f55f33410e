// Synthetic keys delivered to the applications in memory (sim/applications.h), which behave as real
// ones do: the copy key (Control+C, or Control+Shift+C for a terminal) puts the frontmost application's
// selection on the clipboard (sim/clipboard.h) when it copies at all and something is selected; its paste key (Control+V, or Control+Shift+V for a
// terminal) makes it take the clipboard's text, which it records; the other paste key is heard but
// pastes nothing. Keys reach only the frontmost application.
//
// Thread-safe: every method locks; the hook is called without the lock held.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/sim/applications.h"
#include "platform/sim/clipboard.h"
#include "platform/synthetic_keys.h"

namespace quimbly::platform::sim {

class SyntheticKeys final : public platform::SyntheticKeys {
 public:
  // `applications` and `clipboard` outlive this.
  SyntheticKeys(const Applications& applications, Clipboard& clipboard);

  // ---- platform::SyntheticKeys ----
  bool send_key(Pid pid, SyntheticKey key) override;

  // ---- What tests script ----

  // Called (without the lock) after a synthetic key reached the frontmost application.
  void on_key(std::function<void(Pid, SyntheticKey)> hook);
  // Makes `send_key` fail (the events cannot be made).
  void set_keys_fail(bool fail);
  // Every key delivered, in order.
  std::vector<std::pair<Pid, SyntheticKey>> keys() const;
  // Every text the application took on a paste key, in order.
  std::vector<std::string> pasted(Pid pid) const;

 private:
  const Applications& applications_;
  Clipboard& clipboard_;
  mutable std::mutex mutex_;
  std::shared_ptr<std::function<void(Pid, SyntheticKey)>> key_hook_;
  bool keys_fail_ = false;
  std::vector<std::pair<Pid, SyntheticKey>> keys_;
  std::map<Pid, std::vector<std::string>> pasted_;
};

}  // namespace quimbly::platform::sim
