// The phone page server: the routes under "/t/<code>/" that phones on the local network reach, on the
// program's HTTP core (platform/http/server.h), which bounds what any peer can make it hold.
//
// Every request, in this order: a peer outside the local network gets 403; a path that does not begin
// with "/t/", the current code and "/" gets 404 (compared without a timing that tells how much
// matched); only then is the link's idle time reset (`last`) and the connection protected, so that a
// scanner on the network neither keeps the link alive nor pushes a phone out. The rest of the path is
// split at "/" into segments, never percent-decoded, and matched whole by the route table; HEAD, every
// method but GET, POST and PUT and every other shape get 404. Each refusal is a JSON {"error": text},
// with the status of its route, also where the core would refuse a body or a request on its own
// (`refusal`): the phone's page shows the error's text, and takes anything else for a lost connection.
//
// Bounds beyond the core's own (header block, request deadline, connections in all and per peer):
//  - the greeting's body is at most 4 KiB (a longer or unreadable one is taken as a greeting that names
//    no phone, 200), an offer's 512 KiB (a longer one is refused as unreadable, 400, before it is read);
//  - work that reads or writes files (the page, the manifest, greetings, offers) runs on a small pool of
//    workers with a bounded queue (503 when it is full), never on the core's thread;
//  - long polls (the desk, an offer's answer) hold no thread: they wait on the Clock (`Waits`) and are
//    answered through the core's awaited reply. They are the core's long waits, capped per phone and in
//    all below the connections' cap (429 past either), and a poll whose phone gave up is dropped at once,
//    its place and its deadline with it.
// Every answer carries "X-Content-Type-Options: nosniff" and "Cache-Control: no-store" (the core's); the
// page carries a Content-Security-Policy that allows only its own script, style and requests.
//
// What the transfer routes do (offers, uploads, the desk, downloads) is a `Transfers`; the link starts
// with `Idle`, which offers nothing and takes nothing, until the transfers are plugged in.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/json_reader.h"
#include "base/result.h"
#include "phone/edges.h"
#include "phone/settings.h"
#include "platform/http/server.h"

namespace quimbly::phone {

inline constexpr std::size_t kMaxHelloBytes = 4096;
inline constexpr std::size_t kMaxOfferBytes = 524'288;
// How long a long poll waits for a change.
inline constexpr std::int64_t kLongPollMs = 25'000;
inline constexpr std::string_view kJson = "application/json; charset=utf-8";
// The page's own policy: its script, style and requests come from the link itself, nothing is framed.
inline constexpr std::string_view kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; connect-src 'self'; "
    "manifest-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Answers `status` with the link's error body, {"error": text}.
void refuse(platform::http::Exchange& exchange, int status, std::string text = "");

// The HTTP core's own refusals on the link (a request it cannot read, a header block too large, ...),
// written as the link's error body with the core's status, without the core's English text.
platform::http::Refusal refusal(int status, std::string_view text);

// The HTTP core's limits for the phone link: connections in all and per phone, the deadline for a
// request's header block and body (a slow peer is cut off), the wait for an answer (past a long poll).
platform::http::Limits server_limits();

// Calls deadlines that fall due, on the link's watcher thread. A long poll registers here, so it holds
// no thread while it waits. Thread-safe.
class Waits {
 public:
  using Fire = std::function<void()>;
  // `fire` runs once, at `deadline_ms` (or when the Waits end, so that nothing waits forever), unless
  // `cancel` with the returned token comes first.
  std::uint64_t add(std::int64_t deadline_ms, Fire fire);
  // Whether the wait was still pending (then it will not fire).
  bool cancel(std::uint64_t token);
  // Runs every wait due at `now_ms`; the earliest deadline left.
  std::optional<std::int64_t> fire_due(std::int64_t now_ms);
  // Runs every wait left.
  void fire_all();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t next_ = 1;
  std::multimap<std::int64_t, std::pair<std::uint64_t, Fire>> due_;
};

// A fixed number of threads for blocking work, with a bounded queue. Thread-safe; destroying it runs
// out the queue and joins the threads.
class Workers {
 public:
  Workers(std::size_t threads, std::size_t queue);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  // False, with `job` dropped, when the queue is full.
  bool post(std::function<void()> job);

