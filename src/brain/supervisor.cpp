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
#include "base/line_reader.h"
#include "platform/linux/child_process.h"
#include "platform/thread_name.h"

namespace quimbly::brain {
namespace detail {

// The one-slot channel a call's answer travels on. The sending end (`Reply`) closes it when dropped
// unanswered, which is how a waiting caller learns that no answer will come.
struct ReplySlot {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Result<json::Value>> value;
  bool closed = false;
  // Set once `value` or `closed` is, so that a caller can look without taking the lock.
  std::atomic<bool> settled{false};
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
      slot_->settled.store(true, std::memory_order_release);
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
      slot_->settled.store(true, std::memory_order_release);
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
  json::Record params;
};
struct Stop {};
struct Restart {
  Reply reply;
};
struct Line {
  json::Value value;
  std::uint64_t generation;
  bool counted = false;  // counted in `Wire::queued_notifications` or `Wire::queued_requests`
};
struct Exited {
  std::uint64_t generation;
};
struct Send {
  std::string line;  // a whole line, its line feed included
  std::uint64_t generation;
};
// The category of one line of a child's error output, to be logged.
struct ErrorOutput {
  std::string_view category;
};
using CommandMsg = std::variant<Call, Stop, Restart, Line, Exited, Send, ErrorOutput>;

// The road a call takes while a ready child has nothing waiting on the supervisor thread: the caller
// writes its request to the child itself and the child's output reader hands the answer straight back
// to it. A call then switches threads as often as a bare pipe echo plus once (the reader), instead of
// going through the supervisor thread both ways. The supervisor thread opens the road once its queue is
// flushed and closes it before it replaces, restarts or stops the child, so the link's life stays in
// its hands; it keeps writing its own lines (the start, answers to the brain, queued calls) under the
// same lock. An answer takes the supervisor's road when notifications are still queued there, so that
// notifications keep coming before the answer to the call they belong to.
struct Wire {
  // Held across every write to the child, so lines never interleave and go out in the order of their
  // ids; taken before `mutex`. A caller that finds it held takes the supervisor's road instead of
  // waiting behind a write.
  std::mutex writing;
  platform::linux_::ChildProcess* child = nullptr;  // set, under `writing`, while a child runs

  std::mutex mutex;  // guards what follows
  bool open = false;
  std::uint64_t generation = 0;  // of the running child
  std::uint64_t requests = 0;    // the last request id given, over the supervisor's whole life
  std::map<std::uint64_t, Reply> pending;
  // Notifications of the running child's reader not yet handled by the supervisor thread (answers wait
  // behind them), and requests (requests wait behind both).
  std::size_t queued_notifications = 0;
  std::size_t queued_requests = 0;
};

// The supervisor's command channel: unbounded, many senders, one receiver. Once the receiver has gone
// every send fails and nothing sent is kept.
struct Channel {
  explicit Channel(clock::Clock& timing) : timing(timing) {}

  bool send(CommandMsg message) {
    {
      std::lock_guard guard(mutex);
      if (closed) return false;
      queue.push_back(std::move(message));
      waiting.store(queue.size(), std::memory_order_release);
    }
    arrived.notify_one();
    return true;
  }

  // The next message, or nothing when `deadline_ms` passes first (no deadline: wait for one). Without a
  // deadline the child is ready, and its next line often follows within microseconds (the brain's next
  // request right after the answer to its last): the thread looks for it a moment before it sleeps, as
  // callers look for their answers, since being put to sleep and woken costs more than the exchange.
  std::optional<CommandMsg> receive(std::optional<std::int64_t> deadline_ms, std::chrono::microseconds lookout) {
    if (!deadline_ms) {
      const auto look_until = std::chrono::steady_clock::now() + lookout;
      while (waiting.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < look_until) {
      }
    }
    std::unique_lock lock(mutex);
    auto has_message = [this] { return !queue.empty(); };
    if (!deadline_ms) {
      arrived.wait(lock, has_message);
    } else if (!timing.wait_until(lock, arrived, *deadline_ms, has_message)) {
      return std::nullopt;
    }
    CommandMsg message = std::move(queue.front());
    queue.pop_front();
    waiting.store(queue.size(), std::memory_order_release);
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
      waiting.store(0, std::memory_order_release);
    }
  }

