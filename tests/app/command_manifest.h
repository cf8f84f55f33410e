// The program's whole command vocabulary, as the tests know it: every name a page may call, its mode,
// the part of the program that answers it, which windows may call it and the locale key of the text that
// refuses the others. The program itself has no such list: its table is what the modules add.
//
// A name marked `planned` has no row yet. When a feature lands, its names flip to `built`; the program
// table test fails while a built row is marked planned, a planned one has a row, or a row differs here.
#pragma once

#include <span>
#include <string_view>

#include "core/commands.h"

namespace quimbly::testing {

// The part of the program that answers a command.
enum class Owner {
  core,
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

enum class Stage { built, planned };

struct CommandEntry {
  std::string_view name;
  commands::Mode mode;
  Owner owner;
  commands::WindowCheck window;
  std::string_view refusal_key;  // locale key of the text that refuses other windows, else empty
  Stage stage;
};

// Every command: by owner, then by name.
std::span<const CommandEntry> command_manifest();

}  // namespace quimbly::testing
