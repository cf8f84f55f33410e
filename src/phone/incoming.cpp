#include "phone/incoming.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "base/digest.h"
#include "base/utf8.h"
#include "locale/locale.h"
#include "phone/rules.h"
#include "phone/transfer/names.h"
#include "phone/transfer/store.h"
#include "platform/window_labels.h"

namespace quimbly::phone {
namespace {

using platform::http::BodyStream;
using platform::http::Exchange;

// Compares two digests without a timing that tells how much of them matched.
bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size() || a.empty()) return false;
  unsigned char differ = 0;
  for (std::size_t i = 0; i < a.size(); ++i) differ |= static_cast<unsigned char>(a[i] ^ b[i]);
  return differ == 0;
}

// The offer as the bubble shows it: each file under the name it will be stored under, the device's
// name and the text's start without direction controls.
json::Value offer_object(const std::string& id, const Device& device, const std::vector<Spec>& files,
                         const std::optional<std::string>& text) {
  json::Value list = json::Value::array();
  for (const Spec& file : files) list.push_back(json::Value{{"name", transfer::safe_name(file.name)}, {"size", file.size}});
  return json::Value{
      {"device", transfer::shown_text(device.name)},
      {"files", std::move(list)},
      {"id", id},
      {"text", text ? json::Value(transfer::shown_text(utf8::truncate(*text, kOfferTextChars))) : json::Value()}};
}

// Whether `settings` trusts the phone `id` that brought a secret of hash `key`.
bool trusts(const Settings& settings, const std::string& id, const std::string& key) {
  return std::any_of(settings.trusted.begin(), settings.trusted.end(),
                     [&](const Device& kept) { return kept.id == id && same_key(kept.key, key); });
}

// The reason a store or save failed, as the user and the phone read it.
std::string reason_text(const std::string& error) {
  if (error == transfer::kNoSpace) return locale::t("phone.noSpace");
  if (error == transfer::kNotWritable) return locale::t("phone.notWritable");
  return error;
}

}  // namespace

std::string size_limit(std::string_view locale_id, std::uint64_t max_mb) {
  if (max_mb < 1024) return locale::tf_in(locale_id, "phone.sizeMb", {{"size", max_mb}});
  // Tenths of a gigabyte, to the nearest.
  const std::uint64_t tenths = (max_mb * 10 + 512) / 1024;
  const std::string size =
      tenths % 10 == 0 ? std::to_string(tenths / 10) : fmt::format("{}.{}", tenths / 10, tenths % 10);
  return locale::tf_in(locale_id, "phone.sizeGb", {{"size", size}});
}

Incoming::Incoming(clock::Clock& clock, Waits& waits, platform::PageChannel& pages, platform::Trash& trash,
                   const CompanionFolder& companion, const UserFolders& folders, Bubble& bubble, Arrivals& arrivals)
    : clock_(clock),
      waits_(waits),
      pages_(pages),
      trash_(trash),
      companion_(companion),
      folders_(folders),
      bubble_(bubble),
      arrivals_(arrivals),
      idle_(std::make_unique<Idle>(clock_, waits_)) {}

void Incoming::to_pet(std::string_view event, const json::Record& payload) {
  (void)pages_.emit_to(window_labels::kPet, event, payload);
}

void Incoming::to_all(std::string_view event, const json::Record& payload) { (void)pages_.emit_all(event, payload); }

Incoming::~Incoming() {
  std::unique_ptr<Workers> uploads;
  {
    std::lock_guard guard(mutex_);
    uploads = std::move(uploads_);
  }
  uploads.reset();
}

std::int64_t Incoming::now() const { return std::max<std::int64_t>(0, clock_.now_ms()); }

std::string Incoming::local_stamp() const {
  const std::int64_t at = clock_.now_ms();
  const std::time_t local = static_cast<std::time_t>(at / 1000 + clock_.utc_offset_seconds(at));
  std::tm parts{};
  ::gmtime_r(&local, &parts);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H.%M.%S", &parts);
  return std::string(text, n);
}

Result<std::filesystem::path> Incoming::receive_folder(const Settings& settings) const {
  return folder(folders_.downloads(), settings.folder);
}

