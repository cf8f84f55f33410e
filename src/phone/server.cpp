/*
 * Routes the phone page's requests and supplies what they wait on. A request must come from a
 * local peer and carry the current code before it is dispatched to the page, its assets or the
 * transfers. Calls that may block run on the workers and answer through an awaited reply. Long
 * polls hold no thread: they register with the code box, and the first of answer, departure and
 * new code ends them. Locks guard the shared queues, deadlines and codes, and are released before
 * callbacks run, so that a callback may call back in.
 */
#include "phone/server.h"

#include <charconv>
#include <tuple>

#include "base/resources.h"
#include "locale/locale.h"
#include "phone/rules.h"
#include "platform/thread_name.h"

namespace quimbly::phone {

void refuse(platform::http::Exchange& exchange, int status, std::string text) {
  exchange.respond(status, json::compact(json::Value{{"error", std::move(text)}}), kJson);
}

// Ignores the status and text it is given and answers with the JSON shape that `refuse` uses, with
// an empty error.
platform::http::Refusal refusal(int, std::string_view) {
  return {json::compact(json::Value{{"error", ""}}), std::string(kJson)};
}

namespace {

using platform::http::Exchange;
using platform::http::Reply;
using json::field;
using json::Presence;

constexpr std::string_view kTemplate = "resources/phone/index.html";
constexpr std::string_view kScript = "resources/phone/app.js";
constexpr std::string_view kStyle = "resources/phone/app.css";

constexpr auto kSpecShape =
    json::shape("Spec", false, std::make_tuple(field("name", &Spec::name), field("size", &Spec::size)));
constexpr auto kOfferShape = json::shape(
    "OfferBody", false,
    std::make_tuple(field("device", &OfferBody::device), field("files", &OfferBody::files, Presence::defaulted),
                    field("text", &OfferBody::text, Presence::optional),
                    field("secret", &OfferBody::secret, Presence::optional)));

void answer_json(Exchange& exchange, int status, const json::Value& value) {
  exchange.respond(status, json::compact(value), kJson);
}

// Gives at least one piece, and keeps empty ones: "" gives one empty piece and "a//b" gives three.
// The router relies on this, since the bare page address leaves one empty segment. The pieces are
// views into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t end = text.find(at);
    out.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return out;
    text.remove_prefix(end + 1);
  }
}

