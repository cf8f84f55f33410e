/*
 * Carries a catalogue service from a delivered folder to a tool the brain may use, and writes back
 * what the user decided. `receive` adds a row to `proposals`; `decide` moves that row out of
 * "received" and, on acceptance, fills `tools`; `allowed`, `connection` and `servers` then need
 * both an enabled row there and the catalogue's own entry. Work on the store goes through `db`,
 * which also makes the tables, so no call has to come first. `decide` and `manage` share one lock,
 * since they change the store and the keychain together. A decision queues its receipt in the same
 * transaction, and `send_receipts` retries what `decide` could not write.
 */
#include "tool_cards/tool_cards.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <mutex>
#include <system_error>

#include "base/files.h"
#include "base/json_files.h"
#include "base/sqlite.h"
#include "base/utf8.h"
#include "locale/locale.h"
#include "tool_cards/catalog.h"

namespace quimbly::tool_cards {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTicketPrefix = "tool-";
constexpr std::size_t kTicketDigits = 32;
constexpr std::size_t kMaxReasonCharacters = 100;
// Besides letters, a reason may hold only these.
constexpr std::u32string_view kReasonPunctuation = U" ，。、！？,.!?'-ー・";

// Orders this process's decisions and card changes, keychain calls included.
std::mutex& card_lock() {
  // A function-local static is made on first use, and C++ makes that initialization itself
  // thread-safe.
  static std::mutex lock;
  return lock;
}

// The name must be exactly 5 + 32 = 37 bytes, which also keeps the `substr` below in range. The
// ticket later becomes part of a receipt's file name, so allowing hex digits alone keeps
// separators and dots out of that path.
bool is_ticket(std::string_view name) {
  if (name.size() != kTicketPrefix.size() + kTicketDigits || !name.starts_with(kTicketPrefix)) return false;
  for (char c : name.substr(kTicketPrefix.size())) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::string account_of(std::string_view id) { return std::string(kAccountPrefix) + std::string(id); }

// The ticket may leave `receipts_due` only after this succeeds; both callers test the status
// before they call `forget_due`.
Status write_receipt(const fs::path& data_dir, const std::string& ticket, const std::string& id,
                     const std::string& status) {
  json::Record receipt = json::Record::object();
  receipt["kind"] = "tool";
  receipt["id"] = id;
  receipt["ticket"] = ticket;
  receipt["status"] = status;
  return json_files::publish_json(data_dir / "inbox" / (".decision-" + ticket + ".json"), receipt);
}

// A failed delete is ignored: the ticket then stays due, and a later pass writes the same receipt
// to the same path again.
void forget_due(SQLite::Database& database, const std::string& ticket) {
  (void)sqlite::guarded([&]() -> Status {
    SQLite::Statement done(database, "DELETE FROM receipts_due WHERE ticket=?");
    sqlite::bind_text(done, 1, ticket);
    done.exec();
    return ok();
  });
}

}  // namespace

Result<Proposal> Proposal::from_node(const json::Node& node) {
  const auto fields = QUIMBLY_TRY(json::Fields::of(node, "struct Proposal"));
  std::string id = QUIMBLY_TRY(fields.get<std::string>("id"));
  std::string reason = QUIMBLY_TRY(fields.get<std::string>("reason"));
  Proposal proposal{.id = std::move(id), .reason = std::move(reason)};
  // Both names were found above, so a count of 2 leaves no room for a further key.
  if (node.members.size() != 2) return fail("a tool card holds only \"id\" and \"reason\"");
  return proposal;
}

Result<SQLite::Database> db(const fs::path& data_dir) {
  auto database = QUIMBLY_TRY(sqlite::open(data_dir / kStoreFile, {.write_ahead_log = false}));
  QUIMBLY_TRY(sqlite::guarded([&]() -> Status {
    database.exec(
        "CREATE TABLE IF NOT EXISTS proposals(ticket TEXT PRIMARY KEY, id TEXT NOT NULL, reason TEXT NOT NULL, "
        "status TEXT NOT NULL DEFAULT 'received');"
        "CREATE TABLE IF NOT EXISTS tools(id TEXT PRIMARY KEY, enabled INTEGER NOT NULL);"
        "CREATE TABLE IF NOT EXISTS receipts_due(ticket TEXT PRIMARY KEY);");
    return ok();
  }));
  return database;
}

// Decodes the trimmed text into code points first, so the limit counts characters and not bytes,
// and then checks each one against the permitted set.
bool plain_reason(std::string_view reason) {
  const std::string_view text = utf8::trim(reason);
  if (!utf8::is_valid(text)) return false;
  std::u32string characters;
  for (std::int32_t at = 0, length = static_cast<std::int32_t>(text.size()); at < length;) {
    UChar32 c = 0;
    U8_NEXT(text.data(), at, length, c);
    // U8_NEXT gives a negative value for an ill-formed sequence.
    if (c < 0) return false;
    characters.push_back(static_cast<char32_t>(c));
    // Stops at the 101st character, so a long text is not decoded to its end.
    if (characters.size() > kMaxReasonCharacters) return false;
  }
  if (characters.empty()) return false;
  for (char32_t c : characters) {
    // Digits and signs such as "/" or ":" are not alphabetic, so "Version 2" is refused for its
    // "2", and a web address for its ":".
    if (!u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) &&
        kReasonPunctuation.find(c) == std::u32string_view::npos) {
      return false;
    }
  }
  // A full stop only closes the sentence.
  const std::size_t body = characters.find_last_not_of(U".!?");
  // "Use it now..." passes, because the body ends at "w" and holds no full stop. "Use it. Now!"
  // fails, because its body "Use it. Now" still has one. A text of closing marks alone has no body
  // and passes.
  return body == std::u32string::npos || characters.substr(0, body + 1).find(U'.') == std::u32string::npos;
}

