#include "brain/supervisor.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <variant>

#include <fmt/format.h>

#include "base/json_reader.h"
#include "base/files.h"
#include "base/utf8.h"
#include "brain/log.h"
#include "platform/linux/child_process.h"
#include "base/line_reader.h"

namespace quimbly::brain {
namespace detail {

// The one-slot channel a call's answer travels on. The sending end (`Reply`) closes it when dropped
// unanswered, which is how a waiting caller learns that no answer will come.
struct ReplySlot {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Result<json::Value>> value;
  bool closed = false;
};

class Reply {
 public:
  explicit Reply(std::shared_ptr<ReplySlot> slot) : slot_(std::move(slot)) {}
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&& other) noexcept {
    close();
    slot_ = std::move(other.slot_);
    return *this;
  }
  ~Reply() { close(); }

  void send(Result<json::Value> value) {
    if (!slot_) return;
    {
      std::lock_guard guard(slot_->mutex);
      slot_->value = std::move(value);
    }
    slot_->changed.notify_all();
    slot_.reset();
  }

 private:
  void close() {
    if (!slot_) return;
    {
      std::lock_guard guard(slot_->mutex);
      slot_->closed = true;
    }
    slot_->changed.notify_all();
    slot_.reset();
  }
  std::shared_ptr<ReplySlot> slot_;
};

// The messages of the supervisor thread.
struct Call {
  Reply reply;
  std::string method;
  json::Value params;
};
struct Stop {};
struct Restart {
  Reply reply;
};
struct Line {
  json::Value value;
  std::uint64_t generation;
};
struct Exited {
  std::uint64_t generation;
};
struct Send {
  json::Value value;
  std::uint64_t generation;
};
// The category of one line of a child's error output, to be logged.
struct ErrorOutput {
  std::string_view category;
};
using CommandMsg = std::variant<Call, Stop, Restart, Line, Exited, Send, ErrorOutput>;

// The supervisor's command channel: unbounded, many senders, one receiver. Once the receiver has gone
// every send fails and nothing sent is kept.
struct Channel {
  explicit Channel(clock::Clock& timing) : timing(timing) {}

  bool send(CommandMsg message) {
    {
      std::lock_guard guard(mutex);
      if (closed) return false;
      queue.push_back(std::move(message));
    }
    arrived.notify_one();
    return true;
  }

  // The next message, or nothing when `deadline_ms` passes first (no deadline: wait for one).
  std::optional<CommandMsg> receive(std::optional<std::int64_t> deadline_ms) {
    std::unique_lock lock(mutex);
    auto has_message = [this] { return !queue.empty(); };
    if (!deadline_ms) {
      arrived.wait(lock, has_message);
    } else if (!timing.wait_until(lock, arrived, *deadline_ms, has_message)) {
      return std::nullopt;
    }
    CommandMsg message = std::move(queue.front());
    queue.pop_front();
    return message;
  }

  // Called by the receiver as it ends: later sends fail; messages not taken are dropped (their reply
  // channels close).
  void close() {
    std::deque<CommandMsg> dropped;
    {
      std::lock_guard guard(mutex);
      closed = true;
      dropped.swap(queue);
    }
  }

  clock::Clock& timing;
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<CommandMsg> queue;
  bool closed = false;

  // The running child's process group (-1 when none), so that a stop can break a write the supervisor
  // thread is stuck in; and whether that thread has ended.
  std::atomic<std::uint32_t> child_group{0};
  bool thread_ended = false;
  std::condition_variable ended;
};

}  // namespace detail

