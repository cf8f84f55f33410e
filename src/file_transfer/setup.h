// The holding area in the running program: opened during start-up, its window-event hook, and the pet
// window's placement and sizing handed to its geometry.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/result.h"
#include "core/app.h"
#include "file_transfer/lab.h"
#include "file_transfer/staging.h"
#include "platform/windows.h"

namespace quimbly::file_transfer {

// Opens the holding area (`open`) with the pet size of the settings, registers it as the App's
// `state::Lab`, and clears the staging folder's orphans on the worker pool, away from the first frame.
// Errors: `open`'s; they stop start-up.
// Then starts the pointer tracker; `focusing` says whether the focus timer runs.
Status setup(app::App& app, std::uint32_t pet_size, staging::Places places, std::function<bool()> focusing = {});

// The registered Lab, or null before `setup`.
std::shared_ptr<state::Lab> registered(app::App& app);

// The window-event hook (drops.h's `handle` with the App's parts).
void on_window_event(app::App& app, const platform::WindowEvent& event);

}  // namespace quimbly::file_transfer
