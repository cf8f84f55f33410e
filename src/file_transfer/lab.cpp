/*
 * Opens, upgrades and saves the document of held files, and guards the geometry that goes with it.
 * `open` reads the file, lifts a first-layout document, builds the `Lab` and saves through
 * `save_unless`, where the bytes read decide whether anything is written. Later writes pass
 * through `save_locked` with `save_mutex_` held: it recomputes the derived fields, writes the file
 * and only then replaces `state_`. The getters give copies under short locks, and the path
 * collectors walk a document without altering it.
 */
#include "file_transfer/lab.h"

#include <chrono>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "base/files.h"

namespace quimbly::file_transfer {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRefusedIdentity = "集成小样需要独立身份";
constexpr std::string_view kIdentifier = "app.quimbly.desktop";

Status write_document(const fs::path& target, const json::Value& document) {
  auto written = files::write_atomic(target, json::compact(document), files::Permissions{});
  if (!written) return fail(written.error().text());
  return ok();
}

// "layoutVersion" as the upgrade sees it: a whole number of at least 2 marks a moved document.
bool first_layout(const json::Value& document) {
  // Anything but an integer counts as the first layout: a missing version, a string, and also 3.0,
  // which is stored as a floating number. 1 is upgraded, 2 is not.
  auto version = document.find("layoutVersion");
  if (version == document.end()) return true;
  if (version->is_number_unsigned()) return version->get<std::uint64_t>() < 2;
  if (version->is_number_integer()) return version->get<std::int64_t>() < 2;
  return true;
}

double number_or(const json::Value& entry, std::string_view key, double fallback) {
  if (!entry.is_object()) return fallback;
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_number()) return fallback;
  return it->get<double>();
}

// The first layout measured pile positions from the corner of a larger window; moved onto the pet
// anchor. A missing coordinate takes the place of the first pile beside a default pet.
void upgrade_positions(json::Value& document) {
  auto positions = document.find("positions");
  if (positions == document.end()) {
    // Null serves as a placeholder here; `save_locked` puts computed positions in its place.
    document["positions"] = nullptr;
    return;
  }
  if (!positions->is_object()) return;
  for (auto& [id, entry] : positions->items()) {
    // An entry at 400, 150 moves to 224, 40. One without coordinates gets 380 - 176 = 204 and 90 -
    // 110 = -20.
    const double x = number_or(entry, "x", 380) - 176;
    const double y = number_or(entry, "y", 90) - 110;
    entry = json::Value{{"x", x}, {"y", y}};
  }
}

// Moves an unreadable files.json aside under a name with the time, so that nothing the user held is
// lost when the empty document replaces it.
void keep_aside(const fs::path& document, const clock::Clock& clock) {
  const std::int64_t now = clock.now_ms();
  std::error_code error;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = attempt == 0 ? fmt::format("files.damaged-{}.json", now)
                                          : fmt::format("files.damaged-{}-{}.json", now, attempt);
    const fs::path target = document.parent_path() / name;
    // A rename on POSIX replaces an existing target, so a taken name is passed over and the next
    // attempt adds a number: "-1", then "-2".
    if (fs::exists(target, error)) continue;
    fs::rename(document, target, error);
    return;
  }
}

struct Read {
  json::Value document;
  std::string bytes;  // as the file held them
};

// The document of files.json, or none when it is missing; a damaged one is kept aside first.
std::optional<Read> read_document(const fs::path& path, const clock::Clock& clock) {
  std::error_code error;
  // The link itself is examined, not what it points to, so a dangling link is not taken for a
  // missing file; it goes on to the read and is kept aside when that fails.
  const fs::file_status status = fs::symlink_status(path, error);
  if (error || status.type() == fs::file_type::not_found) return std::nullopt;
  // A file that cannot be read, is over the limit, does not parse or holds something other than an
  // object falls through to `keep_aside`.
  if (auto text = files::read_bounded(path, kMaxDocumentBytes)) {
    if (auto value = json::parse(*text); value && value->is_object()) return Read{std::move(*value), std::move(*text)};
  }
  keep_aside(path, clock);
  return std::nullopt;
}

// The return value is copied while the lock is still held, so the caller owns a whole snapshot and
// needs no lock to use it.
template <class T>
T copy_locked(std::mutex& mutex, const T& value) {
  std::lock_guard lock(mutex);
  return value;
}

