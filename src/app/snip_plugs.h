// The screen snips wired to the program: the services they use, looked up when used.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "chat/turn/services.h"
#include "core/app.h"

namespace quimbly::snip_plugs {

// Registers the managed `snip::Snips` over the App's windows, pages and screen capture (which must be
// registered), the permission switches, the tips, the chat, the chat panel, the bubble and the
// companion's settings and brain.
void register_snips(app::App& app);

// Registers the managed `snip_card::Cards` over the App's windows, pages and displays, the companion's
// settings and brain, the text recognizer (when the desktop has one), the program's threads and the
// bubble.
void register_cards(app::App& app);

// The snip card of `generation` as a chat turn's input: its text file, and its picture when the model
// can see. Errors: the card's texts; "host.snipAgain" when the cards are not registered.
Result<chat::turn::SnipInput> snip_input(app::App& app, std::uint64_t generation);

}  // namespace quimbly::snip_plugs