 private:
  void run();
  const std::size_t queue_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// One file announced in an offer.
struct Spec {
  std::string name;
  std::uint64_t size = 0;
  static Result<Spec> from_node(const json::Node& node);
};

// The body of POST "offer". `secret`: what the phone was given when it was trusted, when it was.
// `peer`: the address it came from (the request's, never the body's).
struct OfferBody {
  Device device;
  std::vector<Spec> files;
  std::optional<std::string> text;
  std::optional<std::string> secret;
  std::string peer;
  static Result<OfferBody> from_node(const json::Node& node);
};

// An offer's answer as its page polls it: "pending", "accepted" or "rejected", the secret its phone
// keeps from now on when the user trusted the phone with this offer ("" otherwise), and why its text
// was not saved ("" when it was, or it had none).
struct OfferAnswer {
  std::string status;
  std::string secret;
  std::string error;
};

// Drops a wait whose request is gone: its `done` is then never called. Empty when nothing waits.
using Cancel = std::function<void()>;

// What the transfer routes do. The calls marked "worker" run on the server's workers and may block;
// the others run on the core's thread and must hand blocking work off.
class Transfers {
 public:
  virtual ~Transfers() = default;
  // Worker: a phone greeted from address `peer` (its device trimmed; empty id and name when the body did
  // not say), with the secret it keeps when it has one ("" otherwise).
  virtual void hello(const Device& device, const std::string& secret, const std::string& peer) = 0;
  // Worker: an offer (device trimmed). {"id", "status"} when taken (200), else the refusal's text (413).
  virtual Result<json::Value> offer(const OfferBody& offer) = 0;
  // The answer of offer `id` once it is answered, or after `wait_ms`; none for no such offer (404).
  virtual Cancel wait(const std::string& id, std::int64_t wait_ms,
                      std::function<void(std::optional<OfferAnswer>)> done) = 0;
  // The desk {"items", "version"} once its version differs from `version`, or after `wait_ms`.
  virtual Cancel desk(std::uint64_t version, std::int64_t wait_ms, std::function<void(json::Value)> done) = 0;
  // PUT "file/<id>/<index>": answers `exchange` (its body not read yet).
  virtual void receive(platform::http::Exchange& exchange, const std::string& id, std::uint64_t index) = 0;
  // GET "desk/<id>" (`view`: shown in the page rather than saved): answers `exchange`.
  virtual void download(platform::http::Exchange& exchange, const std::string& id, bool view) = 0;
  // GET "desk/all.zip" with the ids asked for (empty: every file sent): answers `exchange`.
  virtual void download_all(platform::http::Exchange& exchange, const std::vector<std::string>& ids) = 0;
  // The link stopped (also when nothing ran): offers still waiting for the user are over.
  virtual void link_stopped() {}
  // The link has a new code: no page that came under the old one counts as open any more.
  virtual void code_renewed() {}
};

// The transfers while none are plugged in: greetings are taken, offers refused ("phone.notReady"), no
// offer exists (404, uploads 409 "phone.notAccepted"), the desk is empty (version 0; a poll at version
// 0 waits its time out on `waits`), nothing can be downloaded (404; the ZIP 404 "phone.zipEmpty", or
// "phone.zipGone" when ids were asked for).
class Idle final : public Transfers {
 public:
  Idle(clock::Clock& clock, Waits& waits) : clock_(clock), waits_(waits) {}
  void hello(const Device&, const std::string&, const std::string&) override {}
  Result<json::Value> offer(const OfferBody& offer) override;
  Cancel wait(const std::string& id, std::int64_t wait_ms, std::function<void(std::optional<OfferAnswer>)> done) override;
  Cancel desk(std::uint64_t version, std::int64_t wait_ms, std::function<void(json::Value)> done) override;
  void receive(platform::http::Exchange& exchange, const std::string& id, std::uint64_t index) override;
  void download(platform::http::Exchange& exchange, const std::string& id, bool view) override;
  void download_all(platform::http::Exchange& exchange, const std::vector<std::string>& ids) override;