bool Incoming::greeting_told(const std::string& peer, const std::string& device_id) {
  const std::int64_t at = now();
  std::lock_guard guard(greeters_mutex_);
  // Counts whose second is over say nothing any more: they go when the senders are many.
  if (greeters_.size() >= kMaxGreeters) std::erase_if(greeters_, [&](const auto& kept) { return at - kept.second.since >= 1000; });
  // Counts one greeting of `key`; false past the limit, or when no more senders can be counted.
  auto count = [&](const std::string& key) {
    auto found = greeters_.find(key);
    if (found == greeters_.end()) {
      if (greeters_.size() >= kMaxGreeters) return false;
      found = greeters_.emplace(key, Greeter{.since = at}).first;
    }
    Greeter& greeter = found->second;
    if (at - greeter.since >= 1000 || at < greeter.since) greeter = Greeter{.since = at};
    return ++greeter.count <= kGreetingsPerSecond;
  };
  // A device is counted only past its address's limit, so that one address cannot fill the counts
  // with ever new device ids.
  if (!count("a" + peer)) return false;
  return device_id.empty() || count("d" + device_id);
}

void Incoming::hello(const Device& device, const std::string& secret, const std::string& peer) {
  // Past its limit a greeting is answered and nothing more: the trusted phone's "seen" moved less than
  // a second ago.
  if (!greeting_told(peer, device.id)) return;
  // Only the trusted phone itself moves its "seen": its id and its secret, checked before anything is
  // written.
  auto dir = companion_.companion_dir();
  if (dir && !device.id.empty() && !secret.empty()) {
    const std::string key = digest::sha256_hex(secret);
    if (trusts(read(*dir), device.id, key)) {
      (void)update(*dir, [&](Settings& settings) {
        for (Device& kept : settings.trusted) {
          if (kept.id == device.id && same_key(kept.key, key)) kept.seen = now();
        }
      });
    }
  }
  to_all(kConnectedEvent, json::Record{{"device", transfer::shown_text(device.name)}});
  to_pet(kIncomingEvent, json::Record::object());
}

Result<json::Value> Incoming::offer(const OfferBody& body) {
  auto dir = companion_.companion_dir();
  if (!dir) return fail(locale::t("phone.notReady"));
  const Settings settings = read(*dir);

  std::optional<std::string> text;
  if (body.text) {
    std::string cut(utf8::truncate(*body.text, kMaxTextChars));
    if (!utf8::trim(cut).empty()) text = std::move(cut);
  }
  if (body.files.size() > kMaxOfferFiles || (body.files.empty() && !text)) return fail(locale::t("phone.nothing"));
  const std::uint64_t limit = settings.maxMb * 1'048'576;
  for (const Spec& file : body.files) {
    if (file.size > limit) {
      // The limit first: a name that holds "{max}" stays as it is.
      return fail(locale::tf("phone.tooBig",
                             {{"max", size_limit(locale::current(), settings.maxMb)}, {"name", file.name}}));
    }
  }

  // A trusted phone is known by its id and the secret it was given; its "seen" moves on. Nothing is
  // written for a secret that matches no trusted phone.
  bool trusted = false;
  if (body.secret && !body.device.id.empty()) {
    const std::string key = digest::sha256_hex(*body.secret);
    if (trusts(settings, body.device.id, key)) {
      bool found = false;
      auto written = update(*dir, [&](Settings& stored) {
        for (Device& kept : stored.trusted) {
          if (kept.id == body.device.id && same_key(kept.key, key)) {
            kept.seen = now();
            found = true;
          }
        }
      });
      trusted = found && written.has_value();
    }
  }

  const std::string id = rules::code();
  Offer made{.device = body.device, .peer = body.peer, .files = body.files, .text = text, .created = now()};
  if (trusted) {
    made.status = "accepted";
    made.answered = made.created;
  }
  Answered calls;
  {
    std::lock_guard guard(mutex_);
    expire_locked(made.created, calls);
    if (!trusted) {
      // The phone's older offer still waiting for the user gives way to this one.
      for (auto& [other_id, other] : offers_) {
        if (other.status != "pending" || other.answering) continue;
        const bool same_peer = !made.peer.empty() && other.peer == made.peer;
        const bool same_device = !made.device.id.empty() && other.device.id == made.device.id;
        if (same_peer || same_device) settle_locked(other, "rejected", calls);
      }
    }
    if (make_room_locked(made.created, calls)) {
      offers_.emplace(id, made);
    } else {
      made.status.clear();
    }
  }
  for (auto& call : calls) call();
  if (made.status.empty()) return fail(locale::t("phone.busy"));
  if (trusted) {
    const TextSaved saved = made.text ? save_text(*made.text) : TextSaved{};
    json::Value taken{{"id", id}, {"status", "accepted"}};
    if (!saved.reason.empty()) {
      const std::string error = locale::tf("phone.textNotSaved", {{"reason", saved.reason}});
      taken["error"] = error;
      std::lock_guard guard(mutex_);
      if (auto found = offers_.find(id); found != offers_.end()) found->second.error = error;
    }
    accepted(made, saved);
    return taken;
  }
  bubble_.open(json::Value{{"at", now()}, {"mode", kOfferMode}, {"offer", offer_object(id, made.device, made.files, made.text)}});
  to_pet(kIncomingEvent, json::Record::object());
  return json::Value{{"id", id}, {"status", "pending"}};
}

