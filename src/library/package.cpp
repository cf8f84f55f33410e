/*
 * Reads a pet package from a ZIP, a folder or a description file into a `Package` held in memory.
 * The package readers find and parse the description, then hand `read_assets` a callback that
 * fetches one declared path from their kind of source, so the assets and their limits are listed
 * in one place. ZIP members are looked up in an archive opened from memory, and their sizes add up
 * across the whole package. Folder files are resolved to their real paths and must lie inside the
 * package's folder; `read_delivery_file` also refuses links on the way there.
 */
#include "library/package.h"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <set>

#include "base/files.h"
#include "library/parse.h"
#include "locale/locale.h"
#include "wardrobe/validate.h"

namespace quimbly::library {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDescriptionName = "pet.json";

// Stays at the maximum instead of wrapping round, so an overflowing sum still fails a limit test.
// With a = UINT64_MAX - 3 and b = 10, 10 is more than the 3 that are left, and the result is
// UINT64_MAX.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// Accepts "pet.json" and "cat/pet.json" but not "a/b/pet.json", so a package may sit in one folder
// of its archive. macOS puts extra data under "__MACOSX/", which would otherwise count as a second
// description.
bool is_description_member(std::string_view name) {
  if (name == kDescriptionName) return true;
  if (name.starts_with("__MACOSX/")) return false;
  return std::count(name.begin(), name.end(), '/') == 1 && name.ends_with("/pet.json");
}

// libzip's text for a libzip error code.
std::string zip_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// The first member name `bytes` holds twice, read without the consistency checks that refuse such an
// archive; empty when it cannot be told.
std::string repeated_member_name(const std::string& bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer. It reads from `bytes` directly, so `bytes` has to
  // outlive the archive.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = source == nullptr ? nullptr : zip_open_from_source(source, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  if (archive == nullptr) {
    // A failed open leaves the source with the caller, while a successful one hands it to the
    // archive. It is therefore freed here and not after `zip_discard`.
    if (source != nullptr) zip_source_free(source);
    return {};
  }
  std::set<std::string> seen;
  std::string repeated;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  // Stops at the first repeat: for the names a, b, a the third insert fails and "a" is returned.
  for (zip_int64_t i = 0; i < count && repeated.empty(); ++i) {
    const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
    if (name != nullptr && !seen.insert(name).second) repeated = name;
  }
  zip_discard(archive);
  return repeated;
}

bool is_symlink_member(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  // A member whose attributes cannot be read counts as no link.
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return false;
  // On entries made under Unix the upper 16 bits hold the file mode. Attributes of 0xA1FF0000
  // shift down to 0xA1FF, and the type bits 0xA000 are those of a symbolic link.
  return system == ZIP_OPSYS_UNIX && ((attributes >> 16) & S_IFMT) == S_IFLNK;
}