  clock::Clock& timing;
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<CommandMsg> queue;
  std::atomic<std::size_t> waiting{0};  // the queue's length, for a look without the lock
  bool closed = false;

  // The direct road of calls (see `Wire`).
  Wire wire;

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
using detail::Wire;

constexpr std::int64_t kStartLimitMs = 5000;
constexpr std::int64_t kStableRunMs = 10000;
// How long a stop waits, in real time, for the supervisor thread before it kills the child to free it.
constexpr std::chrono::milliseconds kStopGrace{1000};
constexpr std::chrono::microseconds kAnswerLookout{60};
constexpr char kUnknownMethod[] = "未知后台方法";

std::int64_t unix_ms(const clock::Clock& clock) { return std::max<std::int64_t>(clock.now_ms(), 0); }

json::Value message(std::initializer_list<std::pair<const std::string, json::Value>> members) {
  json::Value value = json::Value::object();
  for (const auto& [key, member] : members) value[key] = member;
  value["jsonrpc"] = "2.0";
  return value;
}

// The line of the reply to the brain's request `id`: {"id", "jsonrpc": "2.0", "result"}, or for an error
// {"error": {"code", "message"}, "id", "jsonrpc"}, as `json::compact` writes the generic object (keys in
// ascending order), with its line feed. Written as text, not built as an object first: every request
// gets one, most of them on the output reader while the brain waits.
void append_result_line(std::string& line, const json::Value& id, const json::Value& result) {
  line += R"({"id":)";
  line += json::compact(id);
  line += R"(,"jsonrpc":"2.0","result":)";
  line += json::compact(result);
  line += "}\n";
}

std::string result_line(const json::Value& id, const json::Value& result) {
  std::string line;
  append_result_line(line, id, result);
  return line;
}

void append_error_line(std::string& line, const json::Value& id, int code, std::string_view text) {
  line += R"({"error":{"code":)";
  line += std::to_string(code);
  line += R"(,"message":)";
  line += json::compact(json::Value(text));
  line += R"(},"id":)";
  line += json::compact(id);
  line += R"(,"jsonrpc":"2.0"})";
  line += '\n';
}

// What a line of the brain is: a request of its own (a method and an id), an answer to one of ours
// (an id that is a whole number, no method) or a notification (a method, no id). Anything else,
// including a value without "jsonrpc": "2.0", is ignored.
enum class Kind { kNone, kRequest, kAnswer, kNotification };

// A line's kind and the members the link looks at, found in one pass over its members (every line of
// the brain is looked at on the output reader while the brain waits).
struct Message {
  Kind kind = Kind::kNone;
  const std::string* method = nullptr;  // set for a request and a notification
  const json::Value* id = nullptr;      // set for a request and an answer
  const json::Value* params = nullptr;  // null when absent
};

Message message_of(const json::Value& value) {
  Message message;
  if (!value.is_object()) return message;
  bool version = false;
  const json::Value* method = nullptr;
  using namespace std::string_view_literals;
  for (const auto& [key, member] : value.get_ref<const json::Value::object_t&>()) {
    if (key == "id"sv) {
      message.id = &member;
    } else if (key == "jsonrpc"sv) {
      version = member.is_string() && member.get_ref<const std::string&>() == "2.0"sv;
    } else if (key == "method"sv) {
      method = &member;
    } else if (key == "params"sv) {
      message.params = &member;
    }
  }
  if (!version) return {};
  const bool has_method = method != nullptr && method->is_string();
  if (has_method) message.method = &method->get_ref<const std::string&>();
  const json::Value* id = message.id;
  if (has_method && id != nullptr) {
    message.kind = Kind::kRequest;
  } else if (id != nullptr && id->is_number_integer() && (id->is_number_unsigned() || id->get<std::int64_t>() >= 0)) {
    message.kind = Kind::kAnswer;
  } else if (has_method) {
    message.kind = Kind::kNotification;
  }
  return message;
}

Kind kind_of(const json::Value& value) { return message_of(value).kind; }

// What an answer line means for its caller: its "result", its error's "message", or "model".
Result<json::Value> outcome_of(const json::Value& answer) {
  if (auto result = answer.find("result"); result != answer.end()) return *result;
  auto error = answer.find("error");
  if (error != answer.end() && error->is_object()) {
    auto text = error->find("message");
    if (text != error->end() && text->is_string()) return fail(text->get<std::string>());
  }
  return fail("model");
}

// Hands an answer of the child of `generation` straight to its caller, unless notifications of that
// child still wait on the supervisor thread (the answer then follows them there). True when handled.
bool answer_directly(Wire& wire, std::uint64_t generation, std::uint64_t id, const json::Value& answer) {
  std::optional<Reply> reply;
  {
    std::lock_guard guard(wire.mutex);
    if (id == 0 || wire.generation != generation || wire.queued_notifications > 0) return false;
    auto pending = wire.pending.find(id);
    if (pending == wire.pending.end()) return true;  // not ours (any more): dropped
    reply.emplace(std::move(pending->second));
    wire.pending.erase(pending);
  }
  reply->send(outcome_of(answer));
  return true;
}

// The reply to the brain's request `method` (not "host.authorize") with `id` and `params`, appended to
// `line`: "host.time" from `clock`, every other request from `host`, or the unknown method without one.
void append_reply(std::string& line, Host* host, clock::Clock& clock, const std::string& method,
                  const json::Value& id, const json::Value& params) {
  if (method == "host.time") return append_result_line(line, id, unix_ms(clock));
  if (!host) return append_error_line(line, id, -32601, kUnknownMethod);
  auto answer = host->call(method, params);
  if (answer) return append_result_line(line, id, *answer);
  append_error_line(line, id, -32004, answer.error());
}

std::string reply_to(Host* host, clock::Clock& clock, const std::string& method, const json::Value& id,
                     const json::Value& params) {
  std::string line;
  append_reply(line, host, clock, method, id, params);
  return line;
}

// Answers a request of the child of `generation` on the reader itself, when its answer never waits
// ("host.time", the unknown method without a host, and what `Host::never_waits` says), nothing of that
// child waits on the supervisor thread (so requests keep their order) and the road is open (the child is
// ready and is not being replaced). A request that may wait goes to the supervisor thread, so that the
// reader goes on handing answers to their callers meanwhile. The reply is built in `line` (the reader's,
// used again for every reply) and written at once when no one else is writing, else handed to the
// supervisor thread, which writes it in turn. True when handled.
bool answer_request_directly(Channel& channel, Host* host, std::uint64_t generation, const Message& request,
                             std::string& line) {
  const std::string& method = *request.method;
  if (method == "host.authorize") return false;
  Wire& wire = channel.wire;
  {
    std::lock_guard guard(wire.mutex);
    if (!wire.open || wire.generation != generation || wire.queued_notifications > 0 || wire.queued_requests > 0) {
      return false;
    }
  }
  static const json::Value no_params;
  const json::Value& params = request.params == nullptr ? no_params : *request.params;
  line.clear();
  if (method == "host.time" || host == nullptr) {
    append_reply(line, host, channel.timing, method, *request.id, params);
  } else {
    std::optional<Result<json::Value>> answer = host->call_now(method, params);
    if (!answer) return false;
    if (*answer) {
      append_result_line(line, *request.id, **answer);
    } else {
      append_error_line(line, *request.id, -32004, answer->error());
    }
  }
  {
    std::unique_lock writing(wire.writing, std::try_to_lock);
    if (writing.owns_lock()) {
      bool current = false;
      {
        std::lock_guard guard(wire.mutex);
        current = wire.child != nullptr && wire.generation == generation;
      }
      if (!current) return true;  // the child is gone: nobody waits for the reply
      if (!wire.child->write(line)) channel.send(detail::Exited{generation});
      return true;
    }
  }
  // A caller is writing (a large call may take a while to go through): the supervisor thread writes the
  // reply after it, and this reader goes on reading meanwhile.
  channel.send(detail::Send{line, generation});
  return true;
}

// Reads the child's standard output: answers to their callers and requests to `host` where it can (see
// `Wire` and `answer_request_directly`), every other line parsed to the supervisor thread, then `Exited`
// at the end of the stream or at the first line that breaks the protocol. It never waits for the
// supervisor thread: a slow event handler leaves notifications queued, in order, not unread.
void read_output(files::Descriptor fd, std::uint64_t generation, std::shared_ptr<Channel> channel,
                 std::shared_ptr<Host> host) {
  platform::name_this_thread("brain output");
  files::LineReader reader(std::move(fd), kMaxLineBytes);
  std::string line;
  std::string reply;  // of a request answered here
  while (reader.next(line) == files::LineReader::Outcome::kLine) {
    auto value = json::parse(line);
    if (!value) {
      // Not JSON: dropped without a word, unless it is not even UTF-8. A line the reader takes is UTF-8
      // (it refuses any other byte in a string, and outside strings only ASCII has a place), so only a
      // refused line is looked at again.
      if (!utf8::is_valid(line)) break;
      continue;
    }
    const Message message = message_of(*value);
    const Kind kind = message.kind;
    if (kind == Kind::kNone) continue;
    if (kind == Kind::kAnswer && answer_directly(channel->wire, generation, message.id->get<std::uint64_t>(), *value)) {
      continue;
    }
    if (kind == Kind::kRequest && answer_request_directly(*channel, host.get(), generation, message, reply)) continue;
    bool counted = false;
    if (kind == Kind::kNotification || kind == Kind::kRequest) {
      std::lock_guard guard(channel->wire.mutex);
      counted = channel->wire.generation == generation;
      if (counted) ++(kind == Kind::kRequest ? channel->wire.queued_requests : channel->wire.queued_notifications);
    }
    if (!channel->send(detail::Line{std::move(*value), generation, counted})) return;
  }
  channel->send(detail::Exited{generation});
}

// Reads the child's standard error and hands only the category of each line to the supervisor thread,
// which logs it: the brain may print anything there, keys included.
void read_error_output(files::Descriptor fd, std::shared_ptr<Channel> channel) {
  platform::name_this_thread("brain errors");
  files::LineReader reader(std::move(fd), kMaxLineBytes);
  std::string line;
  while (reader.next(line) != files::LineReader::Outcome::kEnd) {
    if (!channel->send(detail::ErrorOutput{error_output_category(line)})) return;
  }
}

// Starts the program and the two reader threads of this child. Error: "crash".
Result<platform::linux_::ChildProcess> spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                      std::uint64_t generation, const std::shared_ptr<Channel>& channel,
                      const std::shared_ptr<Host>& host) {
  auto process = platform::linux_::ChildProcess::spawn(program, args);
  if (!process) return fail("crash");
  // The readers end by themselves when the child's pipes close, which killing its group ensures;
  // they hold nothing of the supervisor but the channel.
  std::thread(read_output, process->take_output(), generation, channel, host).detach();
  std::thread(read_error_output, process->take_error_output(), channel).detach();
  return process;
}

struct QueuedCall {
  Reply reply;
  std::string method;
  json::Record params;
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
        clock_(channel_->timing),
        wire_(channel_->wire) {}