// Checks the name, then the file's type and size, then the folder's listing, and only then the
// content. The store is opened last, so a refused folder does not even create it.
Result<std::string> receive(const fs::path& data_dir, const fs::path& folder, std::string_view name) {
  if (!is_ticket(name)) return fail(locale::t("host.cardId"));
  const fs::path file = folder / "tool.json";
  std::error_code error;
  // `symlink_status` does not follow links: a link named `tool.json` is seen as a link and fails
  // the regular-file test below.
  const fs::file_status own = fs::symlink_status(file, error);
  if (error || !fs::exists(own)) return fail(locale::t("host.cardMissing"));
  // The size is asked for regular files alone; for other kinds the 0 is a filler, and the type
  // test below refuses them.
  const std::uintmax_t size = fs::is_regular_file(own) ? fs::file_size(file, error) : 0;
  // The order counts: `error` still holds the result of `file_size` when it is tested, and the
  // folder's `symlink_status` at the end overwrites it.
  if (!fs::is_regular_file(own) || error || size > kMaxProposalBytes ||
      fs::is_symlink(fs::symlink_status(folder, error))) {
    return fail(locale::t("host.cardOneFile"));
  }
  fs::directory_iterator listing(folder, error);
  if (error) return fail(locale::t("host.cardUnreadable"));
  std::size_t entries = 0;
  // A failed `increment` turns the iterator into the end iterator, so the loop ends just as after
  // a complete listing. The test of `error` after the loop tells the two apart.
  for (const fs::directory_iterator end; listing != end; listing.increment(error)) {
    if (error) return fail(locale::t("host.cardUnreadable"));
    // Hidden entries count too. A lone entry with another name fails on the name, a second entry
    // on the count.
    if (++entries > 1 || listing->path().filename() != "tool.json") return fail(locale::t("host.cardOneFile"));
  }
  if (error) return fail(locale::t("host.cardUnreadable"));
  const std::string refused = locale::t("host.cardOneFile");
  // The file may have changed since it was measured, so the read has its own bound. Giving both
  // cases the same text lets the next line tell a refused file from a failed read.
  auto text = files::read_bounded(file, kMaxProposalBytes, {.not_file = refused, .too_big = refused});
  if (!text) return fail(text.error() == refused ? refused : locale::t("host.cardUnreadable"));
  auto proposal = json::read_text<Proposal>(*text);
  if (!proposal) return fail(locale::t("host.cardFields"));
  // Called for its error alone: a service outside the catalogue is refused before the user ever
  // sees it.
  QUIMBLY_TRY(entry(proposal->id));
  if (!plain_reason(proposal->reason)) return fail(locale::t("host.reasonPlain"));

  auto database = QUIMBLY_TRY(db(data_dir));
  QUIMBLY_TRY(sqlite::guarded([&]() -> Status {
    // OR IGNORE leaves an existing row with its status, so delivering a discarded ticket again
    // does not bring it back to "received".
    SQLite::Statement insert(database, "INSERT OR IGNORE INTO proposals(ticket,id,reason) VALUES(?,?,?)");
    sqlite::bind_text(insert, 1, name);
    sqlite::bind_text(insert, 2, proposal->id);
    sqlite::bind_text(insert, 3, proposal->reason);
    insert.exec();
    return ok();
  }));
  return std::move(proposal->id);
}

