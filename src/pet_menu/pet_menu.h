// The pet's own context menu: what a right click on the pet offers. Each feature contributes the entries
// it owns as a list of its own (`Entry`: a text, read when the menu opens, and the command the entry
// calls); `app/` gathers the lists in menu order and installs the menu on the shell, which asks for the
// entries each time the user opens the menu, so their texts follow the language of the moment. An entry
// calls its command as the pet's page would, with the arguments it gives when the menu opens (none by
// default), so that a switch can say and do what its state calls for at that moment.
//
// Threads: a Menu is built once and then only read; the shell asks for the entries on the main thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "platform/windows.h"

namespace quimbly::pet_menu {

struct Entry {
  std::function<std::string()> text;  // in the current language
  std::string command;
  // The command's arguments, read with the text when the menu opens. Empty: none ({}).
  std::function<json::Value()> args = {};
  // Whether the entry is offered, asked when the menu opens. Empty: always.
  std::function<bool()> shown = {};
};

class Menu {
 public:
  // Adds `entries` after those added before. Error: "pet menu entry `<command>` added twice" (nothing is
  // added then).
  Status add(const std::vector<Entry>& entries);

  // The entries offered now (`shown`), in menu order, their texts as they read now.
  std::vector<platform::MenuEntry> entries() const;

 private:
  std::vector<Entry> entries_;
};

// Makes `menu` the pet window's own menu; no other window of the program has one.
void install(platform::Windows& windows, Menu menu);

}  // namespace quimbly::pet_menu
