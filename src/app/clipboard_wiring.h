// The clipboard history and translation wired to the program, both on its bridge over the desktop
// session: the program's side of the chat bubble's clipboard panel and of translation's translations
// view (the chat panel).
#pragma once

#include <filesystem>

#include "app/program.h"
#include "base/result.h"
#include "core/app.h"

namespace quimbly::clipboard_wiring {

// The clipboard history of `data_dir` as `program`'s member, registered for its rows: its state and its
// capture thread on the program's bridge, with the stored preferences; the text in copied pictures is
// read where the desktop can read text (the program's text recognizer). From then on the chat's bubble
// defers to the history's panel. Errors: the capture thread's.
Status open_history(app::App& app, app::Program& program, const std::filesystem::path& data_dir);

// Translation with what it works with (the bridge, the companion's handles, the chat, the tips, the
// permissions, the root state, the chat panel's translations view) as `program`'s member, registered for
// its rows, and its copy-twice watch over the bridge. Once made, nothing. Errors: "the companion is not
// open", "the tips are not made", "the root state is not made", the watch's.
Status watch_copy_twice(app::App& app, app::Program& program);

}  // namespace quimbly::clipboard_wiring
