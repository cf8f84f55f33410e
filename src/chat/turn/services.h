// What the chat turn needs from features that sit above it or are not part of the program yet, lent by
// the program at set-up. Each plug says what the turn does when it is empty (the feature is absent).
//
// Threads: the plugs are called on the worker pool, one turn at a time; each must be safe to call from
// any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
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

// Starts a background thread of the program, joined before the program ends. Error: "failed to spawn
// thread".
using StartThread = std::function<Status(std::function<void()>)>;

struct Services {
  // The document library's catalogue text for the brain, from the library folder. Empty: "" (no files).
  std::function<Result<std::string>(const std::filesystem::path& library_dir)> catalog;
  // The tool cards' servers of the data folder, added to the enabled outside tool servers. Empty: none.
  std::function<Result<std::vector<json::Value>>(const std::filesystem::path& data_dir)> tool_servers;
  // The voice the answer is spoken with, from the companion folder; none when no voice is set up. It may
  // carry a key: never log it or put it in an error. Empty: none.
  std::function<std::optional<json::Value>(const std::filesystem::path& companion_dir)> voice;
  // The files and picture of the snip card of `generation`. Errors: the card's texts. Empty: every snip
  // card is gone (t("host.snipAgain")).
  std::function<Result<SnipInput>(std::uint64_t generation)> snip_input;
  // Whether a focus round runs (for the feature tips). Empty: false.
  std::function<bool()> focusing;
  // The program's threads, for the memory review. Empty: no review thread can start.
  StartThread start_thread;
};

}  // namespace quimbly::chat::turn
