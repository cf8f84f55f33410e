/*
 * Starts a brain for a single call and returns its answer with the keys taken out. `run_probe`
 * turns a draft and its key into the start record; `probe_with_params` collects the keys from that
 * record, makes the call and then filters both outcomes: answers go through `masked`, errors
 * through `safe_error`. A caller with its own start record must put keys under "apiKey", or they
 * are not recognized.
 */
#include "model_setup/probe.h"

#include <algorithm>
#include <vector>

#include "brain/supervisor.h"
#include "locale/locale.h"

namespace quimbly::model_setup {
namespace {

constexpr std::size_t kMaxCodeBytes = 64;
constexpr std::string_view kMask = "***";

// Every non-empty text under an "apiKey" member, at any depth.
void collect_keys(const json::Value& value, std::vector<std::string>& keys) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() == "apiKey" && it.value().is_string() && !it.value().get<std::string>().empty()) {
        keys.push_back(it.value().get<std::string>());
      }
      collect_keys(it.value(), keys);
    }
  } else if (value.is_array()) {
    for (const auto& item : value) collect_keys(item, keys);
  }
}

// Searching resumes behind the inserted mask, so a key that occurs in the mask itself, such as
// "*", cannot loop forever. Keys must not be empty, since an empty text is found at every
// position; `collect_keys` leaves those out. With the key "ab", "xabyab" becomes "x***y***".
void mask(std::string& text, const std::vector<std::string>& keys) {
  for (const auto& key : keys) {
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + kMask.size())) {
      text.replace(at, key.size(), kMask);
    }
  }
}

// The answer with every key masked, in texts and in object keys alike.
json::Value masked(const json::Value& value, const std::vector<std::string>& keys) {
  if (value.is_string()) {
    std::string text = value.get<std::string>();
    mask(text, keys);
    return text;
  }
  if (value.is_array()) {
    json::Value out = json::Value::array();
    for (const auto& item : value) out.push_back(masked(item, keys));
    return out;
  }
  if (value.is_object()) {
    json::Value out = json::Value::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      std::string name = it.key();
      mask(name, keys);
      out[name] = masked(it.value(), keys);
    }
    return out;
  }
  return value;
}

// Lets through short identifiers such as "model_not_found"; a space or punctuation, as in free
// text, fails.
bool is_code(std::string_view text) {
  if (text.empty() || text.size() > kMaxCodeBytes) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

}  // namespace

// The form alone is not enough, because a key made of letters and digits also looks like a code.
std::string safe_error(std::string_view text, const std::vector<std::string>& keys) {
  const bool holds_key =
      std::any_of(keys.begin(), keys.end(), [&](const std::string& key) { return text.find(key) != std::string_view::npos; });
  if (!is_code(text) || holds_key) return std::string(kBrainError);
  return std::string(text);
}

Result<json::Value> probe_with_params(const companion::runtime::Companion& companion, clock::Clock& clock,
                                      const json::Value& start, std::string_view method, const json::Value& params) {
  auto program = companion.brain_program();
  if (!program) return fail(locale::t("host.noBrain"));
  std::vector<std::string> keys;
  collect_keys(start, keys);
  // Declared outside the block so that the answer outlives the brain.
  Result<json::Value> answer;
  {
    auto brain = brain::Supervisor::with_host(std::move(*program), {}, start, companion.dir() / "logs",
                                              [](const std::string&, const json::Value&) {}, nullptr, clock);
    answer = brain.client().call(method, params);
  }  // the brain is stopped and reaped here, whatever the call gave
  if (!answer) return fail(safe_error(answer.error(), keys));
  return masked(*answer, keys);
}

Result<json::Value> run_probe(const companion::runtime::Companion& companion, clock::Clock& clock, const draft::Draft& draft,
                              std::string_view key, std::string_view method) {
  json::Value start = draft::to_value(draft);
  // Stored under the name `collect_keys` searches for, which is what gets the key masked in the
  // answer.
  start["apiKey"] = std::string(key);
  return probe_with_params(companion, clock, start, method, json::Value::object());
}

}  // namespace quimbly::model_setup