// True when `path` is `root` or lies below it, compared component by component.
bool is_within(const fs::path& root, const fs::path& path) {
  // Comparing components instead of text keeps "/pets/cat2" from counting as below "/pets/cat".
  // Both paths should be canonical, since ".." is compared like any other name.
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

bool is_regular_file_following_links(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The `pet.json` a folder package is described by (see read_package).
Result<fs::path> folder_description(const fs::path& folder) {
  // The folder's own description wins, and then the subfolders are not looked at. Otherwise
  // exactly one visible subfolder must hold it, which covers a package unpacked into a folder of
  // its own.
  const fs::path own = folder / kDescriptionName;
  if (is_regular_file_following_links(own)) return own;
  std::error_code ec;
  fs::directory_iterator entries(folder, ec);
  if (ec) return fail(files::os_error(ec));
  std::vector<fs::path> folders;
  for (auto it = fs::begin(entries); it != fs::end(entries); it.increment(ec)) {
    if (ec) return fail(files::os_error(ec));
    const std::string name = it->path().filename().string();
    if (name.starts_with(".") || name == "__MACOSX") continue;
    // Kept apart from `ec`, so an entry that cannot be inspected is passed over without ending the
    // listing.
    std::error_code type_error;
    if (fs::is_directory(it->path(), type_error)) folders.push_back(it->path());
  }
  // A failed `increment` turns the iterator into the end iterator, so the loop stops and the error
  // has to be picked up here.
  if (ec) return fail(files::os_error(ec));
  if (folders.size() == 1 && is_regular_file_following_links(folders[0] / kDescriptionName)) {
    return folders[0] / kDescriptionName;
  }
  // The file is not there. Returning its path leaves the error to the caller, whose `canonical`
  // fails on it.
  return own;
}

// Reads the assets a parsed description declares, through `read` (declared path, the limit and
// messages of that kind of file, whether it is a sleep strip), and assembles the package.
template <class Reader>
Result<Package> read_assets(Pet pet, Reader&& read) {
  // Assets are read in a fixed order and the first failure ends the reading. `pet` moves into the
  // package last, because the loops take the declared paths from it.
  Package package;
  package.sheet = QUIMBLY_TRY(read(pet.spritesheetPath,
                                   MemberRule{kSheetLimit, locale::t("host.pkgNoSheet"), locale::t("host.pkgSheetBig")},
                                   false));
  if (pet.sleepStrip) {
    package.sleep = QUIMBLY_TRY(read(*pet.sleepStrip,
                                     MemberRule{kSleepLimit, locale::t("host.pkgNoSleep"), locale::t("host.pkgSleepBig")},
                                     true));
  }
  if (pet.wardrobe) {
    for (const auto& outfit : pet.wardrobe->outfits) {
      std::string sheet = QUIMBLY_TRY(read(outfit.spritesheetPath,
                                           MemberRule{kSheetLimit,
                                                      fmt::format("Missing outfit spritesheet: {}", outfit.spritesheetPath),
                                                      locale::t("host.pkgSheetBig")},
                                           false));
      package.outfitSheets.push_back({outfit.spritesheetPath, std::move(sheet)});
      if (outfit.sleepStrip) {
        std::string sleep = QUIMBLY_TRY(read(*outfit.sleepStrip,
                                             MemberRule{kSleepLimit,
                                                        fmt::format("Missing outfit sleepStrip: {}", *outfit.sleepStrip),
                                                        locale::t("host.pkgSleepBig")},
                                             true));
        package.outfitSleeps.push_back({*outfit.sleepStrip, std::move(sleep)});
      }
    }
  }
  if (pet.activities) {
    // Counts the activity strips alone, whatever the source. It is separate from the ZIP reader's
    // total, which covers the description and the other pictures too.
    std::uint64_t total = 0;
    for (const auto& activity : *pet.activities) {
      // `path` refers into the list that the loop keeps alive. It is moved into the package after
      // its last use in the messages.
      for (auto& [path, frames] : wardrobe::activity_strip_specs(activity)) {
        std::string strip = QUIMBLY_TRY(read(path,
                                             MemberRule{kActivityStripLimit,
                                                        fmt::format("Missing activity spritesheet: {}", path),
                                                        fmt::format("Activity spritesheet exceeds size limit: {}", path)},
                                             false));
        total = saturating_add(total, strip.size());
        if (total > kActivityTotalLimit) return fail("Pet activities exceed total size limit");
        package.activityStrips.push_back({std::move(path), frames, std::move(strip)});
      }
    }
  }
  package.pet = std::move(pet);
  return package;
}

Result<Package> read_zip_package(const fs::path& source) {
  std::string bytes = QUIMBLY_TRY(bounded(source, kZipFileLimit));
  const ZipArchive archive = QUIMBLY_TRY(ZipArchive::open(std::move(bytes)));

  std::vector<std::string> descriptions;
  for (std::string& name : archive.names()) {
    if (is_description_member(name)) descriptions.push_back(std::move(name));
  }
  // None and several give the same error: with two descriptions there would be no telling which
  // pet is meant.
  if (descriptions.size() != 1) return fail(locale::t("host.pkgOneJson"));
  const std::string& description = descriptions.front();
  QUIMBLY_TRY(relative(description));
  // "cat/pet.json" has 12 characters; without the 8 of "pet.json" the root is "cat/" and the base
  // "cat". For a plain "pet.json" both are empty. Both are views into `descriptions`, which has to
  // stay unchanged while they are used.
  const std::string_view root = std::string_view(description).substr(0, description.size() - kDescriptionName.size());
  const std::string_view base = root.empty() ? root : root.substr(0, root.size() - 1);  // without the "/"

  // Passed by reference to each read, the callback's included, so the description and the pictures
  // count towards one total.
  std::uint64_t total = 0;
  const std::string json = QUIMBLY_TRY(read_zip_member(
      archive, base, kDescriptionName, total,
      MemberRule{kPetJsonLimit, locale::t("host.pkgOneJson"), locale::t("host.pkgJsonBig")}));
  Pet pet = QUIMBLY_TRY(parse(json));
  return read_assets(std::move(pet), [&](const std::string& path, const MemberRule& rule, bool) {
    return read_zip_member(archive, base, path, total, rule);
  });
}

Result<Package> read_folder_package(const fs::path& source, SourceKind kind) {
  fs::path description = source;
  if (kind == SourceKind::folder) description = QUIMBLY_TRY(folder_description(source));
  const fs::path parent = description.parent_path();
  // A bare file name such as "pet.json" has no parent path, so there is no folder to look for its
  // pictures in.
  if (parent.empty()) return fail(locale::t("host.pkgWhere"));
  std::error_code ec;
  // Taken from where the description was found, before any link on the file itself is followed.
  // Pictures are thus sought beside the link, not beside the file it leads to.
  const fs::path root = fs::canonical(parent, ec);
  if (ec) return fail(files::os_error(ec));

  // A description reached through a link is read as the file it leads to.
  const fs::path file = fs::canonical(description, ec);
  if (ec) return fail(files::os_error(ec));
  const std::string json = QUIMBLY_TRY(bounded(file, kPetJsonLimit, locale::t("host.pkgOneJson")));
  Pet pet = QUIMBLY_TRY(parse(json));
  const std::string outside = locale::t("host.pkgOutside");
  const std::string sleep_outside = locale::t("host.pkgSleepOutside");
  return read_assets(std::move(pet), [&](const std::string& path, const MemberRule& rule, bool is_sleep) {
    return read_folder_member(root, path, rule, is_sleep ? sleep_outside : outside);
  });
}

}  // namespace

// The extension is tested before the disk is asked, so a folder named "cat.ZIP" counts as a ZIP. A
// path that is missing or cannot be inspected counts as a description, and the error comes when it
// is read.
SourceKind source_kind(const fs::path& source) {
  std::string extension = source.extension().string();
  // `tolower` is undefined for negative values other than EOF, hence the `unsigned char`.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (extension == ".zip") return SourceKind::zip;
  std::error_code ec;
  if (fs::is_directory(source, ec)) return SourceKind::folder;
  return SourceKind::description;
}

// ---- ZipArchive ------------------------------------------------------------------------------------

Result<ZipArchive> ZipArchive::open(std::string bytes) {
  // On the heap so that the text keeps its address when the `ZipArchive` is moved. libzip reads
  // from that address, and the characters of a short string would move along with the string
  // object.
  auto owned = std::make_unique<std::string>(std::move(bytes));
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(owned->data(), owned->size(), 0, &error);
  if (source == nullptr) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail(std::move(text));
  }
  // Consistency checks refuse archives that different readers would read differently (duplicate
  // names, local headers that contradict the central directory).
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (archive == nullptr) {
    zip_source_free(source);
    // The code has to be taken before `zip_error_fini` clears the error.
    const bool repeated_name = zip_error_code_zip(&error) == ZIP_ER_EXISTS;
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    // libzip's "File already exists" would not tell the user which member is the problem.
    if (repeated_name) {
      // When no repeated name turns up, libzip's own text is used after all.
      if (std::string name = repeated_member_name(*owned); !name.empty()) {
        return fail(locale::tf("host.pkgDuplicate", {{"name", name}}));
      }
    }
    return fail(std::move(text));
  }
  zip_error_fini(&error);
  // libzip opens an empty file, or an archive of no members, as an empty archive; neither holds
  // anything to read, so both are refused as an unreadable ZIP is.
  if (zip_get_num_entries(archive, 0) == 0) {
    // The archive goes while `owned` still holds the bytes it reads from.
    zip_discard(archive);
    return fail(zip_text(ZIP_ER_NOZIP));
  }
  return ZipArchive(std::move(owned), archive);
}

