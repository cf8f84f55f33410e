// Model drafts: read strictly, written sorted, normalized against the catalogue, taken from and
// written into the settings, and tied to their key reference and key in the real key store.
#include "model_setup/draft.h"

#include <gtest/gtest.h>

#include "fixture.h"

namespace quimbly::model_setup::draft {
namespace {

using testing::deepseek;

// Follows a model draft from its JSON or the settings, through normalization, and back into the
// settings, then checks which key reference and key it leads to. Most tests start from the
// fixture's deepseek draft and change one thing, so a result can be traced to that change. The
// tests on this class handle plain values; the later ones use a companion and a simulated
// keychain, and must put settings in force before a draft can see them.
class DraftTest : public testing::EnglishTest {};

TEST_F(DraftTest, NormalizingChecksInOrderAndTakesTheCatalogueProtocol) {
  struct Case {
    std::string name;
    // Applied to a fresh deepseek draft, so a row states only how it differs from a valid one.
    std::function<void(Draft&)> change;
    bool model_required;
    std::string error;  // empty: passes
    // Optional look at the normalized draft; rows that only need to pass leave it empty.
    std::function<void(const Draft&)> check = {};
  };
  const std::string two_hundred(200, 'm');
  std::string sixty_seven_wide;
  // Each character takes three bytes in UTF-8, so 67 of them make 201: well under 200 characters
  // but over the limit in bytes.
  for (int i = 0; i < 67; ++i) sixty_seven_wide += "模";  // 201 bytes
  // Some rows are wrong in two ways to fix the order of the checks: an unknown service is reported
  // before a bad address, and an empty address before a bad protocol. Names are trimmed before
  // they are searched for control characters, so "\tvision\t" passes and "vision\tmodel" doesn't.
  // The address loses its spaces, capitals in the host, default port and trailing slash but keeps
  // its path. Both ends of the context range, 256 and 16000000, are allowed.
  const std::vector<Case> cases = {
      {"custom keeps its protocol",
       [](Draft& d) { d.service = "custom"; d.protocol = "anthropic-messages"; }, true, "",
       [](const Draft& d) { EXPECT_EQ(d.protocol, "anthropic-messages"); }},
      {"other services take the catalogue's", [](Draft& d) { d.protocol = "anthropic-messages"; }, true, "",
       [](const Draft& d) { EXPECT_EQ(d.protocol, "openai-completions"); }},
      {"custom with no known protocol", [](Draft& d) { d.service = "custom"; d.protocol = "soap"; }, true,
       "Please choose an API type"},
      {"an empty address fails before the protocol",
       [](Draft& d) { d.service = "custom"; d.protocol = "soap"; d.base_url = ""; }, true,
       "Enter the full address, such as https://api.example.com"},
      {"http to another computer", [](Draft& d) { d.base_url = "http://api.deepseek.com"; }, true,
       "Use an https:// address (http:// only for this computer)"},
      {"the address is normalized", [](Draft& d) { d.base_url = "  HTTPS://API.DeepSeek.com:443/v1/  "; }, true, "",
       [](const Draft& d) { EXPECT_EQ(d.base_url, "https://api.deepseek.com/v1"); }},
      {"the label is no service id", [](Draft& d) { d.service = "DeepSeek"; d.base_url = "nonsense"; }, true,
       "Unknown model service"},
      {"200 bytes pass", [&](Draft& d) { d.model = two_hundred; }, true, ""},
      {"201 bytes fail", [&](Draft& d) { d.model = two_hundred + "m"; }, true,
       "The model name is too long or contains invalid characters"},
      {"201 bytes in 67 characters fail", [&](Draft& d) { d.vision_model = sixty_seven_wide; }, true,
       "The model name is too long or contains invalid characters"},
      {"spaces only with a model required", [](Draft& d) { d.model = " \u3000 "; }, true, "Please enter a model name"},
      {"spaces only without", [](Draft& d) { d.model = "   "; }, false, "",
       [](const Draft& d) { EXPECT_EQ(d.model, ""); }},
      {"a tab inside", [](Draft& d) { d.vision_model = "vision\tmodel"; }, true,
       "The model name is too long or contains invalid characters"},
      {"a C1 control inside", [](Draft& d) { d.model = "chat\u0085model"; }, true,
       "The model name is too long or contains invalid characters"},
      {"surrounding tabs are trimmed", [](Draft& d) { d.vision_model = "\tvision\t"; }, true, "",
       [](const Draft& d) { EXPECT_EQ(d.vision_model, "vision"); }},
      {"context 255", [](Draft& d) { d.context_window = 255; }, true, "Context length must be 256 to 16000000"},
      {"context 16000001", [](Draft& d) { d.context_window = 16'000'001; }, true,
       "Context length must be 256 to 16000000"},
      {"context 256", [](Draft& d) { d.context_window = 256; }, true, ""},
      {"context 16000000", [](Draft& d) { d.context_window = 16'000'000; }, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Draft draft = deepseek();
    c.change(draft);
    auto normalized = Draft::normalized(draft, c.model_required);
    if (!c.error.empty()) {
      // A refused draft needs no further look, so the loop moves on before the result is
      // dereferenced.
      EXPECT_EQ(normalized, fail(c.error));
      continue;
    }
    ASSERT_TRUE(normalized) << normalized.error();
    // No rule touches can_see, so it must come through unchanged in each passing row.
    EXPECT_EQ(normalized->can_see, draft.can_see);
    if (c.check) c.check(*normalized);
  }
}

TEST_F(DraftTest, ReadsExactlySevenKeysOrSevenValuesAndWritesThemSorted) {
  const json::Value object = to_value(deepseek());
  // Keys come out in alphabetical order, with canSee before contextWindow, whatever order the
  // struct declares them in.
  EXPECT_EQ(json::compact(object),
            R"({"baseUrl":"https://api.deepseek.com","canSee":false,"contextWindow":65536,"model":"deepseek-chat",)"
            R"("protocol":"openai-completions","service":"deepseek","visionModel":""})");
  EXPECT_EQ(read_value(object), deepseek());
  // The array is positional and doesn't follow the sorted order of the keys: service, address,
  // model, vision model, can see, context, protocol.
  const json::Value array = {"deepseek", "https://api.deepseek.com", "deepseek-chat", "", false, 65536,
                             "openai-completions"};
  EXPECT_EQ(read_value(array), deepseek());

  // Each variant below is a new copy with a single change, so the errors can't mix.
  auto extra = object;
  extra["temperature"] = 1;
  EXPECT_EQ(read_value(extra), fail("unknown field `temperature`"));
  auto null_model = object;
  // Null is not taken as a missing key or an empty name; it is a type error.
  null_model["model"] = nullptr;
  EXPECT_EQ(read_value(null_model), fail("invalid type: null, expected a string"));
  auto missing = object;
  missing.erase("protocol");
  EXPECT_EQ(read_value(missing), fail("missing field `protocol`"));
  auto negative = object;
  // Only the refusal is asked for here, not its wording.
  negative["contextWindow"] = -1;
  EXPECT_FALSE(read_value(negative));
  auto short_array = array;
  // Drops the protocol, the last of the seven values. Unlike a missing key in the object form, the
  // error gives the length and not the field.
  short_array.erase(6);
  EXPECT_EQ(read_value(short_array), fail("invalid length 6, expected struct Draft with 7 elements"));
  // A key given twice is refused where text is read.
  auto twice = json::read_text<Draft>(
      R"({"service":"deepseek","service":"deepseek","baseUrl":"","model":"","visionModel":"","canSee":false,"contextWindow":1,"protocol":""})");
  ASSERT_FALSE(twice);
  // Only the beginning is compared, which leaves the rest of the message open.
  EXPECT_TRUE(twice.error().starts_with("duplicate field `service`")) << twice.error();
}

TEST_F(DraftTest, FromTheSettingsAndBackIntoThem) {
  companion::Settings settings;
  settings.service = "google";
  // With no protocol stored, from_settings fills in the catalogue's one for the service.
  settings.protocol = "";
  settings.base_url = "https://generativelanguage.googleapis.com/v1beta/";
  settings.model = " gemini ";
  // Far below the 256 that normalizing demands, yet taken as it is: from_settings copies and
  // doesn't judge.
  settings.context_window = 1;
  Draft taken = Draft::from_settings(settings);
  EXPECT_EQ(taken.protocol, "google-generative-ai");
  EXPECT_EQ(taken.model, " gemini ");  // as stored: not trimmed, not normalized
  EXPECT_EQ(taken.base_url, settings.base_url);
  EXPECT_EQ(taken.context_window, 1u);
  // A service that is not in the catalogue has no protocol to offer, so the empty one stays and
  // nothing fails.
  settings.service = "nowhere";
  EXPECT_EQ(Draft::from_settings(settings).protocol, "");

  companion::Settings target;
  // These three are set away from plain defaults so that an install which resets them would be
  // noticed.
  target.enabled = true;
  target.model_verified = true;
  target.personality = "kind";
  const companion::Settings before = target;
  deepseek().install(target, "ref-1");
  // Reading the settings back gives the same draft, so install writes each of its seven fields.
  EXPECT_EQ(Draft::from_settings(target), deepseek());
  EXPECT_EQ(target.credential_ref, "ref-1");
  // Nothing but the seven fields and the key reference changes.
  deepseek().install(target, before.credential_ref);
  // A second copy of the original gets the same install, and comparing whole settings covers
  // fields that this test doesn't name.
  auto same = before;
  deepseek().install(same, before.credential_ref);
  EXPECT_EQ(target, same);
  // Both sides above go through install, so a flag cleared by it would still compare equal; this
  // checks the flags directly.
  EXPECT_TRUE(target.enabled && target.model_verified);
  EXPECT_EQ(target.personality, "kind");
}

// The base fixture supplies the companion and the keychain used below, along with put_in_force.
class DraftKeysTest : public testing::SetupTest {};

TEST_F(DraftKeysTest, TheReferenceIsTheRecordsPendingVersionThenTheMainModelsThenNone) {
  const Draft draft = deepseek();
  companion::Settings settings = companion->settings();
  draft.install(settings, "");
  // The draft looks at the companion's settings, not this local copy, so each change has to be put
  // in force before it counts.
  put_in_force(settings);
  // No record, the main model's binding: the settings' reference ("" here).
  EXPECT_EQ(draft.reference(*companion), std::string());
  settings.credential_ref = "none";
  put_in_force(settings);
  EXPECT_EQ(draft.reference(*companion), std::string("none"));
  // Another draft: none.
  Draft other = draft;
  // Service and address together make the binding. With another one, the main model's "none" must
  // not be borrowed, so the reference is empty.
  other.service = "openai";
  other.base_url = "https://api.openai.com/v1";
  EXPECT_EQ(other.reference(*companion), std::string());

  // A key saved for the binding: its pending version, even though the main model uses the binding.
  credentials::Store store(*companion->secrets());
  // The settings in force still say "none" for this binding, so finding the saved version next
  // shows that the record is asked first.
  auto saved = store.save(companion->dir(), draft.binding(), "sk-deep", to_value(draft), {});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(draft.reference(*companion), *saved);
  EXPECT_EQ(draft.key(*companion, *saved), std::string("sk-deep"));
}

TEST_F(DraftKeysTest, TheMainModelsUnversionedKeyIsFoundUnderTheStoredAddress) {
  companion::Settings settings = companion->settings();
  settings.service = "deepseek";
  // The slash matters: a binding is made from the address as given, so this key lies under another
  // name than the one for the normalized address.
  settings.base_url = "https://api.deepseek.com/";  // stored with a trailing slash
  // An empty reference means an unversioned key; "none" means no key at all.
  settings.credential_ref = "";
  put_in_force(settings);
  const std::string legacy = credentials::binding("deepseek", "https://api.deepseek.com/");
  // Put straight into the keychain, past the key store, so no record exists for it.
  ASSERT_TRUE(keychain.set_password(credentials::kService, legacy, "sk-legacy"));

  const Draft draft = *Draft::normalized(deepseek(), true);
  // The draft's address has no trailing slash, yet the binding returned uses the stored spelling,
  // since the key can only be found under that.
  EXPECT_EQ(draft.legacy_binding(*companion), legacy);
  EXPECT_EQ(draft.key(*companion, ""), std::string("sk-legacy"));
  // A versioned reference reads the draft's own binding; "none" reads nothing at all.
  keychain.fail(platform::sim::Keychain::Operation::get, "keychain down");
  // The keychain is set to fail on reads, so an empty key without an error shows that it was not
  // asked.
  EXPECT_EQ(draft.key(*companion, "none"), std::string());
  // Clears the failure so that it doesn't reach the checks below.
  keychain.fail(platform::sim::Keychain::Operation::get, std::nullopt);

  // With a key reference in the settings, or another address, there is no legacy binding.
  settings.credential_ref = "none";
  put_in_force(settings);
  EXPECT_EQ(draft.legacy_binding(*companion), std::nullopt);
  // The reference is emptied again so that the different address is the only thing left to rule
  // out the old binding.
  settings.credential_ref = "";
  // Unlike a trailing slash, another path is still different after normalizing, so this is not the
  // draft's address.
  settings.base_url = "https://api.deepseek.com/v2";
  put_in_force(settings);
  EXPECT_EQ(draft.legacy_binding(*companion), std::nullopt);
}

}  // namespace
}  // namespace quimbly::model_setup::draft
