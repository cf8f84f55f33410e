// The program's whole command vocabulary: every name a page may call (221), its mode, its owner
// and whether it looks at the calling window.
//
// This is the one list of names. The dispatcher's table (commands.h) accepts rows only for names in it
// and with the mode it gives; a name without a row is answered as unknown, and `missing_commands`
// tells which names have none.
//
// The commands that only some windows may call check the caller themselves through `check_caller`; the
// dispatcher checks nothing but the name.
#pragma once

#include <span>
#include <string_view>

#include "base/result.h"

namespace quimbly::commands {

enum class Mode { sync, async };

// The part of the program that answers a command.
enum class Owner {
  core = 1,
  library,
  wardrobe,
  companion,
  brain,
  conversation,
  teaching,
  memory,
  planner,
  clipboard,
  screen,
  phone,  // the phone link and the holding area for dropped files
};

enum class WindowCheck {
  none,          // takes no window (or any window may call it)
  uses_window,   // works on the calling window; any window may call it
  main_only,     // only the window labelled "quimbly"
  main_or_chat,  // only "quimbly" or "chat"
};

struct CommandName {
  std::string_view name;
  Mode mode;
  Owner owner;
  WindowCheck window;
  std::string_view refusal_key;  // locale key of the text that refuses other windows, else empty
};

// All 221 names: by owner, then by name.
std::span<const CommandName> all_commands();

// The entry of `name` (compared byte for byte), or null.
const CommandName* find_command(std::string_view name);

// For the commands that accept only some windows: ok when `label` (compared whole, byte for byte) is
// accepted, else the refusal text of the command in the current locale ("Settings can only be changed
// in the main window", ...). Ok for every other command.
Status check_caller(std::string_view command, std::string_view label);

}  // namespace quimbly::commands
