// The phone link as the phone benchmarks run it: on 127.0.0.1 at any free port, on the system clock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "phone/link.h"
#include "platform/linux/system_clock.h"

namespace bench_phone {

// A link whose companion folder is `dir`.
inline quimbly::phone::Plugs link_plugs(const std::filesystem::path& dir) {
  quimbly::phone::Plugs plugs;
  plugs.companion_dir = [dir]() -> quimbly::Result<std::filesystem::path> { return dir; };
  plugs.clock = &quimbly::platform::linux_::system_clock();
  plugs.lan_address = [] { return std::optional<std::string>("192.168.1.5"); };
  plugs.pet_name = []() -> quimbly::Result<std::string> { return std::string("Pimsy"); };
  plugs.bind_address = "127.0.0.1";
  plugs.ports = {0};
  return plugs;
}

}  // namespace bench_phone