  void run() {
    platform::name_this_thread("brain link");
    next_start_ms_ = clock_.now_ms();
    while (true) {
      if (!child_ && clock_.now_ms() >= next_start_ms_) start();

      std::optional<std::int64_t> deadline;
      if (!child_) {
        deadline = next_start_ms_;
      } else if (!ready_) {
        deadline = last_start_ms_ + kStartLimitMs;
      }
      auto received = channel_->receive(deadline, kAnswerLookout);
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
    next_generation();
    auto process = spawn(program_, args_, generation_, channel_, host_);
    if (!process) {
      crash();
      return;
    }
    child_.emplace(std::move(*process));
    {
      std::lock_guard guard(wire_.writing);
      wire_.child = &*child_;
    }
    channel_->child_group.store(child_->pid());
    if (!write(message({{"id", 0}, {"method", "initialize"}, {"params", initialize_}}))) crash();
  }

  // Kills and reaps the child (its process group goes with it), once no caller is writing to it.
  void drop_child() {
    close_road();
    {
      std::lock_guard guard(wire_.writing);
      wire_.child = nullptr;
    }
    channel_->child_group.store(0);
    child_.reset();
  }

  // A new child: answers and notifications of the old one are no longer taken.
  void next_generation() {
    ++generation_;
    std::lock_guard guard(wire_.mutex);
    wire_.generation = generation_;
    wire_.queued_notifications = 0;
    wire_.queued_requests = 0;
  }

  void open_road() {
    if (road_open_) return;
    std::lock_guard guard(wire_.mutex);
    wire_.open = road_open_ = true;
  }

  void close_road() {
    std::lock_guard guard(wire_.mutex);
    wire_.open = road_open_ = false;
  }

  bool write(const json::Value& value) {
    std::string line = json::compact(value);
    line += '\n';
    return write_line(line);
  }

  bool write_line(const std::string& line) {
    std::lock_guard guard(wire_.writing);
    return child_->write(line).has_value();
  }

  void emit(const std::string& name, const json::Value& payload) {
    if (events_) events_(name, payload);
  }

  void handle(detail::Stop&) {}

  void handle(detail::Call& call) {
    if (call.method == "configure") initialize_ = json::Value(call.params);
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
    if (!write_line(send.line)) crash();
  }

  void handle(detail::Line& line) {
    if (line.generation != generation_ || !child_) return;
    const json::Value& value = line.value;
    auto params = value.find("params");
    const json::Value no_params;
    const json::Value& given = params == value.end() ? no_params : *params;

    switch (kind_of(value)) {
      case Kind::kRequest:
        answer_request(line, value["method"].get<std::string>(), value["id"], given);
        break;
      case Kind::kAnswer:
        take_response(value["id"].get<std::uint64_t>(), value);
        break;
      case Kind::kNotification:
        emit(value["method"].get<std::string>(), given);
        break;
      case Kind::kNone:
        break;
    }
    if (line.counted) uncount(line, kind_of(value));
  }

  // Takes a line the reader counted as queued here off its count.
  void uncount(detail::Line& line, Kind kind) {
    line.counted = false;
    std::lock_guard guard(wire_.mutex);
    if (wire_.generation == line.generation) --(kind == Kind::kRequest ? wire_.queued_requests : wire_.queued_notifications);
  }

  void answer_request(detail::Line& line, const std::string& method, const json::Value& id, const json::Value& params) {
    if (method == "host.authorize" && host_) {
      std::thread(approve, params, id, host_, events_, channel_, generation_, std::ref(clock_)).detach();
      return;
    }
    const std::string reply = reply_to(host_.get(), clock_, method, id, params);
    // The request leaves the count before its reply goes out, under the write lock: the brain's next
    // request, which may come as soon as the reply is out, then finds nothing queued here and is answered
    // by the reader, whose reply cannot go out before this one (the reader takes the lock or hands its
    // reply to this thread).
    bool written = false;
    {
      std::lock_guard guard(wire_.writing);
      if (line.counted) uncount(line, Kind::kRequest);
      written = child_->write(reply).has_value();
    }
    if (!written) crash();
  }

  // Runs on a thread of its own: the user may take up to two minutes to answer.
  static void approve(json::Value params, json::Value id, std::shared_ptr<Host> host, Events events,
                      std::shared_ptr<Channel> channel, std::uint64_t generation, clock::Clock& clock) {
    platform::name_this_thread("brain approval");
    std::string token;
    if (params.is_object()) {
      auto found = params.find("token");
      if (found != params.end() && found->is_string()) token = found->get<std::string>();
    }
    bool allowed = false;
    if (host->has_token(token)) {
      auto answer = host->authorize(params, events, kApprovalLimit, clock);
      allowed = answer && *answer;
    }
    channel->send(detail::Send{result_line(id, allowed), generation});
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
    std::optional<Reply> reply;
    {
      std::lock_guard guard(wire_.mutex);
      auto pending = wire_.pending.find(id);
      if (pending == wire_.pending.end()) return;
      reply.emplace(std::move(pending->second));
      wire_.pending.erase(pending);
    }
    reply->send(outcome_of(response));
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
      json::Record request = message({{"id", 0}, {"method", std::move(call.method)}});
      request["params"] = std::move(call.params);
      std::lock_guard writing(wire_.writing);
      {
        std::lock_guard guard(wire_.mutex);
        request["id"] = ++wire_.requests;
        wire_.pending.emplace(request["id"].get<std::uint64_t>(), std::move(call.reply));
      }
      if (!broken && !child_->write(json::compact(request) + '\n')) broken = true;
    }
    if (broken) {
      crash();
      return;
    }
    open_road();
  }

