/*
 * Edits the holding document in place and carries each saved edit on to the pet window and its
 * page. An edit reaches the records through `store`, which repairs the "state" object first, and
 * answers whether anything changed. `apply` hands such an edit to `Lab::change`, which runs it on
 * a copy under the save's lock and writes the result; on true, `changed` refits the window and
 * sends the new document.
 */
#include "file_transfer/held.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/random.h"
#include "file_transfer/scene.h"

namespace quimbly::file_transfer::held {
namespace {

// The reference points into `document`, so writes through it are edits of the document itself. A
// part of the wrong type is replaced by an empty one, which lets the callers index "items" and
// "lastRemoved" without checks.
json::Value& store(json::Value& document) {
  if (!document.is_object()) document = json::Value::object();
  json::Value& state = document["state"];
  if (!state.is_object()) state = json::Value::object();
  for (const char* key : {"items", "lastRemoved"}) {
    if (!state[key].is_array()) state[key] = json::Value::array();
  }
  return state;
}

std::vector<std::string> paths_of(const json::Value& record) {
  std::vector<std::string> out;
  if (!record.is_object()) return out;
  auto paths = record.find("paths");
  if (paths == record.end() || !paths->is_array()) return out;
  for (const auto& path : *paths) {
    if (path.is_string()) out.push_back(path.get<std::string>());
  }
  return out;
}

std::string text_of(const json::Value& record, std::string_view key) {
  if (!record.is_object()) return {};
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flag(const json::Value& record, std::string_view key) {
  if (!record.is_object()) return false;
  auto it = record.find(key);
  return it != record.end() && it->is_boolean() && it->get<bool>();
}

// Gives a record its paths: a file with one, a stack with several.
void set_paths(json::Value& record, std::vector<std::string> paths) {
  // The kind and the name are both worked out before `paths` is moved from. "/a/b.txt" alone gives
  // "file" and "b.txt"; three paths give "stack" and "3 items".
  record["kind"] = paths.size() == 1 ? "file" : "stack";
  record["name"] = paths.size() == 1 ? std::filesystem::path(paths.front()).filename().string()
                                     : fmt::format("{} items", paths.size());
  record["paths"] = std::move(paths);
}

json::Value record(std::vector<std::string> paths, const Stamp& stamp) {
  json::Value made = {{"id", stamp.id}, {"addedAt", stamp.at}, {"locked", false}, {"snippet", false}};
  set_paths(made, std::move(paths));
  return made;
}

// The sort key for `undo`. An object without a numeric "addedAt" sorts after all dated ones, and
// an entry that is no object sorts as time 0.
double added_at(const json::Value& record) {
  if (!record.is_object()) return 0;
  auto it = record.find("addedAt");
  return it != record.end() && it->is_number() ? it->get<double>() : std::numeric_limits<double>::infinity();
}

}  // namespace

Stamp stamp(std::int64_t now_ms) {
  std::string hex = random::hex(16);
  hex[12] = '4';                                                  // version 4
  // The low two bits of the random digit pick one of the four letters: 'e' is 14, 14 & 3 is 2, so
  // it becomes 'a'.
  hex[16] = "89ab"[std::stoi(hex.substr(16, 1), nullptr, 16) & 3];  // the variant
  return {fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                      hex.substr(20)),
          now_ms};
}

bool hold(json::Value& document, const std::vector<std::string>& paths, const Stamp& stamp) {
  std::vector<std::string> kept;
  for (const std::string& path : paths) {
    if (std::filesystem::path(path).is_absolute()) kept.push_back(path);
  }
  // Tested before `store` is called, so a list of relative paths leaves even a malformed document
  // untouched.
  if (kept.empty()) return false;
  store(document)["items"].push_back(record(std::move(kept), stamp));
  return true;
}

bool arrived(json::Value& document, const std::string& path, bool is_text, const std::string& offer, const Stamp& stamp) {
  if (!std::filesystem::path(path).is_absolute()) return false;
  json::Value& items = store(document)["items"];
  if (!is_text && !offer.empty()) {
    for (json::Value& item : items) {
      if (!flag(item, "phone") || text_of(item, "offer") != offer) continue;
      std::vector<std::string> paths = paths_of(item);
      // The same file reported twice for one offer changes nothing, so no save follows.
      if (std::ranges::find(paths, path) != paths.end()) return false;
      paths.push_back(path);
      // Only kind, name and paths are rewritten; the item keeps its id, its "addedAt" and its lock
      // while it grows.
      set_paths(item, std::move(paths));
      return true;
    }
  }
  json::Value made = record({path}, stamp);
  made["phone"] = true;
  if (!is_text && !offer.empty()) made["offer"] = offer;
  items.push_back(std::move(made));
  return true;
}

bool remove(json::Value& document, const std::vector<std::string>& ids) {
  json::Value& state = store(document);
  const std::set<std::string> chosen(ids.begin(), ids.end());
  json::Value kept = json::Value::array();
  json::Value gone = json::Value::array();
  for (json::Value& item : state["items"]) {
    // A locked item stays even when its id was chosen.
    const bool goes = chosen.contains(text_of(item, "id")) && !flag(item, "locked");
    (goes ? gone : kept).push_back(std::move(item));
  }
  if (gone.empty()) {
    state["items"] = std::move(kept);  // moved out above: put back as it was
    return false;
  }
  state["items"] = std::move(kept);
  // Replaced only when something really went, so a removal that takes nothing keeps the earlier
  // one available to `undo`.
  state["lastRemoved"] = std::move(gone);
  return true;
}

bool undo(json::Value& document) {
  json::Value& state = store(document);
  if (state["lastRemoved"].empty()) return false;
  std::vector<json::Value> all;
  for (json::Value& item : state["items"]) all.push_back(std::move(item));
  for (json::Value& item : state["lastRemoved"]) all.push_back(std::move(item));
  // Items added at 1 and 3 with a removed one from 2 come out as 1, 2, 3. The sort is stable, so
  // on equal times the items still held stay ahead of those brought back.
  std::ranges::stable_sort(all, {}, added_at);
  state["items"] = std::move(all);
  state["lastRemoved"] = json::Value::array();
  return true;
}

bool lock(json::Value& document, const std::string& id, bool locked) {
  for (json::Value& item : store(document)["items"]) {
    // `text_of` gives an empty string for an entry that is no object, which an empty `id` would
    // match; the type check keeps such an entry from being indexed below.
    if (!item.is_object() || text_of(item, "id") != id) continue;
    if (flag(item, "locked") == locked) return false;
    item["locked"] = locked;
    return true;
  }
  return false;
}

bool let_go(json::Value& document, const std::vector<std::string>& paths) {
  const std::set<std::string> gone(paths.begin(), paths.end());
  json::Value& state = store(document);
  bool changed = false;
  json::Value kept = json::Value::array();
  for (json::Value& item : state["items"]) {
    std::vector<std::string> held = paths_of(item);
    if (!flag(item, "phone") || std::ranges::none_of(held, [&](const std::string& p) { return gone.contains(p); })) {
      kept.push_back(std::move(item));
      continue;
    }
    changed = true;
    // A phone stack of a, b and c that loses b becomes "2 items"; losing c as well turns it back
    // into a "file" named after a.
    std::erase_if(held, [&](const std::string& p) { return gone.contains(p); });
    if (held.empty()) continue;
    set_paths(item, std::move(held));
    kept.push_back(std::move(item));
  }
  // Written back even when nothing changed, because the loop moved the records out of the array.
  state["items"] = std::move(kept);
  return changed;
}

json::Record sent(const state::Lab& lab) {
  return json::Record{{"revision", lab.revision()}, {"document", json::Record(lab.document())}};
}

void changed(platform::WindowsDisplaysAndPages desk, state::Lab& lab, State* root) {
  scene::sync(desk, &lab);
  scene::fit_idle(desk, &lab, root);
  (void)desk.pages->emit_to(scene::kPetLabel, kDocumentEvent, sent(lab));
}

Result<json::Record> apply(platform::WindowsDisplaysAndPages desk, state::Lab& lab, State* root,
                           const std::function<bool(json::Value&)>& edit) {
  const bool made = QUIMBLY_TRY(lab.change(edit));
  // An edit that changed nothing skips the refit and the event, yet the caller still gets the
  // current document. A failed save has already returned its error above.
  if (made) changed(desk, lab, root);
  return sent(lab);
}

}  // namespace quimbly::file_transfer::held
