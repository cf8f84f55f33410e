/*
 * Gathers what one chat turn sends to the brain and lays it out as a single JSON object.
 * memory_now renders the pet's present persona and notebooks as text; context instead parses the
 * text held by the begun turn, so changes made to the notebooks since then do not reach it. The
 * reads that can end the turn with an error come first, and the object is built only once they
 * have succeeded.
 */
#include "chat/turn/context.h"

#include <string>
#include <utility>

#include "history/turn_records.h"
#include "locale/locale.h"
#include "memory/store.h"
#include "persona/persona.h"
#include "pet/pet_action.h"

namespace quimbly::chat::turn {
namespace {

// The stored memory's text of `key`, when it is one; "" otherwise.
std::string section(const json::Value& stored, const char* key) {
  // Any valid JSON may arrive here, even an array or a number; find is called on objects only, and
  // the rest take the same path as a missing key.
  auto found = stored.is_object() ? stored.find(key) : stored.end();
  return found != stored.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

Result<std::string> memory_now(const Sources& sources, const companion::Settings& settings, const Turn& turn) {
  const std::string persona = QUIMBLY_TRY(persona::get(sources.companion_dir, turn.pet.id, turn.pet.description));
  const memory::books::Books books = QUIMBLY_TRY(memory::read(sources.companion_dir, turn.pet.id));
  const bool memory_on = settings.memory;
  // context looks up these same key names in the stored text, so a renamed key must change in both
  // places.
  const json::Value current{{"notes", memory_on ? books.notes_text() : std::string()},
                            {"personality", persona},
                            {"profile", books.profile},
                            {"user", memory_on ? books.user_text() : std::string()}};
  return json::compact(current);
}

Result<std::pair<json::Record, std::int64_t>> context(const Sources& sources, const companion::Settings& settings,
                                                     const history::BegunTurn& begun, const Turn& turn) {
  // Stays JSON null, with no read of the history, when neither switch below is on.
  json::Value web_urls = nullptr;
  if (settings.search || settings.follow_search) {
    auto urls = history::urls(sources.companion_dir, begun.id);
    if (!urls) return fail(locale::t("host.sourcesRead"));
    web_urls = std::move(*urls);
  }
  // The switch is applied again to the stored text: notes kept while it was on are left out if it
  // is off now. Text stored with it off has them empty, and turning it on does not bring them back
  // for this turn.
  const bool memory_on = settings.memory;
  // Must come before the dereference below, as the begun turn may hold no memory.
  if (!begun.memory) return fail(locale::t("host.topicDataRead"));
  auto stored = json::parse(*begun.memory);
  if (!stored) return fail(locale::t("host.topicDataBad"));
  std::string catalog = QUIMBLY_TRY(sources.features.catalog(sources.library_dir));

  json::Record servers = json::Record::array();
  for (const external::Server& server : sources.external.config().enabled) servers.push_back(to_json(server));
  const std::vector<json::Value> given = QUIMBLY_TRY(sources.features.tool_servers(sources.data_dir));
  for (const json::Value& server : given) servers.push_back(json::Record(server));
  json::Record history = json::Record::array();
  for (const history::Turn& before : begun.earlier) history.push_back(history::to_json(before));
  json::Value actions = json::Value::array();
  for (const pet_action::Choice& choice : pet_action::choices(sources.data_dir, turn.pet.id)) actions.push_back(to_json(choice));
  // Passed on as whatever JSON value it is, and null when absent, unlike the sections, where
  // anything but text becomes "".
  const auto personality = stored->is_object() ? stored->find("personality") : stored->end();

  // Built as a generic value, so that its keys stand in ascending order; the members that hold records
  // (null here) are filled in once it is a Record, so that the records keep their layout.
  json::Value params{
      {"forceSearch", turn.force_search},
      {"history", nullptr},
      {"libraryEnabled", true},
      {"mcpServers", nullptr},
      {"memoryEnabled", memory_on},
      {"pet", {{"description", turn.pet.description},
               {"displayName", turn.pet.name},
               {"personality", personality != stored->end() ? *personality : json::Value(nullptr)}}},
      {"petActions", std::move(actions)},
      {"remindersEnabled", settings.reminders},
      {"sections", {{"catalog", std::move(catalog)},
                    {"notes", memory_on ? section(*stored, "notes") : std::string()},
                    {"profile", section(*stored, "profile")},
                    {"user", memory_on ? section(*stored, "user") : std::string()}}},
      {"text", turn.text},
      {"timeNote", begun.time_note},
      {"token", turn.token},
      {"topic", begun.topic},
      {"webUrls", std::move(web_urls)},
  };
  json::Record files = json::Record::array();
  for (const attachments::AttachedFile& file : turn.files) files.push_back(to_json(file));
  // Claims the key's sorted place, ahead of "forceSearch", while the keys still sort; the real
  // records replace the null further down.
  if (!turn.files.empty()) params["files"] = nullptr;
  if (auto voice = sources.features.voice(sources.companion_dir)) params["speak"] = std::move(*voice);
  if (turn.image_part) {
    params["image"] = *turn.image_part;
    params["imageSource"] = turn.from_snip ? "snip" : "upload";
  }
  // Keys have their final order from here on, so the assignments below only fill places already
  // held by null. A new optional key belongs in `params` above this line.
  json::Record written(params);
  written["history"] = std::move(history);
  written["mcpServers"] = std::move(servers);
  // Same condition as for the placeholder: without files the key must stay absent rather than
  // appear as an empty list.
  if (!turn.files.empty()) written["files"] = std::move(files);
  return std::pair{std::move(written), begun.topic};
}

}  // namespace quimbly::chat::turn