void Incoming::expire_locked(std::int64_t at, Answered& calls) {
  for (auto& [id, offer] : offers_) {
    if (offer.status == "pending" && !offer.answering && at - offer.created >= kPendingKeptMs) {
      settle_locked(offer, "rejected", calls);
    }
  }
}

bool Incoming::make_room_locked(std::int64_t at, Answered& calls) {
  for (auto it = offers_.begin(); it != offers_.end();) {
    const Offer& offer = it->second;
    const bool expired = offer.status != "pending" && offer.busy.empty() && at - offer.answered > kAnsweredKeptMs;
    it = expired ? offers_.erase(it) : std::next(it);
  }
  if (offers_.size() < kMaxOffers) return true;
  auto oldest = offers_.end();
  for (auto it = offers_.begin(); it != offers_.end(); ++it) {
    if (it->second.status == "pending" || !it->second.busy.empty()) continue;
    if (oldest == offers_.end() || it->second.answered < oldest->second.answered) oldest = it;
  }
  if (oldest == offers_.end()) {
    // Every offer kept waits for the user (or uploads): the one waiting longest gives way, answered
    // "rejected" to its page. Trusted phones' offers never wait, so none of theirs is pushed out.
    for (auto it = offers_.begin(); it != offers_.end(); ++it) {
      if (it->second.status != "pending" || it->second.answering) continue;
      if (oldest == offers_.end() || it->second.created < oldest->second.created) oldest = it;
    }
    if (oldest == offers_.end()) return false;
    settle_locked(oldest->second, "rejected", calls);
  }
  offers_.erase(oldest);
  return true;
}

void Incoming::settle_locked(Offer& offer, std::string status, Answered& calls) {
  offer.status = std::move(status);
  offer.answered = now();
  const OfferAnswer answer{offer.status, offer.secret, offer.error};
  for (Waiter& waiter : offer.waiters) {
    waits_.cancel(waiter.token);
    calls.push_back([done = std::move(waiter.done), answer] { done(answer); });
  }
  offer.waiters.clear();
}

