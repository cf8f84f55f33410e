#include "platform/loopback/page_server.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <openssl/crypto.h>

#include "base/percent.h"
#include "base/random.h"
#include "base/resources.h"
#include "platform/pages.h"
#include "platform/thread_name.h"

namespace quimbly::platform::loopback {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// A comment line this often keeps an idle event stream open through proxies and finds pages that left.
constexpr std::int64_t kStreamKeepAliveMs = 15'000;
// Events waiting for a page that does not read them; past this its stream is closed.
constexpr std::size_t kStreamBacklogBytes = 1 << 20;

// How long a closing server waits for the responses it is still writing.
constexpr auto kClosingGrace = std::chrono::seconds(1);

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::string_view kFiles = "/files/";  // the page files' addresses

bool same_secret(std::string_view given, std::string_view secret) {
  return given.size() == secret.size() && CRYPTO_memcmp(given.data(), secret.data(), secret.size()) == 0;
}

// Labels are short names of lower-case letters, digits and hyphens ("pet", "snip-3-1").
bool is_label(std::string_view label) {
  if (label.empty() || label.size() > 64) return false;
  for (char c : label) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// The first value of `name` in a query string ("" when absent).
std::string query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    std::size_t end = query.find('&');
    std::string_view pair = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    std::size_t equals = pair.find('=');
    if (pair.substr(0, equals) == name) {
      return equals == std::string_view::npos ? std::string() : percent::decoded(pair.substr(equals + 1), true);
    }
  }
  return "";
}

// One chunk of a chunked response body.
std::string chunk(std::string_view data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); }

// Lets answers and deliveries reach the server's thread from any thread, for as long as it runs; an
// Answer can outlive the server, and then its answer goes nowhere.
class Mailbox {
 public:
  explicit Mailbox(asio::io_context& io) : io_(&io) {}

  template <class Task>
  void post(Task&& task) {
    std::lock_guard guard(mutex_);
    if (io_ != nullptr) asio::post(*io_, std::forward<Task>(task));
  }

  void close() {
    std::lock_guard guard(mutex_);
    io_ = nullptr;
  }

 private:
  std::mutex mutex_;
  asio::io_context* io_;
};

// Waits on the Clock for the earliest deadline and then calls `fire`. A thread of its own, because
// waiting goes through the Clock, which a test moves instead of sleeping.
class Ticker {
 public:
  Ticker(clock::Clock& clock, std::function<void()> fire) : clock_(clock), fire_(std::move(fire)) {}
  ~Ticker() { stop(); }

  void start() {
    thread_ = std::thread([this] { run(); });
  }

