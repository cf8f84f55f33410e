/*
 * Turns stored text into a `Books` value and a `Books` back into its JSON record, measures how
 * full a book is, and moves user-written entries between the user book and the profile. JSON
 * passes through a plain intermediate record, while an old notebook is cut at fixed marker lines.
 * `authored` holds texts, not positions, so the move and the rendering learn who wrote an entry by
 * looking its text up there. The move leaves a record, and undo and redo go ahead only while the
 * profile still equals the side of that record they start from.
 */
#include "memory/books.h"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "base/utf8.h"
#include "locale/locale.h"

namespace quimbly::memory::books {
namespace {

using json::Node;
using json::Presence;

constexpr std::string_view kOpening = "关于你\n";
constexpr std::string_view kNotesLine = "\n── Quimbly的笔记 ──\n";
// Four bytes but three characters: `split` advances by the former, `Books::used` counts the
// latter.
constexpr std::string_view kSeparator = "\n§\n";

// A separator at the very end still opens an entry: "a\n§\n" gives "a" and "".
std::vector<std::string> split(std::string_view part) {
  std::vector<std::string> entries;
  if (part.empty()) return entries;
  for (;;) {
    const std::size_t at = part.find(kSeparator);
    entries.emplace_back(part.substr(0, at));
    if (at == std::string_view::npos) return entries;
    part.remove_prefix(at + kSeparator.size());
  }
}

// The file's record as read, before repeated "authored" texts collapse into the set.
struct Stored {
  std::vector<std::string> user;
  std::vector<std::string> notes;
  std::vector<std::string> authored;
  std::string profile;
  std::optional<ProfileMigration> profile_migration;
};

// The field order is also the order of values in the array form, so the fields that may be absent
// stay last.
constexpr auto kStoredShape = json::shape(
    "Books", true,
    std::make_tuple(json::field("user", &Stored::user), json::field("notes", &Stored::notes),
                    json::field("authored", &Stored::authored, Presence::defaulted),
                    json::field("profile", &Stored::profile, Presence::defaulted),
                    json::field("profile_migration", &Stored::profile_migration, Presence::optional_null)));

constexpr auto kMigrationShape = json::shape(
    "ProfileMigration", true,
    std::make_tuple(json::field("entries", &ProfileMigration::entries),
                    json::field("before", &ProfileMigration::before),
                    json::field("after", &ProfileMigration::after),
                    json::field("undone", &ProfileMigration::undone)));

bool holds(const std::vector<std::string>& entries, std::string_view text) {
  return std::find(entries.begin(), entries.end(), text) != entries.end();
}

std::string lines(const std::vector<std::string>& entries, const auto& prefix) {
  std::string out;
  for (const auto& entry : entries) {
    // Testing `out` instead of a position works because both callers' prefixes are non-empty, so
    // even an empty first entry leaves text here.
    if (!out.empty()) out += '\n';
    out += prefix(entry);
    out += entry;
  }
  return out;
}

}  // namespace

Result<MovedEntry> MovedEntry::from_node(const Node& node) {
  if (node.kind != Node::Kind::array) return fail(json::invalid_type(node, "a tuple of size 2"));
  if (node.items.size() != 2) {
    return fail(json::located(fmt::format("invalid length {}, expected a tuple of size 2", node.items.size()), node.end));
  }
  MovedEntry moved;
  moved.index = QUIMBLY_TRY(json::read<std::uint64_t>(node.items[0]));
  moved.text = QUIMBLY_TRY(json::read<std::string>(node.items[1]));
  return moved;
}

Result<ProfileMigration> ProfileMigration::from_node(const Node& node) {
  return json::read_record<ProfileMigration>(node, kMigrationShape);
}

Result<Books> Books::from_node(const Node& node) {
  Stored stored = QUIMBLY_TRY(json::read_record<Stored>(node, kStoredShape));
  Books books;
  books.user = std::move(stored.user);
  books.notes = std::move(stored.notes);
  books.authored = std::set<std::string>(stored.authored.begin(), stored.authored.end());
  books.profile = std::move(stored.profile);
  books.profile_migration = std::move(stored.profile_migration);
  return books;
}

Result<Books> Books::decode(std::string_view text) {
  if (!text.starts_with(kOpening)) return fail(locale::t("host.oldNotebookBad"));
  text.remove_prefix(kOpening.size());
  // The notes line brings its own leading line break, apart from the one that ends the opening.
  // With an empty user part the two breaks therefore stand side by side.
  const std::size_t notes_at = text.find(kNotesLine);
  if (notes_at == std::string_view::npos) return fail(locale::t("host.oldNotebookBad"));
  Books books;
  books.user = split(text.substr(0, notes_at));
  books.notes = split(text.substr(notes_at + kNotesLine.size()));
  return books;
}

std::size_t Books::used(const std::vector<std::string>& entries) {
  std::size_t characters = 0;
  for (const auto& entry : entries) characters += utf8::count(entry);
  // "ab" and "c" take 3 + 3 * 1 = 6. Without the guard, `size() - 1` would wrap around for an
  // empty book.
  if (!entries.empty()) characters += utf8::count(kSeparator) * (entries.size() - 1);
  return characters;
}

bool Books::migrate_profile() {
  if (profile_migration) return false;
  ProfileMigration migration;
  std::string joined;
  for (std::size_t at = 0; at < user.size(); ++at) {
    if (!authored.contains(user[at])) continue;
    if (!migration.entries.empty()) joined += '\n';
    joined += user[at];
    // Positions are those before any removal. User {a, b, c} with a and c authored records (0, a)
    // and (2, c), and profile "p" becomes "p\na\nc".
    migration.entries.push_back({at, user[at]});
  }
  if (migration.entries.empty()) return false;
  migration.before = profile;
  profile = profile.empty() ? joined : profile + "\n" + joined;
  // Must run before `authored` is cleared, since the predicate looks entries up there.
  std::erase_if(user, [this](const std::string& entry) { return authored.contains(entry); });
  authored.clear();
  migration.after = profile;
  profile_migration = std::move(migration);
  return true;
}

Status Books::undo_profile_migration() {
  if (!profile_migration || profile_migration->undone) return fail(locale::t("host.noMigration"));
  if (profile != profile_migration->after) return fail(locale::t("host.migrationEdited"));
  profile = profile_migration->before;
  // Ascending order makes the old positions fit again: into {b}, a goes to 0, then c to 2, giving
  // {a, b, c}.
  for (const auto& moved : profile_migration->entries) {
    if (!holds(user, moved.text)) {
      // The book may have shrunk since the move, and the index may come from a file; clamping
      // keeps the insertion point within the book.
      const std::size_t at = std::min<std::uint64_t>(moved.index, user.size());
      user.insert(user.begin() + static_cast<std::ptrdiff_t>(at), moved.text);
    }
    // Outside the condition, so an entry that is already back in the book is marked user-written
    // too.
    authored.insert(moved.text);
  }
  // The record stays: it blocks another `migrate_profile` and keeps `before` for the redo to
  // compare with.
  profile_migration->undone = true;
  return ok();
}

Status Books::redo_profile_migration() {
  if (!profile_migration || !profile_migration->undone) return fail(locale::t("host.migrated"));
  if (profile != profile_migration->before) return fail(locale::t("host.migrateEdited"));
  // Has to go first, because `migrate_profile` does nothing while a record exists. The new move is
  // worked out from the present book, not from the old record's entries.
  profile_migration.reset();
  (void)migrate_profile();
  return ok();
}

std::string Books::user_text() const {
  return lines(user, [this](const std::string& entry) -> std::string_view {
    return authored.contains(entry) ? "- （用户写的）" : "- （你记的）";
  });
}

std::string Books::notes_text() const {
  return lines(notes, [](const std::string&) -> std::string_view { return "- "; });
}

json::Record to_json(const ProfileMigration& migration) {
  json::Record entries = json::Record::array();
  // The pair form that `MovedEntry::from_node` requires, index first.
  for (const auto& moved : migration.entries) entries.push_back(json::Record::array({moved.index, moved.text}));
  json::Record record = json::Record::object();
  record["entries"] = std::move(entries);
  record["before"] = migration.before;
  record["after"] = migration.after;
  record["undone"] = migration.undone;
  return record;
}

json::Record to_json(const Books& books) {
  json::Record record = json::Record::object();
  record["user"] = books.user;
  record["notes"] = books.notes;
  record["authored"] = books.authored;  // a std::set: ascending byte order, each text once
  record["profile"] = books.profile;
  record["profile_migration"] = books.profile_migration ? to_json(*books.profile_migration) : json::Record(nullptr);
  return record;
}

}  // namespace quimbly::memory::books
