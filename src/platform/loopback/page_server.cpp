#include "platform/loopback/page_server.h"

#include <openssl/crypto.h>

#include "base/random.h"
#include "base/resources.h"
#include "platform/http/server.h"
#include "platform/pages.h"

namespace quimbly::platform::loopback {
namespace {

using http::Exchange;
using http::kPlainText;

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

// The loopback routes over the HTTP core: the pages, the command bridge, the event streams.
class LoopbackPageServer final : public PageServer {
 public:
  LoopbackPageServer(Hooks hooks, Limits limits) : hooks_(std::move(hooks)), limits_(limits), secret_(random::hex(32)) {}

  // The core goes first: its threads, which run the routes, are joined before the hooks go.
  ~LoopbackPageServer() override { core_.reset(); }

  Status listen(clock::Clock& clock) {
    http::Limits limits{
        .max_header_bytes = limits_.max_header_bytes,
        .max_body_bytes = limits_.max_body_bytes,
        .request_deadline = limits_.request_deadline,
        .answer_deadline = limits_.answer_deadline,
        .max_connections = limits_.max_connections,
        .max_streams = limits_.max_streams,
        .max_streams_per_group = limits_.max_streams_per_window,
    };
    const http::Setup setup{.name = "page", .address = "127.0.0.1"};
    core_ = QUIMBLY_TRY(http::Server::start(setup, [this](Exchange& exchange) { route(exchange); }, limits, clock));
    return ok();
  }

  std::uint16_t port() const override { return core_->port(); }
  const std::string& secret() const override { return secret_; }

  std::string page_url(std::string_view label, std::string_view page) const override {
    return fmt::format("http://127.0.0.1:{}/{}#window={}&secret={}", port(), page, label, secret_);
  }

  void deliver(std::optional<std::string_view> label, std::string_view event,
               const json::Record& payload) override {
    core_->push(label, fmt::format("event: {}\ndata: {}\n\n", event, json::compact(payload)));
  }

  std::size_t stream_count(std::optional<std::string_view> label) const override {
    return core_->stream_count(label);
  }

 private:
  // ---- The routes, on the core's thread ------------------------------------------------------------

  static bool host_allowed(std::string_view host, std::uint16_t port) {
    const std::string digits = std::to_string(port);
    return host == "127.0.0.1:" + digits || host == "localhost:" + digits || host == "127.0.0.1" ||
           host == "localhost";
  }

  // What a call of `command` may need beyond the defaults.
  CallBounds bounds(std::string_view command) const { return hooks_.bounds ? hooks_.bounds(command) : CallBounds{}; }

  // The most bytes a call of `command` may send as its body.
  std::size_t body_limit(std::string_view command) const {
    const std::size_t stated = bounds(command).max_body_bytes;
    return stated == 0 ? limits_.max_body_bytes : stated;
  }

  void route(Exchange& exchange) {
    if (exchange.header_count("Host") != 1 || !host_allowed(exchange.header("Host"), exchange.port())) {
      return exchange.refuse(403, "forbidden host");
    }
    const std::string_view path = exchange.path();
    const std::string_view method = exchange.method();

    if (path == "/ipc/invoke" || path == "/ipc/emit") {
      if (method != "POST") return exchange.refuse(404, "not found");
      return begin_call(exchange, path == "/ipc/invoke");
    }
    if (path == "/ipc/events") {
      if (method != "GET") return exchange.refuse(404, "not found");
      return open_stream(exchange);
    }
    if (method == "GET") {
      if (path.starts_with(kFiles)) return serve_file(exchange, path.substr(kFiles.size()));
      if (path == "/") return serve_packed(exchange, "frontend/quimbly.html");
      if (auto resource = page_resource(path.substr(1))) return serve_packed(exchange, *resource);
    }
    exchange.refuse(404, "not found");
  }

  void begin_call(Exchange& exchange, bool invoke) {
    if (!same_secret(exchange.header("X-Quimbly-Secret"), secret_)) return exchange.refuse(403, "forbidden");
    exchange.protect();
    std::string label(exchange.header("X-Quimbly-Window"));
    if (!is_label(label)) return exchange.refuse(400, "missing or invalid X-Quimbly-Window");
    // The body's size is bounded before any of it is read: by the command the header names (which the
    // body must name too), else by the default.
    std::optional<std::string> declared;
    if (invoke && exchange.header_count("X-Quimbly-Command") > 0) declared = std::string(exchange.header("X-Quimbly-Command"));
    const std::size_t limit = declared ? body_limit(*declared) : limits_.max_body_bytes;
    exchange.read_body(limit, [this, invoke, label = std::move(label), declared = std::move(declared)](
                                  Exchange& read, std::string body) {
      invoke ? run_invoke(read, body, label, declared) : run_emit(read, body, label);
    });
  }