Cancel Incoming::wait(const std::string& id, std::int64_t wait_ms, std::function<void(std::optional<OfferAnswer>)> done) {
  Answered calls;
  std::unique_lock lock(mutex_);
  expire_locked(now(), calls);
  auto found = offers_.find(id);
  if (found == offers_.end()) {
    lock.unlock();
    for (auto& call : calls) call();
    done(std::nullopt);
    return {};
  }
  Offer& offer = found->second;
  if (offer.status != "pending" || wait_ms <= 0) {
    OfferAnswer answer{offer.status, offer.secret, offer.error};
    lock.unlock();
    for (auto& call : calls) call();
    done(std::move(answer));
    return {};
  }
  // The token is known only once the wait is added; the waiter is found by it when the wait fires.
  auto token_box = std::make_shared<std::uint64_t>(0);
  const std::uint64_t token =
      waits_.add(now() + wait_ms, [weak = weak_from_this(), id, token_box] {
        auto self = weak.lock();
        if (!self) return;
        std::unique_lock held(self->mutex_);
        auto offer = self->offers_.find(id);
        if (offer == self->offers_.end()) return;
        auto& waiters = offer->second.waiters;
        auto waiter = std::find_if(waiters.begin(), waiters.end(), [&](const Waiter& w) { return w.token == *token_box; });
        if (waiter == waiters.end()) return;
        auto call = std::move(waiter->done);
        waiters.erase(waiter);
        OfferAnswer answer{offer->second.status, offer->second.secret, offer->second.error};
        held.unlock();
        call(std::move(answer));
      });
  *token_box = token;
  offer.waiters.push_back({token, std::move(done)});
  lock.unlock();
  for (auto& call : calls) call();
  // The page gave up: its waiter goes, and its deadline with it.
  return [weak = weak_from_this(), id, token] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard held(self->mutex_);
      auto offer = self->offers_.find(id);
      if (offer != self->offers_.end()) {
        std::erase_if(offer->second.waiters, [&](const Waiter& w) { return w.token == token; });
      }
    }
    self->waits_.cancel(token);
  };
}

Status Incoming::answer(const std::string& id, std::string_view word) {
  if (word != "accept" && word != "trust" && word != "reject") return fail("unknown answer");
  Device device;
  std::optional<std::string> text;
  {
    Answered calls;
    std::unique_lock guard(mutex_);
    auto found = offers_.find(id);
    if (found == offers_.end()) return fail(locale::t("phone.gone"));
    const bool was_pending = found->second.status == "pending";
    expire_locked(now(), calls);
    guard.unlock();
    for (auto& call : calls) call();
    guard.lock();
    found = offers_.find(id);
    if (found == offers_.end()) return fail(locale::t("phone.gone"));
    // Its time ran out before the user answered: it has ended.
    if (was_pending && found->second.status != "pending") return fail(locale::t("phone.gone"));
    if (found->second.status != "pending" || found->second.answering) return ok();
    // From here on no other answer, expiry or stop settles it; its page still waits.
    found->second.answering = true;
    device = found->second.device;
    if (word != "reject") text = found->second.text;
  }
  // Hands the offer back, still waiting, when the answer cannot be carried out.
  auto release = [&] {
    std::lock_guard guard(mutex_);
    if (auto found = offers_.find(id); found != offers_.end()) found->second.answering = false;
  };
  std::string secret;
  if (word == "trust") {
    auto dir = companion_.companion_dir();
    if (!dir) {
      release();
      return fail(dir.error());
    }
    // 192 bits the phone keeps; only their hash is stored.
    secret = rules::code() + rules::code();
    const std::string key = digest::sha256_hex(secret);
    auto written = update(*dir, [&](Settings& settings) {
      for (Device& kept : settings.trusted) {
        if (kept.id != device.id) continue;
        kept.key = key;
        kept.seen = now();
        return;
      }
      settings.trusted.push_back({.id = device.id, .name = device.name, .seen = now(), .key = key});
    });
    if (!written) {
      release();
      return fail(written.error());
    }
  }
  // The text is saved before its page hears "accepted", which then says whether it was.
  const TextSaved saved = text ? save_text(*text) : TextSaved{};
  Answered calls;
  std::optional<Offer> follow;
  {
    std::lock_guard guard(mutex_);
    auto found = offers_.find(id);
    if (found == offers_.end()) return fail(locale::t("phone.gone"));
    found->second.answering = false;
    found->second.secret = secret;
    if (!saved.reason.empty()) found->second.error = locale::tf("phone.textNotSaved", {{"reason", saved.reason}});
    settle_locked(found->second, word == "reject" ? "rejected" : "accepted", calls);
    if (word != "reject") follow = found->second;
  }
  for (auto& call : calls) call();
  if (follow) accepted(*follow, saved);
  return ok();
}

void Incoming::link_stopped() {
  Answered calls;
  {
    std::lock_guard guard(mutex_);
    for (auto& [id, offer] : offers_) {
      if (offer.status == "pending" && !offer.answering) settle_locked(offer, "rejected", calls);
    }
  }
  for (auto& call : calls) call();
}

