// The companion's running state plugged into a test's App the way the program plugs it at set-up: the
// App's shell and clock, the App's global shortcuts (their bindings must be registered for a sync to
// succeed), its chat state (when registered) and a table of the brain's notifications.
#pragma once

#include <memory>
#include <utility>

#include "brain/hooks/hooks.h"
#include "chat/chat.h"
#include "companion/runtime/companion.h"
#include "core/app.h"
#include "core/shortcuts.h"

namespace quimbly::testing {

inline void plug(companion::runtime::Companion& companion, app::App& app,
                 brain::hooks::Notifications notifications = {}) {
  auto chat = app.state<chat::Chat>();
  companion.plug({
      .shell = app.shell(),
      .clock = app.clock(),
      .apply_shortcuts = [&app](const shortcuts::Settings& settings) { return shortcuts::apply(app, settings); },
      .chat = chat ? *chat : nullptr,
      .notifications = std::move(notifications),
  });
}

}  // namespace quimbly::testing
