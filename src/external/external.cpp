/*
 * Keeps the outside tool servers and their grants in memory and in a JSON file, and lets a calling
 * thread wait for the user's yes or no. Server changes and revokes go through `edit`, which writes
 * the file before it replaces the copy in memory. `authorize` files a `Pending` record under the
 * ticket and waits on it; `approve`, `cancel` or an edit that leaves the server switched off takes
 * the record out and closes it, which wakes the waiter. Locks nest in one order: configuration,
 * pending, then the record's own.
 */
#include "external/external.h"

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <system_error>

#include "base/files.h"
#include "base/json_files.h"
#include "locale/locale.h"
#include "url/url.h"

namespace quimbly::external {
namespace {

using json::field;
using json::shape;
constexpr auto kDefaulted = json::Presence::defaulted;

const auto kServer = shape("Server", false,
                           std::tuple{field("name", &Server::name), field("url", &Server::url),
                                      field("args", &Server::args, kDefaulted)});
const auto kGrant = shape("Grant", false, std::tuple{field("server", &Grant::server), field("tool", &Grant::tool)});
const auto kConfig = shape("Config", false,
                           std::tuple{field("servers", &Config::servers), field("grants", &Config::grants),
                                      field("enabled", &Config::enabled, kDefaulted)});

template <class T>
bool contains(const std::vector<T>& list, const T& item) {
  return std::ranges::find(list, item) != list.end();
}

// An http or https address with a host and without user name or password.
bool web_address(std::string_view text, bool allow_query) {
  auto parsed = url::parse(text);
  return parsed && (parsed->scheme == "http" || parsed->scheme == "https") && parsed->host && !parsed->host->empty() &&
         !parsed->has_credentials && (allow_query || !parsed->has_query);
}

// Drops what no edit may leave behind: switched-on entries that are no configured server, and grants
// of servers that are not configured (the web reader's stay).
void tidy(Config& config) {
  // Servers are compared whole, so a copy with an old address or old arguments is dropped even
  // when its name is still configured.
  std::erase_if(config.enabled, [&](const Server& server) { return !contains(config.servers, server); });
  std::erase_if(config.grants,
                [&](const Grant& grant) { return !web_grant(grant) && !contains(config.servers, grant.server); });
}

// Counts the space and the characters 9 to 13 (tab to carriage return) as blank. Empty text is
// blank too, since `all_of` holds for an empty range.
bool blank(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// The localized reason `server` cannot be configured, if any.
Status check(const Server& server) {
  // The length is in bytes: in UTF-8, 26 three-byte characters (78) pass and 27 (81) do not. The
  // "catalog:" prefix is refused because the host method hands such names to the catalogue, and
  // kWebReader because `web_grant` recognises the web reader by it.
  if (server.name.empty() || server.name.size() > 80 || server.name.starts_with("catalog:") ||
      server.name == kWebReader || blank(server.url)) {
    return fail(locale::t("host.toolNeeds"));
  }
  if (server.url.find("://") == std::string::npos) return ok();  // a program and its arguments
  if (!url::parse(server.url)) return fail(locale::t("host.addressBad"));
  if (!web_address(server.url, false) || !server.args.empty()) return fail(locale::t("host.httpEndpoint"));
  return ok();
}

}  // namespace

Result<Server> Server::from_node(const json::Node& node) { return json::read_record<Server>(node, kServer); }
Result<Grant> Grant::from_node(const json::Node& node) { return json::read_record<Grant>(node, kGrant); }
Result<Config> Config::from_node(const json::Node& node) { return json::read_record<Config>(node, kConfig); }
json::Record to_json(const Server& server) { return json::write_record(server, kServer); }
json::Record to_json(const Grant& grant) { return json::write_record(grant, kGrant); }
json::Record to_json(const Config& config) { return json::write_record(config, kConfig); }

Result<std::unique_ptr<External>> External::open(const std::filesystem::path& companion_dir) {
  auto text = files::read(companion_dir / kFileName);
  if (!text) {
    std::error_code ignored;
    // Only a file that does not exist counts as an empty configuration; any other read failure is
    // reported, so that a later edit cannot replace an unreadable file with an almost empty one.
    // `symlink_status` does not follow links, so a link to a missing target is an error as well.
    if (std::filesystem::symlink_status(companion_dir / kFileName, ignored).type() == std::filesystem::file_type::not_found) {
      return std::unique_ptr<External>(new External(companion_dir, Config{}));
    }
    return fail(std::move(text).error());
  }
  auto config = json::read_text<Config>(*text);
  if (!config) return fail(locale::t("host.toolsBroken"));
  // A hand-edited file may switch on what is not configured; the brain never gets it. The file keeps
  // it until the next edit.
  std::erase_if(config->enabled, [&](const Server& server) { return !contains(config->servers, server); });
  return std::unique_ptr<External>(new External(companion_dir, std::move(*config)));
}

bool web_grant(const Grant& grant) {
  return grant.tool == "web_read" && grant.server.name == kWebReader && grant.server.args.empty() &&
         web_address(grant.server.url, true);
}

// One question waiting for the user, with its one-answer channel: the answer, once given, or the
// channel closed (by whoever removes the record, or by the asking thread when it stops waiting).
struct External::Pending {
  std::string token;
  Grant grant;
  std::int64_t deadline_ms = 0;

