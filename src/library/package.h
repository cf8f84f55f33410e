// Reading a pet package into memory: from a ZIP file, a folder, or a bare `pet.json` with its pictures
// beside it.
//
// Packages come from outside (downloads, outside agents), so every read is bounded and guarded:
//  - every byte limit below is checked before the data is used, from the recorded or stat'ed size
//    first and then while reading, which never goes past limit + 1 bytes (a size equal to the limit is
//    accepted);
//  - every declared path has passed `relative` (no "..", no absolute path) when the description was
//    parsed; ZIP members are only ever looked up by those names and are never written anywhere;
//  - a ZIP member that is a symbolic link is refused, and a folder file is read only when its resolved
//    path stays inside the package's resolved root;
//  - nothing is decoded here: the sheet and strip checks run when the package is stored.
// One import holds at most the ZIP (100 MiB) plus its members (160 MiB together) in memory.
//
// Nothing here writes to disk and nothing keeps state; any thread may read packages, several at once.
// Localized texts are looked up in the current locale at the moment of failure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "library/pets.h"

typedef struct zip zip_t;

namespace quimbly::library {

// Byte limits, all inclusive, of the files' own (uncompressed) bytes.
inline constexpr std::uint64_t kZipFileLimit = 104'857'600;         // the ZIP file itself, 100 MiB
inline constexpr std::uint64_t kSheetLimit = 33'554'432;            // main and outfit sheets, 32 MiB
inline constexpr std::uint64_t kSleepLimit = 4'194'304;             // main and outfit sleep strips, 4 MiB
inline constexpr std::uint64_t kActivityStripLimit = 4'194'304;     // one activity strip, 4 MiB
inline constexpr std::uint64_t kActivityTotalLimit = 33'554'432;    // all activity strips, 32 MiB
inline constexpr std::uint64_t kZipMembersTotalLimit = 167'772'160;  // all ZIP members read, 160 MiB

// A declared path and the bytes read for it.
struct PackageFile {
  std::string path;
  std::string bytes;
  bool operator==(const PackageFile&) const = default;
};

struct ActivityStripFile {
  std::string path;
  std::uint32_t frameCount = 0;
  std::string bytes;
  bool operator==(const ActivityStripFile&) const = default;
};

// A whole package in memory, as handed to the storing step.
struct Package {
  Pet pet;                                  // as `parse` returned it
  std::string sheet;                        // the file at `spritesheetPath`
  std::optional<std::string> sleep;         // the file at `sleepStrip`, when declared
  std::vector<PackageFile> outfitSheets;    // one per wardrobe outfit, in wardrobe order
  std::vector<PackageFile> outfitSleeps;    // one per outfit declaring a sleep strip, in wardrobe order
  std::vector<ActivityStripFile> activityStrips;  // per activity: its own strip, then its variants'
  bool operator==(const Package&) const = default;
};

enum class SourceKind { zip, folder, description };

// How a source path is read: ZIP when its extension is "zip" in any ASCII case; else folder when it is
// a directory (links followed); else it is taken to be the `pet.json` itself.
SourceKind source_kind(const std::filesystem::path& source);

// A ZIP archive over bytes in memory; owns the bytes. Move-only.
class ZipArchive {
 public:
  // Errors: "host.pkgDuplicate" naming the first member name found twice; libzip's own text for
  // anything else that is not a sound archive (truncated, damaged, local headers contradicting the
  // central directory), and its "Not a zip archive" for an empty file or an archive of no members.
  static Result<ZipArchive> open(std::string bytes);

  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  // Member names in central-directory order.
  std::vector<std::string> names() const;

  zip_t* handle() const { return archive_; }