  void stop() {
    {
      std::lock_guard guard(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // The earliest deadline is now `at` (none: nothing to wait for).
  void aim(std::optional<std::int64_t> at) {
    {
      std::lock_guard guard(mutex_);
      if (at_ == at) return;
      at_ = at;
      moved_ = true;
    }
    changed_.notify_all();
  }

 private:
  void run() {
    name_this_thread("page ticker");
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      moved_ = false;
      if (!at_) {
        changed_.wait(lock, [this] { return stopping_ || moved_; });
        continue;
      }
      if (clock_.wait_until(lock, changed_, *at_, [this] { return stopping_ || moved_; })) continue;
      // The server aims again once it has handled what is due.
      at_.reset();
      lock.unlock();
      fire_();
      lock.lock();
    }
  }

  clock::Clock& clock_;
  std::function<void()> fire_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::int64_t> at_;
  bool moved_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

class LoopbackPageServer;

// What a connection is doing; decides what its deadline means.
enum class Phase {
  request,   // waiting for a request or reading it
  answer,    // a call waits for its answer
  respond,   // writing a response
  stream,    // an event stream
  linger,    // refused: its response is out, the rest of what it sends is drained before closing
};

// One client connection. Lives on the server's thread only, owned by the server's list of open
// connections while open and by its pending operations.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(LoopbackPageServer& server, tcp::socket socket);

  void start();
  void close();
  // Its deadline has passed.
  void expired();
  // The answer of call number `serial`.
  void answered(std::uint64_t serial, Result<json::Record> outcome);
  // The answer of page-file request number `serial`.
  void file_answered(std::uint64_t serial, Result<PageFile> file);
  // Queues one formatted server-sent event on this stream.
  void push(std::string_view message);

  const std::string& label() const { return label_; }
  // Writing a response to a request.
  bool responding() const { return phase_ == Phase::respond; }

  // Places in the server's lists, kept by the server.
  std::list<std::shared_ptr<Connection>>::iterator open_at;
  std::optional<std::list<Connection*>::iterator> spare_at;
  std::optional<std::multimap<std::int64_t, Connection*>::iterator> due_at;
  std::optional<std::list<Connection*>::iterator> stream_at;

 private:
  void read_header();
  void find_header_end();
  void on_header();
  void on_read_error(beast::error_code error);
  void route();
  void begin_call(bool invoke);
  void on_body(beast::error_code error);
  void run_invoke();
  void run_emit();
  void open_stream(std::string_view query);
  void serve_file(std::string_view name, std::string_view query);
  // Any packed file by its full path.
  void serve_packed(const std::string& path);
  void refuse(http::status status, std::string_view text);
  void respond(http::status status, std::string body, std::string_view type, bool may_keep_open = true);
  void on_written(beast::error_code error);
  void finish();
  void drain();
  void write_stream();
  void watch_stream();
  void fail_internal();
  void deadline_in(std::int64_t ms);

  LoopbackPageServer& server_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;  // holds at most a header block
  std::size_t scanned_ = 0;    // of the buffer, searched for the header block's end
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> response_;
  Phase phase_ = Phase::request;
  bool closed_ = false;
  bool invoke_ = false;   // the current call is an invoke (else an emit)
  // The command the current invoke's header named (X-Quimbly-Command); its body must name the same.
  std::optional<std::string> declared_;
  std::uint64_t serial_ = 0;
  std::string label_;
  std::string waiting_;  // stream bytes not yet handed to the socket
  std::string sending_;  // stream bytes being written
  bool writing_ = false;
  std::size_t drained_ = 0;
  std::array<char, 4096> scrap_{};
};

class LoopbackPageServer final : public PageServer {
 public:
  LoopbackPageServer(Hooks hooks, Limits limits, clock::Clock& clock)
      : hooks_(std::move(hooks)),
        limits_(sane(limits)),
        clock_(clock),
        secret_(random::hex(32)),
        mailbox_(std::make_shared<Mailbox>(io_)),
        ticker_(clock, [this] { asio::post(io_, [this] { sweep(); }); }) {}

  ~LoopbackPageServer() override {
    mailbox_->close();
    ticker_.stop();
    if (thread_.joinable()) {
      // Answers already given are written out first, so that a call that ends the program (quit_app)
      // still reaches its page. Everything else closes at once; a peer too slow to take its answer is
      // cut off after a short grace.
      asio::post(io_, [this] { begin_closing(); });
      work_.reset();
      std::unique_lock lock(ran_out_mutex_);
      ran_out_changed_.wait_for(lock, kClosingGrace, [this] { return ran_out_; });
    }
    io_.stop();
    if (thread_.joinable()) thread_.join();
    // Only this thread is left: close what is open while the lists still exist. Operations still
    // pending are dropped with the io_context, and the connections they hold with them.
    beast::error_code ignored;
    acceptor_.close(ignored);
    while (!open_.empty()) {
      auto connection = open_.front();
      connection->close();
    }
  }

  Status listen() {
    beast::error_code error;
    tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    acceptor_.open(endpoint.protocol(), error);
    if (!error) acceptor_.bind(endpoint, error);
    if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
    if (!error) port_ = acceptor_.local_endpoint(error).port();
    if (error) return fail("page server: cannot listen on 127.0.0.1");
    accept();
    ticker_.start();
    thread_ = std::thread([this] { run(); });
    return ok();
  }

  std::uint16_t port() const override { return port_; }
  const std::string& secret() const override { return secret_; }

  std::string page_url(std::string_view label, std::string_view page) const override {
    return fmt::format("http://127.0.0.1:{}/{}#window={}&secret={}", port_, page, label, secret_);
  }

  void deliver(std::optional<std::string_view> label, std::string_view event,
               const json::Record& payload) override {
    std::string message = fmt::format("event: {}\ndata: {}\n\n", event, json::compact(payload));
    std::optional<std::string> target;
    if (label) target.emplace(*label);
    mailbox_->post([this, target = std::move(target), message = std::move(message)] {
      std::vector<std::shared_ptr<Connection>> reached;
      for (const auto& [stream_label, streams] : streams_) {
        if (target && stream_label != *target) continue;
        for (Connection* stream : streams) reached.push_back(stream->shared_from_this());
      }
      for (const auto& stream : reached) stream->push(message);
    });
  }

  std::size_t stream_count(std::optional<std::string_view> label) const override {
    std::lock_guard guard(counts_mutex_);
    if (!label) {
      std::size_t n = 0;
      for (const auto& [name, count] : stream_counts_) n += count;
      return n;
    }
    auto found = stream_counts_.find(*label);
    return found == stream_counts_.end() ? 0 : found->second;
  }

  // ---- For the connections, on the server's thread ------------------------------------------------

  const Hooks& hooks() const { return hooks_; }
  const Limits& limits() const { return limits_; }
  const std::string& secret_text() const { return secret_; }
  const std::shared_ptr<Mailbox>& mailbox() const { return mailbox_; }
  // The server is being destroyed: connections close as soon as their response is out.
  bool closing() const { return closing_; }
  std::int64_t now_ms() const { return clock_.now_ms(); }

  bool host_allowed(std::string_view host) const {
    const std::string port = std::to_string(port_);
    return host == "127.0.0.1:" + port || host == "localhost:" + port || host == "127.0.0.1" ||
           host == "localhost";
  }

  void set_deadline(Connection& connection, std::int64_t at) {
    clear_deadline(connection);
    connection.due_at = due_.emplace(at, &connection);
    if (*connection.due_at == due_.begin()) ticker_.aim(at);
  }

  void clear_deadline(Connection& connection) {
    if (!connection.due_at) return;
    due_.erase(*connection.due_at);
    connection.due_at.reset();
  }

  // Marks `connection` as one that may be closed to make room (it carries no call with the secret),
  // or not. Each mark puts it last in line.
  void set_spare(Connection& connection, bool spare) {
    if (connection.spare_at) {
      spare_.erase(*connection.spare_at);
      connection.spare_at.reset();
    }
    if (spare) connection.spare_at = spare_.insert(spare_.end(), &connection);
  }

  bool has_window(std::string_view label) const { return hooks_.has_window && hooks_.has_window(label); }

  // What a call of `command` may need beyond the defaults.
  CallBounds bounds(std::string_view command) const { return hooks_.bounds ? hooks_.bounds(command) : CallBounds{}; }

  // The most bytes a call of `command` may send as its body.
  std::size_t body_limit(std::string_view command) const {
    const std::size_t stated = bounds(command).max_body_bytes;
    return stated == 0 ? limits_.max_body_bytes : stated;
  }

  // Takes `connection` in as an event stream of its label. A label that has its most streams gives up
  // its oldest; otherwise, when the streams' budget is spent, false: the stream is refused.
  bool add_stream(Connection& connection) {
    auto found = streams_.find(connection.label());
    const bool label_full = found != streams_.end() && found->second.size() >= limits_.max_streams_per_window;
    if (!label_full && stream_total_ >= limits_.max_streams) return false;
    for (;;) {
      found = streams_.find(connection.label());
      if (found == streams_.end() || found->second.size() < limits_.max_streams_per_window) break;
      auto oldest = found->second.front()->shared_from_this();
      oldest->close();  // may drop the label's list
    }
    auto& streams = streams_[connection.label()];
    connection.stream_at = streams.insert(streams.end(), &connection);
    ++stream_total_;
    std::lock_guard guard(counts_mutex_);
    ++stream_counts_[connection.label()];
    return true;
  }

  // Takes a closed connection off every list; the last one drops the server's hold on it.
  void forget(Connection& connection) {
    clear_deadline(connection);
    set_spare(connection, false);
    if (connection.stream_at) {
      auto found = streams_.find(connection.label());
      found->second.erase(*connection.stream_at);
      if (found->second.empty()) streams_.erase(found);
      connection.stream_at.reset();
      --stream_total_;
      std::lock_guard guard(counts_mutex_);
      if (--stream_counts_[connection.label()] == 0) stream_counts_.erase(connection.label());
    }
    open_.erase(connection.open_at);
  }

 private:
  static Limits sane(Limits limits) {
    using std::chrono::milliseconds;
    limits.request_deadline = std::max(limits.request_deadline, milliseconds(1));
    limits.answer_deadline = std::max(limits.answer_deadline, milliseconds(1));
    limits.max_connections = std::max<std::size_t>(limits.max_connections, 2);
    limits.max_streams = std::clamp<std::size_t>(limits.max_streams, 1, limits.max_connections - 1);
    limits.max_streams_per_window = std::max<std::size_t>(limits.max_streams_per_window, 1);
    limits.max_header_bytes = std::clamp<std::size_t>(limits.max_header_bytes, 1024, 1 << 20);
    return limits;
  }

  void run() {
    name_this_thread("page server");
    for (;;) {
      try {
        io_.run();
        break;
      } catch (...) {
        // A handler failed past its own guard; the others keep being served.
      }
    }
    std::lock_guard lock(ran_out_mutex_);
    ran_out_ = true;
    ran_out_changed_.notify_all();
  }

  // Stops taking connections and closes every open one that is not writing a response; those close
  // once it is written. With nothing left to do, the thread's loop runs out.
  void begin_closing() {
    closing_ = true;
    beast::error_code ignored;
    acceptor_.close(ignored);
    accept_retry_.cancel();
    std::vector<std::shared_ptr<Connection>> idle;
    for (const auto& connection : open_) {
      if (!connection->responding()) idle.push_back(connection);
    }
    for (const auto& connection : idle) connection->close();
  }

  void accept() {
    acceptor_.async_accept([this](beast::error_code error, tcp::socket socket) {
      if (error == asio::error::operation_aborted || !acceptor_.is_open()) return;
      if (error) {
        // Most likely out of descriptors: make room, or try again shortly.
        if (close_spare()) return accept();
        accept_retry_.expires_after(std::chrono::milliseconds(100));
        accept_retry_.async_wait([this](beast::error_code waited) {
          if (!waited) accept();
        });
        return;
      }
      if (open_.size() >= limits_.max_connections && !close_spare()) {
        // Every open connection carries a call with the secret: this one waits for none of them.
        beast::error_code ignored;
        socket.close(ignored);
        return accept();
      }
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto connection = std::make_shared<Connection>(*this, std::move(socket));
      connection->open_at = open_.insert(open_.end(), connection);
      connection->start();
      accept();
    });
  }

  // Closes the connection that has waited longest among those that may make room.
  bool close_spare() {
    if (spare_.empty()) return false;
    auto oldest = spare_.front()->shared_from_this();
    oldest->close();
    return true;
  }

  void sweep() {
    const std::int64_t now = clock_.now_ms();
    while (!due_.empty() && due_.begin()->first <= now) {
      auto connection = due_.begin()->second->shared_from_this();
      clear_deadline(*connection);
      connection->expired();
    }
    ticker_.aim(due_.empty() ? std::nullopt : std::optional(due_.begin()->first));
  }

  Hooks hooks_;
  const Limits limits_;
  clock::Clock& clock_;
  const std::string secret_;
  std::uint16_t port_ = 0;

  // Declared before everything that uses it, so it is destroyed last.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  tcp::acceptor acceptor_{io_};
  asio::steady_timer accept_retry_{io_};
  std::shared_ptr<Mailbox> mailbox_;

  // The server's thread only.
  std::list<std::shared_ptr<Connection>> open_;
  std::list<Connection*> spare_;  // may be closed to make room, longest waiting first
  std::multimap<std::int64_t, Connection*> due_;
  std::map<std::string, std::list<Connection*>, std::less<>> streams_;  // by label, oldest first
  std::size_t stream_total_ = 0;

  mutable std::mutex counts_mutex_;
  std::map<std::string, std::size_t, std::less<>> stream_counts_;

  bool closing_ = false;  // the server's thread only

  std::mutex ran_out_mutex_;
  std::condition_variable ran_out_changed_;
  bool ran_out_ = false;  // the thread's loop has returned

  Ticker ticker_;
  std::thread thread_;
};

// ---- Connection ----------------------------------------------------------------------------------

Connection::Connection(LoopbackPageServer& server, tcp::socket socket)
    : server_(server), socket_(std::move(socket)), buffer_(server.limits().max_header_bytes) {}

void Connection::deadline_in(std::int64_t ms) { server_.set_deadline(*this, server_.now_ms() + ms); }

void Connection::start() {
  phase_ = Phase::request;
  server_.set_spare(*this, true);
  deadline_in(server_.limits().request_deadline.count());
  read_header();
}

void Connection::close() {
  if (closed_) return;
  closed_ = true;
  auto self = shared_from_this();
  beast::error_code ignored;
  socket_.close(ignored);
  server_.forget(*this);
}

void Connection::read_header() {
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(server_.limits().max_header_bytes));
  // The body's limit is set once the header block has passed its checks.
  parser_->body_limit(boost::none);
  scanned_ = 0;
  find_header_end();
}

// Reads until the whole header block is in the buffer, which holds no more than the limit, and only
// then parses it: the parser alone would take complete fields as they come and not bound their sum.
void Connection::find_header_end() {
  std::string_view in(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  if (in.find("\r\n\r\n", scanned_) != std::string_view::npos) return on_header();
  scanned_ = in.size() < 3 ? 0 : in.size() - 3;
  const std::size_t room = buffer_.max_size() - buffer_.size();
  if (room == 0) return refuse(http::status::request_header_fields_too_large, "header too large");
  socket_.async_read_some(buffer_.prepare(std::min<std::size_t>(room, 16 << 10)),
                          [self = shared_from_this()](beast::error_code error, std::size_t n) {
                            if (self->closed_) return;
                            if (error) return self->close();  // gone, or closed here
                            self->buffer_.commit(n);
                            self->find_header_end();
                          });
}

void Connection::on_header() {
  beast::error_code error;
  buffer_.consume(parser_->put(buffer_.data(), error));
  if (!error && !parser_->is_header_done()) error = http::error::need_more;
  if (error) return on_read_error(error);
  try {
    route();
  } catch (...) {
    fail_internal();
  }
}

void Connection::on_read_error(beast::error_code error) {
  static const auto& http_errors = http::make_error_code(http::error::end_of_stream).category();
  if (error == http::error::header_limit) {
    return refuse(http::status::request_header_fields_too_large, "header too large");
  }
  if (error == http::error::body_limit) return refuse(http::status::payload_too_large, "body too large");
  if (error.category() == http_errors && error != http::error::end_of_stream &&
      error != http::error::partial_message) {
    return refuse(http::status::bad_request, "bad request");
  }
  close();  // gone, or closed here
}

void Connection::route() {
  const auto& request = parser_->get();
  if (request.count(http::field::host) != 1 || !server_.host_allowed(request[http::field::host])) {
    return refuse(http::status::forbidden, "forbidden host");
  }
  std::string_view target = request.target();
  std::size_t question = target.find('?');
  std::string_view path = target.substr(0, question);
  std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  const auto method = request.method();

  if (path == "/ipc/invoke" || path == "/ipc/emit") {
    if (method != http::verb::post) return refuse(http::status::not_found, "not found");
    return begin_call(path == "/ipc/invoke");
  }
  if (path == "/ipc/events") {
    if (method != http::verb::get) return refuse(http::status::not_found, "not found");
    return open_stream(query);
  }
  if (method == http::verb::get) {
    if (path.starts_with(kFiles)) return serve_file(path.substr(kFiles.size()), query);
    if (path == "/") return serve_packed("frontend/quimbly.html");
    if (auto resource = page_resource(path.substr(1))) return serve_packed(*resource);
  }
  refuse(http::status::not_found, "not found");
}

void Connection::begin_call(bool invoke) {
  const auto& request = parser_->get();
  if (!same_secret(request["X-Quimbly-Secret"], server_.secret_text())) {
    return refuse(http::status::forbidden, "forbidden");
  }
  server_.set_spare(*this, false);
  label_ = std::string(request["X-Quimbly-Window"]);
  if (!is_label(label_)) return refuse(http::status::bad_request, "missing or invalid X-Quimbly-Window");
  // The body's size is bounded before any of it is read: by the command the header names (which the
  // body must name too), else by the default.
  declared_.reset();
  if (invoke && request.find("X-Quimbly-Command") != request.end()) {
    declared_ = std::string(request["X-Quimbly-Command"]);
  }
  const std::size_t limit = declared_ ? server_.body_limit(*declared_) : server_.limits().max_body_bytes;
  if (auto length = parser_->content_length(); length && *length > limit) {
    return refuse(http::status::payload_too_large, "body too large");
  }
  invoke_ = invoke;
  if (parser_->is_done()) return on_body({});
  parser_->body_limit(limit);
  http::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code error, std::size_t) {
    self->on_body(error);
  });
}