  std::mutex mutex;
  std::condition_variable changed;
  // Stays empty when the channel is closed without an answer; `authorize` then returns no.
  std::optional<bool> answer;
  // Goes from false to true once and never back; it is also the condition the asking thread waits
  // for.
  bool closed = false;

  // Closes the channel; a request still waiting ends with no.
  void close() {
    {
      std::lock_guard guard(mutex);
      closed = true;
    }
    changed.notify_all();
  }
  // Sends `yes`; false when the channel is already closed.
  bool send(bool yes) {
    {
      std::lock_guard guard(mutex);
      // The first to close wins: after a timeout or a cancel, a late answer is refused here and
      // cannot change the result.
      if (closed) return false;
      answer = yes;
      closed = true;
    }
    changed.notify_all();
    return true;
  }
};

External::External(std::filesystem::path dir, Config config) : dir_(std::move(dir)), config_(std::move(config)) {}

External::~External() = default;

Config External::config() const {
  std::lock_guard guard(mutex_);
  return config_;
}

Status External::edit(const std::function<Status(Config&)>& change) {
  std::lock_guard guard(mutex_);
  Config next = config_;
  QUIMBLY_TRY(change(next));
  tidy(next);
  // Written before anything in memory changes, so a failed write leaves the configuration and the
  // waiting questions as they were.
  QUIMBLY_TRY(json_files::publish_json(dir_ / kFileName, next));
  {
    std::lock_guard pending_guard(pending_mutex_);
    // Ends questions whose server is no longer switched on in the new configuration. Web-reader
    // questions stay, because they do not depend on the switched-on list. The configuration lock
    // is still held, so `authorize` cannot add a question based on the old list in between.
    std::erase_if(pending_, [&](const auto& entry) {
      const Grant& grant = entry.second->grant;
      if (web_grant(grant) || contains(next.enabled, grant.server)) return false;
      entry.second->close();
      return true;
    });
  }
  config_ = std::move(next);
  return ok();
}

Status External::set_server(const Server& server, bool remove) {
  QUIMBLY_TRY(check(server));
  return edit([&](Config& config) {
    auto same_name = [&](const Server& other) { return other.name == server.name; };
    // A changed server moves to the end and starts switched off: with servers [A, B], a new
    // address for A gives [B, A'], and A' is not in `enabled`. `tidy` then drops the grants of the
    // old A.
    std::erase_if(config.servers, same_name);
    std::erase_if(config.enabled, same_name);
    if (!remove) config.servers.push_back(server);
    return ok();
  });
}

Status External::enable_server(const Server& server, bool enabled) {
  return edit([&](Config& config) -> Status {
    if (!contains(config.servers, server)) return fail(locale::t("host.serviceMissing"));
    // Removed before it is added, so switching on twice leaves one entry: [A, B] with A switched
    // on again becomes [B, A].
    std::erase(config.enabled, server);
    if (enabled) {
      config.enabled.push_back(server);
    } else {
      std::erase_if(config.grants, [&](const Grant& grant) { return grant.server == server; });
    }
    return ok();
  });
}

Status External::revoke(const Grant& grant) {
  return edit([&](Config& config) {
    std::erase(config.grants, grant);
    return ok();
  });
}

Result<bool> External::authorize(const json::Value& params, const Notify& notify, std::chrono::milliseconds limit,
                                 clock::Clock& clock, const TokenKnown& known) {
  auto text_of = [&](const char* key) -> const std::string* {
    if (!params.is_object()) return nullptr;
    auto found = params.find(key);
    return found != params.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
  };
  const std::string* token = text_of("token");
  if (token == nullptr) return fail("缺少对话编号");
  const std::string* ticket = text_of("ticket");
  if (ticket == nullptr) return fail("缺少授权编号");
  const auto grant_node = params.is_object() ? params.find("grant") : params.end();
  // A missing "grant" becomes an empty failure, so it ends in the same error as a malformed one.
  auto grant = grant_node != params.end() ? json::read<Grant>(*grant_node) : fail("");
  if (!grant) return fail("工具标识错误");
  auto token_known = [&] { return !known || known(*token); };

  auto pending = std::make_shared<Pending>();
  {
    std::lock_guard guard(mutex_);
    const bool web = web_grant(*grant);
    if (!web && !contains(config_.enabled, grant->server)) return false;
    // Checked before the standing grants, so an unknown token gets no even for an address that is
    // already allowed.
    if (!token_known()) return false;
    // Only web-reader grants are looked up here; a tool of a configured server is asked about each
    // time, even if `grants` lists it.
    if (web && contains(config_.grants, *grant)) return true;
    std::lock_guard pending_guard(pending_mutex_);
    // Again under the pending lock: a turn that ends from here on finds the record and cancels it.
    if (!token_known()) return false;
    // A ticket still waiting is not replaced, as that would leave the first asking thread without
    // a record that `approve` could find.
    if (pending_.contains(*ticket)) return fail("授权请求重复");
    pending->token = *token;
    pending->grant = *grant;
    pending->deadline_ms = clock.now_ms() + limit.count();
    pending_.emplace(*ticket, pending);
  }

  const auto summary = params.find("summary");
  // Both locks are released by now, so `approve` can run while the question is shown. An answer
  // given before the wait below starts is not lost: the wait's condition already finds the channel
  // closed.
  if (notify) {
    notify("approval.ask", json::Value{{"token", *token},
                                       {"id", *ticket},
                                       {"service", grant->server.name},
                                       {"tool", grant->tool},
                                       {"args", summary != params.end() ? *summary : json::Value(nullptr)}});
  }
  std::optional<bool> answer;
  {
    std::unique_lock lock(pending->mutex);
    clock.wait_until(lock, pending->changed, pending->deadline_ms, [&] { return pending->closed; });
    // Closed under the record's lock, so after a timeout `send` fails instead of reporting a
    // success nobody reads. That lock is released before the pending lock is taken below, because
    // `edit` and `cancel` nest them the other way round.
    pending->closed = true;
    answer = pending->answer;
  }
  {
    std::lock_guard pending_guard(pending_mutex_);
    auto found = pending_.find(*ticket);
    // The record may already be gone and the ticket in use by a newer question; comparing the
    // pointers keeps this thread from erasing that one.
    if (found != pending_.end() && found->second == pending) pending_.erase(found);
  }
  if (notify) notify("approval.closed", json::Value{{"token", *token}, {"id", *ticket}});
  return answer.value_or(false);
}

Status External::approve(const std::string& id, const std::string& choice, const clock::Clock& clock) {
  // Checked before the record is taken out, so an unknown choice leaves the question open.
  if (choice != "once" && choice != "deny" && choice != "always") return fail("未知授权选择");
  std::lock_guard guard(mutex_);
  std::shared_ptr<Pending> pending;
  {
    std::lock_guard pending_guard(pending_mutex_);
    auto found = pending_.find(id);
    if (found == pending_.end()) return fail("请求已结束");
    // Taking the record out under the pending lock lets one answer through; a second `approve` for
    // the same id finds nothing.
    pending = std::move(found->second);
    pending_.erase(found);
  }
  // The deadline itself is still in time: asked at 1000 with a limit of 500, an answer at 1500
  // counts and one at 1501 is too late.
  if (clock.now_ms() > pending->deadline_ms) {
    pending->close();
    return fail("请求已超时");
  }
  // For a tool that is not the web reader's, "always" stores nothing and works like "once".
  if (choice == "always" && web_grant(pending->grant) && !contains(config_.grants, pending->grant)) {
    Config next = config_;
    next.grants.push_back(pending->grant);
    if (auto written = json_files::publish_json(dir_ / kFileName, next); !written) {
      // Closing without an answer ends the asking thread with no, so a grant that could not be
      // stored does not let the call through either.
      pending->close();
      return written;
    }
    config_ = std::move(next);
  }
  // The asking thread may have stopped waiting since the deadline check above; the answer then
  // comes too late.
  if (!pending->send(choice != "deny")) return fail("请求已结束");
  return ok();
}

// Takes only the pending lock, which is not held during file writes, so it does not wait for one.
// A question being added at the same time is caught by the second token check in `authorize`,
// provided the token is already unknown by then.
void External::cancel(const std::string& token) {
  std::lock_guard guard(pending_mutex_);
  std::erase_if(pending_, [&](const auto& entry) {
    if (entry.second->token != token) return false;
    entry.second->close();
    return true;
  });
}

}  // namespace quimbly::external
