#include "inbox/inbox.h"

#include <array>
#include <string_view>
#include <system_error>

#include "base/json_files.h"
#include "base/utf8.h"
#include "locale/locale.h"

namespace quimbly::inbox {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 4> kAgedPrefixes = {".decision-", ".done-", ".failed-", ".tmp-"};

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

// The first of `kinds` whose marker `folder` holds; null when none.
const Kind* kind_of(const fs::path& folder, std::span<const Kind> kinds) {
  std::error_code ec;
  for (const Kind& kind : kinds) {
    const fs::path marker = folder / kind.marker;
    if (kind.any_entry ? fs::exists(fs::symlink_status(marker, ec)) : fs::is_regular_file(marker, ec)) return &kind;
  }
  return nullptr;
}

Outcome take_in(const fs::path& data_dir, const fs::path& folder, const std::string& raw_name,
                const clock::Clock& clock, std::span<const Kind> kinds) {
  const Kind* kind = kind_of(folder, kinds);
  if (kind == nullptr) return fail(locale::t("host.unknownPackage"));
  json::Record fields = QUIMBLY_TRY(kind->take_in(Package{data_dir, folder, raw_name, clock}));
  return Arrival{.kind = std::string(kind->name), .fields = std::move(fields)};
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
  record["kind"] = arrival.kind;
  for (const auto& [key, value] : arrival.fields.items()) record[key] = value;
  return record;
}

std::vector<Outcome> scan(const fs::path& data_dir, const clock::Clock& clock, std::span<const Kind> kinds) {
  const std::int64_t now_ms = clock.now_ms();
  std::vector<Outcome> outcomes;
  for (const Kind& kind : kinds) {
    if (kind.before_pass) kind.before_pass(data_dir);
  }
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
    Outcome outcome = take_in(data_dir, entry, raw_name, clock, kinds);
    if (outcome) {
      (void)json_files::write_json(inbox / (".done-" + raw_name + ".json"), to_json(*outcome));
      fs::remove_all(entry, status_error);
    } else {
      set_aside(inbox, entry, raw_name, outcome.error(), false);
    }
    outcomes.push_back(std::move(outcome));
  }
  return outcomes;
}

void react(const Outcome& outcome, std::span<const Kind> kinds, const Receiver& program) {
  if (!outcome) {
    program.refresh();
    program.show(kDraftFailedEvent, json::Record(outcome.error()));
    return;
  }
  for (const Kind& kind : kinds) {
    if (kind.name == outcome->kind) {
      if (kind.react) kind.react(outcome->fields, program);
      return;
    }
  }
}

}  // namespace quimbly::inbox