namespace {

using detail::Channel;
using detail::CommandMsg;
using detail::Reply;
using detail::ReplySlot;

constexpr std::int64_t kStartLimitMs = 5000;
constexpr std::int64_t kStableRunMs = 10000;
// How long a stop waits, in real time, for the supervisor thread before it kills the child to free it.
constexpr std::chrono::milliseconds kStopGrace{1000};
constexpr char kUnknownMethod[] = "未知后台方法";

json::Value message(std::initializer_list<std::pair<const std::string, json::Value>> members) {
  json::Value value = json::Value::object();
  for (const auto& [key, member] : members) value[key] = member;
  value["jsonrpc"] = "2.0";
  return value;
}

// Reads the child's standard output: one parsed value per line to the supervisor thread, then
// `Exited` at the end of the stream or at the first line that breaks the protocol.
void read_output(files::Descriptor fd, std::uint64_t generation, std::shared_ptr<Channel> channel) {
  files::LineReader reader(std::move(fd), kMaxLineBytes);
  std::string line;
  while (reader.next(line) == files::LineReader::Outcome::kLine) {
    if (!utf8::is_valid(line)) break;
    auto value = json::parse(line);
    if (!value) continue;  // not JSON: dropped without a word
    if (!channel->send(detail::Line{std::move(*value), generation})) return;
  }
  channel->send(detail::Exited{generation});
}

// Reads the child's standard error and hands only the category of each line to the supervisor thread,
// which logs it: the brain may print anything there, keys included.
void read_error_output(files::Descriptor fd, std::shared_ptr<Channel> channel) {
  files::LineReader reader(std::move(fd), kMaxLineBytes);
  std::string line;
  while (reader.next(line) != files::LineReader::Outcome::kEnd) {
    if (!channel->send(detail::ErrorOutput{error_output_category(line)})) return;
  }
}

// Starts the program and the two reader threads of this child. Error: "crash".
Result<platform::linux_::ChildProcess> spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                      std::uint64_t generation, const std::shared_ptr<Channel>& channel) {
  auto process = platform::linux_::ChildProcess::spawn(program, args);
  if (!process) return fail("crash");
  // The readers end by themselves when the child's pipes close, which killing its group ensures;
  // they hold nothing of the supervisor but the channel.
  std::thread(read_output, process->take_output(), generation, channel).detach();
  std::thread(read_error_output, process->take_error_output(), channel).detach();
  return process;
}

std::int64_t unix_ms(const clock::Clock& clock) { return std::max<std::int64_t>(clock.now_ms(), 0); }

struct QueuedCall {
  Reply reply;
  std::string method;
  json::Value params;
};

// Everything the supervisor thread owns. No locks: no other thread touches it.
class Link {
 public:
  Link(std::filesystem::path program, std::vector<std::string> args, json::Value initialize,
       std::filesystem::path log_dir, Events events, std::shared_ptr<Host> host,
       std::shared_ptr<Channel> channel)
      : program_(std::move(program)),
        args_(std::move(args)),
        initialize_(std::move(initialize)),
        log_dir_(std::move(log_dir)),
        events_(std::move(events)),
        host_(std::move(host)),
        channel_(std::move(channel)),
        clock_(channel_->timing) {}

  void run() {
    next_start_ms_ = clock_.now_ms();
    while (true) {
      if (!child_ && clock_.now_ms() >= next_start_ms_) start();

      std::optional<std::int64_t> deadline;
      if (!child_) {
        deadline = next_start_ms_;
      } else if (!ready_) {
        deadline = last_start_ms_ + kStartLimitMs;
      }
      auto received = channel_->receive(deadline);
      if (!received) {
        if (child_ && !ready_ && clock_.now_ms() >= last_start_ms_ + kStartLimitMs) crash();
        continue;
      }
      if (std::holds_alternative<detail::Stop>(*received)) break;
      std::visit([this](auto& message) { handle(message); }, *received);
      if (child_ && ready_) flush();
    }
    stop();
  }

 private:
  void start() {
    last_start_ms_ = clock_.now_ms();
    ++generation_;
    auto process = spawn(program_, args_, generation_, channel_);
    if (!process) {
      crash();
      return;
    }
    child_.emplace(std::move(*process));
    channel_->child_group.store(child_->pid());
    if (!write(message({{"id", 0}, {"method", "initialize"}, {"params", initialize_}}))) crash();
  }

