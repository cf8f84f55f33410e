// The pages' command over the pictures stored with chat turns. Each call opens its own connection to
// the history database and only reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.h"
#include "core/commands.h"

namespace quimbly::chat_images::commands {

// "data:image/png;base64," and the Base64 of turn `turn`'s picture (the full picture, else its
// thumbnail). Errors (localized): "host.imageRead" when the history database cannot be opened,
// "host.imageMissing" when the turn has no picture or the query fails.
Result<std::string> chat_image(const std::filesystem::path& companion_dir, std::int64_t turn);

// The row "chat_image" (synchronous, any window). Errors: `Table::add`'s.
Status add_rows(quimbly::commands::Table& table);

}  // namespace quimbly::chat_images::commands