Result<bool> enabled(const fs::path& data_dir, std::string_view id) {
  auto database = QUIMBLY_TRY(db(data_dir));
  return sqlite::guarded([&]() -> Result<bool> {
    SQLite::Statement query(database, "SELECT enabled FROM tools WHERE id=?");
    sqlite::bind_text(query, 1, id);
    // Without a row the first operand is false and no column is read, so an unknown card counts as
    // off and is no error.
    return query.executeStep() && query.getColumn(0).getInt64() == 1;
  });
}

// The store is asked before the catalogue: a card that is off gives false even when its id is not
// listed, and the catalogue's error can come up for enabled cards alone. A row without "tools"
// allows nothing.
Result<bool> allowed(const fs::path& data_dir, std::string_view id, std::string_view tool) {
  const bool on = QUIMBLY_TRY(enabled(data_dir, id));
  if (!on) return false;
  const json::Value row = QUIMBLY_TRY(entry(id));
  for (const json::Value& name : row.value("tools", json::Value::array())) {
    if (name.is_string() && name.get_ref<const std::string&>() == tool) return true;
  }
  return false;
}

Result<json::Value> connection(const fs::path& data_dir, credentials::Secrets* secrets, std::string_view id) {
  // Asked first, so an id outside the catalogue is reported as not listed and not as switched off.
  const json::Value row = QUIMBLY_TRY(entry(id));
  const bool on = QUIMBLY_TRY(enabled(data_dir, id));
  if (!on) return fail(locale::t("host.toolOff"));
  // Stays null for a card that needs no key, and the keychain is then not touched.
  json::Value key = nullptr;
  if (needs_key(row)) {
    if (secrets == nullptr) return fail(locale::t("host.reenterKey"));
    const std::optional<std::string> stored = QUIMBLY_TRY(secrets->get(account_of(id)));
    // An empty stored key counts as a missing one.
    if (!stored || stored->empty()) return fail(locale::t("host.reenterKey"));
    key = *stored;
  }
  return json::Value{{"name", row.value("name", std::string())},
                     {"url", row.value("url", json::Value(nullptr))},
                     {"tools", row.value("tools", json::Value::array())},
                     {"key", std::move(key)}};
}

Result<std::vector<json::Value>> servers(const fs::path& data_dir) {
  // Asked on every chat turn: without the store no tool was ever enabled, and nothing is made for that.
  std::error_code absent;
  // Returns early only when the check itself worked. If it failed, `db` is tried, so that the
  // caller gets an error instead of an empty list.
  if (!fs::exists(data_dir / kStoreFile, absent) && !absent) return std::vector<json::Value>{};
  auto database = QUIMBLY_TRY(db(data_dir));
  std::vector<std::string> ids = QUIMBLY_TRY(sqlite::guarded([&]() -> Result<std::vector<std::string>> {
    SQLite::Statement query(database, "SELECT id FROM tools WHERE enabled=1");
    std::vector<std::string> found;
    while (query.executeStep()) found.push_back(query.getColumn(0).getString());
    return found;
  }));
  std::vector<json::Value> offered;
  for (const std::string& id : ids) {
    auto row = entry(id);
    // A card can lose its catalogue entry while its row stays enabled; it is skipped so that the
    // other servers are still offered.
    if (!row || address(*row).empty()) continue;
    offered.push_back(json::Value{{"name", std::string(kServerPrefix) + id},
                                  {"url", address(*row)},
                                  {"args", json::Value::array()}});
  }
  return offered;
}