  // Kills and reaps the child (its process group goes with it).
  void drop_child() {
    channel_->child_group.store(0);
    child_.reset();
  }

  bool write(const json::Value& value) {
    std::string line = json::compact(value);
    line += '\n';
    return child_->write(line).has_value();
  }

  void emit(const std::string& name, const json::Value& payload) {
    if (events_) events_(name, payload);
  }

  void handle(detail::Stop&) {}

  void handle(detail::Call& call) {
    if (call.method == "configure") initialize_ = call.params;
    if (!child_) {
      call.reply.send(fail("crash"));
      return;
    }
    queue_.push_back({std::move(call.reply), std::move(call.method), std::move(call.params)});
  }

  void handle(detail::Restart& restart) {
    drop_child();
    fail_pending("crash");
    ready_ = false;
    next_start_ms_ = clock_.now_ms();
    restart.reply.send(json::Value());
  }

  void handle(detail::Exited& exited) {
    if (exited.generation == generation_ && child_) crash();
  }

  void handle(detail::ErrorOutput& output) { log(log_dir_, output.category, clock_); }

  void handle(detail::Send& send) {
    if (send.generation != generation_ || !child_) return;
    if (!write(send.value)) crash();
  }

  void handle(detail::Line& line) {
    if (line.generation != generation_ || !child_) return;
    const json::Value& value = line.value;
    if (!value.is_object()) return;
    auto version = value.find("jsonrpc");
    if (version == value.end() || *version != "2.0") return;

    auto method = value.find("method");
    auto id = value.find("id");
    auto params = value.find("params");
    const bool has_method = method != value.end() && method->is_string();
    const json::Value no_params;
    const json::Value& given = params == value.end() ? no_params : *params;

    if (has_method && id != value.end()) {
      answer_request(method->get<std::string>(), *id, given);
    } else if (id != value.end() && id->is_number_integer() && (id->is_number_unsigned() || id->get<std::int64_t>() >= 0)) {
      take_response(id->get<std::uint64_t>(), value);
    } else if (has_method) {
      emit(method->get<std::string>(), given);
    }
  }

  void answer_request(const std::string& method, const json::Value& id, const json::Value& params) {
    json::Value reply;
    if (method == "host.authorize" && host_) {
      std::thread(approve, params, id, host_, events_, channel_, generation_).detach();
      return;
    }
    if (method == "host.time") {
      reply = message({{"id", id}, {"result", unix_ms(clock_)}});
    } else if (host_) {
      auto answer = host_->call(method, params);
      if (answer) {
        reply = message({{"id", id}, {"result", std::move(*answer)}});
      } else {
        reply = message({{"id", id}, {"error", {{"code", -32004}, {"message", answer.error()}}}});
      }
    } else {
      reply = message({{"id", id}, {"error", {{"code", -32601}, {"message", kUnknownMethod}}}});
    }
    if (!write(reply)) crash();
  }

  // Runs on a thread of its own: the user may take up to two minutes to answer.
  static void approve(json::Value params, json::Value id, std::shared_ptr<Host> host, Events events,
                      std::shared_ptr<Channel> channel, std::uint64_t generation) {
    std::string token;
    if (params.is_object()) {
      auto found = params.find("token");
      if (found != params.end() && found->is_string()) token = found->get<std::string>();
    }
    bool allowed = false;
    if (host->has_token(token)) {
      auto answer = host->authorize(params, events, kApprovalLimit);
      allowed = answer && *answer;
    }
    channel->send(detail::Send{message({{"id", std::move(id)}, {"result", allowed}}), generation});
  }

