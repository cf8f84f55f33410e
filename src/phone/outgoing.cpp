#include "phone/outgoing.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "base/files.h"
#include "base/utf8.h"
#include "locale/locale.h"
#include "phone/rules.h"
#include "platform/thread_name.h"

namespace quimbly::phone {
namespace {

namespace fs = std::filesystem;
using platform::http::Exchange;
using platform::http::Poured;
using platform::http::Reply;

constexpr int kZipPipeBytes = 1 << 20;

bool is_regular(const std::string& path) {
  std::error_code error;
  return fs::is_regular_file(fs::path(path), error);
}

// The file name of `path`, invalid UTF-8 replaced; empty when it has none.
std::string file_name(const std::string& path) { return utf8::sanitize(fs::path(path).filename().string()); }

bool ends_in_txt(std::string_view name) {
  if (name.size() < 4) return false;
  std::string tail(name.substr(name.size() - 4));
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".txt";
}

}  // namespace

Outgoing::Outgoing(clock::Clock& clock, Waits& waits, const CompanionFolder& companion, const HeldFiles& held,
                   const ActivePet& pet)
    : clock_(clock), waits_(waits), companion_(companion), held_(held), pet_(pet), idle_(clock_, waits_) {}

Outgoing::~Outgoing() {
  // No job runs past this point. Polls still waiting are dropped: their requests end with the server,
  // and their deadlines in Waits find nothing.
  // Jobs hold no reference to this side (so the last one never goes on a worker, which cannot join
  // itself); they run out here, and what they would hand on is done in place.
  std::unique_ptr<Workers> workers;
  {
    std::lock_guard guard(workers_mutex_);
    closing_ = true;
    workers.swap(workers_);
  }
  workers.reset();
}

bool Outgoing::post(std::function<void()> job) {
  Workers* workers = nullptr;
  {
    std::lock_guard guard(workers_mutex_);
    if (closing_) return false;
    // Made at the first request, so that a program that never links a phone starts no threads for it.
    if (!workers_) workers_ = std::make_unique<Workers>(2, 256);
    workers = workers_.get();
  }
  return workers->post(std::move(job));
}

void Outgoing::restore() {
  if (restored_.load()) return;
  auto dir = companion_.companion_dir();
  // Without the companion folder nothing is stored yet; a later call tries again.
  if (!dir) return;
  std::lock_guard guard(mutex_);
  if (restored_.exchange(true)) return;
  std::vector<Sent> stored;
  for (const Sent& sent : read(*dir).sent) {
    if (stored.size() == kMaxSent) break;
    if (is_regular(sent.path)) stored.push_back(sent);
  }
  // Whatever was sent before the outbox could be loaded stays in front.
  for (const Sent& sent : stored) {
    const bool there = std::any_of(items_.begin(), items_.end(), [&](const Sent& item) { return item.path == sent.path; });
    if (!there) items_.push_back(sent);
  }
  if (items_.size() > kMaxSent) items_.resize(kMaxSent);
}

Result<std::size_t> Outgoing::send(const std::vector<std::string>& paths) {
  const std::vector<std::string> held = held_.held_paths();
  std::vector<std::string> kept;
  for (const std::string& path : paths) {
    if (std::find(held.begin(), held.end(), path) != held.end() && is_regular(path)) kept.push_back(path);
  }
  if (kept.empty()) return fail(locale::t("phone.sendNone"));
  restore();

  const std::int64_t now = clock_.now_ms();
  std::vector<Sent> items;
  std::map<std::uint64_t, Poll> woken;
  {
    std::lock_guard guard(mutex_);
    for (const std::string& path : kept) {
      std::erase_if(items_, [&](const Sent& item) { return item.path == path; });
      items_.insert(items_.begin(), Sent{rules::code(), path, now});
    }
    if (items_.size() > kMaxSent) items_.resize(kMaxSent);
    ++version_;
    items = items_;
    woken.swap(polls_);
  }
  for (auto& [serial, poll] : woken) {
    waits_.cancel(poll.token);
    answer(std::move(poll.done));
  }
  if (auto dir = companion_.companion_dir()) {
    (void)update(*dir, [&](Settings& settings) { settings.sent = items; });
  }
  return kept.size();
}

json::Value Outgoing::desk_now() {
  std::vector<Sent> items;
  std::uint64_t version = 0;
  {
    std::lock_guard guard(mutex_);
    items = items_;
    version = version_;
  }
  json::Value list = json::Value::array();
  for (const Sent& sent : items) {
    std::error_code error;
    const auto status = fs::status(sent.path, error);
    if (error || !fs::is_regular_file(status)) continue;
    const std::uint64_t size = fs::file_size(sent.path, error);
    if (error) continue;
    const std::string name = file_name(sent.path);
    if (name.empty()) continue;
    json::Value text = nullptr;
    if (ends_in_txt(name) && size <= kMaxDeskTextBytes) {
      if (auto bytes = files::read_bounded(sent.path, kMaxDeskTextBytes); bytes && utf8::is_valid(*bytes)) text = *bytes;
    }
    list.push_back(json::Value{{"at", sent.at},
                               {"id", sent.id},
                               {"name", name},
                               {"size", size},
                               {"text", std::move(text)},
                               {"type", rules::media_type(name)}});
  }
  return json::Value{{"items", std::move(list)}, {"version", version}};
}

std::optional<std::string> Outgoing::sent_file(const std::string& id) {
  restore();
  std::lock_guard guard(mutex_);
  for (const Sent& sent : items_) {
    if (sent.id == id) return sent.path;
  }
  return std::nullopt;
}

std::vector<zip::Entry> Outgoing::sent_files(const std::vector<std::string>& ids) {
  restore();
  std::vector<Sent> items;
  {
    std::lock_guard guard(mutex_);
    items = items_;
  }
  std::vector<zip::Entry> entries;
  for (const Sent& sent : items) {
    if (!ids.empty() && std::find(ids.begin(), ids.end(), sent.id) == ids.end()) continue;
    const std::string name = file_name(sent.path);
    if (name.empty() || !is_regular(sent.path)) continue;
    entries.push_back({name, sent.path});
  }
  return entries;
}

void Outgoing::answer(std::function<void(json::Value)> done) {
  auto job = [self = this, done]() {
    self->desk_seen_.store(self->clock_.now_ms());
    done(self->desk_now());
  };
  if (!post(job)) job();
}

Cancel Outgoing::desk(std::uint64_t version, std::int64_t wait_ms, std::function<void(json::Value)> done) {
  // Set (under `mutex_`) when the poll's request went first: the job then leaves the poll untaken.
  auto dropped = std::make_shared<bool>(false);
  std::uint64_t serial = 0;
  {
    std::lock_guard guard(mutex_);
    serial = next_poll_++;
  }
  Cancel cancel = [weak = weak_from_this(), serial, dropped] {
    auto self = weak.lock();
    if (!self) return;
    std::unique_lock guard(self->mutex_);
    *dropped = true;
    auto found = self->polls_.find(serial);
    if (found == self->polls_.end()) return;
    const std::uint64_t token = found->second.token;
    self->polls_.erase(found);
    guard.unlock();
    self->waits_.cancel(token);
  };
  const bool posted = post([self = this, version, wait_ms, done, serial, dropped] {
    self->restore();
    const std::int64_t now = self->clock_.now_ms();
    {
      std::lock_guard guard(self->mutex_);
      // A poll dropped first (its phone left, or the code it came with was renewed) is no open page.
      if (*dropped) return;
      self->desk_seen_.store(now);
      if (version == self->version_ && wait_ms > 0) {
        std::weak_ptr<Outgoing> weak = self->weak_from_this();
        Poll& poll = self->polls_[serial];
        poll.done = done;
        poll.token = self->waits_.add(now + wait_ms, [weak, serial] {
          if (auto outgoing = weak.lock()) outgoing->poll_due(serial);
        });
        return;
      }
    }
    self->answer(done);
  });
  if (!posted) {
    // The workers are full: the desk as it is, at once, rather than an empty one.
    restore();
    desk_seen_.store(clock_.now_ms());
    done(desk_now());
    return {};
  }
  return cancel;
}

void Outgoing::code_renewed() {
  // Under the polls' lock: a poll of the old code that is being taken in either went first (and was
  // dropped since) or finds itself dropped.
  std::lock_guard guard(mutex_);
  desk_seen_.store(0);
}

void Outgoing::poll_due(std::uint64_t serial) {
  std::function<void(json::Value)> done;
  {
    std::lock_guard guard(mutex_);
    auto found = polls_.find(serial);
    if (found == polls_.end()) return;  // a send answered it first
    done = std::move(found->second.done);
    polls_.erase(found);
  }
  answer(std::move(done));
}

void Outgoing::download(Exchange& exchange, const std::string& id, bool view) {
  Reply reply = exchange.await();
  const bool posted = post([self = this, reply, id, view] {
    auto path = self->sent_file(id);
    auto opened = path ? files::open_regular(*path) : Result<files::OpenedFile>(fail(""));
    if (!opened) return reply.send([](Exchange& answered) { refuse(answered, 404); });
    const std::string name = file_name(*path);
    const std::string type = rules::media_type(name);
    const std::string shown = view && rules::may_show_inline(type) ? "inline" : rules::disposition(name);
    auto file = std::make_shared<files::OpenedFile>(std::move(*opened));
    reply.send([file, type, shown](Exchange& answered) {
      answered.respond_poured(200, type, {{"Content-Disposition", shown}},
                              Poured{.source = std::move(file->file), .length = file->size});
    });
  });
  if (!posted) reply.send([](Exchange& answered) { refuse(answered, 503); });
}

void Outgoing::download_all(Exchange& exchange, const std::vector<std::string>& ids) {
  Reply reply = exchange.await();
  const bool posted = post([self = this, reply, ids] {
    std::vector<zip::Entry> entries = self->sent_files(ids);
    std::uint64_t total = 0;
    for (const zip::Entry& entry : entries) {
      std::error_code error;
      const std::uint64_t size = fs::file_size(entry.path, error);
      if (!error) total += size;
    }
    // Each refusal says what is wrong: nothing sent at all, none of the files asked for still here, or
    // more together than an archive holds.
    if (entries.empty()) {
      bool sent_any = false;
      {
        std::lock_guard guard(self->mutex_);
        sent_any = !self->items_.empty();
      }
      const std::string text = ids.empty() && !sent_any ? locale::t("phone.zipEmpty") : locale::t("phone.zipGone");
      return reply.send([text](Exchange& answered) { refuse(answered, 404, text); });
    }
    if (total >= kMaxZipBytes) {
      return reply.send([text = locale::t("phone.zipTooBig")](Exchange& answered) { refuse(answered, 413, text); });
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return reply.send([](Exchange& answered) { refuse(answered, 500); });
    // A larger pipe lets the writer run further ahead of the socket, with fewer turns between the two
    // threads; a system that refuses keeps the default.
    (void)::fcntl(ends[1], F_SETPIPE_SZ, kZipPipeBytes);
    auto source = std::make_shared<files::Descriptor>(ends[0]);
    auto sink = std::make_shared<files::Descriptor>(ends[1]);
    auto whole = std::make_shared<std::atomic<bool>>(false);
    try {
      std::thread([sink, whole, entries = std::move(entries)] {
        platform::name_this_thread("phone zip");
        files::PipeGuard pipe_guard;
        const bool written = zip::write_to(sink->get(), entries).has_value();
        whole->store(written);
        sink->reset();  // the reader sees the end only after `whole` is set
      }).detach();
    } catch (const std::system_error&) {
      return reply.send([](Exchange& answered) { refuse(answered, 500); });
    }
    auto pet = self->pet_.name();
    const std::string name = locale::tf("phone.zipName", {{"pet", pet ? *pet : std::string()}});
    reply.send([source, whole, shown = rules::disposition(name)](Exchange& answered) {
      answered.respond_poured(200, "application/zip", {{"Content-Disposition", shown}},
                              Poured{.source = std::move(*source), .complete = [whole] { return whole->load(); }});
    });
  });
  if (!posted) reply.send([](Exchange& answered) { refuse(answered, 503); });
}

}  // namespace quimbly::phone
