// One HTTP/1.1 server core: the connections, their limits and their deadlines, for a server that brings
// its own routes.
//
// A server gives the core its address, its limits and one route. The core takes connections, reads each
// request's header block and hands it to the route, which decides what becomes of the request: an answer
// at once, its body read first (`Exchange::read_body`), an answer from another thread
// (`Exchange::await`), its body read in pieces on another thread while it arrives and then an answer
// from there (`Exchange::stream_body`), a body poured from a file or a pipe as the peer takes it
// (`Exchange::respond_poured`), or an event stream held open (`Exchange::open_stream`). A connection carries one
// request after another while both sides keep it open.
//
// Any peer that can reach the address may be hostile, so everything it can make the core hold is bounded:
//  - The whole header block is capped (431) before it is parsed; the route sees a request only once its
//    header block is in, so it can refuse it before any of its body is read.
//  - Every body, chunked ones too, is capped by the route's limit for it (413) and refused as soon as it
//    is known to be too long, so the core never holds more than the cap. A refused request's body is
//    drained for a bounded time and size before its connection closes, so that the peer reads the
//    refusal.
//  - A request has one deadline from the moment the core waits for it (not renewed by each byte);
//    a connection that has not delivered its request, or does not read its response, by then is closed.
//    Only a streamed body the route has agreed to take may last longer, as long as it keeps coming
//    (`Exchange::stream_body`).
//  - Open connections are capped, in all and (when the server says so) per peer address. When full, a new connection closes the one that has waited longest
//    among those the route has not protected (`Exchange::protect`: idle, still sending its header
//    block, being refused), so connections others hold open cannot keep a legitimate request out. When
//    every open connection is protected, the new one is closed. A peer at its own cap makes room only
//    among its own connections, so one peer cannot crowd out another.
//  - A request that waits for an answer gets 504 once `Limits::answer_deadline` passes, unless the route
//    says its answer may come late; an answer after that goes nowhere. While it waits its socket is
//    watched: a peer that closes its end frees the connection's place at once, whatever it sent before
//    (a header block's worth of it is kept for its next request; past that the rest is dropped, the
//    connection closes after the answer, and past a body's limit at once).
//  - Long waits (`Exchange::await_long`: a long poll) have a cap in all, below the connections' cap, and
//    a cap per peer address, so that peers holding long polls always leave room for another peer.
//  - The body's framing is taken only when it is unambiguous: a Transfer-Encoding other than exactly
//    "chunked", one beside a Content-Length, or one in an HTTP/1.0 request (which knows no chunks) is
//    refused (400) and the connection closed, since a peer and a proxy between could read such a
//    request's end in different places.
//  - Event streams have a budget of their own, smaller than the connections' cap, and a cap per group
//    (a new stream of a full group closes the group's oldest). A stream that stops reading is closed
//    once its backlog passes a bound, or once a write has not gone out by the request deadline.
//  - No exception text reaches a response: a failure in a route answers a fixed short text (500).
// Every deadline is taken from the core's Clock, so tests move time instead of waiting. The listener and
// every connection are close-on-exec: no program started meanwhile keeps them, so a server that is gone has
// let its port go.
//
// Threads: the core's work is done by a fixed pool of two threads, whatever the number of connections:
// one runs every connection (and the route), one waits on the Clock for the next deadline. The route is
// called on the first and must hand blocking work off rather than block it. `push` and `stream_count` may
// be called from any thread, and a Reply may be sent from any thread, even after the server is gone (it
// then goes nowhere). Destroying the server writes out the answers already given (for a short grace),
// closes every connection and joins its threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/result.h"

