// What the program's features offer one another, as the program's objects hold it: each capability is a
// method of `Offered`, answered by the feature that offers it from the program object's members, and
// read by the wiring of the features that use it. A capability whose feature is not there (yet) answers
// as the feature's absence asks (nothing spoken, no voice, nothing held to attach, every snip card gone).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/program.h"
#include "base/json.h"
#include "base/result.h"
#include "chat/turn/features.h"
#include "core/threads.h"

namespace quimbly::capabilities {

// Cheap to copy (two references); `threads` and `program` must outlive it.
class Offered {
 public:
  Offered(app::Threads& threads, const app::Program& program) : threads_(threads), program_(program) {}

  // Speaks `text` in the companion's voice when the voice is on (on the worker pool).
  void speak(std::string_view text) const;
  // The voice a chat answer is spoken with, from the companion folder; none when no voice is set up. It
  // may carry a key: never log it or put it in an error.
  std::optional<json::Value> voice(const std::filesystem::path& companion_dir) const;
  // The paths of the items the file holding area holds now (their staged copies).
  std::vector<std::string> held_paths() const;
  // The files and picture of the snip card of `generation`. Errors: the card's texts.
  Result<chat::turn::SnipInput> snip_input(std::uint64_t generation) const;
  // The document library's catalogue text for the brain, from the library folder.
  Result<std::string> catalog(const std::filesystem::path& library_dir) const;
  // The tool cards' servers of the data folder, offered to the brain beside the outside tool servers.
  Result<std::vector<json::Value>> tool_servers(const std::filesystem::path& data_dir) const;

 private:
  app::Threads& threads_;
  const app::Program& program_;
};

}  // namespace quimbly::capabilities
