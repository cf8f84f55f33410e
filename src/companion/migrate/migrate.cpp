#include "companion/migrate/migrate.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "base/files.h"
#include "base/json.h"
#include "base/json_files.h"
#include "base/random.h"
#include "base/sqlite.h"
#include "base/utf8.h"
#include "companion/companion_settings.h"
#include "external/external.h"
#include "history/database.h"
#include "locale/locale.h"
#include "memory/books.h"
#include "reminders/reminders.h"

namespace quimbly::companion::migrate {
namespace {

namespace fs = std::filesystem;

// The files of the older layout directly in brain/, in the order they are backed up.
constexpr std::string_view kOlderFiles[] = {"settings.json", "external.json", "history.sqlite3", "reminders.sqlite3"};
constexpr std::string_view kSettingsFile = "settings.json";
constexpr std::string_view kMemoryFolder = "memory";
constexpr std::string_view kOldNotebook = "notebooks.txt";
constexpr std::string_view kOldNotebookLock = "notebooks.lock";

// Every old topic is closed, so the first chat turn after the upgrade starts a fresh one; a deleted
// topic stays deleted. The stored memory texts belonged to the per-pet notebooks and are dropped.
constexpr const char* kCloseOldTopics = "UPDATE sessions SET closed=1 WHERE closed=0;DELETE FROM memory_context;";

std::function<void(std::string_view)>& point_hook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

void point(std::string_view name) {
  if (point_hook()) point_hook()(name);
}

Status make_folders(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return fail(files::os_error(error));
  return ok();
}

// Removes a staging folder with everything in it; a failure leaves it for nobody to clean.
void remove_staging(const fs::path& folder) {
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

// A new empty folder `brain`/<prefix><6 letters and digits>. Error: the system's text.
Result<fs::path> staging_folder(const fs::path& brain, std::string_view prefix) {
  for (;;) {
    fs::path folder = brain / (std::string(prefix) + random::alphanumeric(6));
    if (::mkdir(folder.c_str(), 0700) == 0) return folder;
    if (errno != EEXIST) return fail(files::os_error(errno));
  }
}

Status move_folder(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::rename(from, to, error);
  if (error) return fail(files::os_error(error));
  return ok();
}

// A byte-for-byte copy of the regular file `from` to the new file `to`.
Status copy_bytes(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::copy_file(from, to, fs::copy_options::none, error);
  if (error) return fail(files::os_error(error));
  return ok();
}

// The finished layout's marker: "version" must be the integer 1. The errors name the file and what
// the user can do.
Status check_marker(const fs::path& shared) {
  const fs::path path = shared / kMarkerFile;
  auto text = files::read(path);
  if (!text) return fail(locale::tf("host.markerUnreadable", {{"path", path.string()}, {"reason", text.error()}}));
  auto marker = json::parse(*text);
  if (!marker) return fail(locale::tf("host.markerDamaged", {{"path", path.string()}}));
  const json::Value* version = marker->is_object() && marker->contains("version") ? &(*marker)["version"] : nullptr;
  if (version == nullptr || !version->is_number_integer() || *version != 1) {
    return fail(locale::tf("host.markerVersion", {{"path", path.string()}, {"folder", shared.string()}}));
  }
  return ok();
}

// Whether the companion directory `shared`, which exists, is the finished layout: true when its marker
// says so, or when it holds files but no marker (removed by hand, or a layout made without one), which
// it is then taken for and given a marker that names no backup; false when it is an empty folder, which
// is removed so that the upgrade runs as on a first start.
Result<bool> finished(const fs::path& shared) {
  std::error_code error;
  if (!fs::is_directory(shared, error)) {
    return fail(locale::tf("host.layoutNotFolder", {{"path", shared.string()}}));
  }
  const fs::path path = shared / kMarkerFile;
  auto unreadable = [&](const std::string& reason) {
    return fail(locale::tf("host.markerUnreadable", {{"path", path.string()}, {"reason", reason}}));
  };
  auto has_marker = regular(path);
  if (!has_marker) return unreadable(has_marker.error());
  if (*has_marker) {
    QUIMBLY_TRY(check_marker(shared));
    return true;
  }
  const bool empty = fs::is_empty(shared, error);
  if (error) return unreadable(files::os_error(error));
  if (empty) {
    if (!fs::remove(shared, error) || error) {
      const std::string reason = error ? files::os_error(error) : files::os_error(ENOTEMPTY);
      return fail(locale::tf("host.layoutUnwritable", {{"path", shared.string()}, {"reason", reason}}));
    }
    return false;
  }
  json::Record marker = json::Record::object();
  marker["backup"] = nullptr;
  marker["overflow"] = 0;
  marker["version"] = 1;
  if (auto written = json_files::write_json(path, marker); !written) {
    return fail(locale::tf("host.layoutUnwritable", {{"path", shared.string()}, {"reason", written.error()}}));
  }
  return true;
}

// One old notebook copied into the backup.
struct Notebook {
  fs::file_time_type modified;  // of the old notebooks.txt, read before the copy
  std::string pet;
  std::string copy;  // relative to the backup folder
};

// What a finished backup holds.
struct Backup {
  fs::path folder;
  std::vector<Notebook> notebooks;
};

// The old notebook of pet folder `pet_folder` into `staging`, under a shared lock on its lock file so
// that no writer of the older layout changes it meanwhile. Nothing when the pet has no notebook.
Status back_up_notebook(const fs::path& pet_folder, const fs::path& staging, std::vector<Notebook>& notebooks) {
  struct stat info {};
  if (::lstat(pet_folder.c_str(), &info) != 0) return fail(files::os_error(errno));
  if (!S_ISDIR(info.st_mode)) return fail(locale::t("host.upgradeMemoryItem"));
  const std::string pet = pet_folder.filename().string();
  if (!utf8::is_valid(pet)) return fail(locale::t("host.upgradePetId"));
  const fs::path old = pet_folder / kOldNotebook;
  const bool has_notebook = QUIMBLY_TRY(regular(old));
  if (!has_notebook) return ok();
  files::Descriptor lock;
  const bool has_lock = QUIMBLY_TRY(regular(pet_folder / kOldNotebookLock));
  if (has_lock) lock = QUIMBLY_TRY(files::lock_shared(pet_folder / kOldNotebookLock));
  const fs::path copy = fs::path(kMemoryFolder) / pet / kOldNotebook;
  QUIMBLY_TRY(make_folders(staging / copy.parent_path()));
  std::error_code error;
  const auto modified = fs::last_write_time(old, error);
  if (error) return fail(files::os_error(error));
  QUIMBLY_TRY(copy_bytes(old, staging / copy));
  notebooks.push_back({modified, pet, copy.string()});
  return ok();  // closing the lock file releases the shared lock
}

// The old files and notebooks of `brain` copied into `staging`.
Result<std::vector<Notebook>> copy_older_layout(const fs::path& brain, const fs::path& staging) {
  for (auto name : kOlderFiles) {
    const bool present = QUIMBLY_TRY(regular(brain / name));
    if (!present) continue;
    if (name.ends_with(".sqlite3")) {
      QUIMBLY_TRY(database_copy(brain / name, staging / name));
    } else {
      QUIMBLY_TRY(copy_bytes(brain / name, staging / name));
    }
  }
  point("backup-copied");

  std::vector<Notebook> notebooks;
  const fs::path memory = brain / kMemoryFolder;
  struct stat info {};
  if (::stat(memory.c_str(), &info) != 0) return notebooks;  // nothing there (or nothing reachable)
  if (::lstat(memory.c_str(), &info) != 0) return fail(files::os_error(errno));
  if (!S_ISDIR(info.st_mode)) return fail(locale::t("host.upgradeMemoryFolder"));
  std::error_code error;
  fs::directory_iterator entries(memory, error);
  if (error) return fail(files::os_error(error));
  for (const auto end = fs::directory_iterator(); entries != end; entries.increment(error)) {
    QUIMBLY_TRY(back_up_notebook(entries->path(), staging, notebooks));
  }
  if (error) return fail(files::os_error(error));
  return notebooks;
}

// Copies the older layout of `brain` into a new backup folder. On failure the staging folder is
// removed and the error returned unchanged.
Result<Backup> back_up(const fs::path& brain) {
  const fs::path staging = QUIMBLY_TRY(staging_folder(brain, ".backup-"));
  auto notebooks = copy_older_layout(brain, staging);
  if (!notebooks) {
    remove_staging(staging);
    return fail(std::move(notebooks).error());
  }
  const std::string suffix = staging.filename().string().substr(std::string_view(".backup-").size());
  const fs::path folder = brain / ("backup-v1-" + suffix);
  if (auto moved = move_folder(staging, folder); !moved) {
    remove_staging(staging);
    return fail(std::move(moved).error());
  }
  point("backup-done");
  return Backup{folder, std::move(*notebooks)};
}

// One notebook entry that did not fit into the shared notebook.
struct Overflow {
  int book;  // 0 the user book, 1 the notes book
  std::string content;
  std::string pet;
};

// The shared notebook merged from the backed-up notebooks (see the top of migrate.h), with what did not
// fit. Errors: the read's text, "记忆文件格式异常".
Result<memory::books::Books> merge_notebooks(const Backup& backup, std::vector<Overflow>& overflow) {
  std::vector<Notebook> order = backup.notebooks;
  std::sort(order.begin(), order.end(), [](const Notebook& a, const Notebook& b) {
    if (a.modified != b.modified) return a.modified > b.modified;
    return a.pet < b.pet;
  });
  memory::books::Books shared;
  std::vector<std::string>* books[2] = {&shared.user, &shared.notes};
  const std::size_t limits[2] = {kUserBookLimit, kNotesBookLimit};
  std::set<std::string> met[2];
  std::size_t used[2] = {0, 0};  // memory::books::Books::used of each shared book, kept as it grows
  for (const auto& notebook : order) {
    const std::string text = QUIMBLY_TRY(files::read(backup.folder / notebook.copy));
    if (!utf8::is_valid(text)) return fail(locale::t("host.oldNotebookBad"));
    const auto old = QUIMBLY_TRY(memory::books::Books::decode(text));
    const std::vector<std::string>* entries[2] = {&old.user, &old.notes};
    for (int book = 0; book < 2; ++book) {
      for (auto entry = entries[book]->rbegin(); entry != entries[book]->rend(); ++entry) {
        if (!met[book].insert(*entry).second) continue;
        const std::size_t needed = used[book] + (books[book]->empty() ? 0 : 3) + utf8::count(*entry);
        if (needed <= limits[book]) {
          books[book]->push_back(*entry);
          used[book] = needed;
        } else {
          overflow.push_back({book, *entry, notebook.pet});
        }
      }
    }
  }
  std::reverse(shared.user.begin(), shared.user.end());
  std::reverse(shared.notes.begin(), shared.notes.end());
  return shared;
}

Status write_overflow(const fs::path& backup, const std::vector<Overflow>& overflow) {
  json::Record list = json::Record::array();
  for (const auto& entry : overflow) {
    json::Record item = json::Record::object();
    item["book"] = entry.book;
    item["content"] = entry.content;
    item["pet"] = entry.pet;
    list.push_back(std::move(item));
  }
  return json_files::write_json(backup / kOverflowFile, list);
}

// {pet id: `persona`} for every folder in the pet library `pets` (links not followed); empty without
// a pet library.
Result<json::Value> personas(const fs::path& pets, const std::string& persona) {
  json::Value map = json::Value::object();
  std::error_code error;
  const auto status = fs::symlink_status(pets, error);
  if (error && error != std::errc::no_such_file_or_directory) return fail(files::os_error(error));
  if (!fs::exists(status)) return map;
  fs::directory_iterator entries(pets, error);
  if (error) return fail(files::os_error(error));
  for (const auto end = fs::directory_iterator(); entries != end; entries.increment(error)) {
    const auto kind = entries->symlink_status(error);
    if (error) return fail(files::os_error(error));
    if (fs::is_directory(kind)) map[utf8::sanitize(entries->path().filename().string())] = persona;
  }
  if (error) return fail(files::os_error(error));
  return map;
}

// The staged old settings: the personality becomes the persona of every pet, the rest must read as a
// companion settings record and is written back sorted.
Status migrate_settings(const fs::path& staging, const fs::path& pets) {
  const fs::path path = staging / kSettingsFile;
  const std::string text = QUIMBLY_TRY(files::read(path));
  auto parsed = json::parse(text);
  if (!parsed) return fail(locale::t("host.upgradeOldSettings"));
  json::Value settings = std::move(*parsed);
  if (settings.is_object() && settings.contains("personality")) {
    const json::Value& personality = settings["personality"];
    if (personality.is_string() && !personality.get_ref<const std::string&>().empty()) {
      const json::Value map = QUIMBLY_TRY(personas(pets, personality.get<std::string>()));
      QUIMBLY_TRY(json_files::write_file_atomic(staging / kPersonasFile, json::compact(map)));
    }
    settings.erase("personality");
  }
  if (!companion::read_value(settings)) return fail(locale::t("host.upgradeSettingsKept"));
  return json_files::write_json(path, settings);
}

// Steps of the new layout in `staging`, from `backup`, ending with its rename to `shared-v1`.
Status build(const fs::path& brain, const Backup& backup, const fs::path& staging) {
  for (auto name : kOlderFiles) {
    const bool present = QUIMBLY_TRY(regular(backup.folder / name));
    if (present) QUIMBLY_TRY(copy_bytes(backup.folder / name, staging / name));
  }
  const bool has_history = QUIMBLY_TRY(regular(staging / history::kFileName));
  if (has_history) {
    auto database = QUIMBLY_TRY(history::open(staging));
    QUIMBLY_TRY(sqlite::guarded([&]() -> Status {
      database.exec(kCloseOldTopics);
      return ok();
    }));
    point("history-closed");
  }

  std::vector<Overflow> overflow;
  const auto books = QUIMBLY_TRY(merge_notebooks(backup, overflow));
  QUIMBLY_TRY(make_folders(staging / kMemoryFolder));
  QUIMBLY_TRY(json_files::write_json(staging / memory::books::kFile, to_json(books)));
  if (!overflow.empty()) {
    QUIMBLY_TRY(write_overflow(backup.folder, overflow));
    point("overflow-written");
  }

  const bool has_settings = QUIMBLY_TRY(regular(staging / kSettingsFile));
  if (has_settings) QUIMBLY_TRY(migrate_settings(staging, brain.parent_path() / "pets"));
  QUIMBLY_TRY(external::External::open(staging));
  const bool has_reminders = QUIMBLY_TRY(regular(staging / reminders::kFileName));
  if (has_reminders) QUIMBLY_TRY(reminders::list(staging));

  json::Record marker = json::Record::object();
  marker["backup"] = backup.folder.filename().string();
  marker["overflow"] = overflow.size();
  marker["version"] = 1;
  QUIMBLY_TRY(json_files::write_json(staging / kMarkerFile, marker));
  point("marker-written");
  return move_folder(staging, brain / kSharedFolder);
}

}  // namespace

namespace detail {
void set_point_hook(std::function<void(std::string_view point)> hook) { point_hook() = std::move(hook); }
}  // namespace detail

Result<bool> regular(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return false;
    return fail(files::os_error(errno));
  }
  if (S_ISREG(info.st_mode)) return true;
  return fail(locale::tf("host.upgradeNotRegular", {{"path", path.string()}}));
}

Status database_copy(const fs::path& source, const fs::path& destination) {
  QUIMBLY_TRY(sqlite::guarded([&]() -> Status {
    SQLite::Database from(source.string(), SQLite::OPEN_READONLY);
    SQLite::Database to(destination.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    sqlite3_backup* backup = ::sqlite3_backup_init(to.getHandle(), "main", from.getHandle(), "main");
    if (backup == nullptr) return fail(std::string(::sqlite3_errmsg(to.getHandle())));
    int step = SQLITE_OK;
    while (step == SQLITE_OK) step = ::sqlite3_backup_step(backup, 100);
    const int finished = ::sqlite3_backup_finish(backup);
    if (step != SQLITE_DONE) return fail(std::string(::sqlite3_errstr(step)));
    if (finished != SQLITE_OK) return fail(std::string(::sqlite3_errmsg(to.getHandle())));
    return ok();
  }));
  return sqlite::guarded([&]() -> Status {
    SQLite::Database copy(destination.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    SQLite::Statement check(copy, "PRAGMA integrity_check");
    if (!check.executeStep() || check.getColumn(0).getString() != "ok") return fail(locale::t("host.upgradeIntegrity"));
    return ok();
  });
}

Result<fs::path> shared(const fs::path& brain) {
  QUIMBLY_TRY(make_folders(brain));
  // Held until this function returns, whatever the outcome; closing the file releases it.
  auto lock = QUIMBLY_TRY(files::lock_exclusive(brain / kLockFile));
  const fs::path shared = brain / kSharedFolder;
  std::error_code error;
  if (fs::exists(shared, error)) {
    const bool in_place = QUIMBLY_TRY(finished(shared));
    if (in_place) return shared;
  }
  const Backup backup = QUIMBLY_TRY(back_up(brain));
  auto staging = staging_folder(brain, ".shared-");
  Status built = staging ? build(brain, backup, *staging) : Status(fail(staging.error()));
  if (!built) {
    if (staging) remove_staging(*staging);
    return fail(locale::tf("host.upgradeFailed", {{"path", backup.folder.string()}, {"reason", built.error()}}));
  }
  point("finished");
  return shared;
}

}  // namespace quimbly::companion::migrate