void Connection::on_body(beast::error_code error) {
  if (closed_) return;
  if (error) return on_read_error(error);
  try {
    invoke_ ? run_invoke() : run_emit();
  } catch (...) {
    fail_internal();
  }
}

void Connection::run_invoke() {
  auto body = json::parse(parser_->get().body());
  parser_->get().body() = std::string();
  if (!body || !body->is_object() || !body->contains("command") || !(*body)["command"].is_string()) {
    return refuse(http::status::bad_request, "expected {\"command\": name, \"args\": {...}}");
  }
  json::Value args = body->value("args", json::Value::object());
  if (args.is_null()) args = json::Value::object();
  if (!args.is_object()) return refuse(http::status::bad_request, "args must be an object");
  std::string command = (*body)["command"].get<std::string>();
  if (declared_ && *declared_ != command) {
    return refuse(http::status::bad_request, "X-Quimbly-Command does not name the body's command");
  }

  phase_ = Phase::answer;
  ++serial_;
  if (server_.bounds(command).answers_late) {
    server_.clear_deadline(*this);
  } else {
    deadline_in(server_.limits().answer_deadline.count());
  }
  auto sink = [mailbox = server_.mailbox(), weak = weak_from_this(), serial = serial_](Result<json::Record> outcome) {
    mailbox->post([weak, serial, outcome = std::move(outcome)]() mutable {
      if (auto connection = weak.lock()) connection->answered(serial, std::move(outcome));
    });
  };
  Answer answer(command, std::move(sink));
  try {
    server_.hooks().invoke(Invocation{std::move(command), std::move(args), label_, std::move(answer)});
  } catch (...) {
    // The call's Answer, dropped on the way out, answers the page that it ended without an answer.
  }
}

