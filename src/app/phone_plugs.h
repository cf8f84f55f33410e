// The phone link wired to the program: the windows it tells, the bubble, the "localNetwork" switch,
// the machine's network and Downloads folder, the active pet, the tips and the file manager.
#pragma once

#include <filesystem>
#include <memory>

#include "core/app.h"
#include "phone/link.h"

namespace quimbly::phone_plugs {

// The link of the companion folder `companion_dir`, for the App's life.
std::shared_ptr<phone::Phone> make_phone(app::App& app, const std::filesystem::path& companion_dir);

}  // namespace quimbly::phone_plugs