void append_paths(const json::Value& records, std::vector<std::string>& out) {
  if (!records.is_array()) return;
  for (const auto& record : records) {
    if (!record.is_object()) continue;
    auto paths = record.find("paths");
    if (paths == record.end() || !paths->is_array()) continue;
    for (const auto& path : *paths) {
      if (path.is_string()) out.push_back(path.get<std::string>());
    }
  }
}

// Unlike the edits' `store` in held.cpp, this one creates nothing and answers null when "state" is
// absent or malformed. The pointer is good only as long as `document` lives unchanged.
const json::Value* store_of(const json::Value& document) {
  if (!document.is_object()) return nullptr;
  auto state = document.find("state");
  if (state == document.end() || !state->is_object()) return nullptr;
  return &*state;
}

}  // namespace

json::Value empty_document() {
  return json::Value{{"positions", json::Value::object()},
                     {"state", {{"items", json::Value::array()}, {"lastRemoved", json::Value::array()}}}};
}

namespace state {

Lab::Lab(fs::path dir, fs::path staged_dir, json::Value document, layout::Rect pet_body, std::uint32_t size,
         staging::Places places)
    : pet_size(size),
      dir_(std::move(dir)),
      staged_dir_(std::move(staged_dir)),
      places_(std::move(places)),
      state_(std::move(document)),
      pet_body_(pet_body) {}

Status Lab::save(json::Value document) { return save_unless(std::move(document), std::nullopt); }

Status Lab::save_unless(json::Value document, std::optional<std::string_view> stored) {
  std::lock_guard saving(save_mutex_);
  return save_locked(std::move(document), stored);
}

Result<bool> Lab::change(const std::function<bool(json::Value& document)>& edit) {
  // Held from reading the document to writing it, so two threads cannot start from the same
  // version and lose one change. The mutex is not recursive: `edit` must not call `save` or
  // `change` on this Lab.
  std::lock_guard saving(save_mutex_);
  // `edit` works on a copy. When it answers false or the save fails, the copy is dropped and
  // `state_` is as before.
  json::Value document = this->document();
  if (!edit(document)) return false;
  QUIMBLY_TRY(save_locked(std::move(document), std::nullopt));
  // Counted only after the write succeeded. `save` and `save_unless` do not advance it.
  revision_.fetch_add(1);
  return true;
}

Status Lab::save_locked(json::Value document, std::optional<std::string_view> stored) {
  if (document.is_null()) document = json::Value::object();
  if (!document.is_object()) return fail("the holding area's document must be an object");
  const layout::Rect body = pet_body();
  const layout::Side side = piles_side.load();
  // Computed afresh at each save, so "positions" sent by a caller are overwritten, as are the
  // three fields below.
  document["positions"] = layout::attachments(document, body, pet_size.load(), side);
  document["layoutVersion"] = kLayoutVersion;
  document["petBody"] = json::Value(layout::to_json(pet_body()));
  document["pilesSide"] = std::string(layout::side_name(side));
  // The comparison comes after the fields are completed, on the compact text: a file with the same
  // content but other spacing is written again. Without `stored` the file is written
  // unconditionally.
  if (!stored || json::compact(document) != *stored) QUIMBLY_TRY(write_document(dir_ / kDocumentName, document));
  // Taken only after the write, so readers of the document do not wait for the disk, and a failed
  // write returns before `state_` is touched.
  std::lock_guard lock(state_mutex_);
  state_ = std::move(document);
  return ok();
}

json::Value Lab::document() const { return copy_locked(state_mutex_, state_); }
layout::Rect Lab::pet_body() const { return copy_locked(body_mutex_, pet_body_); }
std::vector<layout::Rect> Lab::regions() const { return copy_locked(regions_mutex_, regions_); }
std::vector<layout::Rect> Lab::reported_regions() const { return copy_locked(reported_mutex_, reported_regions_); }
std::optional<Anchor> Lab::pet_position() const { return copy_locked(position_mutex_, pet_position_); }
std::vector<layout::Rect> Lab::pet_shape() const { return copy_locked(shape_mutex_, pet_shape_); }

void Lab::set_pet_body(const layout::Rect& body) {
  std::lock_guard lock(body_mutex_);
  pet_body_ = body;
}

void Lab::set_pet_shape(std::vector<layout::Rect> shape) {
  std::lock_guard lock(shape_mutex_);
  pet_shape_ = std::move(shape);
}

void Lab::set_pet_position(Anchor anchor) {
  std::lock_guard lock(position_mutex_);
  pet_position_ = anchor;
}

// The two locks are taken one after the other, never together, which keeps to the lock order
// described in lab.h.
void Lab::set_regions(std::vector<layout::Rect> reported, std::vector<layout::Rect> regions) {
  {
    std::lock_guard lock(reported_mutex_);
    reported_regions_ = std::move(reported);
  }
  std::lock_guard lock(regions_mutex_);
  regions_ = std::move(regions);
}

void Lab::clear_regions() { set_regions({}, {}); }

layout::Rect Lab::group_bounds_now(std::uint32_t size) const {
  std::lock_guard document(state_mutex_);
  std::lock_guard body(body_mutex_);
  return layout::group_bounds(state_, pet_body_, size, piles_side.load());
}

}  // namespace state