Incoming::TextSaved Incoming::save_text(const std::string& text) const {
  TextSaved saved;
  auto dir = companion_.companion_dir();
  if (!dir) {
    saved.reason = dir.error();
    return saved;
  }
  const Settings settings = read(*dir);
  // The folder as the user knows it, also when it cannot be made.
  const auto downloads = folders_.downloads();
  saved.folder = !settings.folder.empty() ? settings.folder
                 : downloads              ? (*downloads / locale::t_in(locale::current(), "app.name")).string()
                                          : std::string();
  auto folder = receive_folder(settings);
  if (!folder) {
    saved.reason = folder.error();
    return saved;
  }
  saved.folder = folder->string();
  const std::string name = locale::t("phone.textName") + " " + local_stamp() + ".txt";
  auto written = transfer::save_new(*folder, transfer::safe_name(name), text);
  if (!written) {
    saved.reason = reason_text(written.error());
    return saved;
  }
  saved.path = *written;
  return saved;
}

void Incoming::accepted(const Offer& offer, const TextSaved& saved) {
  to_pet(kIncomingEvent, json::Record::object());
  if (!offer.text) return;
  if (saved.path) arrived(*saved.path, true, "");
  auto link = rules::link(*offer.text);
  json::Value shown{{"at", now()},
                    {"link", link ? json::Value(*link) : json::Value()},
                    {"mode", kTextMode},
                    {"text", transfer::shown_text(utf8::truncate(*offer.text, kShownTextChars))}};
  // Not saved: the bubble says where and why, and still shows the text, so that it can be copied.
  if (!saved.path) {
    shown["folder"] = saved.folder;
    shown["reason"] = saved.reason;
  }
  bubble_.open(shown);
}

void Incoming::arrived(const std::filesystem::path& path, bool is_text, const std::string& id) {
  if (auto dir = companion_.companion_dir()) {
    (void)update(*dir, [&](Settings& settings) {
      settings.received.push_back(path.string());
      if (settings.received.size() > kMaxReceived) {
        settings.received.erase(settings.received.begin(),
                                settings.received.begin() + static_cast<std::ptrdiff_t>(settings.received.size() - kMaxReceived));
      }
    });
  }
  // Held by the program itself: the pet page only draws what is held.
  arrivals_.hold(path, is_text, id);
  to_pet(kArrivedEvent, json::Record{{"path", path.string()}, {"text", is_text}});
  if (is_text) return;
  // The bubble names every file of the offer stored so far, not only the last.
  std::vector<std::string> names;
  {
    std::lock_guard guard(mutex_);
    if (auto found = offers_.find(id); found != offers_.end()) {
      found->second.stored.push_back(path.filename().string());
      names = found->second.stored;
    }
  }
  if (names.empty()) names.push_back(path.filename().string());
  bubble_.open(json::Value{{"at", now()},
                           {"mode", kArrivedMode},
                           {"name", path.filename().string()},
                           {"names", names},
                           {"path", path.string()}});
}