  void run_invoke(Exchange& exchange, std::string_view text, const std::string& label,
                  const std::optional<std::string>& declared) {
    auto body = json::parse(text);
    if (!body || !body->is_object() || !body->contains("command") || !(*body)["command"].is_string()) {
      return exchange.refuse(400, "expected {\"command\": name, \"args\": {...}}");
    }
    json::Value args = body->value("args", json::Value::object());
    if (args.is_null()) args = json::Value::object();
    if (!args.is_object()) return exchange.refuse(400, "args must be an object");
    std::string command = (*body)["command"].get<std::string>();
    if (declared && *declared != command) {
      return exchange.refuse(400, "X-Quimbly-Command does not name the body's command");
    }

    http::Reply reply = exchange.await(bounds(command).answers_late);
    auto sink = [reply](Result<json::Record> outcome) {
      reply.send([outcome = std::move(outcome)](Exchange& answered) mutable {
        json::Record answer;
        if (outcome) {
          answer["ok"] = std::move(*outcome);
        } else {
          answer["error"] = outcome.error();
        }
        answered.respond(200, json::compact(answer), "application/json");
      });
    };
    Answer answer(command, std::move(sink));
    try {
      hooks_.invoke(Invocation{std::move(command), std::move(args), label, std::move(answer)});
    } catch (...) {
      // The call's Answer, dropped on the way out, answers the page that it ended without an answer.
    }
  }

  void run_emit(Exchange& exchange, std::string_view text, const std::string& label) {
    auto body = json::parse(text);
    if (!body || !body->is_object() || !body->contains("event") || !(*body)["event"].is_string()) {
      return exchange.refuse(400, "expected {\"event\": name, \"payload\": value}");
    }
    hooks_.page_event(PageEvent{label, (*body)["event"].get<std::string>(), body->value("payload", json::Value())});
    exchange.respond(204, "", "");
  }

  // A page file is the user's, not the program's: only pages holding the secret (in the query, since an
  // image cannot send headers) are answered. The file handler reads it on a worker.
  void serve_file(Exchange& exchange, std::string_view name) {
    if (!same_secret(http::query_value(exchange.query(), "secret"), secret_)) {
      return exchange.refuse(403, "forbidden");
    }
    exchange.protect();
    if (!exchange.whole()) return exchange.refuse(400, "bad request");
    http::Reply reply = exchange.await();
    auto answer = [reply](Result<PageFile> file) {
      reply.send([file = std::move(file)](Exchange& answered) mutable {
        if (!file) return answered.refuse(404, "not found");
        answered.respond_with(200, std::move(file->bytes), file->type, policy());
      });
    };
    if (!hooks_.file) return answer(fail("no page files"));
    hooks_.file(std::string(name), std::move(answer));
  }

  void open_stream(Exchange& exchange) {
    const std::string_view query = exchange.query();
    if (!same_secret(http::query_value(query, "secret"), secret_)) return exchange.refuse(403, "forbidden");
    exchange.protect();
    std::string label = http::query_value(query, "window");
    if (!is_label(label)) return exchange.refuse(400, "missing or invalid window");
    if (!hooks_.has_window || !hooks_.has_window(label)) return exchange.refuse(404, "no such window");
    if (!exchange.whole()) return exchange.refuse(400, "bad request");
    if (!exchange.open_stream(std::move(label))) return exchange.refuse(503, "too many event streams");
  }

  // Any packed file by its full path.
  static void serve_packed(Exchange& exchange, const std::string& path) {
    auto bytes = resources::find(path);
    if (!bytes) return exchange.refuse(404, "not found");
    exchange.respond_with(200, std::string(*bytes), page_content_type(path), policy());
  }

  // Pages served here are held to the policy of the desktop's own web views.
  static http::Headers policy() { return {{"Content-Security-Policy", kPageSecurityPolicy}}; }

  Hooks hooks_;
  const Limits limits_;
  const std::string secret_;
  std::unique_ptr<http::Server> core_;
};

}  // namespace

Result<std::unique_ptr<PageServer>> PageServer::start(Hooks hooks, Limits limits, clock::Clock& clock) {
  auto server = std::make_unique<LoopbackPageServer>(std::move(hooks), limits);
  if (auto listened = server->listen(clock); !listened) return fail(listened.error());
  return std::unique_ptr<PageServer>(std::move(server));
}

}  // namespace quimbly::platform::loopback
