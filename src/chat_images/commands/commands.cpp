/*
 * Serves a stored turn picture to the pages as a data URL, opening the history database afresh for
 * each call and taking the folder from the command table's companion state.
 */
#include "chat_images/commands/commands.h"

#include "base/data_url.h"
#include "chat_images/chat_images.h"
#include "companion/folder/folder.h"
#include "history/database.h"
#include "locale/locale.h"

namespace quimbly::chat_images::commands {

Result<std::string> chat_image(const std::filesystem::path& companion_dir, std::int64_t turn) {
  auto db = history::open(companion_dir);
  if (!db) return fail(locale::t("host.imageRead"));
  auto png = stored(*db, turn);
  // A failed query and a turn without a picture give the same text; past this test both
  // dereferences below are valid.
  if (!png || !*png) return fail(locale::t("host.imageMissing"));
  return png_data_url(**png);
}

Status add_rows(quimbly::commands::Table& table) {
  using quimbly::commands::Mode;
  return table.add(quimbly::commands::row(
      "chat_image", Mode::sync,
      [](const companion::Folder& folder, std::int64_t turn) { return chat_image(folder.dir(), turn); },
      quimbly::commands::state<companion::Folder>, quimbly::commands::key<std::int64_t>("turn")));
}

}  // namespace quimbly::chat_images::commands
