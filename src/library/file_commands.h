// The pet file commands: pictures of stored pets as data URLs for the pages, bringing pets in, and
// exporting one.
//
//   read_pet_thumbnail    `id`                                  data URL of the pet's thumbnail
//   read_outfit_thumbnail `petId`, `outfitId`                   data URL of an outfit's thumbnail
//   read_pet_asset        `petId`, `path`                       data URL of a picture the pet declares
//   read_sprite           `id`, `sleep`?, `outfit`?             data URL of a sheet or sleep strip
//   import_example        -                                     null; the sample pet stored and active
//   export_pet            `id`, `path`                          null; the pet written as a ZIP at `path`
//   import_pet            `path`                                {"draft": <draft>} for a teaching package
//                                                               folder, else {"pet": <pet>, "updated": b}
//
// All are asynchronous rows: they run on the App's worker pool, where blocking file work is fine. Every
// picture is resolved inside its pet's folder (thumbnails.h); a path a page gives is never read
// otherwise. No window check: any page may call them.
#pragma once

#include <filesystem>
#include <functional>

#include "base/json.h"
#include "base/result.h"
#include "core/commands.h"
#include "core/state.h"
#include "platform/page_channel.h"

namespace quimbly::library::file_commands {

// What the rows need from subsystems that are built after the library.
struct Hooks {
  // Brings the desktop in line with the library and tells the pages (the root state's refresh). Run
  // after an import; its error becomes the command's. Empty: nothing is refreshed.
  std::function<Status(State&)> refresh;
  // Turns a teaching package folder into a stored draft and returns the draft record. Empty while the
  // teaching subsystem is not part of the program: a teaching package is then refused with
  // "host.trickNotOurs" (localized).
  std::function<Result<json::Record>(const std::filesystem::path& data_dir, const std::filesystem::path& folder)>
      teaching_intake;
};

// Adds the seven rows. Errors: `Table::add`'s.
Status add_rows(commands::Table& table, Hooks hooks);

// The page files the pet page's images load (platform/page_channel.h): the whole sheet, and its first
// idle cell alone, which is small enough to be drawn at once while the sheet is still on its way.
inline constexpr std::string_view kPetSheetFile = "pet-sheet";
inline constexpr std::string_view kPetFirstFrameFile = "pet-first-frame";

// The page file `name`: for kPetSheetFile, the sheet of the active pet in the outfit it wears (its own
// sheet when its wardrobe has no such outfit), resolved inside the pet's folder and read up to the
// sheet limit; for kPetFirstFrameFile, that sheet's thumbnail (its first cell, as PNG), made from the
// sheet and cached when it is not there yet. Nothing of `name` is used as a path. Blocks on the disk.
// Errors: "no page file <name>"; "no active pet"; those of `read_pet`, `resolve_asset`, `thumbnail`,
// `outfit_thumbnail` and `bounded` ("host.pkgOutside").
Result<platform::PageFile> page_file(const State& root, std::string_view name);

}  // namespace quimbly::library::file_commands
