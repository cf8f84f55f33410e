// The phone link wired to the program: the windows it tells, the bubble, the "localNetwork" switch,
// the machine's network and Downloads folder, the active pet, the tips and the file manager.
#pragma once

#include <filesystem>
#include <memory>

#include "core/app.h"
#include "phone/link.h"

namespace quimbly::phone_plugs {

// Registers the managed `phone::Phone`; its `phone.json` is in the companion folder once that is open.
void register_phone(app::App& app);

}  // namespace quimbly::phone_plugs
