// The voice's commands: the settings (`get_voice`, `save_voice`, `save_voice_key`,
// `set_voice_enabled`, each change followed by "voice-changed" to every window) and speech
// (`test_voice`, `stop_speech`, and `list_voice_options` for the Quimbly window only).
#pragma once

#include "base/result.h"
#include "core/commands.h"

namespace quimbly::voice {

// The seven rows. Errors: `Table::add`'s.
Status add_rows(commands::Table& table);

}  // namespace quimbly::voice
