#include "inbox/inbox.h"

#include <array>
#include <string_view>
#include <system_error>

#include "base/json_files.h"
#include "base/utf8.h"
#include "library/outfits.h"
#include "library/store.h"
#include "locale/locale.h"
#include "teaching/drafts/drafts.h"
#include "tool_cards/tool_cards.h"

namespace quimbly::inbox {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 4> kAgedPrefixes = {".decision-", ".done-", ".failed-", ".tmp-"};

enum class Marker { tool, pet, teaching, outfit, none };

bool starts_with_any(std::string_view name) {
  for (std::string_view prefix : kAgedPrefixes) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

std::int64_t unix_ms(fs::file_time_type time) {
  const auto system = fs::file_time_type::clock::to_sys(time);
  return std::chrono::duration_cast<std::chrono::milliseconds>(system.time_since_epoch()).count();
}

// Removes an aged receipt, refusal, abandoned delivery or decision. Its age is read through a link
// (an agent may touch what it points to), but the removal is of the entry itself: a link is unlinked,
// and a real folder's tree is removed without following any link inside it.
void age_out(const fs::path& entry, std::int64_t now_ms) {
  std::error_code ec;
  const fs::file_time_type modified = fs::last_write_time(entry, ec);
  if (ec) return;
  if (now_ms - unix_ms(modified) < std::chrono::duration_cast<std::chrono::milliseconds>(kAgeLimit).count()) return;
  const fs::file_status own = fs::symlink_status(entry, ec);
  if (ec) return;
  if (fs::is_symlink(own) || !fs::is_directory(own)) {
    fs::remove(entry, ec);
  } else {
    fs::remove_all(entry, ec);  // never follows links: it removes them
  }
}

Marker marker_of(const fs::path& folder) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(folder / "tool.json", ec))) return Marker::tool;
  if (fs::is_regular_file(folder / "pet.json", ec)) return Marker::pet;
  if (fs::is_regular_file(folder / "teaching.json", ec)) return Marker::teaching;
  if (fs::is_regular_file(folder / "outfit.json", ec)) return Marker::outfit;
  return Marker::none;
}

Outcome take_in(const fs::path& data_dir, const fs::path& folder, const std::string& raw_name,
                const clock::Clock& clock) {
  switch (marker_of(folder)) {
    case Marker::tool: {
      if (!utf8::is_valid(raw_name)) return fail(std::string(kBadTicket));
      std::string id = QUIMBLY_TRY(tool_cards::receive(data_dir, folder, raw_name));
      return Arrival{.kind = Arrival::Kind::tool, .id = std::move(id), .ticket = raw_name};
    }
    case Marker::pet: {
      const library::ImportResult stored = QUIMBLY_TRY(library::import_delivery(data_dir, folder));
      return Arrival{.kind = Arrival::Kind::pet,
                     .petId = stored.pet.id,
                     .name = stored.pet.displayName,
                     .updated = stored.updated};
    }
    case Marker::teaching: {
      teaching::Draft draft = QUIMBLY_TRY(teaching::intake(data_dir, folder, clock));
      return Arrival{.kind = Arrival::Kind::teaching,
                     .petId = std::move(draft.pet_id),
                     .draftId = std::move(draft.id),
                     .summary = std::move(draft.summary)};
    }
    case Marker::outfit: {
      const library::OutfitArrival installed = QUIMBLY_TRY(library::install_outfit(data_dir, folder));
      return Arrival{.kind = Arrival::Kind::outfit,
                     .petId = installed.petId,
                     .name = installed.displayName,
                     .outfitId = installed.outfitId,
                     .updated = installed.updated};
    }
    case Marker::none:
      break;
  }
  return fail(locale::t("host.unknownPackage"));
}

// Moves a refused delivery aside as `.failed-<name>` and, unless it is a link, writes the reason into
// it. A folder that cannot be moved stays for the next pass.
void set_aside(const fs::path& inbox, const fs::path& delivery, const std::string& raw_name, const std::string& text,
               bool is_link) {
  const fs::path failed = inbox / (".failed-" + raw_name);
  std::error_code ec;
  fs::remove_all(failed, ec);
  fs::rename(delivery, failed, ec);
  if (ec || is_link) return;
  (void)json_files::write_file_atomic(failed / "error.txt", text);
}

}  // namespace

json::Record to_json(const Arrival& arrival) {
  json::Record record = json::Record::object();
  switch (arrival.kind) {
    case Arrival::Kind::tool:
      record["kind"] = "tool";
      record["id"] = arrival.id;
      record["ticket"] = arrival.ticket;
      record["status"] = "received";
      break;
    case Arrival::Kind::pet:
      record["kind"] = "pet";
      record["petId"] = arrival.petId;
      record["name"] = arrival.name;
      record["updated"] = arrival.updated;
      break;
    case Arrival::Kind::teaching:
      record["kind"] = "teaching";
      record["petId"] = arrival.petId;
      record["draftId"] = arrival.draftId;
      record["summary"] = arrival.summary;
      break;
    case Arrival::Kind::outfit:
      record["kind"] = "outfit";
      record["petId"] = arrival.petId;
      record["outfitId"] = arrival.outfitId;
      record["displayName"] = arrival.name;
      record["updated"] = arrival.updated;
      break;
  }
  return record;
}

std::vector<Outcome> scan(const fs::path& data_dir, const clock::Clock& clock) {
  const std::int64_t now_ms = clock.now_ms();
  std::vector<Outcome> outcomes;
  // Decisions on tool cards whose receipt could not be written when they were made.
  tool_cards::send_receipts(data_dir);
  const fs::path inbox = data_dir / "inbox";
  std::error_code ec;
  fs::directory_iterator listing(inbox, ec);
  if (ec) return outcomes;
  for (const fs::directory_iterator end; listing != end; listing.increment(ec)) {
    if (ec) break;
    const fs::path entry = listing->path();
    const std::string raw_name = entry.filename().string();
    const std::string name = utf8::sanitize(raw_name);
    if (name.starts_with(".")) {
      if (starts_with_any(name)) age_out(entry, now_ms);
      continue;
    }
    std::error_code status_error;
    if (!fs::is_directory(fs::status(entry, status_error))) continue;
    if (fs::is_symlink(fs::symlink_status(entry, status_error))) {
      std::string text(kLinkRefused);
      set_aside(inbox, entry, raw_name, text, true);
      outcomes.push_back(fail(std::move(text)));
      continue;
    }
    Outcome outcome = take_in(data_dir, entry, raw_name, clock);
    if (outcome) {
      if (outcome->kind == Arrival::Kind::tool) outcome->ticket = raw_name;
      (void)json_files::write_json(inbox / (".done-" + raw_name + ".json"), to_json(*outcome));
      fs::remove_all(entry, status_error);
    } else {
      set_aside(inbox, entry, raw_name, outcome.error(), false);
    }
    outcomes.push_back(std::move(outcome));
  }
  return outcomes;
}

}  // namespace quimbly::inbox