// The moved-from object is left without an archive, so its destructor discards nothing and the
// handle keeps one owner.
ZipArchive::ZipArchive(ZipArchive&& other) noexcept
    : bytes_(std::move(other.bytes_)), archive_(std::exchange(other.archive_, nullptr)) {}

ZipArchive& ZipArchive::operator=(ZipArchive&& other) noexcept {
  if (this != &other) {
    // The old archive reads from the old bytes, so it is discarded before they are replaced.
    if (archive_ != nullptr) zip_discard(archive_);
    archive_ = std::exchange(other.archive_, nullptr);
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

ZipArchive::~ZipArchive() {
  // The destructor's body runs before the members are destroyed, so `bytes_` is still there. The
  // archive is discarded, not closed, because there is nothing to write back.
  if (archive_ != nullptr) zip_discard(archive_);
}

std::vector<std::string> ZipArchive::names() const {
  std::vector<std::string> out;
  const zip_int64_t count = zip_get_num_entries(archive_, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(archive_, static_cast<zip_uint64_t>(i), 0);
    // Entries without a name are skipped, so a position in the result need not be the index in the
    // archive.
    if (name != nullptr) out.emplace_back(name);
  }
  return out;
}

// ---- Member readers ------------------------------------------------------------------------------------

Result<std::string> read_zip_member(const ZipArchive& archive, std::string_view base, std::string_view declared,
                                    std::uint64_t& running_total, const MemberRule& rule) {
  std::string name = base.empty() ? std::string(declared) : fmt::format("{}/{}", base, declared);
  // Lets a declared "art\sleep.webp" find the member "art/sleep.webp". The names inside the
  // archive are not converted.
  std::replace(name.begin(), name.end(), '\\', '/');
  zip_t* handle = archive.handle();

  const zip_int64_t found = zip_name_locate(handle, name.c_str(), 0);
  if (found < 0) return fail(rule.missing);
  const auto index = static_cast<zip_uint64_t>(found);
  // Reading from memory never creates the link, but its "content" is a path chosen by the sender.
  if (is_symlink_member(handle, index)) return fail(locale::t("host.pkgOutside"));
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(handle, index, 0, &stat) != 0) return fail(rule.missing);
  // The stated size allows a refusal before anything is unpacked, but it is not relied on: the
  // loop below counts the bytes that come out.
  if ((stat.valid & ZIP_STAT_SIZE) != 0 && stat.size > rule.limit) return fail(rule.too_big);

  zip_file_t* file = zip_fopen_index(handle, index, 0);
  if (file == nullptr) return fail(rule.missing);
  std::string bytes;
  // A stated size has passed the limit by now, so it cannot make this reserve more than the limit.
  if ((stat.valid & ZIP_STAT_SIZE) != 0) bytes.reserve(static_cast<std::size_t>(stat.size));
  char buffer[65536];
  // One byte past the limit is enough to know a member lies about its size.
  while (bytes.size() <= rule.limit) {
    // With a limit of 10 and 10 bytes read, one more is asked for. If it comes, the size is 11,
    // the loop ends and the member is too big; if not, the member ends exactly at the limit and is
    // accepted.
    const std::uint64_t wanted = std::min<std::uint64_t>(sizeof buffer, rule.limit + 1 - bytes.size());
    const zip_int64_t n = zip_fread(file, buffer, wanted);
    if (n < 0) {
      std::string text = zip_file_strerror(file);
      zip_fclose(file);
      return fail(std::move(text));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  zip_fclose(file);
  if (bytes.size() > rule.limit) return fail(rule.too_big);

  // The size added is the unpacked one. A member that is read twice counts twice.
  running_total = saturating_add(running_total, bytes.size());
  if (running_total > kZipMembersTotalLimit) return fail(locale::t("host.pkgFileSize"));
  return bytes;
}

// `base` has to be canonical, since the resolved file is compared with it component by component.
Result<std::string> read_folder_member(const fs::path& base, std::string_view declared, const MemberRule& rule,
                                       const std::string& outside) {
  std::error_code ec;
  // Follows links and resolves "..", so what is tested below is the place the file really has. An
  // absolute `declared` would replace `base` in the join and then fail that test. A missing file
  // fails here with the system's text.
  const fs::path file = fs::canonical(base / fs::path(std::string(declared)), ec);
  if (ec) return fail(files::os_error(ec));
  if (!is_within(base, file)) return fail(outside);
  return bounded(file, rule.limit, rule.missing);
}

Result<std::string> read_delivery_file(const fs::path& folder, std::string_view declared, std::uint64_t limit) {
  QUIMBLY_TRY(relative(declared));
  fs::path path = folder;
  std::size_t start = 0;
  // Walks the path one component at a time: for "a/b" it takes "a", then "b" with `end` at 3, and
  // `start` becomes 4, which ends the loop.
  while (start <= declared.size()) {
    std::size_t end = declared.find('/', start);
    if (end == std::string_view::npos) end = declared.size();
    const std::string_view component = declared.substr(start, end - start);
    start = end + 1;
    if (component.empty() || component == ".") continue;
    path /= std::string(component);
    std::error_code ec;
    // Looks at the component itself, not at what it leads to. Testing just the finished path would
    // miss a link among the folders above the file.
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec) return fail(files::os_error(ec));
    if (fs::is_symlink(status)) return fail(locale::t("host.pkgOutside"));
  }
  std::error_code ec;
  // `folder` itself is not tested for links and may be reached through one, so both sides are
  // resolved before they are compared.
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return fail(files::os_error(ec));
  const fs::path file = fs::canonical(path, ec);
  if (ec) return fail(files::os_error(ec));
  if (!is_within(root, file)) return fail(locale::t("host.pkgOutside"));
  return bounded(file, limit, locale::t("host.pkgOutside"));
}

Result<Package> read_delivered_package(const fs::path& folder) {
  const std::string json = QUIMBLY_TRY(read_delivery_file(folder, kDescriptionName, kPetJsonLimit));
  Pet pet = QUIMBLY_TRY(parse(json));
  // Takes just the limit from the rule; a missing or oversized picture is reported in the delivery
  // reader's words.
  return read_assets(std::move(pet), [&](const std::string& path, const MemberRule& rule, bool) {
    return read_delivery_file(folder, path, rule.limit);
  });
}

// A folder and a lone description share one reader, which differs for them in how the description
// is found.
Result<Package> read_package(const fs::path& source) {
  const SourceKind kind = source_kind(source);
  if (kind == SourceKind::zip) return read_zip_package(source);
  return read_folder_package(source, kind);
}

}  // namespace quimbly::library
