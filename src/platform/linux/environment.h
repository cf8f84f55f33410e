// What the program learns from its environment: the user's folders.
//
// This is the only place that reads environment variables; the core gets the results through the
// shell or through these functions, called once at start by `main` and the runtime.
// Thread-safe (reads only).
#pragma once

#include "platform/folders.h"

namespace quimbly::platform::linux_ {

// Reads the folders the freedesktop way: a variable counts only when it holds an absolute path (a
// relative one is ignored, as if unset); the home folder is $HOME, else the user database's entry.
Folders folders_from_environment();

}  // namespace quimbly::platform::linux_