  void fail_pending(const std::string& text) {
    std::map<std::uint64_t, Reply> pending;
    {
      std::lock_guard guard(wire_.mutex);
      pending.swap(wire_.pending);
    }
    for (auto& [id, reply] : pending) reply.send(fail(text));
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
    next_generation();
  }

  void stop() {
    close_road();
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
  Wire& wire_;  // the channel's

  // The link's state.
  std::optional<platform::linux_::ChildProcess> child_;
  bool ready_ = false;
  std::uint64_t generation_ = 0;
  std::int64_t next_start_ms_ = 0;
  std::int64_t last_start_ms_ = 0;
  std::uint32_t failures_ = 0;
  bool road_open_ = false;  // mirrors `wire_.open`, which only this thread changes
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

// Sends a call down the direct road when it is open and free (see `Wire`); false, with `params` and
// `reply` untouched, when the call must go through the supervisor thread. "configure" and "pid" always
// do: the supervisor keeps the one and answers the other itself.
bool call_directly(Channel& channel, std::string_view method, json::Record& params, Reply& reply) {
  if (method == "configure" || method == "pid") return false;
  Wire& wire = channel.wire;
  std::unique_lock writing(wire.writing, std::try_to_lock);
  if (!writing.owns_lock()) return false;
  std::uint64_t id = 0;
  std::uint64_t generation = 0;
  {
    std::lock_guard guard(wire.mutex);
    if (!wire.open) return false;
    id = ++wire.requests;
    generation = wire.generation;
    wire.pending.emplace(id, std::move(reply));
  }
  json::Record request = message({{"id", id}, {"method", std::string(method)}});
  request["params"] = std::move(params);
  if (!wire.child->write(json::compact(request) + '\n')) {
    // The child can no longer take calls: the supervisor restarts it, which fails this one.
    writing.unlock();
    channel.send(detail::Exited{generation});
  }
  return true;
}

// Waits on a reply slot; `deadline_ms` empty waits without limit.
Result<json::Value> wait_for_reply(ReplySlot& slot, clock::Clock& clock, std::optional<std::int64_t> deadline_ms,
                                   const char* closed_text) {
  // A quick answer (a ping, a short host call) comes back within a few tens of microseconds: looking for
  // it that long before sleeping saves the caller being put to sleep and woken again, which on a busy
  // or virtual machine costs more than the answer itself.
  const auto look_until = std::chrono::steady_clock::now() + kAnswerLookout;
  while (!slot.settled.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < look_until) {
  }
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

Result<json::Value> Client::call(std::string_view method, json::Record params) const {
  return call(method, std::move(params), wait_limit(method));
}

Result<json::Value> Client::call(std::string_view method, json::Record params,
                                 std::optional<std::chrono::milliseconds> limit) const {
  if (!channel_) return fail("disabled");
  std::optional<std::int64_t> deadline;
  if (limit) deadline = channel_->timing.now_ms() + limit->count();

  auto slot = std::make_shared<ReplySlot>();
  Reply reply(slot);
  if (!call_directly(*channel_, method, params, reply) &&
      !channel_->send(detail::Call{std::move(reply), std::string(method), std::move(params)})) {
    return fail("disabled");
  }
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