void Connection::answered(std::uint64_t serial, Result<json::Record> outcome) {
  if (closed_ || phase_ != Phase::answer || serial != serial_) return;  // late: the page had its 504
  try {
    json::Record reply;
    if (outcome) {
      reply["ok"] = std::move(*outcome);
    } else {
      reply["error"] = outcome.error();
    }
    respond(http::status::ok, json::compact(reply), "application/json");
  } catch (...) {
    fail_internal();
  }
}

void Connection::run_emit() {
  auto body = json::parse(parser_->get().body());
  parser_->get().body() = std::string();
  if (!body || !body->is_object() || !body->contains("event") || !(*body)["event"].is_string()) {
    return refuse(http::status::bad_request, "expected {\"event\": name, \"payload\": value}");
  }
  server_.hooks().page_event(
      PageEvent{label_, (*body)["event"].get<std::string>(), body->value("payload", json::Value())});
  respond(http::status::no_content, "", "");
}

// A page file is the user's, not the program's: only pages holding the secret (in the query, since an
// image cannot send headers) are answered. The file handler reads it on a worker.
void Connection::serve_file(std::string_view name, std::string_view query) {
  if (!same_secret(query_value(query, "secret"), server_.secret_text())) {
    return refuse(http::status::forbidden, "forbidden");
  }
  server_.set_spare(*this, false);
  if (!parser_->is_done()) return refuse(http::status::bad_request, "bad request");
  phase_ = Phase::answer;
  ++serial_;
  deadline_in(server_.limits().answer_deadline.count());
  auto answer = [mailbox = server_.mailbox(), weak = weak_from_this(), serial = serial_](Result<PageFile> file) {
    mailbox->post([weak, serial, file = std::move(file)]() mutable {
      if (auto connection = weak.lock()) connection->file_answered(serial, std::move(file));
    });
  };
  if (!server_.hooks().file) return answer(fail("no page files"));
  server_.hooks().file(std::string(name), std::move(answer));
}

