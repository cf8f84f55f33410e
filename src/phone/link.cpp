#include "phone/link.h"

#include <algorithm>

#include <fmt/format.h>

#include "locale/locale.h"
#include "phone/qr.h"
#include "phone/settings.h"
#include "platform/thread_name.h"

namespace quimbly::phone {
namespace {

// The workers for the routes' file work, and the jobs that may wait for one (503 past them).
constexpr std::size_t kWorkers = 4;
constexpr std::size_t kQueuedJobs = 64;

std::int64_t now_ms(const clock::Clock& clock) { return std::max<std::int64_t>(0, clock.now_ms()); }

}  // namespace

std::vector<std::uint16_t> default_ports() {
  std::vector<std::uint16_t> ports;
  for (std::uint16_t port = kFirstPort; port <= kLastPort; ++port) ports.push_back(port);
  ports.push_back(0);
  return ports;
}

Phone::Phone(clock::Clock& clock, platform::PageChannel& pages, CompanionFolder& companion, Bubble& bubble,
             LocalNetwork& network, ActivePet& pet, UserFolders& folders, Tips& tips, Listening listening)
    : clock_(clock),
      pages_(pages),
      companion_(companion),
      bubble_(bubble),
      network_(network),
      pet_(pet),
      folders_(folders),
      tips_(tips),
      listening_(std::move(listening)),
      transfers_(std::make_shared<Idle>(clock_, waits_)) {}

Phone::~Phone() {
  {
    std::lock_guard guard(watch_mutex_);
    ending_ = true;
  }
  watch_changed_.notify_all();
  if (watcher_.joinable()) watcher_.join();
  std::optional<Run> run;
  {
    std::lock_guard guard(run_mutex_);
    run.swap(run_);
  }
  run.reset();
  workers_.reset();
  waits_.fire_all();
}

void Phone::set_transfers(std::shared_ptr<Transfers> transfers) {
  std::lock_guard guard(run_mutex_);
  transfers_ = std::move(transfers);
}

Result<json::Value> Phone::start() {
  if (!network_.allowed()) {
    json::Value off{{"permissionOff", true}, {"running", false}};
    bubble_.open(json::Value{{"at", now_ms(clock_)}, {"mode", kBubbleMode}, {"phone", off}});
    return off;
  }
  // Asked outside every lock: it may wait on the network.
  const std::optional<std::string> address = network_.address();
  bool first_time = false;
  {
    std::lock_guard guard(run_mutex_);
    if (!run_) {
      // The threads of a run, made by the first one and kept: nothing runs before the link is used.
      if (!workers_) workers_ = std::make_unique<Workers>(kWorkers, kQueuedJobs);
      if (!watcher_.joinable()) watcher_ = std::thread([this] { watch(); });
      // A code nobody knows until the stored one is in place.
      auto code = std::make_shared<CodeBox>(rules::code());
      auto last = std::make_shared<std::atomic<std::int64_t>>(now_ms(clock_));
      RouteParts parts{.code = code,
                       .last = last,
                       .clock = &clock_,
                       .site = {.pet = &pet_, .avatar = avatar_, .is_local = listening_.is_local},
                       .transfers = transfers_,
                       .workers = workers_.get()};
      auto failed = std::make_shared<std::atomic<bool>>(false);
      // On the server's thread, which must not end the server itself: the watcher does.
      auto listener_failed = [this, failed] {
        failed->store(true);
        poke();
      };
      std::unique_ptr<platform::http::Server> server;
      for (std::uint16_t port : listening_.ports) {
        auto started = platform::http::Server::start({.name = "phone",
                                                      .address = listening_.bind_address,
                                                      .port = port,
                                                      .reuse_address = true,
                                                      .listener_failed = listener_failed,
                                                      .refusal = refusal},
                                                     route(parts), server_limits(), clock_);
        if (started) {
          server = std::move(*started);
          break;
        }
      }
      if (!server) return fail(locale::t("phone.cannotStart"));
      bool explained = false;
      auto dir = companion_.companion_dir();
      if (!dir) return fail(dir.error());
      auto stored = update(*dir, [&](Settings& settings) {
        if (!rules::is_code(settings.code)) settings.code = rules::code();
        explained = settings.explained;
        settings.explained = true;
      });
      if (!stored) return fail(stored.error());
      code->set(stored->code);
      first_time = !explained;
      const std::uint16_t port = server->port();
      run_.emplace(Run{.address = address, .code = code, .last = last, .port = port, .failed = failed,
                       .server = std::move(server)});
      ticks_ = 0;
    }
  }
  poke();
  json::Value now = status();
  changed(now);
  now["firstTime"] = first_time;
  bubble_.open(json::Value{{"at", now_ms(clock_)}, {"mode", kBubbleMode}, {"phone", now}});
  tips_.phone_used();
  return now;
}

void Phone::stop() {
  std::optional<Run> ended;
  std::shared_ptr<Transfers> transfers;
  {
    std::lock_guard guard(run_mutex_);
    ended.swap(run_);
    transfers = transfers_;
  }
  // Offers still waiting for the user are rejected while the server still runs, so that the pages
  // waiting on them hear "rejected" rather than a closed connection.
  transfers->link_stopped();
  // The server closes outside the lock: answers already given, those included, are written out first.
  ended.reset();
  changed(status());
}

json::Value Phone::status() const {
  std::lock_guard guard(run_mutex_);
  return status_locked();
}

json::Value Phone::status_locked() const {
  if (!run_) return json::Value{{"running", false}};
  if (!run_->address) return json::Value{{"noNetwork", true}, {"running", true}};
  const std::string url = fmt::format("http://{}:{}/t/{}/", *run_->address, run_->port, run_->code->get());
  return json::Value{{"qr", qr_svg(url)}, {"running", true}, {"url", url}};
}

json::Value Phone::renew() {
  const std::string code = rules::code();
  // A failure leaves the old code in the file; the running server takes the new one all the same.
  if (auto dir = companion_.companion_dir()) (void)update(*dir, [&](Settings& settings) { settings.code = code; });
  std::shared_ptr<CodeBox> box;
  std::shared_ptr<Transfers> transfers;
  {
    std::lock_guard guard(run_mutex_);
    if (run_) box = run_->code;
    transfers = transfers_;
  }
  // The old link stops at once: the polls waiting under it are ended (outside the lock, as the server
  // answers them), and no page that came under it counts as open.
  if (box) box->set(code);
  transfers->code_renewed();
  json::Value now = status();
  changed(now);
  return now;
}

void Phone::recheck_address() {
  const std::optional<std::string> address = network_.address();
  {
    std::lock_guard guard(run_mutex_);
    if (!run_ || run_->address == address) return;
    run_->address = address;
  }
  changed(status());
}

void Phone::set_avatar(std::string png) {
  static constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";
  if (png.size() >= kMaxAvatarBytes || !std::string_view(png).starts_with(kSignature)) return;
  avatar_->set(std::move(png));
}

std::optional<std::string> Phone::avatar() const { return avatar_->get(); }

void Phone::changed(const json::Value& status) { (void)pages_.emit_all(kChangedEvent, json::Record(status)); }

std::optional<std::uint16_t> Phone::port() const {
  std::lock_guard guard(run_mutex_);
  if (!run_) return std::nullopt;
  return run_->port;
}

void Phone::poke() {
  {
    std::lock_guard guard(watch_mutex_);
    poked_ = true;
  }
  watch_changed_.notify_all();
}

void Phone::watch() {
  platform::name_this_thread("phone watcher");
  std::int64_t next_pass = now_ms(clock_) + kPassMs;
  std::unique_lock lock(watch_mutex_);
  while (!ending_) {
    poked_ = false;
    lock.unlock();
    const std::int64_t now = now_ms(clock_);
    std::optional<std::int64_t> next_wait = waits_.fire_due(now);
    bool failed = false;
    {
      std::lock_guard guard(run_mutex_);
      failed = run_ && run_->failed->load();
    }
    if (failed) stop();
    if (now >= next_pass) {
      next_pass = now + kPassMs;
      bool idle = false;
      bool recheck = false;
      {
        std::lock_guard guard(run_mutex_);
        if (run_) {
          idle = now - run_->last->load() > kIdleMs;
          recheck = !idle && ++ticks_ % kRecheckPasses == 0;
        }
      }
      if (idle) stop();
      if (recheck) recheck_address();
    }
    const std::int64_t until = next_wait ? std::min(next_pass, *next_wait) : next_pass;
    lock.lock();
    if (ending_) break;
    clock_.wait_until(lock, watch_changed_, until, [this] { return ending_ || poked_; });
  }
}

}  // namespace quimbly::phone
