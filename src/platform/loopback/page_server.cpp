#include "platform/loopback/page_server.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <thread>

#include <httplib.h>
#include <openssl/crypto.h>

#include "base/random.h"
#include "base/resources.h"

namespace quimbly::platform {
namespace {

constexpr std::string_view kPageRoot = "frontend/";

// One open event stream of one window's page.
struct Stream {
  std::string label;
  std::deque<std::string> queue;  // formatted server-sent events
  bool closed = false;
};

std::string_view content_type(std::string_view path) {
  auto ends = [&](std::string_view suffix) { return path.ends_with(suffix); };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js") || ends(".mjs")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".json")) return "application/json";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".webp")) return "image/webp";
  if (ends(".woff2")) return "font/woff2";
  return "application/octet-stream";
}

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

void refuse(httplib::Response& response, int status, std::string_view text) {
  response.status = status;
  response.set_content(std::string(text), "text/plain; charset=utf-8");
}

class LoopbackPageServer final : public PageServer {
 public:
  LoopbackPageServer(Hooks hooks, Limits limits) : hooks_(std::move(hooks)), secret_(random::hex(32)) {
    // Every open event stream holds a worker for its lifetime; leave room for the calls.
    server_.new_task_queue = [] { return new httplib::ThreadPool(64); };
    server_.set_payload_max_length(limits.max_body_bytes);
    server_.set_keep_alive_max_count(1000);
    server_.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
      return check_host(request, response);
    });
    server_.Get("/", [](const httplib::Request&, httplib::Response& response) { serve(response, "index.html"); });
    server_.Get("/index.html", [](const httplib::Request&, httplib::Response& response) {
      serve(response, "index.html");
    });
    server_.Get(R"(/assets/(.+))", [](const httplib::Request& request, httplib::Response& response) {
      serve(response, "assets/" + request.matches[1].str());
    });
    server_.Post("/ipc/invoke", [this](const httplib::Request& request, httplib::Response& response) {
      handle_invoke(request, response);
    });
    server_.Post("/ipc/emit", [this](const httplib::Request& request, httplib::Response& response) {
      handle_emit(request, response);
    });
    server_.Get("/ipc/events", [this](const httplib::Request& request, httplib::Response& response) {
      handle_events(request, response);
    });
  }

  ~LoopbackPageServer() override {
    {
      std::lock_guard guard(mutex_);
      stopping_ = true;
      for (auto& stream : streams_) stream->closed = true;
    }
    changed_.notify_all();
    server_.stop();
    if (listener_.joinable()) listener_.join();
  }

  Status listen() {
    int port = server_.bind_to_any_port("127.0.0.1");
    if (port <= 0) return fail("page server: cannot listen on 127.0.0.1");
    port_ = static_cast<std::uint16_t>(port);
    // The socket listens from here on; calls wait in its backlog until the accept loop runs.
    listener_ = std::thread([this] {
      if (!server_.listen_after_bind()) listen_failed_ = true;
    });
    // `stop` only ends a loop that is already running: wait for it, so that a server dropped right
    // after starting cannot leave the loop running and its thread unjoinable.
    while (!server_.is_running()) {
      if (listen_failed_.load()) return fail("page server: cannot listen on 127.0.0.1");
      std::this_thread::yield();
    }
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
    {
      std::lock_guard guard(mutex_);
      for (auto& stream : streams_) {
        if (!label || stream->label == *label) stream->queue.push_back(message);
      }
    }
    changed_.notify_all();
  }

  std::size_t stream_count(std::optional<std::string_view> label) const override {
    std::lock_guard guard(mutex_);
    std::size_t n = 0;
    for (const auto& stream : streams_) n += (!label || stream->label == *label) ? 1 : 0;
    return n;
  }

 private:
  httplib::Server::HandlerResponse check_host(const httplib::Request& request, httplib::Response& response) {
    std::string host = request.get_header_value("Host");
    const std::string port = std::to_string(port_);
    bool allowed = host == "127.0.0.1:" + port || host == "localhost:" + port || host == "127.0.0.1" ||
                   host == "localhost";
    if (!allowed) {
      refuse(response, 403, "forbidden host");
      return httplib::Server::HandlerResponse::Handled;
    }
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_header("Cache-Control", "no-store");
    return httplib::Server::HandlerResponse::Unhandled;
  }

  static void serve(httplib::Response& response, const std::string& path) {
    auto bytes = resources::find(std::string(kPageRoot) + path);
    if (!bytes) return refuse(response, 404, "not found");
    response.set_content(std::string(*bytes), std::string(content_type(path)));
  }