void Connection::file_answered(std::uint64_t serial, Result<PageFile> file) {
  if (closed_ || phase_ != Phase::answer || serial != serial_) return;  // late: the page had its 504
  if (!file) return refuse(http::status::not_found, "not found");
  try {
    respond(http::status::ok, std::move(file->bytes), file->type);
  } catch (...) {
    fail_internal();
  }
}

void Connection::open_stream(std::string_view query) {
  if (!same_secret(query_value(query, "secret"), server_.secret_text())) {
    return refuse(http::status::forbidden, "forbidden");
  }
  server_.set_spare(*this, false);
  label_ = query_value(query, "window");
  if (!is_label(label_)) return refuse(http::status::bad_request, "missing or invalid window");
  if (!server_.has_window(label_)) return refuse(http::status::not_found, "no such window");
  if (!parser_->is_done()) return refuse(http::status::bad_request, "bad request");
  if (!server_.add_stream(*this)) return refuse(http::status::service_unavailable, "too many event streams");

  phase_ = Phase::stream;
  server_.clear_deadline(*this);
  waiting_ =
      "HTTP/1.1 200 OK\r\n"
      "Content-Type: text/event-stream\r\n"
      "Cache-Control: no-store\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Transfer-Encoding: chunked\r\n"
      "\r\n";
  push("retry: 1000\n\n");
  watch_stream();
}

