// The pages' commands over the document library of the running companion (the library of its folder).
// All run on the worker pool, never on the window thread: each may wait for the index or the disk.
//   "import_document" {"name", "note", "data" (the file's bytes in standard Base64), "text" (the text
//     the page extracted), "replaceId" (optional: the document to replace)} → the document id.
//     Only from the windows "quimbly" and "chat" (else t("host.docWhere")). A "data" longer than
//     27,962,028 characters (20 MiB of bytes) is refused with t("library.tooBig") before it is decoded;
//     then the use of the library is reported (`Hooks::library_used`), whatever comes after; then "data"
//     is decoded strictly (padding required, no stray bits; else t("host.fileBad")) and imported
//     (`documents::store`, with its errors). Its call may carry up to kMaxCallBytes.
//   "remove_document" {"id"} → null. Only from "quimbly" and "chat" (else t("host.docWhere")).
//     `documents::remove`'s errors.
//   "document_note" {"id", "note"} → null, from any window. `documents::set_note`'s errors.
//   "list_documents" {} → [{"id", "name", "note", "sections"}...], newest first, from any window.
//     `documents::list`'s errors. On the worker pool too: a first open makes the index's tables, which
//     waits for another writer.
//   "library_source" {"path"} → the file's bytes in standard Base64, for a page to import the file the
//     user picked. Only from "quimbly" and "chat" (else t("host.docWhere")).
//     `documents::read_library_source`'s errors.
// None emits an event.
#pragma once

#include <cstddef>
#include <functional>

#include "base/result.h"
#include "core/commands.h"
#include "documents/store.h"

namespace quimbly::documents::commands {

// The longest Base64 text of a file of 20 MiB.
inline constexpr std::size_t kMaxDataCharacters = 27'962'028;
// The most bytes a call of "import_document" may carry: the longest "data", the longest text twice
// over (JSON writes a line end, a quote or a backslash as two characters), and 1 MiB for the name, the
// note and the JSON around them.
inline constexpr std::size_t kMaxCallBytes = kMaxDataCharacters + 2 * documents::kMaxTextBytes + (std::size_t{1} << 20);

struct Hooks {
  // Records that the user used the document library (the feature tips). Empty: nothing is recorded.
  std::function<void()> library_used;
};

Status add_rows(quimbly::commands::Table& table, Hooks hooks);

}  // namespace quimbly::documents::commands
