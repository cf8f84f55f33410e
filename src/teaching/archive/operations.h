// What the rest of the program does with a pet's saved-action archive: the layer the pet plays now,
// saving a new layer, remembering a received draft, listing, showing, putting back into use, deleting.
//
// The archive is the only store of a pet's current layer and revision. Each operation takes `lock()`,
// loads the pet's collection (migration::load, which builds the file the first time), and writes the file
// whole at its end when it changed anything; an error before that end leaves the file as it was (strips
// already stored under assets/ stay and are reused). A file that cannot be read or parsed makes every
// operation of that pet fail with its read or parse text, and is never repaired or touched.
//
// Any thread. Lock order: `lock()`, then the JSON write lock inside the writer. Callers that refresh the
// pages do it after the operation has returned.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "platform/trash.h"
#include "teaching/archive/archive.h"
#include "teaching/records.h"

namespace quimbly::teaching::archive {

struct Current {
  std::uint32_t revision = 0;
  Layer layer;
};

// The revision and the layer the pet plays now.
Result<Current> current(const std::filesystem::path& data_dir, std::string_view pet_id, const clock::Clock& clock);

// Makes `layer` the pet's layer. Every action of it is remembered (used, createdAt now, `summary`) from
// the strips its images name in the custom folder; the revision goes up by one when the layer differs
// from the stored one. The file is written in any case. Returns the revision after the save, `summary`
// and acceptedAt now. Errors: remember's (nothing written), the writer's.
Result<Version> save_current(const std::filesystem::path& data_dir, std::string_view pet_id, const Layer& layer,
                             std::string_view summary, const clock::Clock& clock);

// Adds the actions of the received draft `drafts/<draft_id>` to its pet's archive (not used). The layer
// and the revision stay. Errors: load_draft's, collect_draft's, the writer's.
Status remember_draft(const std::filesystem::path& data_dir, std::string_view draft_id, const clock::Clock& clock);

// The items, each with `current` set, newest first, then by name (byte order); equal ones keep their
// stored order. Nothing is written.
Result<std::vector<SavedAction>> list(const std::filesystem::path& data_dir, std::string_view pet_id,
                                      const clock::Clock& clock);

// The path of the item's strip file in the pet's custom folder. Errors: "archive.missing" (localized),
// "host.pkgAssetPath".
Result<std::filesystem::path> image(const std::filesystem::path& data_dir, std::string_view pet_id,
                                    std::string_view id, const clock::Clock& clock);

// Puts the item back into use: an original takes the layer's override of its name away, any other
// replaces the layer's action of its name. The revision goes up by one and the item becomes used. An item
// already current changes nothing and writes nothing. Errors: "archive.missing", check_layer's (nothing
// changed), the writer's.
Status select(const std::filesystem::path& data_dir, std::string_view pet_id, std::string_view id,
              const clock::Clock& clock);

// Deletes the item. Pending drafts of the pet that carry the same action are folded into the archive
// first (their other actions become saved actions) and their folders removed once the archive is written.
// The strip goes to `trash` when nothing else refers to it (and it lies in the custom folder itself, with
// no link on the way); when the trash refuses it the item is put back (at the end) and the trash's error
// returned. Drafts are looked at in the byte order of their folder names. The layer and revision stay. Errors:
// "archive.missing", "archive.switchFirst" (the pet plays it now), "host.pkgAssetPath", the draft strip's
// read and check errors (nothing written), collect_draft's, the writer's, the system's text of removing a
// draft folder, the trash's.
Status remove(const std::filesystem::path& data_dir, std::string_view pet_id, std::string_view id,
              platform::Trash& trash, const clock::Clock& clock);

}  // namespace quimbly::teaching::archive