 private:
  clock::Clock& clock_;
  Waits& waits_;
};

// The transfers made of two halves: greetings, offers, their answers and uploads go to `incoming`; the
// desk and downloads go to `outgoing`; the link's stop reaches both.
class Joined final : public Transfers {
 public:
  Joined(std::shared_ptr<Transfers> incoming, std::shared_ptr<Transfers> outgoing)
      : incoming_(std::move(incoming)), outgoing_(std::move(outgoing)) {}
  void hello(const Device& device, const std::string& secret, const std::string& peer) override {
    incoming_->hello(device, secret, peer);
  }
  Result<json::Value> offer(const OfferBody& offer) override { return incoming_->offer(offer); }
  Cancel wait(const std::string& id, std::int64_t wait_ms,
              std::function<void(std::optional<OfferAnswer>)> done) override {
    return incoming_->wait(id, wait_ms, std::move(done));
  }
  void receive(platform::http::Exchange& exchange, const std::string& id, std::uint64_t index) override {
    incoming_->receive(exchange, id, index);
  }
  Cancel desk(std::uint64_t version, std::int64_t wait_ms, std::function<void(json::Value)> done) override {
    return outgoing_->desk(version, wait_ms, std::move(done));
  }
  void download(platform::http::Exchange& exchange, const std::string& id, bool view) override {
    outgoing_->download(exchange, id, view);
  }
  void download_all(platform::http::Exchange& exchange, const std::vector<std::string>& ids) override {
    outgoing_->download_all(exchange, ids);
  }
  void link_stopped() override {
    incoming_->link_stopped();
    outgoing_->link_stopped();
  }
  void code_renewed() override {
    incoming_->code_renewed();
    outgoing_->code_renewed();
  }

 private:
  std::shared_ptr<Transfers> incoming_;
  std::shared_ptr<Transfers> outgoing_;
};

// The pairing code a running server requires, shared with the link so that a new code takes effect at
// once: the next request needs it, and every long poll that waits under the old one is ended then. A
// long poll holds its place here while it waits; `set` to another code runs the ends of all of them.
class CodeBox {
 public:
  using End = std::function<void()>;
  explicit CodeBox(std::string code) : code_(std::move(code)) {}
  std::string get() const {
    std::lock_guard guard(mutex_);
    return code_;
  }
  // Replaces the code; when it changed, runs the end of every wait held (on this thread, no lock held).
  void set(std::string code);
  // Holds a wait admitted under `code`: `end` runs when the code changes. None (and `end` never runs)
  // when the code is no longer `code`.
  std::optional<std::uint64_t> hold(const std::string& code, End end);
  // The wait was answered or given up: its end will not run.
  void release(std::uint64_t token);
  std::size_t held() const;

 private:
  mutable std::mutex mutex_;
  std::string code_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, End> held_;
};

// The pet's picture (PNG) a page supplied for the phone page, shared with the routes of every run.
class AvatarBox {
 public:
  std::optional<std::string> get() const {
    std::lock_guard guard(mutex_);
    return png_;
  }
  void set(std::string png) {
    std::lock_guard guard(mutex_);
    png_ = std::move(png);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> png_;
};

// Whether a peer at an address may reach the server (the local network's rule, `rules::local`; tests
// narrow it).
using LocalRule = bool (*)(std::string_view address);

// What the routes need besides the transfers: the page's pet and picture, and who may reach them.
struct Site {
  const ActivePet* pet = nullptr;  // none: the page names no pet
  std::shared_ptr<const AvatarBox> avatar;
  LocalRule is_local = nullptr;
};

// The route of one running server.
struct RouteParts {
  std::shared_ptr<CodeBox> code;
  std::shared_ptr<std::atomic<std::int64_t>> last;  // Unix ms of the latest request past both checks
  clock::Clock* clock = nullptr;
  Site site;
  std::shared_ptr<Transfers> transfers;
  Workers* workers = nullptr;
};
platform::http::Route route(RouteParts parts);

// The locale of the page for a phone whose browser asks for `accept_language` (its tags in order of
// preference): the first tag one of the program's languages matches, else the program's own.
std::string page_locale(std::string_view accept_language);

// The page for a phone of locale `locale_id`: the packed template with its configuration (the page's
// texts, the pet's name, the language and the date locale), every "<" in it written as \u003c.
std::string page(std::string_view locale_id, const std::string& pet);

// The web-app manifest for `pet` (empty when there is none) in `locale_id`.
json::Value manifest(std::string_view locale_id, const std::string& pet);

}  // namespace quimbly::phone