void Connection::push(std::string_view message) {
  if (closed_) return;
  waiting_ += chunk(message);
  if (waiting_.size() > kStreamBacklogBytes) return close();
  if (!writing_) write_stream();
}

void Connection::write_stream() {
  writing_ = true;
  sending_.swap(waiting_);
  waiting_.clear();
  deadline_in(server_.limits().request_deadline.count());
  asio::async_write(socket_, asio::buffer(sending_), [self = shared_from_this()](beast::error_code error, std::size_t) {
    if (self->closed_) return;
    if (error) return self->close();
    self->writing_ = false;
    self->sending_.clear();
    if (!self->waiting_.empty()) return self->write_stream();
    self->deadline_in(kStreamKeepAliveMs);
  });
}

// A page sends nothing on its stream: anything that arrives, or its end, closes the stream.
void Connection::watch_stream() {
  socket_.async_read_some(asio::buffer(scrap_), [self = shared_from_this()](beast::error_code, std::size_t) {
    self->close();
  });
}

void Connection::serve_packed(const std::string& path) {
  auto bytes = resources::find(path);
  if (!bytes) return refuse(http::status::not_found, "not found");
  respond(http::status::ok, std::string(*bytes), page_content_type(path));
}

void Connection::refuse(http::status status, std::string_view text) {
  respond(status, std::string(text), kPlainText);
}