namespace quimbly::platform::http {

inline constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

struct Limits {
  std::size_t max_header_bytes = 16 << 10;  // request line and every header field together
  // A body's cap when the route states none, and how much of a refused request's body is drained.
  std::size_t max_body_bytes = 1 << 20;
  // From the moment the core waits for a request until it is read whole; also the bound for writing a
  // response, and for a refused request's body to drain.
  std::chrono::milliseconds request_deadline{10'000};
  // How long a request may wait for its answer before it answers 504 (one whose answer may come late: as
  // long as it takes).
  std::chrono::milliseconds answer_deadline{120'000};
  std::size_t max_connections = 256;  // event streams included
  // Open connections from one peer address; 0: no cap of their own.
  std::size_t max_connections_per_peer = 0;
  // Requests in a long wait (`Exchange::await_long`) in all, always fewer than `max_connections`; and
  // from one peer address (0: no cap of their own).
  std::size_t max_long_waits = 64;
  std::size_t max_long_waits_per_peer = 0;
  // Event streams of every group together; always fewer than `max_connections`, so the rest is left for
  // other requests.
  std::size_t max_streams = 64;
  std::size_t max_streams_per_group = 8;
  // Events waiting for a peer that does not read them; past this its stream is closed.
  std::size_t max_stream_backlog_bytes = 1 << 20;
  // A comment line this often keeps an idle event stream open through proxies and finds peers that left.
  std::chrono::milliseconds stream_keep_alive{15'000};
  // A streamed body's window is a pipe of the system's, into which the socket's bytes are spliced
  // without a copy (see BodyStream), where the system grants one; false: always the core's own memory.
  bool splice_streamed_bodies = true;
};

// A body and its media type.
struct Refusal {
  std::string body;
  std::string type;
};

// Where a server listens, what its threads and errors are called, and how it words the core's own
// refusals.
struct Setup {
  std::string name = "http";        // "page": threads "page server" and "page ticker"
  std::string address = "127.0.0.1";  // an IPv4 or IPv6 address of this machine
  std::uint16_t port = 0;           // 0: one the system picks
  // SO_REUSEADDR, so that a port whose last connections linger after a restart can be taken again. The
  // port is still never shared with another listener (no SO_REUSEPORT).
  bool reuse_address = false;
  // Called once, on the server's thread, when the listener fails for good (not for want of descriptors
  // or memory, which the core waits out); the server then takes no more connections. It must not
  // destroy the server.
  std::function<void()> listener_failed;
  // Writes the core's own refusals (a request it cannot read or whose framing is unclear, a header block
  // too large, a body it does not take, a failing route, no answer in time), given their status and the
  // core's short text, for a server whose peers read its answers in a form of their own; called on the
  // server's thread. None: the text itself, as plain text.
  std::function<Refusal(int status, std::string_view text)> refusal;
};

// Header fields a route adds to an answer, in order, beside the type and those the core sets itself.
using Headers = std::vector<std::pair<std::string, std::string>>;

class Exchange;

// A body the core sends as the peer takes it, from a descriptor it reads only as fast as the peer
// reads: a slow peer holds the reading back, so no more than one piece of the body is ever in memory.
struct Poured {
  files::Descriptor source;
  // Declared: `source` is a regular file holding this many bytes from its current offset, sent with its
  // Content-Length straight from the file by the system. A file that ends sooner ends the answer as an
  // error (the connection closes short of the length).
  std::optional<std::uint64_t> length;
  // Undeclared (no length): `source` (a pipe's reading end, say) is read to its end and sent chunked. At
  // its end `complete` says whether the body is whole: then the last chunk follows; if not, the
  // connection closes without it, so the peer sees a broken answer, never a short one that looks whole.
  std::function<bool()> complete;
};

// Answers a request that waits (`Exchange::await`), from any thread, once: `respond` runs on the
// server's thread with the request's exchange, as long as the request still waits for it. After its 504,
// after another answer, or once the server is gone, it goes nowhere.
class Reply {
 public:
  using Respond = std::function<void(Exchange&)>;

  Reply() = default;
  explicit Reply(std::function<void(Respond)> post) : post_(std::move(post)) {}

  void send(Respond respond) const {
    if (post_) post_(std::move(respond));
  }

 private:
  std::function<void(Respond)> post_;
};

// A request body read in pieces as it arrives (`Exchange::stream_body`), by one thread other than the
// server's. The core reads ahead at most kStreamWindow bytes and waits for the reader before it reads
// on, so a body of any length holds no more than that. The window is a pipe of the system's where one
// can be had (`Limits::splice_streamed_bodies`): the socket's bytes go into it with no copy, and
// `pour` writes them on into a file with one, fewer than a program's own read and write; otherwise it
// is a ring of the core's memory.
class BodyStream {
 public:
  // Errors of `read` besides "short": the body's deadline passed, the request was answered (or its
  // connection closed) before its body was read whole.
  static constexpr std::string_view kShort = "short";  // the peer stopped sending before the declared length
  static constexpr std::string_view kDeadline = "deadline";
  static constexpr std::string_view kClosed = "closed";

  virtual ~BodyStream() = default;
  // Waits until bytes of the body are in and moves at most `buffer.size()` of them into `buffer`: how
  // many; 0 once the whole body is read. (The core first reads on what the socket already holds, up to
  // a quarter of kStreamWindow, so that a fast sender does not wake the reader at every read.) Every
  // wait ends: the request's deadline, an answer or the server's end fail it.
  virtual Result<std::size_t> read(std::span<char> buffer) = 0;
  // As `read`, but lends the bytes instead of copying them into the reader's buffer: at most `most`, in
  // one piece (so possibly fewer than are in); empty once the whole body is read. The piece is the
  // reader's, untouched, until its next `lend`, `read` or `pour` (or until it lets the body go), which
  // gives it back, and counts against the window until then. From a ring it is where the core holds
  // the bytes (no copy); from a pipe it is copied out into memory of the body's. One reader at a time.
  virtual Result<std::span<const char>> lend(std::size_t most) = 0;
  // Waits as `read`, then writes at most `most` bytes of the body into the descriptor `out` (a file,
  // say) from where the core holds them, spliced by the system from a pipe: how many; 0 once the whole
  // body is read. The errors of `read`, or the system's text of a failed write ("No space left on
  // device (os error 28)"), whose bytes are then lost (the rest of the body follows). The cheapest way
  // to store a body.
  virtual Result<std::size_t> pour(int out, std::size_t most) = 0;
  // How many bytes of the body are in and not yet read: `read` takes that many without waiting. The
  // core holds at most kStreamWindow of them, and reads on only once the reader has taken some.
  virtual std::size_t available() = 0;
};

// What the core holds of a streamed body that its reader has not taken yet, at most.
inline constexpr std::size_t kStreamWindow = std::size_t{1} << 20;

// A streamed request: its body and the Reply that answers it.
struct Upload {
  std::shared_ptr<BodyStream> body;
  Reply reply;
};

// One request as the route sees it, on the server's thread. The route answers it exactly once, by one of
// respond/refuse/respond_poured, read_body (whose handler then answers), await or stream_body (whose Reply
// then answers) or open_stream;
// a route that returns without any of them, or throws, answers 500 with a fixed text.
class Exchange {
 public:
  using BodyHandler = std::function<void(Exchange&, std::string body)>;
  // A route's own answer to a body the core does not take, given the status the core would refuse it
  // with (400 malformed, 411 of no declared length, 413 longer than the limit), in place of the core's
  // plain-text refusal; the body is then left unread, and the connection closes after the answer.
  using BodyRefused = std::function<void(Exchange&, int status)>;

  virtual ~Exchange() = default;

  virtual std::string_view method() const = 0;  // as sent: "GET", "POST", ...
  virtual std::string_view path() const = 0;    // the target up to its '?'
  virtual std::string_view query() const = 0;   // the target after its '?' ("" when none)
  // The first value of the header field `name` ("" when absent), and how many times it is given.
  virtual std::string_view header(std::string_view name) const = 0;
  virtual std::size_t header_count(std::string_view name) const = 0;
  // The declared length of the body, when it is declared (not for a chunked one).
  virtual std::optional<std::uint64_t> content_length() const = 0;
  // Whether the whole request is in: it has no body, or its body has been read.
  virtual bool whole() const = 0;
  // The port the server listens on.
  virtual std::uint16_t port() const = 0;
  // The peer's address as the system gives it ("192.168.1.5", "::1", "::ffff:192.168.1.5"; "" when
  // it is unknown).
  virtual std::string_view peer() const = 0;

  // The request has proved it belongs (it holds a secret, say): its connection is not closed to make room
  // for others until it is done.
  virtual void protect() = 0;

  // Answers with `body` of media type `type` (none when empty), and `headers` after the type.
  virtual void respond_with(int status, std::string body, std::string_view type, Headers headers) = 0;
  void respond(int status, std::string body, std::string_view type) { respond_with(status, std::move(body), type, {}); }
  void refuse(int status, std::string_view text) { respond(status, std::string(text), kPlainText); }
  // Answers with a body poured from a descriptor (see Poured), of media type `type`, with `headers`.
  // The request must be whole.
  virtual void respond_poured(int status, std::string_view type, Headers headers, Poured body) = 0;

  // Reads the body, at most `limit` bytes (413 when it is longer, known from the header when it is
  // declared; 400 when it is malformed; either answered by `refused` when given), then hands it to
  // `then`.
  virtual void read_body(std::size_t limit, BodyHandler then, BodyRefused refused = nullptr) = 0;

  // The request waits for an answer that comes through the Reply, from any thread; 504 once
  // `Limits::answer_deadline` passes, unless `late` (then as long as it takes). The request must be whole.
  virtual Reply await(bool late = false) = 0;

  // As `await()`, for a request whose answer may be long in coming (a long poll), counted against the
  // long waits' caps: none, with the request left to answer, when its peer or the server holds its
  // most. `gone` runs on the server's thread when the request ends without its answer (its peer closed,
  // its 504, the server's end), so that the route can drop what it keeps for the answer.
  virtual std::optional<Reply> await_long(std::function<void()> gone = {}) = 0;

  // Streams the body: the request waits for its answer as with `await(late)`, and its body comes in
  // pieces through the Upload's body, to be read off the server's thread. The request's deadline covers
  // the whole body, unless `stall` is given: then the body may take as long as it keeps coming (a large
  // body over a slow network), and fails only once `stall` passes with no byte of it while the core
  // reads. While the core does not read (its window is full until the reader makes room, or the reader
  // has not begun) no silence is counted; it counts again from when reading resumes. Past the deadline
  // the body fails and the connection closes. Once every copy of the Upload's body is gone, the core
  // reads no more of it, and the request waits for its answer as if its body were in. Only a body of declared length streams: a
  // chunked one is refused (411), as is one declared longer than `limit` (413), either answered by
  // `refused` when given; then the result is none, with the request answered. An answer before the body
  // is in ends the body and, once written, the connection.
  virtual std::optional<Upload> stream_body(std::uint64_t limit, bool late = false,
                                            std::chrono::milliseconds stall = {},
                                            BodyRefused refused = nullptr) = 0;

  // Turns the response into an event stream of `group` (server-sent events), to which `Server::push`
  // sends. False, with the request left to answer, when the streams' budget is spent; a full group gives
  // up its oldest stream instead. The request must be whole.
  virtual bool open_stream(std::string group) = 0;
};

using Route = std::function<void(Exchange&)>;

class Server {
 public:
  // Listens on `setup`'s address and starts serving; deadlines come from `clock`, which must outlive the
  // server. Error: "<name> server: cannot listen on <address>".
  static Result<std::unique_ptr<Server>> start(Setup setup, Route route, Limits limits, clock::Clock& clock);

  virtual ~Server() = default;

  virtual std::uint16_t port() const = 0;

  // Sends `message` (whole server-sent events) to the open streams of `group`, or of every group when
  // none is given.
  virtual void push(std::optional<std::string_view> group, std::string message) = 0;

  // Number of event streams open in `group` (in every group when none is given).
  virtual std::size_t stream_count(std::optional<std::string_view> group) const = 0;
};

// The first value of `name` in a query string, percent-decoded ("" when absent).
std::string query_value(std::string_view query, std::string_view name);

}  // namespace quimbly::platform::http