  bool authorized(const httplib::Request& request, httplib::Response& response) {
    if (!same_secret(request.get_header_value("X-Quimbly-Secret"), secret_)) {
      refuse(response, 403, "forbidden");
      return false;
    }
    return true;
  }

  // The calling window's label from the header; 400 when it is not one.
  std::optional<std::string> window_of(const httplib::Request& request, httplib::Response& response) {
    std::string label = request.get_header_value("X-Quimbly-Window");
    if (!is_label(label)) {
      refuse(response, 400, "missing or invalid X-Quimbly-Window");
      return std::nullopt;
    }
    return label;
  }

  void handle_invoke(const httplib::Request& request, httplib::Response& response) {
    if (!authorized(request, response)) return;
    auto window = window_of(request, response);
    if (!window) return;
    auto body = json::parse(request.body);
    if (!body || !body->is_object() || !body->contains("command") || !(*body)["command"].is_string()) {
      return refuse(response, 400, "expected {\"command\": name, \"args\": {...}}");
    }
    json::Value args = body->value("args", json::Value::object());
    if (args.is_null()) args = json::Value::object();
    if (!args.is_object()) return refuse(response, 400, "args must be an object");

    std::promise<Result<json::Record>> outcome;
    auto answered = outcome.get_future();
    std::string command = (*body)["command"].get<std::string>();
    Answer answer(command, [&outcome](Result<json::Record> result) { outcome.set_value(std::move(result)); });
    hooks_.invoke(Invocation{command, std::move(args), *window, std::move(answer)});
    Result<json::Record> result = answered.get();

    json::Record reply;
    if (result) {
      reply["ok"] = std::move(*result);
    } else {
      reply["error"] = result.error();
    }
    response.set_content(json::compact(reply), "application/json");
  }

  void handle_emit(const httplib::Request& request, httplib::Response& response) {
    if (!authorized(request, response)) return;
    auto window = window_of(request, response);
    if (!window) return;
    auto body = json::parse(request.body);
    if (!body || !body->is_object() || !body->contains("event") || !(*body)["event"].is_string()) {
      return refuse(response, 400, "expected {\"event\": name, \"payload\": value}");
    }
    hooks_.page_event(PageEvent{*window, (*body)["event"].get<std::string>(), body->value("payload", json::Value())});
    response.status = 204;
  }

  void handle_events(const httplib::Request& request, httplib::Response& response) {
    if (!same_secret(request.get_param_value("secret"), secret_)) return refuse(response, 403, "forbidden");
    std::string label = request.get_param_value("window");
    if (!is_label(label)) return refuse(response, 400, "missing or invalid window");

    auto stream = std::make_shared<Stream>();
    stream->label = label;
    stream->queue.push_back("retry: 1000\n\n");
    {
      std::lock_guard guard(mutex_);
      if (stopping_) return refuse(response, 503, "stopping");
      streams_.push_back(stream);
    }
    response.set_header("Cache-Control", "no-store");
    response.set_chunked_content_provider(
        "text/event-stream",
        [this, stream](std::size_t, httplib::DataSink& sink) {
          std::unique_lock lock(mutex_);
          // A comment line every 15 s keeps idle connections open through proxies and detects gone pages.
          changed_.wait_for(lock, std::chrono::seconds(15), [&] { return stream->closed || !stream->queue.empty(); });
          if (stream->closed) return false;
          std::deque<std::string> batch;
          batch.swap(stream->queue);
          lock.unlock();
          if (batch.empty()) batch.push_back(": keep-alive\n\n");
          for (const auto& message : batch) {
            if (!sink.write(message.data(), message.size())) return false;
          }
          return true;
        },
        [this, stream](bool) {
          std::lock_guard guard(mutex_);
          streams_.remove(stream);
        });
  }

  Hooks hooks_;
  const std::string secret_;
  httplib::Server server_;
  std::thread listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> listen_failed_{false};

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::list<std::shared_ptr<Stream>> streams_;
  bool stopping_ = false;
};

}  // namespace

Result<std::unique_ptr<PageServer>> PageServer::start(Hooks hooks, Limits limits) {
  auto server = std::make_unique<LoopbackPageServer>(std::move(hooks), limits);
  if (auto listened = server->listen(); !listened) return fail(listened.error());
  return std::unique_ptr<PageServer>(std::move(server));
}

}  // namespace quimbly::platform