void Incoming::receive(Exchange& exchange, const std::string& id, std::uint64_t index) {
  Spec spec;
  {
    std::lock_guard guard(mutex_);
    auto found = offers_.find(id);
    if (found == offers_.end() || found->second.status != "accepted") {
      return refuse(exchange, 409, locale::t("phone.notAccepted"));
    }
    Offer& offer = found->second;
    if (index >= offer.files.size() || offer.busy.contains(index) || offer.done.contains(index)) {
      return refuse(exchange, 409, locale::t("phone.gone"));
    }
    spec = offer.files[index];
    offer.busy.insert(index);
  }
  // The file is free again unless it was stored.
  auto finish = [this, id, index](bool stored) {
    std::lock_guard guard(mutex_);
    auto found = offers_.find(id);
    if (found == offers_.end()) return;
    found->second.busy.erase(index);
    if (stored) found->second.done.insert(index);
  };
  const auto declared = exchange.content_length();
  if (declared && *declared != spec.size) {
    finish(false);
    return refuse(exchange, 409, locale::t("phone.broken"));
  }
  // Only a body of declared length is taken (the page always declares it). It may take as long as it
  // keeps coming; a sender that stops for a request's deadline is cut off.
  auto upload = exchange.stream_body(spec.size, false, server_limits().request_deadline,
                                     [](Exchange& refused, int) { refuse(refused, 409, locale::t("phone.broken")); });
  if (!upload) return finish(false);
  {
    // The threads start with the first upload, not with the program.
    std::lock_guard guard(mutex_);
    if (!uploads_) uploads_ = std::make_unique<Workers>(kUploadThreads, kQueuedUploads);
  }
  const bool queued = uploads_->post([this, id, index, spec, declared, upload = *upload, finish] {
    auto answer = [&](int status, json::Value body) {
      upload.reply.send([status, body = std::move(body)](Exchange& answered) {
        answered.respond(status, json::compact(body), kJson);
      });
    };
    auto dir = companion_.companion_dir();
    auto folder = dir ? receive_folder(read(*dir)) : Result<std::filesystem::path>(fail(dir.error()));
    if (!folder) {
      finish(false);
      return answer(409, json::Value{{"error", folder.error()}});
    }
    // Each piece goes into the file from where the HTTP core holds it, written by the system.
    transfer::Pourer source = [body = upload.body](int out, std::size_t most) -> Result<std::size_t> {
      auto poured = body->pour(out, most);
      if (poured) return poured;
      const std::string& error = poured.error();
      if (error == BodyStream::kShort || error == BodyStream::kDeadline || error == BodyStream::kClosed) {
        return fail(std::string(transfer::kShort));
      }
      return poured;
    };
    auto stored = transfer::store(*folder, transfer::part_name(id, index), spec.name, spec.size, source, declared);
    if (!stored) {
      finish(false);
      const std::string& error = stored.error();
      // A body that was not what was announced is the phone's to send again; anything else names its
      // cause, a disk that filled up midway included.
      std::string text = error == transfer::kShort || error == transfer::kLengthDiffers ? locale::t("phone.broken")
                         : error == transfer::kNoSpace ? locale::t("phone.noSpace")
                                                       : locale::tf("phone.notFinished", {{"reason", reason_text(error)}});
      return answer(409, json::Value{{"error", std::move(text)}});
    }
    finish(true);
    arrived(*stored, false, id);
    // Where it was stored, and under which name, stays on this computer.
    answer(200, json::Value{{"ok", true}});
  });
  if (!queued) {
    finish(false);
    upload->reply.send([](Exchange& answered) { refuse(answered, 503, ""); });
  }
}

Cancel Incoming::desk(std::uint64_t version, std::int64_t wait_ms, std::function<void(json::Value)> done) {
  return idle_->desk(version, wait_ms, std::move(done));
}

void Incoming::download(Exchange& exchange, const std::string& id, bool view) { idle_->download(exchange, id, view); }

void Incoming::download_all(Exchange& exchange, const std::vector<std::string>& ids) {
  idle_->download_all(exchange, ids);
}

void Incoming::discard(const std::vector<std::string>& paths) {
  // What the user discards is held no more, whether or not it is still on record.
  arrivals_.let_go(paths);
  auto dir = companion_.companion_dir();
  if (!dir) return;
  std::vector<std::string> chosen;
  std::string discard_setting;
  std::string folder_setting;
  auto written = update(*dir, [&](Settings& settings) {
    for (const std::string& path : paths) {
      auto at = std::find(settings.received.begin(), settings.received.end(), path);
      if (at == settings.received.end()) continue;
      chosen.push_back(path);
      settings.received.erase(at);
    }
    discard_setting = settings.discard;
    folder_setting = settings.folder;
  });
  if (!written || discard_setting != "trash" || chosen.empty()) return;
  Settings current;
  current.folder = folder_setting;
  auto folder = receive_folder(current);
  if (!folder) return;
  for (const std::string& path : chosen) {
    // A file outside the receive folder (its setting changed since) is forgotten, not moved.
    if (transfer::inside(path, *folder)) (void)trash_.trash(path);
  }
}

std::size_t Incoming::offer_count() const {
  std::lock_guard guard(mutex_);
  return offers_.size();
}

}  // namespace quimbly::phone
