// The held items as the program changes them. The program holds what arrives (the files and texts a
// phone sends) and makes each change the user asks for on the pet page (hold dropped files, remove,
// bring back, lock), so that the document is whole whether or not the pet page is there to listen:
// with the pet hidden, its page reloading or no desktop at all. The pet page draws the document it is
// sent after each change.
//
// An item record: "id" (a random UUID), "kind" ("file" or "stack"), "paths" (absolute; one for a file,
// several for a stack), "name" (a file's last path component; "<n> items" for a stack), "addedAt"
// (Unix ms), "locked", "snippet"; what came from the phone has "phone": true, and its files "offer", the
// offer they came with, whose later files join the same item.
//
// The edits change a document in place and answer whether they changed it; they keep records they do
// not understand as they are.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "core/state.h"
#include "file_transfer/lab.h"
#include "platform/shell_parts.h"

namespace quimbly::file_transfer::held {

// From the core to the pet page after every change: {"revision", "document"}.
inline constexpr std::string_view kDocumentEvent = "lab-document";

// What makes a new record: its id and the time it is added.
struct Stamp {
  std::string id;
  std::int64_t at = 0;
};
// A fresh random id (the UUID form) at `now_ms`.
Stamp stamp(std::int64_t now_ms);

// Holds `paths` (absolute ones; the rest are left out) as one new item after the others: a file, or a
// stack of several. False when no path is left.
bool hold(json::Value& document, const std::vector<std::string>& paths, const Stamp& stamp);

// A file or a saved text a phone sent, stored at `path`: a text is an item of its own; a file joins the
// item of the same `offer` while it is held (a stack from its second file), else starts one.
bool arrived(json::Value& document, const std::string& path, bool is_text, const std::string& offer, const Stamp& stamp);

// Removes the unlocked items among `ids`; they become "lastRemoved" (replacing what was there). False
// when none of them can go.
bool remove(json::Value& document, const std::vector<std::string>& ids);

// Brings back the last removal's items, each at its place in the order the items were added. False
// when there is nothing to bring back.
bool undo(json::Value& document);

// Locks or unlocks the item `id`. False when there is no such item or it is so already.
bool lock(json::Value& document, const std::string& id, bool locked);

// Files received from a phone that the user discarded: they leave the items that came from the phone,
// and an item left without files goes; they never reach "lastRemoved" (they are gone).
bool let_go(json::Value& document, const std::vector<std::string>& paths);

// The document the pet page is sent: {"revision", "document"}.
json::Record sent(const state::Lab& lab);

// Tells the program a change was saved: the pet window refitted around the piles and the pet page sent
// the document. On the event loop's thread.
void changed(platform::WindowsDisplaysAndPages desk, state::Lab& lab, State* root);

// Makes a change with `edit` (one of the edits above, bound to its arguments) and, when it changed
// something, `changed`. On the event loop's thread. The document the page is sent. Errors: the save's.
Result<json::Record> apply(platform::WindowsDisplaysAndPages desk, state::Lab& lab, State* root,
                           const std::function<bool(json::Value&)>& edit);

}  // namespace quimbly::file_transfer::held
