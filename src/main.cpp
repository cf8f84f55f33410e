// The `quimbly` executable: chooses the desktop and hands over to the runtime.
#include <iostream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "core/app_runtime.h"
#include "locale/linux_languages.h"
#include "locale/locale.h"
#include "platform/environment.h"
#include "platform/page_bridge.h"
#include "platform/process.h"
#include "platform/sim_services.h"

int main(int argc, char** argv) {
  using namespace quimbly;
  std::vector<std::string> args(argv, argv + argc);
  locale::set_preferred_languages_source(&locale::linux_preferred_languages);
  // No real desktop shell exists yet; the in-process one runs the program headless.
  const platform::Folders folders = platform::folders_from_environment();
  platform::sim::Desktop desktop(folders);
  // Without a desktop shell the pages are served on loopback, so a browser can be any window's page.
  std::unique_ptr<platform::PageBridge> bridge;
  auto open_pages = [&](app::App&) {
    auto started = platform::PageBridge::start(desktop.shell, folders, std::string(app_runtime::kIdentifier),
                                               platform::program_windows());
    if (!started) {
      std::cerr << "pages unavailable: " << started.error() << std::endl;
      return;
    }
    bridge = std::move(*started);
    std::cout << bridge->url("quimbly") << std::endl;
  };
  return app_runtime::run({
      .args = std::move(args),
      .desktop = desktop.services(),
      .clock = clock::system(),
      .err = std::cerr,
      .watch_exit_signals = &platform::watch_exit_signals,
      .on_ready = open_pages,
  });
}