  void take_response(std::uint64_t id, const json::Value& response) {
    if (id == 0) {
      auto result = response.find("result");
      bool is_ready = result != response.end() && result->is_object() && result->contains("ready") &&
                      (*result)["ready"] == true;
      if (!is_ready) {
        crash();
        return;
      }
      ready_ = true;
      log(log_dir_, fmt::format("ready {} ms", clock_.now_ms() - last_start_ms_), clock_);
      emit("ready", {{"pid", child_->pid()}});
      return;
    }
    auto pending = pending_.find(id);
    if (pending == pending_.end()) return;
    Reply reply = std::move(pending->second);
    pending_.erase(pending);
    if (auto result = response.find("result"); result != response.end()) {
      reply.send(*result);
      return;
    }
    auto error = response.find("error");
    if (error != response.end() && error->is_object()) {
      auto text = error->find("message");
      if (text != error->end() && text->is_string()) {
        reply.send(fail(text->get<std::string>()));
        return;
      }
    }
    reply.send(fail("model"));
  }

  void flush() {
    std::deque<QueuedCall> calls;
    calls.swap(queue_);
    bool broken = false;
    for (auto& call : calls) {
      if (call.method == "pid") {
        call.reply.send(json::Value(child_->pid()));
        continue;
      }
      const std::uint64_t id = ++requests_;
      json::Value request = message({{"id", id}, {"method", std::move(call.method)}});
      request["params"] = std::move(call.params);
      pending_.emplace(id, std::move(call.reply));
      if (!broken && !write(request)) broken = true;
    }
    if (broken) crash();
  }

  void fail_pending(const std::string& text) {
    for (auto& [id, reply] : pending_) reply.send(fail(text));
    pending_.clear();
  }

  void crash() {
    const std::int64_t now = clock_.now_ms();
    if (ready_ && now - last_start_ms_ > kStableRunMs) failures_ = 0;
    drop_child();
    const std::uint32_t backoff_s = std::min<std::uint32_t>(1u << std::min<std::uint32_t>(failures_, 5), 30);
    if (failures_ != std::numeric_limits<std::uint32_t>::max()) ++failures_;
    next_start_ms_ = now + std::int64_t{backoff_s} * 1000;
    fail_pending("crash");
    for (auto& call : queue_) call.reply.send(fail("crash"));
    queue_.clear();
    log(log_dir_, fmt::format("restart in {}s", backoff_s), clock_);
    emit("crash", {{"attempt", failures_}, {"retrySeconds", backoff_s}});
    ready_ = false;
    ++generation_;
  }

  void stop() {
    fail_pending("disabled");
    queue_.clear();  // their callers see the reply channel close
    drop_child();
    channel_->close();
  }

  // Fixed for the thread's life.
  const std::filesystem::path program_;
  const std::vector<std::string> args_;
  json::Value initialize_;  // replaced by every "configure"
  const std::filesystem::path log_dir_;
  const Events events_;
  const std::shared_ptr<Host> host_;
  const std::shared_ptr<Channel> channel_;
  clock::Clock& clock_;

  // The link's state.
  std::optional<platform::linux_::ChildProcess> child_;
  bool ready_ = false;
  std::uint64_t generation_ = 0;
  std::int64_t next_start_ms_ = 0;
  std::int64_t last_start_ms_ = 0;
  std::uint32_t failures_ = 0;
  std::uint64_t requests_ = 0;
  std::map<std::uint64_t, Reply> pending_;
  std::deque<QueuedCall> queue_;
};

// "quimbly-probe-<uid>" in the temporary directory, usable only when it is a real folder of this user
// that nobody else can enter; empty otherwise. A fixed name in a shared /tmp could be planted by
// another user (a link into their files, or a folder they can read).
std::filesystem::path private_probe_dir(const platform::UserTemp& temp) {
  if (temp.dir.empty()) return {};
  auto dir = temp.dir / fmt::format("quimbly-probe-{}", temp.user_id);
  if (!files::private_folder(dir)) return {};
  return dir;
}

// Waits on a reply slot; `deadline_ms` empty waits without limit.
Result<json::Value> wait_for_reply(ReplySlot& slot, clock::Clock& clock, std::optional<std::int64_t> deadline_ms,
                                   const char* closed_text) {
  std::unique_lock lock(slot.mutex);
  auto done = [&slot] { return slot.value.has_value() || slot.closed; };
  if (!deadline_ms) {
    slot.changed.wait(lock, done);
  } else if (!clock.wait_until(lock, slot.changed, *deadline_ms, done)) {
    return fail("timeout");
  }
  if (slot.value) return std::move(*slot.value);
  return fail(closed_text);
}

}  // namespace

