// The screen snips wired to the program: the services they use, looked up when used.
#pragma once

#include "core/app.h"

namespace quimbly::snip_plugs {

// Registers the managed `snip::Snips` over the App's windows, pages and screen capture (which must be
// registered), the permission switches, the tips, the chat, the chat panel, the bubble and the
// companion's settings and brain.
void register_snips(app::App& app);

}  // namespace quimbly::snip_plugs
