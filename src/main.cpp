// The `quimbly` executable: chooses the desktop and hands over to the runtime.
#include <iostream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "core/app_runtime.h"
#include "locale/linux_languages.h"
#include "locale/locale.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "platform/sim_services.h"

int main(int argc, char** argv) {
  using namespace quimbly;
  std::vector<std::string> args(argv, argv + argc);
  locale::set_preferred_languages_source(&locale::linux_preferred_languages);
  // No real desktop shell exists yet; the in-process one runs the program headless.
  platform::sim::Desktop desktop(platform::folders_from_environment());
  return app_runtime::run({
      .args = std::move(args),
      .desktop = desktop.services(),
      .clock = clock::system(),
      .err = std::cerr,
      .watch_exit_signals = &platform::watch_exit_signals,
      .on_ready = {},
  });
}