Result<json::Value> cards(const fs::path& data_dir) {
  auto database = QUIMBLY_TRY(db(data_dir));
  return sqlite::guarded([&]() -> Result<json::Value> {
    json::Value pending = json::Value::array();
    // SQLite gives each new row a higher rowid as long as none are deleted, which makes this the
    // order of arrival.
    SQLite::Statement proposals(database,
                                "SELECT ticket,id,reason FROM proposals WHERE status='received' ORDER BY rowid");
    while (proposals.executeStep()) {
      pending.push_back({{"ticket", proposals.getColumn(0).getString()},
                         {"id", proposals.getColumn(1).getString()},
                         {"reason", proposals.getColumn(2).getString()}});
    }
    json::Value tools = json::Value::array();
    SQLite::Statement accepted(database, "SELECT id,enabled FROM tools ORDER BY id");
    while (accepted.executeStep()) {
      tools.push_back({{"id", accepted.getColumn(0).getString()}, {"enabled", accepted.getColumn(1).getInt64() == 1}});
    }
    return json::Value{{"pending", std::move(pending)}, {"tools", std::move(tools)}, {"catalog", catalog()}};
  });
}

// Does the whole decision, keychain step included, inside one store transaction. The store can
// roll back but the keychain cannot, so `put_account` and `previous` record what has to be undone
// by hand. The lock is held until that undoing is done.
Status decide(const fs::path& data_dir, credentials::Secrets* secrets, std::string_view ticket, bool enable,
              const std::optional<std::string>& key) {
  std::unique_lock guard(card_lock());
  auto database = QUIMBLY_TRY(db(data_dir));
  const std::string target = enable ? "enabled" : "discarded";
  std::string id;
  // A key this decision put on the keychain, and what was there before it.
  std::optional<std::string> put_account;
  // Empty means the account held no key, and undoing then removes the new one instead of restoring
  // an old one.
  std::optional<std::string> previous;

  // The write lock is taken before the status is read, so no other process can decide the same
  // ticket in between.
  Status stored = sqlite::immediate(database, [&]() -> Status {
    std::string status;
    try {
      SQLite::Statement query(database, "SELECT id,status FROM proposals WHERE ticket=?");
      sqlite::bind_text(query, 1, ticket);
      if (!query.executeStep()) return fail(locale::t("host.cardGone"));
      id = query.getColumn(0).getString();
      status = query.getColumn(1).getString();
    } catch (const std::exception&) {
      return fail(locale::t("host.cardGone"));
    }
    // A ticket already "enabled" fails here when it is to be discarded. Enabling it again passes,
    // skips both "received" blocks and only queues the receipt once more.
    if (status != "received" && status != target) return fail(locale::t("host.cardDone"));
    if (status == "received" && enable) {
      const json::Value row = QUIMBLY_TRY(entry(id));
      if (needs_key(row)) {
        if (secrets == nullptr) return fail(locale::t("host.keychainOff"));
        const std::string account = account_of(id);
        if (key && !key->empty()) {
          const std::string checked = QUIMBLY_TRY(credentials::checked_key(*key));
          // The old key must be read before `put` overwrites it. `put_account` is set only after
          // `put` succeeded, so a refused `put` leads to no undoing.
          previous = QUIMBLY_TRY(secrets->get(account));
          QUIMBLY_TRY(secrets->put(account, checked));
          put_account = account;
        } else {
          const std::optional<std::string> held = QUIMBLY_TRY(secrets->get(account));
          if (!held || held->empty()) return fail(locale::t("host.enterKey"));
        }
      }
      // REPLACE also covers a second ticket for the same service: accepting it turns a disabled
      // card on again.
      SQLite::Statement tool(database, "INSERT OR REPLACE INTO tools VALUES(?,1)");
      sqlite::bind_text(tool, 1, id);
      tool.exec();
    }
    if (status == "received") {
      SQLite::Statement update(database, "UPDATE proposals SET status=? WHERE ticket=?");
      sqlite::bind_text(update, 1, target);
      sqlite::bind_text(update, 2, ticket);
      update.exec();
    }
    // Queued with the decision itself, so if the process ends right after the commit,
    // `send_receipts` still finds the ticket.
    SQLite::Statement due(database, "INSERT OR REPLACE INTO receipts_due(ticket) VALUES(?)");
    sqlite::bind_text(due, 1, ticket);
    due.exec();
    return ok();
  });
  if (!stored) {
    // The keychain follows the store: a key for a decision that was not stored is taken back.
    if (put_account) (void)(previous ? secrets->put(*put_account, *previous) : secrets->remove(*put_account));
    return stored;
  }
  // The decision is final here, and writing the receipt's file need not hold up other decisions.
  guard.unlock();
  // The decision stands whatever becomes of its receipt; one not written now stays due.
  if (write_receipt(data_dir, std::string(ticket), id, target)) forget_due(database, std::string(ticket));
  return ok();
}