// Accepts digits only, so signs and blanks are refused. A number past 64 bits, such as
// 18446744073709551616, gives none rather than a wrapped value.
std::optional<std::uint64_t> unsigned_number(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The first query piece beginning with `name` "=", without it.
std::optional<std::string_view> query_piece(std::string_view query, std::string_view name) {
  if (query.empty()) return std::nullopt;
  for (std::string_view piece : split(query, '&')) {
    if (piece.size() > name.size() && piece.starts_with(name) && piece[name.size()] == '=') {
      return piece.substr(name.size() + 1);
    }
    if (piece.size() == name.size() + 1 && piece.starts_with(name) && piece.back() == '=') return std::string_view();
  }
  return std::nullopt;
}

const locale::LocaleEntry* entry_for(std::string_view id) {
  for (const auto& entry : locale::registry().locales) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

// Work that may block goes to the workers; the request waits for it without holding the core's thread.
// 503 when the workers' queue is full.
void on_worker(Exchange& exchange, Workers& workers, std::function<Reply::Respond()> job) {
  // The reply is taken before the job is posted, because a worker may finish the job before `post`
  // returns. The job runs on the worker, but the function it returns is what writes to the
  // exchange, so jobs must not capture the exchange itself.
  Reply reply = exchange.await();
  const bool queued = workers.post([reply, job = std::move(job)] { reply.send(job()); });
  if (!queued) {
    reply.send([](Exchange& answered) { refuse(answered, 503); });
  }
}

// Answers a request with what `start` hands its callback: at once when it comes during the call (the
// usual desk poll), otherwise through the core's awaited reply, from whichever thread it comes.
template <class T>
void answer_when_ready(Exchange& exchange, const std::function<Cancel(std::function<void(T)>)>& start,
                       std::function<void(Exchange&, const T&)> respond) {
  // Passes one value between the callback and the request. Until `waiting` is set the callback
  // only stores the value; afterwards it sends through `reply`, which is therefore filled in
  // first.
  struct Pending {
    std::mutex mutex;
    std::optional<T> value;
    bool waiting = false;
    Reply reply;
  };
  auto pending = std::make_shared<Pending>();
  start([pending, respond](T value) {
    std::unique_lock lock(pending->mutex);
    if (!pending->waiting) {
      pending->value = std::move(value);
      return;
    }
    Reply reply = pending->reply;
    // The reply is copied out and the lock dropped first, so the mutex is not held while the core
    // takes over the answer.
    lock.unlock();
    reply.send([respond, value = std::move(value)](Exchange& answered) { respond(answered, value); });
  });
  // The lock is kept from the check for a value until `waiting` is set. A callback on another
  // thread thus either stores its value before the check or finds the reply ready; without this an
  // answer could be stored after the check and lost.
  std::unique_lock lock(pending->mutex);
  if (pending->value) {
    T value = std::move(*pending->value);
    lock.unlock();
    return respond(exchange, value);
  }
  pending->reply = exchange.await();
  pending->waiting = true;
}

// Answers a long poll: it waits among the core's long waits (429 when its phone, or all phones together,
// hold their most), and when its phone gives up first, what waits for its answer is dropped with it. It
// waits under the code it came with: a new code ends it as a request with an unknown code is answered
// (404), and what waits for its answer is dropped.
template <class T>
void answer_long(Exchange& exchange, const std::shared_ptr<CodeBox>& codes, const std::string& code,
                 const std::function<Cancel(std::function<void(T)>)>& start,
                 std::function<void(Exchange&, const T&)> respond) {
  // The first of the answer, the phone's leaving and the new code ends the poll; the others find it
  // ended. `cancel` is set once `start` returns, and called by whichever ends it, or by the setter when
  // it ended before.
  struct Poll {
    // Guards the other fields, which the request, the code box and the transfers may touch from
    // different threads.
    std::mutex mutex;
    bool ended = false;
    Cancel cancel;
    std::optional<std::uint64_t> held;
    // True for the one that ends it; `cancel` and `held` are then its to use.
    bool end(Cancel& cancel_out, std::optional<std::uint64_t>& held_out) {
      // Moves the cancel function and the token out under the lock, so that only the caller that
      // got true acts on them, and does so after the lock is released.
      std::lock_guard guard(mutex);
      if (ended) return false;
      ended = true;
      cancel_out = std::move(cancel);
      held_out = held;
      return true;
    }
  };
  auto poll = std::make_shared<Poll>();
  auto box = codes;
  // The phone left first: nothing is sent, but the code box entry is released and the work behind
  // the poll cancelled.
  auto reply = exchange.await_long([poll, box] {
    Cancel cancel;
    std::optional<std::uint64_t> held;
    if (!poll->end(cancel, held)) return;
    if (held) box->release(*held);
    if (cancel) cancel();
  });
  if (!reply) return refuse(exchange, 429);
  // Called when the code is replaced. The token is not released here because `CodeBox::set` has
  // already taken the entry out of its map.
  auto held = codes->hold(code, [poll, reply = *reply] {
    Cancel cancel;
    std::optional<std::uint64_t> unused;
    if (!poll->end(cancel, unused)) return;
    if (cancel) cancel();
    reply.send([](Exchange& answered) { refuse(answered, 404); });
  });
  // The code was replaced after the router had checked it, so the request is answered like one
  // with an unknown code and `start` is never called.
  if (!held) {
    Cancel none;
    std::optional<std::uint64_t> unused;
    if (poll->end(none, unused)) reply->send([](Exchange& answered) { refuse(answered, 404); });
    return;
  }
  {
    // The token is stored before `start` runs, because `start` may answer during the call and that
    // answer must find the token to release.
    std::lock_guard guard(poll->mutex);
    poll->held = held;
  }
  Cancel cancel = start([poll, box, reply = *reply, respond](T value) {
    Cancel unused;
    std::optional<std::uint64_t> held_token;
    if (!poll->end(unused, held_token)) return;
    if (held_token) box->release(*held_token);
    reply.send([respond, value = std::move(value)](Exchange& answered) { respond(answered, value); });
  });
  // If the poll is still open, the cancel function is left for whichever event ends it. Otherwise
  // it is called below, after unlocking. After an answer this cancels something already finished,
  // so a cancel function must tolerate that; an empty one is skipped.
  std::unique_lock guard(poll->mutex);
  if (!poll->ended) {
    poll->cancel = std::move(cancel);
    return;
  }
  guard.unlock();
  // Ended while it started: what it started waits for nobody.
  if (cancel) cancel();
}

// Handles a request on the core's thread, passing blocking work to the workers. The parts are kept
// for the life of the route, and the handlers use the clock, code, workers and transfers through
// them.
class Router {
 public:
  explicit Router(RouteParts parts) : parts_(std::move(parts)) {}

  void operator()(Exchange& exchange) {
    // The peer is checked before the path, so a peer that is not local gets 403 whatever code it
    // sends.
    if (!parts_.site.is_local(exchange.peer())) return refuse(exchange, 403);
    // One copy of the code serves the whole request: it is checked here and handed to the long
    // polls, which can then notice that it was replaced in between.
    const std::string code = parts_.code->get();
    const std::string_view path = exchange.path();
    if (!rules::has_prefix(path, code)) return refuse(exchange, 404);
    // Reached only with the right code, so refused requests do not move the time of the last
    // contact. A clock before 1970 is stored as 0.
    parts_.last->store(std::max<std::int64_t>(0, parts_.clock->now_ms()));
    exchange.protect();
    // Skips "/t/", the code and its slash: with 24 characters the rest starts at offset 28, and
    // "offer/ab" becomes two segments. A known path with another method falls through to 404.
    const std::vector<std::string_view> segments = split(path.substr(3 + code.size() + 1), '/');
    const std::string_view method = exchange.method();
    if (method == "GET") return get(exchange, segments, code);
    if (method == "POST" && segments.size() == 1) return post(exchange, segments[0]);
    if (method == "PUT" && segments.size() == 3 && segments[0] == "file") return put(exchange, segments);
    refuse(exchange, 404);
  }

 private:
  void get(Exchange& exchange, const std::vector<std::string_view>& segments, const std::string& code) {
    if (segments.size() == 1) {
      const std::string_view name = segments[0];
      if (name.empty() || name == "index.html") return page_route(exchange);
      if (name == "app.js") return packed(exchange, kScript, "text/javascript; charset=utf-8");
      if (name == "app.css") return packed(exchange, kStyle, "text/css; charset=utf-8");
      // Both a site without an avatar source and a source that has no picture at the moment give
      // 404.
      if (name == "avatar.png") {
        auto avatar = parts_.site.avatar ? parts_.site.avatar->get() : std::nullopt;
        if (!avatar) return refuse(exchange, 404);
        return exchange.respond(200, std::move(*avatar), "image/png");
      }
      if (name == "manifest.webmanifest") return manifest_route(exchange);
      if (name == "desk") return desk_route(exchange, code);
      return refuse(exchange, 404);
    }
    if (segments.size() == 2 && segments[0] == "offer") {
      using Status = std::optional<OfferAnswer>;
      return answer_long<Status>(
          exchange, parts_.code, code,
          [transfers = parts_.transfers, id = std::string(segments[1])](std::function<void(Status)> done) {
            return transfers->wait(id, kLongPollMs, std::move(done));
          },
          [](Exchange& answered, const Status& status) {
            // No status means that the offer is not known, which gives 404. The secret and the
            // error are put in the body only when they are not empty, so the page must treat both
            // as optional.
            if (!status) return refuse(answered, 404);
            json::Value body{{"status", status->status}};
            if (!status->secret.empty()) body["secret"] = status->secret;
            if (!status->error.empty()) body["error"] = status->error;
            answer_json(answered, 200, body);
          });
    }
    if (segments.size() == 2 && segments[0] == "desk") {
      // Tested before the single download, so "all.zip" is never taken for an entry's id. Empty
      // pieces are dropped: "ids=a,,b" gives two ids, and a missing or empty list is passed on as
      // no ids.
      if (segments[1] == "all.zip") {
        std::vector<std::string> ids;
        if (auto list = query_piece(exchange.query(), "ids")) {
          for (std::string_view id : split(*list, ',')) {
            if (!id.empty()) ids.emplace_back(id);
          }
        }
        return parts_.transfers->download_all(exchange, ids);
      }
      const bool view = exchange.query().find("view=1") != std::string_view::npos;
      return parts_.transfers->download(exchange, std::string(segments[1]), view);
    }
    refuse(exchange, 404);
  }

  void page_route(Exchange& exchange) {
    // The header is read here, on the core's thread, because the job outlives this call and has no
    // exchange. The site is copied into the job for the same reason.
    const std::string locale_id = page_locale(exchange.header("Accept-Language"));
    on_worker(exchange, *parts_.workers, [site = parts_.site, locale_id]() -> Reply::Respond {
      // A missing pet source and a failed lookup are treated alike: the page then shows the app's
      // name instead.
      auto pet = site.pet ? site.pet->name() : Result<std::string>(quimbly::fail(""));
      std::string body = page(locale_id, pet ? *pet : locale::t_in(locale_id, "app.name"));
      return [body = std::move(body)](Exchange& answered) mutable {
        answered.respond_with(200, std::move(body), "text/html; charset=utf-8",
                              {{"Content-Security-Policy", std::string(kPagePolicy)}, {"Referrer-Policy", "no-referrer"}});
      };
    });
  }

  void manifest_route(Exchange& exchange) {
    const std::string locale_id = page_locale(exchange.header("Accept-Language"));
    on_worker(exchange, *parts_.workers, [site = parts_.site, locale_id]() -> Reply::Respond {
      auto pet = site.pet ? site.pet->name() : Result<std::string>(quimbly::fail(""));
      // Unlike the page, the manifest falls back to an empty name when the pet's cannot be had.
      std::string body = json::compact(manifest(locale_id, pet ? *pet : ""));
      return [body = std::move(body)](Exchange& answered) mutable {
        answered.respond(200, std::move(body), "application/manifest+json");
      };
    });
  }

  void desk_route(Exchange& exchange, const std::string& code) {
    // Without a readable "v" both stay 0 and the desk is asked for at once. "v=7" waits for a desk
    // newer than 7, and "v=0" waits as well, because it is the presence of a number that turns
    // waiting on.
    std::uint64_t version = 0;
    std::int64_t wait = 0;
    if (auto piece = query_piece(exchange.query(), "v")) {
      if (auto number = unsigned_number(*piece)) {
        version = *number;
        wait = kLongPollMs;
      }
    }
    auto start = [transfers = parts_.transfers, version, wait](std::function<void(json::Value)> done) {
      return transfers->desk(version, wait, std::move(done));
    };
    auto respond = [](Exchange& answered, const json::Value& desk) { answer_json(answered, 200, desk); };
    // A poll that does not wait skips `answer_long`, so it takes no place among the phone's
    // limited long waits and cannot be refused with 429.
    if (wait == 0) return answer_when_ready<json::Value>(exchange, start, respond);
    answer_long<json::Value>(exchange, parts_.code, code, start, respond);
  }

  static void packed(Exchange& exchange, std::string_view path, std::string_view type) {
    auto bytes = resources::find(path);
    if (!bytes) return refuse(exchange, 404);
    exchange.respond(200, std::string(*bytes), type);
  }

  void post(Exchange& exchange, std::string_view name) {
    if (name == "hello") {
      // Shared by the normal and the failed reading of the body. It holds a bare pointer to the
      // router, so the route must stay alive until the body has been read. The peer is copied to a
      // string because the job runs later.
      auto greet = [this](Exchange& read, const Device& device, const std::string& secret) {
        on_worker(read, *parts_.workers,
                  [transfers = parts_.transfers, device, secret, peer = std::string(read.peer())]() -> Reply::Respond {
          transfers->hello(device, secret, peer);
          return [](Exchange& answered) { answer_json(answered, 200, json::Value{{"ok", true}}); };
        });
      };
      return exchange.read_body(
          kMaxHelloBytes,
          [greet](Exchange& read, std::string body) {
            // Members are read one by one, so an unreadable device does not cost the secret, or
            // the other way round. The first member of each key counts even if its value is
            // unreadable; later duplicates are ignored. A body that is no object greets with both
            // empty.
            Device device;
            std::string secret;
            if (auto parsed = json::parse_node(body)) {
              if (parsed->kind == json::Node::Kind::object) {
                bool device_seen = false;
                bool secret_seen = false;
                for (const auto& member : parsed->members) {
                  if (member.key == "device" && !device_seen) {
                    device_seen = true;
                    if (auto given = json::read<Device>(member.value)) device = trimmed(*given);
                  } else if (member.key == "secret" && !secret_seen) {
                    secret_seen = true;
                    if (auto given = json::read<std::string>(member.value)) secret = std::move(*given);
                  }
                }
              }
            }
            greet(read, device, secret);
          },
          // A greeting too long or unreadable says nothing about its phone, and is still answered.
          [greet](Exchange& read, int) { greet(read, Device{}, ""); });
    }
    if (name == "offer") {
      // A body too long or unreadable is no offer.
      auto unreadable = [](Exchange& read, int) { refuse(read, 400); };
      return exchange.read_body(kMaxOfferBytes, [this](Exchange& read, std::string body) {
        // Stricter than a greeting: a body that does not fit the shape is answered 400 and never
        // reaches the transfers.
        auto offer = json::read_text<OfferBody>(body);
        if (!offer) return refuse(read, 400);
        offer->device = trimmed(offer->device);
        // Taken from the connection, not from the body, so a phone cannot name another peer.
        offer->peer = std::string(read.peer());
        on_worker(read, *parts_.workers, [transfers = parts_.transfers, offer = std::move(*offer)]() -> Reply::Respond {
          auto taken = transfers->offer(offer);
          return [taken = std::move(taken)](Exchange& answered) {
            // A refusal by the transfers is answered 413 with their error text; otherwise their
            // value is the body as it stands.
            if (!taken) return refuse(answered, 413, taken.error());
            answer_json(answered, 200, *taken);
          };
        });
      }, unreadable);
    }
    refuse(exchange, 404);
  }

  // Expects "file/<id>/<index>". Only the index is checked here: "file/ab/x" gives 400, while an
  // id nobody knows is left to `receive`, which also answers the exchange.
  void put(Exchange& exchange, const std::vector<std::string_view>& segments) {
    auto index = unsigned_number(segments[2]);
    if (!index) return refuse(exchange, 400);
    parts_.transfers->receive(exchange, std::string(segments[1]), *index);
  }

  RouteParts parts_;
};

}  // namespace

platform::http::Limits server_limits() {
  using namespace std::chrono_literals;
  // The body limit is the offer's, the larger need of the JSON routes; a greeting sets its own
  // limit when it is read.
  return {.max_header_bytes = 16 << 10,
          .max_body_bytes = kMaxOfferBytes,
          .request_deadline = 20s,
          // Past a long poll's own wait, so that it answers itself.
          .answer_deadline = std::chrono::milliseconds(kLongPollMs + 10'000),
          .max_connections = 512,
          .max_connections_per_peer = 32,
          // A phone's page holds one desk poll and, while it sends, one offer's: room for a few pages
          // on one phone, and for many phones, with half the connections always left to others.
          .max_long_waits = 256,
          .max_long_waits_per_peer = 8,
          .max_streams = 1,
          .max_streams_per_group = 1};
}

// Setting the code it already has ends nothing. Otherwise the waiting entries are swapped out
// under the same lock as the change, and their callbacks run after it: one that called `release`
// under the lock would deadlock, while now it finds nothing to erase.
void CodeBox::set(std::string code) {
  std::map<std::uint64_t, End> ended;
  {
    std::lock_guard guard(mutex_);
    if (code == code_) return;
    code_ = std::move(code);
    ended.swap(held_);
  }
  for (auto& [token, end] : ended) end();
}

// The comparison and the entry share one lock, so nothing can be registered under a code that
// `set` has already replaced. On a mismatch the result is empty and `end` is dropped without being
// called.
std::optional<std::uint64_t> CodeBox::hold(const std::string& code, End end) {
  std::lock_guard guard(mutex_);
  if (code != code_) return std::nullopt;
  const std::uint64_t token = next_++;
  held_.emplace(token, std::move(end));
  return token;
}

// A token that is no longer held is ignored, so a release may come after `set` has taken the
// entries.
void CodeBox::release(std::uint64_t token) {
  std::lock_guard guard(mutex_);
  held_.erase(token);
}

std::size_t CodeBox::held() const {
  std::lock_guard guard(mutex_);
  return held_.size();
}

// Ordered by deadline, and several waits may share one, so the token is what identifies a wait.
std::uint64_t Waits::add(std::int64_t deadline_ms, Fire fire) {
  std::lock_guard guard(mutex_);
  const std::uint64_t token = next_++;
  due_.emplace(deadline_ms, std::make_pair(token, std::move(fire)));
  return token;
}

// Searches linearly, since the map is ordered by deadline and not by token. False means that the
// token is not waiting: its callback has been taken to run, perhaps on another thread right now,
// or it was cancelled before.
bool Waits::cancel(std::uint64_t token) {
  std::lock_guard guard(mutex_);
  for (auto it = due_.begin(); it != due_.end(); ++it) {
    if (it->second.first == token) {
      due_.erase(it);
      return true;
    }
  }
  return false;
}

// With deadlines 100, 200 and 300 and the time 200, the first two fire and 300 is returned; none
// is returned when nothing is left. The callbacks run after unlocking, so they may add or cancel
// waits, but the returned deadline was read before them.
std::optional<std::int64_t> Waits::fire_due(std::int64_t now_ms) {
  std::vector<Fire> due;
  std::optional<std::int64_t> next;
  {
    std::lock_guard guard(mutex_);
    while (!due_.empty() && due_.begin()->first <= now_ms) {
      due.push_back(std::move(due_.begin()->second.second));
      due_.erase(due_.begin());
    }
    if (!due_.empty()) next = due_.begin()->first;
  }
  for (auto& fire : due) fire();
  return next;
}

// Fires every wait whatever its deadline, earliest first. A wait added by one of the callbacks
// goes into the emptied map and is not fired by this call.
void Waits::fire_all() {
  std::multimap<std::int64_t, std::pair<std::uint64_t, Fire>> all;
  {
    std::lock_guard guard(mutex_);
    all.swap(due_);
  }
  for (auto& [at, wait] : all) wait.second();
}

std::size_t Waits::size() const {
  std::lock_guard guard(mutex_);
  return due_.size();
}

// Threads start in the constructor's body, when the members that `run` uses exist already.
Workers::Workers(std::size_t threads, std::size_t queue) : queue_(queue) {
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

// Jobs already queued are still run before the threads end, so what they use must outlive this
// object. It must not be destroyed from one of its own threads, which would have to join itself.
Workers::~Workers() {
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (auto& thread : threads_) thread.join();
}

bool Workers::post(std::function<void()> job) {
  {
    std::lock_guard guard(mutex_);
    // Counts the jobs that wait, not those running: with 2 threads and a queue of 4, up to 6 can
    // be under way. On false the job is dropped without running, and the caller has to answer for
    // it.
    if (stopping_ || jobs_.size() >= queue_) return false;
    jobs_.push_back(std::move(job));
  }
  changed_.notify_one();
  return true;
}

void Workers::run() {
  platform::name_this_thread("phone worker");
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    // The wait ends on a job or on stopping, so an empty queue here means stopping. Checking the
    // queue rather than the flag lets the remaining jobs finish first.
    if (jobs_.empty()) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    // Unlocked while the job runs, so that other workers can take jobs and the job itself may post
    // more.
    lock.unlock();
    try {
      job();
    } catch (...) {
      // A job's failure ends only that job; its request then gets its 504 from the core.
    }
    lock.lock();
  }
}

Result<Spec> Spec::from_node(const json::Node& node) { return json::read_record<Spec>(node, kSpecShape); }
Result<OfferBody> OfferBody::from_node(const json::Node& node) { return json::read_record<OfferBody>(node, kOfferShape); }

Result<json::Value> Idle::offer(const OfferBody&) { return fail(locale::t("phone.notReady")); }

// Answers during the call that no offer is known, which the route turns into 404. There is nothing
// left to cancel, hence the empty function.
Cancel Idle::wait(const std::string&, std::int64_t, std::function<void(std::optional<OfferAnswer>)> done) {
  done(std::nullopt);
  return {};
}

// This desk stays empty at version 0. A poll that saw another version is told so at once; one that
// saw 0 waits out its time and then gets the same empty desk.
Cancel Idle::desk(std::uint64_t version, std::int64_t wait_ms, std::function<void(json::Value)> done) {
  json::Value empty{{"items", json::Value::array()}, {"version", 0}};
  if (version != 0 || wait_ms <= 0) {
    done(std::move(empty));
    return {};
  }
  const std::uint64_t token = waits_.add(clock_.now_ms() + wait_ms, [done = std::move(done), empty] { done(empty); });
  // Refers to the waits directly, so they must outlive the cancel function. Cancelling after the
  // wait has fired does nothing.
  return [&waits = waits_, token] { waits.cancel(token); };
}

void Idle::receive(Exchange& exchange, const std::string&, std::uint64_t) {
  refuse(exchange, 409, locale::t("phone.notAccepted"));
}

void Idle::download(Exchange& exchange, const std::string&, bool) { refuse(exchange, 404); }

void Idle::download_all(Exchange& exchange, const std::vector<std::string>& ids) {
  // Asking for everything finds the desk empty, while asking for particular ids finds them gone;
  // the two get different texts.
  refuse(exchange, 404, ids.empty() ? locale::t("phone.zipEmpty") : locale::t("phone.zipGone"));
}

platform::http::Route route(RouteParts parts) {
  auto router = std::make_shared<Router>(std::move(parts));
  // Copies of the route share one router, which lives as long as the last of them.
  return [router](Exchange& exchange) { (*router)(exchange); };
}

// Takes the languages in the order the header lists them and ignores their weights. The first that
// any locale matches decides, even if a later one would match more closely; with none, the
// program's current locale is used.
std::string page_locale(std::string_view accept_language) {
  for (std::string_view piece : split(accept_language, ',')) {
    const std::string tag = locale::normalize_tag(piece.substr(0, piece.find(';')));
    if (tag.empty() || tag == "*") continue;
    const locale::LocaleEntry* best = nullptr;
    std::size_t best_length = 0;
    for (const auto& entry : locale::registry().locales) {
      for (const std::string& match_tag : entry.match_tags) {
        const std::string match = locale::normalize_tag(match_tag);
        // A match tag must equal the whole tag or end at a hyphen: "de" matches "de-at" but not
        // "den". The longest match wins, so a locale for a region beats one for its language, and
        // on equal length the first in the registry stays.
        const bool matches = tag == match || (tag.starts_with(match) && tag.size() > match.size() && tag[match.size()] == '-');
        if (matches && match.size() > best_length) {
          best = &entry;
          best_length = match.size();
        }
      }
    }
    if (best != nullptr) return best->id;
  }
  return std::string(locale::current());
}

std::string page(std::string_view locale_id, const std::string& pet) {
  const locale::LocaleEntry* entry = entry_for(locale_id);
  const json::Value config{{"dateLocale", entry ? entry->date_locale : std::string(locale::date_locale())},
                           {"lang", std::string(locale_id)},
                           {"pet", pet},
                           {"t", locale::starting_with_in(locale_id, "phone.page.")}};
  std::string inline_config;
  for (char c : json::compact(config)) {
    if (c == '<') {
      inline_config += "\\u003c";
    } else {
      inline_config += c;
    }
  }
  std::string out(resources::find(kTemplate).value_or(""));
  // 10 and 8 are the lengths of the two markers and must change with them. Only the first
  // occurrence of each is replaced, and a template that cannot be found gives an empty page.
  if (auto at = out.find("__CONFIG__"); at != std::string::npos) out.replace(at, 10, inline_config);
  const std::string lang = entry ? entry->html_lang : std::string(locale::html_lang());
  if (auto at = out.find("__LANG__"); at != std::string::npos) out.replace(at, 8, lang);
  return out;
}

// The icon and start address are relative, so they resolve under the "/t/<code>/" prefix the
// manifest was loaded from, and the code need not be written into it.
json::Value manifest(std::string_view locale_id, const std::string& pet) {
  return json::Value{{"background_color", "#f6f4ef"},
                     {"display", "standalone"},
                     {"icons", json::Value::array({json::Value{{"sizes", "192x192"}, {"src", "avatar.png"}, {"type", "image/png"}}})},
                     {"name", locale::tf_in(locale_id, "phone.page.title", {{"pet", pet}})},
                     {"short_name", pet},
                     {"start_url", "./"}};
}

}  // namespace quimbly::phone
