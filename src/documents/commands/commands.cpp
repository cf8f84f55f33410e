/*
 * Binds the document library's commands to the store functions, each working on the library
 * directory of the companion folder it is handed. Most handlers only pass their arguments on.
 * import_document does more: it checks the size, reports the use and decodes the data before it
 * calls store.
 */
#include "documents/commands/commands.h"

#include "base/digest.h"
#include "companion/folder/folder.h"
#include "documents/search.h"
#include "documents/store.h"
#include "locale/locale.h"

namespace quimbly::documents::commands {
namespace {

Result<std::int64_t> import_document(const companion::Folder& folder, const Hooks& hooks, std::string name,
                                     std::string note, const std::string& data, std::string text,
                                     std::optional<std::int64_t> replace_id) {
  // Checked before decoding, so an oversized text costs no second buffer. A file of 20 MiB is
  // 20,971,520 bytes, or 6,990,507 groups of four characters: 27,962,028, which still passes.
  if (data.size() > kMaxDataCharacters) return fail(locale::t("library.tooBig"));
  // The hook may be empty, and calling an empty std::function throws.
  if (hooks.library_used) hooks.library_used();
  std::optional<std::string> bytes = digest::base64_decode_strict(data);
  if (!bytes) return fail(locale::t("host.fileBad"));
  return store(folder.library_dir(), {.replace_id = replace_id, .name = std::move(name), .note = std::move(note),
                                                 .bytes = std::move(*bytes), .text = std::move(text)});
}

}  // namespace

Status add_rows(quimbly::commands::Table& table, Hooks hooks) {
  namespace c = quimbly::commands;
  using c::Mode;
  using c::WindowCheck;
  // The handler captures its own copy of the hooks, because it runs after add_rows has returned.
  QUIMBLY_TRY(table.add(
      c::row(
           "import_document", Mode::async,
           [hooks](const companion::Folder& folder, std::string name, std::string note, std::string data, std::string text,
                   std::optional<std::int64_t> replace_id) {
             return import_document(folder, hooks, std::move(name), std::move(note), data, std::move(text), replace_id);
           },
           c::state<companion::Folder>, c::key<std::string>("name"), c::key<std::string>("note"), c::key<std::string>("data"),
           c::key<std::string>("text"), c::optional<std::int64_t>("replaceId"))
          .only_from(WindowCheck::main_or_chat, "host.docWhere")
          .takes_body(kMaxCallBytes)));
  QUIMBLY_TRY(table.add(
      c::row(
           "remove_document", Mode::async,
           [](const companion::Folder& folder, std::int64_t id) { return remove(folder.library_dir(), id); },
           c::state<companion::Folder>, c::key<std::int64_t>("id"))
          .only_from(WindowCheck::main_or_chat, "host.docWhere")));
  // This row and list_documents carry no only_from, which leaves them open to windows that
  // importing and removing refuse.
  QUIMBLY_TRY(table.add(c::row(
      "document_note", Mode::async,
      [](const companion::Folder& folder, std::int64_t id, const std::string& note) {
        return set_note(folder.library_dir(), id, note);
      },
      c::state<companion::Folder>, c::key<std::int64_t>("id"), c::key<std::string>("note"))));
  QUIMBLY_TRY(table.add(c::row(
      "list_documents", Mode::async, [](const companion::Folder& folder) { return list(folder.library_dir()); },
      c::state<companion::Folder>)));
  return table.add(
      c::row("library_source", Mode::async, [](const std::string& path) { return read_library_source(path); },
             c::key<std::string>("path"))
          .only_from(WindowCheck::main_or_chat, "host.docWhere"));
}

}  // namespace quimbly::documents::commands