// The id and the action are checked before the lock is taken, so a wrong call changes nothing.
Status manage(const fs::path& data_dir, credentials::Secrets* secrets, std::string_view id, std::string_view action,
              const Disconnect& disconnect) {
  const json::Value row = QUIMBLY_TRY(entry(id));
  if (action != "enable" && action != "disable" && action != "delete") return fail(locale::t("host.unknownAction"));
  {
    // The lock ends with this block: `disconnect` calls into the brain and must not hold up other
    // card changes meanwhile.
    std::lock_guard guard(card_lock());
    auto database = QUIMBLY_TRY(db(data_dir));
    if (action == "delete") {
      // A keychain error makes the transaction fail, so the row stays and "delete" can be tried
      // again.
      QUIMBLY_TRY(sqlite::immediate(database, [&]() -> Status {
        SQLite::Statement remove(database, "DELETE FROM tools WHERE id=?");
        sqlite::bind_text(remove, 1, id);
        remove.exec();
        if (needs_key(row) && secrets != nullptr) {
          const std::string account = account_of(id);
          // Looked up first, so a card whose key is already gone can still be deleted.
          const auto stored = QUIMBLY_TRY(secrets->get(account));
          if (stored) QUIMBLY_TRY(secrets->remove(account));
        }
        return ok();
      }));
    } else {
      QUIMBLY_TRY(sqlite::guarded([&]() -> Status {
        SQLite::Statement update(database, "UPDATE tools SET enabled=? WHERE id=?");
        update.bind(1, action == "enable" ? 1 : 0);
        sqlite::bind_text(update, 2, id);
        update.exec();
        return ok();
      }));
    }
  }
  // An empty `disconnect` is allowed; the change in the store then stands alone.
  if (action == "enable" || !disconnect) return ok();
  return disconnect(std::string(kServerPrefix) + std::string(id));
}

void send_receipts(const fs::path& data_dir) {
  std::error_code error;
  if (!fs::is_regular_file(data_dir / kStoreFile, error)) return;
  auto database = db(data_dir);
  if (!database) return;
  struct Due {
    std::string ticket, id, status;
  };
  auto due = sqlite::guarded([&]() -> Result<std::vector<Due>> {
    // The status comes from `proposals`, so the receipt tells the stored decision. The rows are
    // gathered first, and the query is closed before `forget_due` deletes from the same table.
    SQLite::Statement query(*database,
                            "SELECT r.ticket,p.id,p.status FROM receipts_due r JOIN proposals p ON p.ticket=r.ticket");
    std::vector<Due> found;
    while (query.executeStep()) {
      found.push_back({query.getColumn(0).getString(), query.getColumn(1).getString(), query.getColumn(2).getString()});
    }
    return found;
  });
  if (!due) return;
  for (const Due& receipt : *due) {
    // Each receipt stands for itself: one that fails stays due and does not stop the rest.
    if (write_receipt(data_dir, receipt.ticket, receipt.id, receipt.status)) forget_due(*database, receipt.ticket);
  }
}

}  // namespace quimbly::tool_cards