Result<std::shared_ptr<state::Lab>> open(const Opening& opening) {
  if (opening.identifier != kIdentifier) return fail(std::string(kRefusedIdentity));
  const fs::path dir = opening.data_dir / kFolder;
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) return fail(files::os_error(error));

  fs::path staged = opening.cache_dir.empty() ? dir / "staged" : opening.cache_dir / kStagedFolderName;
  // The error is not looked at: a staging folder that cannot be made does not stop the holding
  // area from opening.
  fs::create_directories(staged, error);

  const fs::path path = dir / kDocumentName;
  std::optional<Read> read = read_document(path, opening.clock);
  // The document is copied and the bytes are moved, since the bytes are needed only for the
  // comparison in `save_unless`.
  json::Value document = read ? read->document : empty_document();
  std::optional<std::string> stored;
  if (read) stored = std::move(read->bytes);

  // The empty document has no "layoutVersion" either, so a fresh start also comes through here;
  // with no files.json in place there is nothing to back up.
  if (first_layout(document)) {
    // The backup is made once per installation, from the file as it was.
    if (!fs::exists(dir / kBackupName, error) && fs::exists(path, error)) {
      if (auto bytes = files::read_bounded(path, kMaxDocumentBytes)) {
        (void)files::write_new(dir / kBackupName, *bytes, files::Permissions{});
      }
    }
    upgrade_positions(document);
    document["layoutVersion"] = 2;
    // The document no longer matches the bytes that were read, so they must not let the save below
    // skip its write.
    stored.reset();
    (void)write_document(path, document);
  }

  layout::Rect body = layout::kWholeCell;
  if (auto stored = document.find("petBody"); stored != document.end()) {
    // A stored body that is malformed or no valid fraction leaves the whole cell in place.
    if (auto rect = layout::rect_from(*stored); rect && layout::valid_fraction(*rect)) body = *rect;
  }

  auto lab = std::make_shared<state::Lab>(dir, staged, document, body, opening.pet_size, opening.places);
  // Must come before the save: `save_locked` writes "pilesSide" from `piles_side`, and would
  // replace the stored side with the default.
  if (auto side = document.find("pilesSide"); side != document.end()) lab->piles_side.store(layout::side_from(*side));
  // Every start leaves the document complete for this layout; one that already is stays untouched, so
  // an ordinary start writes nothing.
  QUIMBLY_TRY(lab->save_unless(std::move(document), stored));
  return lab;
}

std::vector<std::string> item_paths(const json::Value& document) {
  std::vector<std::string> out;
  if (const json::Value* store = store_of(document)) {
    if (auto items = store->find("items"); items != store->end()) append_paths(*items, out);
  }
  return out;
}

std::vector<std::string> staged_paths(const state::Lab* lab) {
  if (lab == nullptr) return {};
  return item_paths(lab->document());
}

std::vector<std::string> referenced_paths(const json::Value& document) {
  std::vector<std::string> out = item_paths(document);
  if (const json::Value* store = store_of(document)) {
    if (auto removed = store->find("lastRemoved"); removed != store->end()) append_paths(*removed, out);
  }
  return out;
}

layout::Point constrain(state::Lab* lab, layout::Point proposed, const layout::Area& work_area, std::uint32_t size,
                        bool released, double scale) {
  if (lab == nullptr) return proposed;
  // The flag follows each call, so the drag counts as running until a call with `released` true
  // clears it.
  lab->pet_dragged.store(!released);
  const layout::Rect group = lab->group_bounds_now(size);
  if (!released) return proposed;
  return layout::fit_group(proposed, work_area, group, scale);
}

}  // namespace quimbly::file_transfer