 private:
  ZipArchive(std::unique_ptr<std::string> bytes, zip_t* archive) : bytes_(std::move(bytes)), archive_(archive) {}
  std::unique_ptr<std::string> bytes_;  // stable address: libzip reads from it
  zip_t* archive_ = nullptr;
};

// The limit and the two messages one kind of member is read with.
struct MemberRule {
  std::uint64_t limit;
  std::string missing;   // no such member, or it cannot be opened
  std::string too_big;   // recorded or actual size over `limit`
};

// The member `base` + "/" + `declared` (just `declared` when `base` is empty; "\" read as "/"), found by
// exact name. The recorded size is checked first, then reading stops one byte past the limit; what was
// read is added to `running_total`. Errors: `rule.missing`; "host.pkgOutside" for a member stored as a
// symbolic link; `rule.too_big`; libzip's text on a read error (a damaged or lying member);
// "host.pkgFileSize" when `running_total` passes 160 MiB.
Result<std::string> read_zip_member(const ZipArchive& archive, std::string_view base, std::string_view declared,
                                    std::uint64_t& running_total, const MemberRule& rule);

// The file `declared` under the canonical package root `base`, links resolved, read within
// `rule.limit`. Errors: the system's text when it cannot be resolved (a missing file included);
// `outside` when the resolved file is not inside `base`; `rule.missing` when it is not a regular file
// (a folder, a named pipe, a device: refused without waiting on it); "host.pkgFileSize" over the limit.
Result<std::string> read_folder_member(const std::filesystem::path& base, std::string_view declared,
                                       const MemberRule& rule, const std::string& outside);

// The file `declared` inside a folder delivered by an outside agent, where no symbolic link is trusted
// at all. Errors: "host.pkgAssetPath" when `declared` fails `relative`; the system's text when a step
// cannot be inspected or resolved; "host.pkgOutside" when any step is a symbolic link, or the file is
// not a regular file inside the folder; those of `bounded`.
Result<std::string> read_delivery_file(const std::filesystem::path& folder, std::string_view declared,
                                       std::uint64_t limit);

// Reads the package at `source` (see `source_kind`) and everything its description declares, in this
// order: `pet.json`, the main sheet, the sleep strip, each outfit's sheet then sleep strip, each
// activity's strips. The first failure ends the read with its text.
//
// ZIP: the file with `bounded` (100 MiB); the archive (see `ZipArchive::open`); the description is the one
// member named "pet.json" or "<folder>/pet.json" outside "__MACOSX/" ("host.pkgOneJson" unless exactly
// one; "host.pkgAssetPath" when it fails `relative`); members then as `read_zip_member` with:
//   pet.json        128 KiB  "host.pkgOneJson"                     "host.pkgJsonBig"
//   main sheet       32 MiB  "host.pkgNoSheet"                     "host.pkgSheetBig"
//   sleep strip       4 MiB  "host.pkgNoSleep"                     "host.pkgSleepBig"
//   outfit sheet     32 MiB  "Missing outfit spritesheet: <path>"  "host.pkgSheetBig"
//   outfit sleep      4 MiB  "Missing outfit sleepStrip: <path>"   "host.pkgSleepBig"
//   activity strip    4 MiB  "Missing activity spritesheet: <path>"
//                            "Activity spritesheet exceeds size limit: <path>"
// Folder: its own `pet.json` (a link to one counts); else, when exactly one entry not starting with
// "." and not named "__MACOSX" is a directory holding a `pet.json`, that one; else its own `pet.json`
// path, which then fails with the system's not-found text. Description file: the path itself. The root
// is the description's folder ("host.pkgWhere" when the path has none), resolved; the description is
// resolved too and read with `bounded` (128 KiB; "host.pkgOneJson" when it is not a regular file) and
// the assets with `read_folder_member` and the rules above, outside message "host.pkgSleepOutside" for
// sleep strips and "host.pkgOutside" for the rest. Nothing that is not a regular file is ever read or
// waited on: a named pipe in a package fails at once.
// Both: `parse`'s errors; "Pet activities exceed total size limit" once the activity strips pass
// 32 MiB together.
Result<Package> read_package(const std::filesystem::path& source);

// Reads the pet package an outside agent delivered as `folder`: its own `pet.json` (128 KiB) and every
// declared picture with `read_delivery_file` and the byte limits above, so no symbolic link is followed,
// not even one that stays inside the folder. Errors: `read_delivery_file`'s, `parse`'s, "Pet activities
// exceed total size limit".
Result<Package> read_delivered_package(const std::filesystem::path& folder);

}  // namespace quimbly::library
