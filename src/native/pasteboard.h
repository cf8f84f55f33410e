// What keeps the program's own uses of the clipboard from interleaving, and its own writes out of the
// clipboard history and out of the copy-twice detection.
//
// Every writer of the clipboard takes `selection::CLIPBOARD` and waits for it, and holds it for the
// whole borrow (a synthetic copy or paste and the content put back after it), so that a reader never
// sees content the program only borrows. Readers (the history's capture, copy-twice) only try it and
// look again later when it is held. A thread that holds the history's recording lock or its panel's
// session lock may try or take it; nothing takes those two while holding it.
//
// The marks:
//   - the bridge's own-write sequence (`native::Bridge::companion_temporary_sequence`): the count after
//     the writes of content the history already holds or that the program only borrows; the history
//     and copy-twice both skip it;
//   - `copy_twice::OWN_WRITE`: the count after a write the history should record like any copy (a
//     translation copied by the user's button) but copy-twice must not react to; -1 before any.
//
// Writers and their marks:
//   history panel copy or paste back      lock held    own-write sequence (by the bridge)
//   selection read, replacement           lock held    own-write sequence, and OWN_WRITE after the call
//   translation copied                    lock held    OWN_WRITE when the write succeeded
//   the snip card's image copied          lock held    OWN_WRITE when the write succeeded
//
// Threads: both are process-wide and used from any thread; OWN_WRITE with sequentially consistent
// loads and stores.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace quimbly::selection {

// Guards no data: held by a thread while it uses the clipboard.
extern std::mutex CLIPBOARD;

}  // namespace quimbly::selection

namespace quimbly::copy_twice {

extern std::atomic<std::int64_t> OWN_WRITE;

}  // namespace quimbly::copy_twice