std::optional<std::chrono::milliseconds> Client::wait_limit(std::string_view method) {
  if (method == "chat" || method == "vision" || method == "translate") return std::nullopt;
  if (method == "review" || method == "preview" || method == "test") return std::chrono::milliseconds(420'000);
  return std::chrono::milliseconds(70'000);
}

Result<json::Value> Client::call(std::string_view method, json::Value params) const {
  if (!channel_) return fail("disabled");
  const auto limit = wait_limit(method);
  std::optional<std::int64_t> deadline;
  if (limit) deadline = channel_->timing.now_ms() + limit->count();

  auto slot = std::make_shared<ReplySlot>();
  if (!channel_->send(detail::Call{Reply(slot), std::string(method), std::move(params)})) return fail("disabled");
  return wait_for_reply(*slot, channel_->timing, deadline, limit ? "timeout" : "crash");
}

Supervisor Supervisor::with_host(std::filesystem::path program, std::vector<std::string> args,
                                 json::Value initialize, std::filesystem::path log_dir, Events events,
                                 std::shared_ptr<Host> host, clock::Clock& clock) {
  auto channel = std::make_shared<Channel>(clock);
  auto link = std::make_unique<Link>(std::move(program), std::move(args), std::move(initialize),
                                     std::move(log_dir), std::move(events), std::move(host), channel);
  std::thread thread([link = std::move(link), channel] {
    link->run();
    {
      std::lock_guard guard(channel->mutex);
      channel->thread_ended = true;
    }
    channel->ended.notify_all();
  });
  return Supervisor(std::move(channel), std::move(thread));
}

Result<Supervisor> Supervisor::start(std::filesystem::path program, std::vector<std::string> args,
                                     json::Value initialize, clock::Clock& clock, const platform::UserTemp& temp) {
  Supervisor supervisor = with_host(std::move(program), std::move(args), std::move(initialize), private_probe_dir(temp),
                                    Events(), nullptr, clock);
  auto pong = supervisor.client().call("ping", json::Value::object());
  if (!pong) return fail(std::move(pong).error());
  return supervisor;
}

Supervisor& Supervisor::operator=(Supervisor&& other) noexcept {
  if (this != &other) {
    stop();
    channel_ = std::move(other.channel_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Supervisor::~Supervisor() { stop(); }

void Supervisor::stop() {
  if (channel_) {
    channel_->send(detail::Stop{});
    // A brain that stopped reading its input can hold the supervisor thread in a write to the full
    // pipe, where it never gets to the stop. After a grace period its process group is killed: the
    // pipe closes, the write fails and the thread goes on to the stop.
    std::unique_lock lock(channel_->mutex);
    if (!channel_->ended.wait_for(lock, kStopGrace, [this] { return channel_->thread_ended; })) {
      platform::linux_::kill_process_group(channel_->child_group.load());
    }
  }
  if (thread_.joinable()) thread_.join();
  channel_.reset();
}

Result<Ping> Supervisor::ping() const {
  Client link = client();
  auto pid = link.call("pid", json::Value::object());
  if (!pid) return fail(std::move(pid).error());
  auto number = json::read<std::uint32_t>(*pid);
  if (!number) return fail(std::move(number).error());
  auto pong = link.call("ping", json::Value::object());
  if (!pong) return fail(std::move(pong).error());
  return Ping{*number, std::move(*pong)};
}

Status Supervisor::restart() const {
  if (!channel_) return fail("crash");
  auto slot = std::make_shared<ReplySlot>();
  if (!channel_->send(detail::Restart{Reply(slot)})) return fail("crash");
  auto done = wait_for_reply(*slot, channel_->timing, std::nullopt, "crash");
  if (!done) return fail(std::move(done).error());
  return ok();
}

}  // namespace quimbly::brain
