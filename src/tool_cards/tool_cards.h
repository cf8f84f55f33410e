// Tool cards: an outside agent proposes one catalogue service (catalog.h) by delivering a folder
// "tool-<32 hex digits>" holding only `tool.json` into the inbox; the proposal waits in the store until
// the user accepts it (with the service's key where one is needed) or discards it in Quimbly's settings;
// an accepted card is a tool the brain may use until the user disables or deletes it.
//
// The store `tool-cards.sqlite3` in the data directory, opened per operation (busy timeout 3 s, the
// default journal):
//   proposals(ticket TEXT PRIMARY KEY, id TEXT NOT NULL, reason TEXT NOT NULL,
//             status TEXT NOT NULL DEFAULT 'received')     "received", then "enabled" or "discarded"
//   tools(id TEXT PRIMARY KEY, enabled INTEGER NOT NULL)    accepted cards, 1 when they may be used
//   receipts_due(ticket TEXT PRIMARY KEY)                   decisions whose receipt is not written yet
// Proposals are never deleted; a tool row lives from its acceptance until "delete".
//
// After each decision the receipt `<data>/inbox/.decision-<ticket>.json` holds {"kind": "tool", "id",
// "ticket", "status"} for the delivering agent. The decision is stored first; a receipt that cannot be
// written then does not undo it: the ticket stays due and `send_receipts` (each inbox pass) writes it.
//
// Service keys of "bearer" cards live on the keychain under the account "catalog-tool-<id>". A key is
// never logged, written to a file or returned to a page; only `connection` hands it out, for the brain.
//
// Threads: any thread. Decisions and card changes of this process take one process-wide lock from
// their first read to the keychain's last change, so the store and the keychain never disagree after
// two of them race; between processes the store's write lock ("BEGIN IMMEDIATE") orders them.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "base/json.h"
#include "base/json_reader.h"
#include "base/result.h"
#include "companion/credentials.h"

namespace quimbly::tool_cards {

inline constexpr std::string_view kStoreFile = "tool-cards.sqlite3";
inline constexpr std::string_view kAccountPrefix = "catalog-tool-";
// The prefix of a catalogue server's name, followed by the card id.
inline constexpr std::string_view kServerPrefix = "catalog:";
// The largest `tool.json` taken in.
inline constexpr std::uintmax_t kMaxProposalBytes = 2048;

// `tool.json`: exactly the keys "id" and "reason", both texts.
struct Proposal {
  std::string id;
  std::string reason;
  static Result<Proposal> from_node(const json::Node& node);
};

// The store, open, with its tables made when missing. Error: SQLite's text.
Result<SQLite::Database> db(const std::filesystem::path& data_dir);

// Whether `reason` is one short plain sentence: trimmed, 1 to 100 characters, each alphabetic (Unicode)
// or one of " ，。、！？,.!?'-ー・", and no "." before the closing run of ".", "!" and "?".
bool plain_reason(std::string_view reason);

// Takes in the proposal folder `folder` named `name`; the proposed card id. A ticket stored before keeps
// its row. Errors (localized), the first failing check: "host.cardId" (name not "tool-" + 32 hex
// digits), "host.cardMissing" (no `tool.json`), "host.cardOneFile" (not a regular file of at most 2048
// bytes, the folder a link, or another entry beside it), "host.cardUnreadable", "host.cardFields",
// "host.toolNotListed", "host.reasonPlain"; SQLite's text. Nothing is stored on a refusal. A named pipe
// or a link is never opened.
Result<std::string> receive(const std::filesystem::path& data_dir, const std::filesystem::path& folder,
                            std::string_view name);

// Whether the card has a tool row with enabled 1. Error: SQLite's text.
Result<bool> enabled(const std::filesystem::path& data_dir, std::string_view id);

// Whether the card is enabled and its catalogue "tools" hold `tool` exactly. Errors: `enabled`'s,
// "host.toolNotListed".
Result<bool> allowed(const std::filesystem::path& data_dir, std::string_view id, std::string_view tool);

// {"name": the catalogue name, "url", "tools", "key": the service key of a "bearer" card, else null}.
// Errors: "host.toolNotListed", "host.toolOff" (not enabled), "host.reenterKey" (a "bearer" card
// without a key on the keychain; also with no keychain at all), the keychain's, SQLite's text.
Result<json::Value> connection(const std::filesystem::path& data_dir, credentials::Secrets* secrets, std::string_view id);

// The server objects {"name": "catalog:<id>", "url", "args": []} of every enabled card, in the store's
// order; ids outside the catalogue and cards without a known address are left out. Error: SQLite's.
Result<std::vector<json::Value>> servers(const std::filesystem::path& data_dir);

// The pages' view: {"pending": [{"ticket", "id", "reason"}] (received proposals in arrival order),
// "tools": [{"id", "enabled"}] (accepted cards by id), "catalog": the catalogue's rows}. Error: SQLite's.
Result<json::Value> cards(const std::filesystem::path& data_dir);

// The user's decision on a proposal: "enabled" when `enable`, else "discarded". Enabling a "bearer"
// card stores a non-empty `key` (checked and trimmed) on the keychain, or needs one stored before. A
// repeated decision with the same outcome changes nothing and succeeds; the receipt is written either
// way. When the decision cannot be stored, a key this call put on the keychain is taken back (the key
// stored before restored). Errors: "host.cardGone", "host.cardDone", "host.toolNotListed",
// "host.validKey", "host.enterKey", "host.keychainOff" (no keychain), the keychain's, SQLite's text.
// A receipt that cannot be written is no error (see above).
Status decide(const std::filesystem::path& data_dir, credentials::Secrets* secrets, std::string_view ticket,
              bool enable, const std::optional<std::string>& key);

// Asks the running brain to drop its connection to a server, by name.
using Disconnect = std::function<Status(const std::string& server_name)>;

// "enable", "disable" or "delete" an accepted card; a card without a row is no error. After "disable"
// and "delete" the brain drops "catalog:<id>"; "delete" of a "bearer" card removes its key. Errors:
// "host.toolNotListed", "host.unknownAction", SQLite's text, the keychain's, `disconnect`'s.
Status manage(const std::filesystem::path& data_dir, credentials::Secrets* secrets, std::string_view id,
              std::string_view action, const Disconnect& disconnect);

// Writes the receipts still due. Without a store nothing is made. Failures stay due for the next call.
void send_receipts(const std::filesystem::path& data_dir);

}  // namespace quimbly::tool_cards