// A failure inside the server: the page gets a fixed text, never what went wrong.
void Connection::fail_internal() {
  if (closed_) return;
  if (phase_ == Phase::request || phase_ == Phase::answer) {
    try {
      respond(http::status::internal_server_error, "internal error", kPlainText, false);
      return;
    } catch (...) {
    }
  }
  close();
}

void Connection::respond(http::status status, std::string body, std::string_view type, bool may_keep_open) {
  const bool request_read = parser_ && parser_->is_header_done();
  response_ = http::response<http::string_body>();
  response_.result(status);
  response_.version(request_read ? parser_->get().version() : 11);
  response_.set("X-Content-Type-Options", "nosniff");
  response_.set(http::field::cache_control, "no-store");
  if (!type.empty()) response_.set(http::field::content_type, type);
  response_.body() = std::move(body);
  // A request whose body is left unread cannot be followed by another on the same connection.
  response_.keep_alive(may_keep_open && request_read && parser_->is_done() && parser_->get().keep_alive());
  if (status != http::status::no_content) response_.prepare_payload();

  phase_ = Phase::respond;
  deadline_in(server_.limits().request_deadline.count());
  http::async_write(socket_, response_, [self = shared_from_this()](beast::error_code error, std::size_t) {
    self->on_written(error);
  });
}

