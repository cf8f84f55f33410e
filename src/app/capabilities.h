// What the program's features offer one another: each capability is registered once, by the feature
// that offers it, in `offered`, and read from there by the wiring of the features that use it. A
// capability no feature offers stays empty, and its users behave as the feature's absence asks (nothing
// spoken, nothing held to attach, every snip card gone, no catalogue, no tool cards' servers).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "chat/turn/features.h"
#include "core/app.h"

namespace quimbly::capabilities {

struct Capabilities {
  // Speaks `text` in the companion's voice when the voice is on.
  std::function<void(std::string_view text)> speak;
  // The voice a chat answer is spoken with, from the companion folder; none when no voice is set up. It
  // may carry a key: never log it or put it in an error.
  std::function<std::optional<json::Value>(const std::filesystem::path& companion_dir)> voice;
  // The paths of the items the file holding area holds now (their staged copies).
  std::function<std::vector<std::string>()> held_paths;
  // The files and picture of the snip card of `generation`. Errors: the card's texts.
  std::function<Result<chat::turn::SnipInput>(std::uint64_t generation)> snip_input;
  // The document library's catalogue text for the brain, from the library folder.
  std::function<Result<std::string>(const std::filesystem::path& library_dir)> catalog;
  // The tool cards' servers of the data folder, offered to the brain beside the outside tool servers.
  std::function<Result<std::vector<json::Value>>(const std::filesystem::path& data_dir)> tool_servers;
};

// What the program's features offer, one registration a feature. `app` must outlive what it returns.
Capabilities offered(app::App& app);

}  // namespace quimbly::capabilities
