// The pets' personas. A persona is a text of at most 1500 characters (Unicode scalar values) telling the
// brain how the pet talks and behaves. Saved ones live in "personas.json" in the companion folder, one
// JSON object mapping pet ids to their texts (any string, empty included); the file exists only once a
// persona was saved and is always written whole, keys sorted. A pet without a saved persona uses the
// default: its description, a line break and a speaking-style text in the user's language.
//
// Threads: every function may be called from any thread. `lock()` is held while the file is read for a
// persona and over the whole read-modify-write of a save, so two saves never lose each other's entry.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"
#include "chat/chat.h"
#include "companion/folder/folder.h"
#include "host/brain_calls.h"
#include "core/commands.h"
#include "core/state.h"
#include "platform/shell_parts.h"

namespace quimbly::persona {

inline constexpr std::size_t kLimit = 1500;
inline constexpr std::string_view kFileName = "personas.json";

// The one lock over "personas.json".
std::mutex& lock();

// The speaking-style text of `locale_id` ("en", "zh", "zh-TW", "ja" or "ko"), without its final line
// break; none for any other id.
std::optional<std::string_view> style(std::string_view locale_id);

// The style of the first locale of `chain` that has one (ids without one are passed over); simplified
// Chinese when none has.
std::string_view style_along(const std::vector<std::string>& chain);

// The saved personas of `companion_dir`; empty when the file does not exist. Errors: the system's read
// text; t("host.personaBad") when the file is not one JSON object of strings.
Result<std::map<std::string, std::string>> profiles(const std::filesystem::path& companion_dir);

// The built-in persona for a pet described by `description`, in the current locale: the description
// (the sample pet's stock one in the user's language), cut so that the whole stays within the limit,
// a line break, and the style of the first locale of the current fallback chain that has one
// (simplified Chinese when none has); the style alone when the cut description is empty.
std::string default_persona(std::string_view description);

// The persona in use for pet `pet_id`: its saved text, else the default. Errors: those of `profiles`.
Result<std::string> get(const std::filesystem::path& companion_dir, std::string_view pet_id,
                        std::string_view description);

// The command `get_persona`: {"defaultText", "petId", "text"} of the active pet. Errors: those of
// chat::pet and `get`.
Result<json::Value> get_persona(const State& state, const std::filesystem::path& companion_dir);

// The command `save_persona`: sets (or, for a null text, removes) the saved persona of `pet_id`, which
// must be the active pet, and writes the whole file. Errors, in this order: chat::pet's;
// t("host.petSwitched") for another pet; t("host.personaLimit") past the limit; `profiles`' (a damaged
// file is never overwritten); the write's.
Status save_persona(const State& state, const std::filesystem::path& companion_dir, std::string_view pet_id,
                    const std::optional<std::string>& text);

// What the first hello works with.
struct Greeting {
  const State& state;
  const companion::Folder& folder;
  const host::BrainCalls& brain;
  platform::WindowsDisplaysAndPages desk;
  chat::Chat& chat;
  const clock::Clock& clock;
};

// The command `greet_user`: the brain's "preview" writes a first hello in the active pet's voice; a
// reply with text (trimmed) makes the pet wave and opens the bubble on it, focused. Blocks for the
// brain's answer. Errors: chat::pet's, `get`'s, the brain's ("disabled" when it does not run) and the
// bubble's.
Status greet_user(const Greeting& greeting);

// The rows "get_persona", "save_persona" (synchronous) and "greet_user" (asynchronous; its answer may
// come late, as the brain's "preview" may take 420 s). Errors: `Table::add`'s.
Status add_rows(commands::Table& table);

}  // namespace quimbly::persona