void Connection::on_written(beast::error_code error) {
  if (closed_) return;
  if (error) return close();
  if (server_.closing()) {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    return close();
  }
  if (response_.keep_alive()) return start();
  finish();
}

// Ends a connection after its last response. When the request was not read whole, the rest of what the
// peer sends is read and dropped for a while first: closing with unread data resets the connection,
// and the peer could lose the response.
void Connection::finish() {
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  if (parser_ && parser_->is_done()) return close();
  phase_ = Phase::linger;
  server_.set_spare(*this, true);
  deadline_in(server_.limits().request_deadline.count());
  drained_ = buffer_.size();
  buffer_.clear();
  drain();
}

void Connection::drain() {
  socket_.async_read_some(asio::buffer(scrap_), [self = shared_from_this()](beast::error_code error, std::size_t n) {
    if (self->closed_) return;
    self->drained_ += n;
    if (error || self->drained_ > self->server_.limits().max_body_bytes) return self->close();
    self->drain();
  });
}

void Connection::expired() {
  if (closed_) return;
  switch (phase_) {
    case Phase::answer:
      ++serial_;  // its answer, should it still come, goes nowhere
      try {
        return respond(http::status::gateway_timeout, "no answer in time", kPlainText);
      } catch (...) {
        return close();
      }
    case Phase::stream:
      if (!writing_) return push(": keep-alive\n\n");
      return close();  // the page does not read
    case Phase::request:
    case Phase::respond:
    case Phase::linger:
      return close();
  }
}

}  // namespace

Result<std::unique_ptr<PageServer>> PageServer::start(Hooks hooks, Limits limits, clock::Clock& clock) {
  auto server = std::make_unique<LoopbackPageServer>(std::move(hooks), limits, clock);
  if (auto listened = server->listen(); !listened) return fail(listened.error());
  return std::unique_ptr<PageServer>(std::move(server));
}

}  // namespace quimbly::platform::loopback
