// The pages' clipboard-history commands, from any window (the bubble's history panel and the Quimbly
// window). Every failure reaches the page as the localized "clip.failed"; each command opens its own
// store connection and closes it before it answers. "now" is the App's clock in Unix milliseconds.
//   "clip_preferences" {}                  → the preferences
//   "clip_configure" {"prefs"}             → the new preferences; "prefs" is a partial change (unknown or
//                                            repeated keys refused; the array form holds the five values);
//                                            "clip-preferences-updated" when something changed
//   "clip_search" {"query", "offset", "kind"?}  → up to 30 entries ("kind" "text" or "image", else all);
//                                            [] without a database, which is not created
//   "clip_detail" {"id"}                   → the clip in full
//   "clip_usage" {}                        → {"count", "bytes", "limitCount", "limitBytes"}: the stored
//                                            pictures against their limits; no database is created
//   "clip_full" {"id"}                     → the clip's whole text (expired clips are pruned first)
//   "clip_delete_batch" {"ids"}            → null; "clip-updated" (none for [])
//   "clip_edit" {"action", "id"?}          → null; "pin" and "delete" with an id, "clear" without one
//                                            (every clip, pinned ones too); "clip-updated"
// Synchronous: "clip_preferences", "clip_full", "clip_delete_batch", "clip_edit"; the others run on the
// worker pool. Changes of the preferences run one at a time; the changes of the store hold the
// recording lock, so they never interleave with the capture thread's reading.
#pragma once

#include "base/result.h"
#include "core/commands.h"

namespace quimbly::clipboard::commands {

Status add_rows(quimbly::commands::Table& table);

}  // namespace quimbly::clipboard::commands
