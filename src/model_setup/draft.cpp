/*
 * Converts a model connection between its JSON form, the companion's settings and a checked draft,
 * and finds the key that belongs to it. `normalized` should run before the key lookups, because
 * `legacy_binding` compares the draft's address as it stands with a normalized one. For a key,
 * `reference` first picks the version and `key` then reads it from the store, falling back to the
 * legacy binding when the reference is empty.
 */
#include "model_setup/draft.h"

#include <algorithm>
#include <array>

#include "base/utf8.h"
#include "companion/catalogue.h"
#include "companion/credentials.h"
#include "locale/locale.h"

namespace quimbly::model_setup::draft {
namespace {

using json::field;

// Both the unknown-key check and `read_record` work from this list, so a new field has to be added
// here as well as in `to_value`, `from_settings` and `install`.
constexpr auto kShape = json::shape(
    "Draft", true,
    std::make_tuple(field("service", &Draft::service), field("baseUrl", &Draft::base_url),
                    field("model", &Draft::model), field("visionModel", &Draft::vision_model),
                    field("canSee", &Draft::can_see), field("contextWindow", &Draft::context_window),
                    field("protocol", &Draft::protocol)));

constexpr std::array<std::string_view, 4> kProtocols = {"openai-responses", "openai-completions",
                                                        "anthropic-messages", "google-generative-ai"};
constexpr std::size_t kMaxNameBytes = 200;
constexpr std::uint32_t kMinContext = 256;
constexpr std::uint32_t kMaxContext = 16'000'000;

// The limit counts bytes, not characters: 66 Chinese characters of three bytes each make 198 and
// pass, 67 make 201 and fail.
bool bad_name(std::string_view name) { return name.size() > kMaxNameBytes || utf8::has_control(name); }

}  // namespace

Result<Draft> Draft::from_node(const json::Node& node) {
  // Strict: a key the draft does not have is refused, so that a misspelt one is reported.
  if (node.kind == json::Node::Kind::object) {
    for (const json::NodeMember& member : node.members) {
      bool known = false;
      // The callback runs per field, so `known ||` keeps an earlier match from being overwritten
      // by a later field that differs.
      json::detail::for_each_field(kShape.fields, [&](std::size_t, const auto& f) { known = known || f.key == member.key; });
      if (!known) return fail(json::located(fmt::format("unknown field `{}`", member.key), member.key_end));
    }
  }
  return json::read_record<Draft>(node, kShape);
}

Result<Draft> Draft::normalized(Draft draft, bool model_required) {
  const json::Record entry = QUIMBLY_TRY(companion::service_info(draft.service));
  draft.base_url = QUIMBLY_TRY(credentials::endpoint(draft.base_url));
  draft.model = std::string(utf8::trim(draft.model));
  draft.vision_model = std::string(utf8::trim(draft.vision_model));
  if (model_required && draft.model.empty()) return fail(locale::t("host.enterModel"));
  if (bad_name(draft.model) || bad_name(draft.vision_model)) return fail(locale::t("host.modelBad"));
  if (draft.context_window < kMinContext || draft.context_window > kMaxContext) {
    return fail(locale::t("host.contextRange"));
  }
  // For a listed service the caller's protocol is overwritten, not compared. An entry without one
  // gives "", which the check below refuses.
  if (draft.service != "custom") draft.protocol = entry.value("protocol", std::string());
  if (std::find(kProtocols.begin(), kProtocols.end(), draft.protocol) == kProtocols.end()) {
    return fail(locale::t("host.pickProtocol"));
  }
  return draft;
}

Draft Draft::from_settings(const companion::Settings& settings) {
  Draft draft{
      .service = settings.service,
      .base_url = settings.base_url,
      .model = settings.model,
      .vision_model = settings.vision_model,
      .can_see = settings.can_see,
      .context_window = settings.context_window,
      .protocol = settings.protocol,
  };
  if (draft.protocol.empty()) {
    // A failed lookup is no error here: the protocol stays empty, and the draft can still be
    // shown.
    if (auto entry = companion::service_info(settings.service)) draft.protocol = entry->value("protocol", std::string());
  }
  return draft;
}

void Draft::install(companion::Settings& settings, std::string reference) const {
  settings.service = service;
  settings.base_url = base_url;
  settings.model = model;
  settings.vision_model = vision_model;
  settings.can_see = can_see;
  settings.context_window = context_window;
  settings.protocol = protocol;
  settings.credential_ref = std::move(reference);
}

std::string Draft::binding() const { return credentials::binding(service, base_url); }

Result<std::string> Draft::reference(companion::runtime::Companion& companion) const {
  auto store = QUIMBLY_TRY(store_of(companion));
  const std::string own = binding();
  auto pending = QUIMBLY_TRY(store.pending(companion.dir(), own));
  // The optional is tested, not its text: a pending version that is an empty string is returned as
  // it is, and the settings are not consulted.
  if (pending) return std::move(*pending);
  const companion::Settings settings = companion.settings();
  // Without this comparison a draft for another service or address would be given the main model's
  // reference.
  if (credentials::binding(settings.service, settings.base_url) == own) return settings.credential_ref;
  return std::string();
}

std::optional<std::string> Draft::legacy_binding(companion::runtime::Companion& companion) const {
  const companion::Settings settings = companion.settings();
  if (settings.service != service || !settings.credential_ref.empty()) return std::nullopt;
  auto address = credentials::endpoint(settings.base_url);
  // An address in the settings that no longer normalizes means no legacy key, not an error.
  if (!address || *address != base_url) return std::nullopt;
  return credentials::binding(settings.service, settings.base_url);
}

Result<std::string> Draft::key(companion::runtime::Companion& companion, std::string_view reference) const {
  std::string key_binding = binding();
  if (reference.empty()) {
    // Only an empty reference looks for a legacy key; a versioned one is read under the draft's
    // own binding.
    if (auto legacy = legacy_binding(companion)) key_binding = std::move(*legacy);
  }
  auto store = QUIMBLY_TRY(store_of(companion));
  return store.key(key_binding, reference);
}

json::Value to_value(const Draft& draft) {
  return json::Value{
      {"baseUrl", draft.base_url}, {"canSee", draft.can_see},   {"contextWindow", draft.context_window},
      {"model", draft.model},      {"protocol", draft.protocol}, {"service", draft.service},
      {"visionModel", draft.vision_model},
  };
}

json::Record to_json(const Draft& draft) { return json::Record(to_value(draft)); }

Result<Draft> read_value(const json::Value& value) { return json::read<Draft>(value); }

Result<credentials::Store> store_of(const companion::runtime::Companion& companion) {
  if (!companion.secrets()) return fail("no keychain on this desktop");
  return credentials::Store(*companion.secrets());
}

}  // namespace quimbly::model_setup::draft
