/*
 * Decides which persona text applies to a pet, lets the user replace it, and uses it to have the
 * brain write a greeting. `get` takes the saved text from `profiles` or falls back to
 * `default_persona`; `get_persona` and `greet_user` both go through it with the pet that chat::pet
 * reports. `save_persona` reads the same file, changes one entry and publishes the whole map.
 * `profiles` takes no lock, so its callers hold `lock()`.
 */
#include "persona/persona.h"

#include <cerrno>
#include <utility>

#include "base/files.h"
#include "base/json_files.h"
#include "base/json_reader.h"
#include "base/utf8.h"
#include "brain/supervisor.h"
#include "chat/bubble.h"
#include "library/pet_commands.h"
#include "library/pets.h"
#include "locale/locale.h"

namespace quimbly::persona {

// The mutex is not recursive: code that holds it must not call `get` or `save_persona`, which lock
// it again.
std::mutex& lock() {
  static std::mutex the_lock;
  return the_lock;
}

Result<std::map<std::string, std::string>> profiles(const std::filesystem::path& companion_dir) {
  auto text = files::read(companion_dir / kFileName);
  if (!text) {
    // Only a missing file counts as no personas. Treating another read error as empty would let
    // the next save replace entries that merely could not be read.
    if (text.error() == files::os_error(ENOENT)) return std::map<std::string, std::string>{};
    return fail(std::move(text).error());
  }
  auto saved = json::read_text<std::map<std::string, std::string>>(*text);
  if (!saved) return fail(locale::t("host.personaBad"));
  return std::move(saved).value();
}

std::string default_persona(std::string_view description) {
  const std::string_view locale_id = locale::current();
  const std::string shown = library::localize_pimsy_desc(library::kSamplePetId, description, locale_id);
  const std::string_view style_text = style_along(locale::fallback_chain(locale_id));
  // Lengths are in characters, not bytes. With a style of 400 the room is 1500 - 1 - 400 = 1099,
  // so the whole is at most 1500. A style at or over the limit gets room 0, as the unsigned
  // subtraction could otherwise wrap to a huge number.
  const std::size_t style_length = utf8::count(style_text);
  // Room for the description and its line break.
  const std::size_t room = style_length >= kLimit ? 0 : kLimit - 1 - style_length;
  const std::string_view cut = utf8::truncate(shown, room);
  if (cut.empty()) return std::string(style_text);
  std::string out(cut);
  out += '\n';
  out += style_text;
  return out;
}

Result<std::string> get(const std::filesystem::path& companion_dir, std::string_view pet_id,
                        std::string_view description) {
  std::lock_guard guard(lock());
  auto saved = QUIMBLY_TRY(profiles(companion_dir));
  // Presence decides, not content: a saved empty text is returned as it is and does not bring the
  // default back.
  if (auto found = saved.find(std::string(pet_id)); found != saved.end()) return found->second;
  return default_persona(description);
}

Result<json::Value> get_persona(const State& state, const std::filesystem::path& companion_dir) {
  chat::ActivePet pet = QUIMBLY_TRY(chat::pet(state));
  std::string text = QUIMBLY_TRY(get(companion_dir, pet.id, pet.description));
  return json::Value{{"defaultText", default_persona(pet.description)}, {"petId", pet.id}, {"text", std::move(text)}};
}

Status save_persona(const State& state, const std::filesystem::path& companion_dir, std::string_view pet_id,
                    const std::optional<std::string>& text) {
  chat::ActivePet pet = QUIMBLY_TRY(chat::pet(state));
  if (pet_id != pet.id) return fail(locale::t("host.petSwitched"));
  if (text && utf8::count(*text) > kLimit) return fail(locale::t("host.personaLimit"));
  std::lock_guard guard(lock());
  auto saved = QUIMBLY_TRY(profiles(companion_dir));
  if (text) {
    saved[pet.id] = *text;
  } else {
    saved.erase(pet.id);
  }
  // Starting from an object makes an empty map come out as {}, which `profiles` can read back; a
  // null would be rejected.
  json::Value file = json::Value::object();
  for (auto& [id, persona] : saved) file[id] = std::move(persona);
  return json_files::publish_json(companion_dir / kFileName, file);
}

Status greet_user(const Greeting& greeting) {
  chat::ActivePet pet = QUIMBLY_TRY(chat::pet(greeting.state));
  // `get` releases the lock when it returns, so saves are not held up while the brain call below
  // blocks.
  std::string personality = QUIMBLY_TRY(get(greeting.folder.dir(), pet.id, pet.description));
  brain::Client client = QUIMBLY_TRY(greeting.brain.client());
  json::Value request{{"pet", {{"displayName", pet.name}, {"personality", std::move(personality)}}},
                      {"text", locale::t("host.firstHello")}};
  json::Value reply = QUIMBLY_TRY(client.call("preview", std::move(request)));
  // A view into `reply`, which has to stay unchanged until the text is copied into the bubble.
  std::string_view text;
  if (reply.is_object()) {
    if (auto found = reply.find("text"); found != reply.end() && found->is_string()) {
      text = utf8::trim(found->get_ref<const std::string&>());
    }
  }
  // A reply without usable text ends in success, with neither wave nor bubble. The wave's own
  // result is discarded, so a failed wave does not stop the bubble.
  if (text.empty()) return ok();
  (void)greeting.desk.pages->emit_to(library::pet_commands::kPetWindow, library::pet_commands::kPlayActionEvent,
                                     json::Record("waving"));
  json::Value bubble = chat::payload(greeting.clock, "greeting");
  bubble["text"] = std::string(text);
  return chat::show(greeting.desk, greeting.chat, bubble, true);
}

Status add_rows(commands::Table& table) {
  using commands::Mode;
  QUIMBLY_TRY(table.add(commands::row(
      "get_persona", Mode::sync,
      [](State& state, const companion::Folder& folder) { return get_persona(state, folder.dir()); },
      commands::state<State>, commands::state<companion::Folder>)));
  QUIMBLY_TRY(table.add(commands::row(
      "save_persona", Mode::sync,
      [](State& state, const companion::Folder& folder, const std::string& pet_id, const std::optional<std::string>& text) {
        return save_persona(state, folder.dir(), pet_id, text);
      },
      commands::state<State>, commands::state<companion::Folder>, commands::key<std::string>("petId"),
      commands::optional<std::string>("text"))));
  return table.add(commands::row(
      "greet_user", Mode::async,
      [](State& state, const companion::Folder& folder, const host::BrainCalls& brain, platform::Windows& windows,
         platform::Displays& displays, platform::PageChannel& pages, chat::Chat& chat, clock::Clock& clock) {
        // The greeting only borrows these objects; they must outlive the blocking call.
        return greet_user({.state = state,
                           .folder = folder,
                           .brain = brain,
                           .desk = {windows, displays, pages},
                           .chat = chat,
                           .clock = clock});
      },
      commands::state<State>, commands::state<companion::Folder>, commands::state<host::BrainCalls>, commands::windows,
      commands::displays, commands::pages, commands::state<chat::Chat>, commands::clock)
                       // The brain's "preview" may take 420 s.
                       .answers_late());
}

}  // namespace quimbly::persona
