// The voice's commands: the settings (`get_voice`, `save_voice`, `save_voice_key`,
// `set_voice_enabled`, each change followed by "voice-changed" to every window) and speech
// (`test_voice`, `stop_speech`, and `list_voice_options` for the Quimbly window only).
#pragma once

#include <filesystem>
#include <vector>

#include "base/result.h"
#include "core/commands.h"
#include "pet_menu/pet_menu.h"

namespace quimbly::voice {

// The seven rows. Errors: `Table::add`'s.
Status add_rows(commands::Table& table);

// The pet menu's mute entry for the companion folder `companion_dir`: "Mute" while the voice is on,
// "Unmute" while it is off, read when the menu opens; it calls `set_voice_enabled` with the other state.
// `set_voice_enabled` refuses to switch the voice on while no service is chosen ("host.voiceNoService");
// called from the pet window it opens the Quimbly window on its voice section instead, which says so.
std::vector<pet_menu::Entry> pet_menu_entries(std::filesystem::path companion_dir);

}  // namespace quimbly::voice
