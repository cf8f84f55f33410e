// What the chat turn draws from features that sit above it, which the program gives at set-up. Each
// answer as given here is the one of an absent feature; the program's side overrides them.
//
// Threads: called on the worker pool, one turn at a time; each answer must be safe to give from any
// thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "attachments/attachments.h"
#include "base/json.h"
#include "base/result.h"
#include "chat_images/chat_images.h"
#include "companion/folder/folder.h"
#include "companion/settings_view.h"
#include "host/brain_calls.h"
#include "memory/live.h"

namespace quimbly::chat::turn {

// What a turn and its memory review take of the companion, each handle on its own; all live as long as
// the program.
struct CompanionHandles {
  const companion::Folder& folder;
  const host::BrainCalls& brain;
  const companion::SettingsView& settings;
  const memory::Live& memory;  // its switch, read by the review
};

// What a snip card gives a question: its files (the recognized text as one file when the model cannot
// see) and its picture, when it has one.
struct SnipInput {
  std::vector<attachments::AttachedFile> files;
  std::optional<chat_images::Picture> picture;
};

// The document library, the tool cards, the voice, the snip cards and the focus timer, as a turn asks
// them.
class Features {
 public:
  virtual ~Features() = default;

  // The document library's catalogue text for the brain, from the library folder. Absent: "" (no
  // files).
  virtual Result<std::string> catalog(const std::filesystem::path& library_dir) const;
  // The tool cards' servers of the data folder, added to the enabled outside tool servers. Absent: none.
  virtual Result<std::vector<json::Value>> tool_servers(const std::filesystem::path& data_dir) const;
  // The voice the answer is spoken with, from the companion folder; none when no voice is set up. It may
  // carry a key: never log it or put it in an error. Absent: none.
  virtual std::optional<json::Value> voice(const std::filesystem::path& companion_dir) const;
  // The files and picture of the snip card of `generation`. Errors: the card's texts. Absent: every snip
  // card is gone (t("host.snipAgain")).
  virtual Result<SnipInput> snip_input(std::uint64_t generation) const;
  // Whether a focus round runs (for the feature tips). Absent: false.
  virtual bool focusing() const;
};

}  // namespace quimbly::chat::turn
