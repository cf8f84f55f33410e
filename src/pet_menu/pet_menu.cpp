/*
 * Collects menu entries under unique commands and gives the shell a source that works out
 * visibility, text and arguments anew at each request.
 */
#include "pet_menu/pet_menu.h"

#include <algorithm>

#include "platform/window_labels.h"

namespace quimbly::pet_menu {

Status Menu::add(const std::vector<Entry>& entries) {
  for (auto at = entries.begin(); at != entries.end(); ++at) {
    auto same = [&](const Entry& other) { return other.command == at->command; };
    // The second search stops before `at`, so an entry is not compared with itself; inserting
    // waits until all have passed, which keeps a failed list out entirely.
    if (std::ranges::any_of(entries_, same) || std::any_of(entries.begin(), at, same)) {
      return fail("pet menu entry `{}` added twice", at->command);
    }
  }
  entries_.insert(entries_.end(), entries.begin(), entries.end());
  return ok();
}

std::vector<platform::MenuEntry> Menu::entries() const {
  std::vector<platform::MenuEntry> read;
  read.reserve(entries_.size());
  for (const Entry& entry : entries_) {
    if (entry.shown && !entry.shown()) continue;
    // Calling an empty std::function throws, so each is tested first.
    read.push_back({entry.text ? entry.text() : entry.command, entry.command,
                    entry.args ? entry.args() : json::Value::object()});
  }
  return read;
}

void install(platform::Windows& windows, Menu menu) {
  windows.set_context_menu_source([menu = std::move(menu)](std::string_view label) {
    return label == window_labels::kPet ? menu.entries() : std::vector<platform::MenuEntry>{};
  });
}

}  // namespace quimbly::pet_menu
