#include "platform/http/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "base/percent.h"
#include "platform/thread_name.h"

namespace quimbly::platform::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

// How long a closing server waits for the responses it is still writing.
constexpr auto kClosingGrace = std::chrono::seconds(1);
// A poured body: the piece read from its source at a time, and how much of a file goes to the socket
// before other connections get their turn.
constexpr std::size_t kPourPiece = 64 << 10;
constexpr std::size_t kPourTurn = 8 << 20;

// One chunk of a chunked response body.
std::string chunk(std::string_view data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); }

// Lets answers and pushes reach the server's thread from any thread, for as long as it runs; a Reply can
// outlive the server, and then its answer goes nowhere.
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
  Ticker(clock::Clock& clock, std::string name, std::function<void()> fire)
      : clock_(clock), name_(std::move(name)), fire_(std::move(fire)) {}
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
    name_this_thread(name_);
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
  const std::string name_;
  std::function<void()> fire_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::int64_t> at_;
  bool moved_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

// The bytes of a streamed body between the server's thread, which moves them from the socket into the
// pipe's window, and its reader, which copies them out, borrows them (`lend`) or has them written on
// into a descriptor (`pour`). The window is a pipe of the system's where one can be had: the server's
// thread splices the socket's bytes into it (the pages the socket holds change hands, nothing is
// copied) and `pour` splices them on into a file (the one copy, into the file's pages), so an upload
// costs no more than a bare socket-to-file copy, which copies twice. Otherwise (no descriptor or no
// pipe room left for the program) it is one ring of memory, made once: the server's thread reads into
// its free part (as much as the socket has, up to the ring's end), and the reader takes from its held
// part. Either way the window holds at most its capacity in bytes, counted here, and each side wakes
// the other only when that one waits, so a hand-off costs one per burst of the socket rather than one
// per fixed piece.
class Pipe final : public BodyStream {
 public:
  // What `fill_from` says when the window has no room: the reader resumes the server's thread.
  static constexpr ssize_t kFull = -2;

  // `length`: the body's declared length, so that a small body takes no whole window. `through_kernel`:
  // the window is a pipe of the system's when one can be had. `resume` asks the server's thread to read
  // on; called by the reader once it has made room.
  Pipe(std::uint64_t length, bool through_kernel, std::function<void()> resume)
      : resume_(std::move(resume)),
        capacity_(static_cast<std::size_t>(std::clamp<std::uint64_t>(length, 1, kStreamWindow))) {
    if (through_kernel) open_kernel_pipe();
    if (!spliced()) window_ = std::make_unique_for_overwrite<char[]>(capacity_);
  }

  // Whether the window is a pipe of the system's.
  bool spliced() const { return in_.is_open(); }

  Result<std::size_t> read(std::span<char> buffer) override {
    std::lock_guard one_reader(reader_);
    if (spliced()) {
      const std::size_t n = QUIMBLY_TRY(claim(buffer.size()));
      // The claimed bytes are in the pipe: one read takes them (a pipe hands out what it holds).
      const bool copied = n == 0 || read_exactly(buffer.data(), n);
      release();
      if (!copied) return fail(std::string(kClosed));
      return n;
    }
    // The held bytes are copied out without the lock, so that the server's thread never waits for a
    // copy; they stay counted as held meanwhile, so nothing is read over them.
    const std::size_t first = QUIMBLY_TRY(claim(buffer.size()));
    // On from the ring's beginning, when more is wanted and held there.
    std::size_t second = 0;
    if (first > 0 && first < buffer.size()) {
      std::lock_guard guard(mutex_);
      if (!failure_ && start_ + first == capacity_) second = std::min(buffer.size() - first, held_ - first);
      lent_ += second;
    }
    if (first > 0) std::memcpy(buffer.data(), window_.get() + start_, first);  // none at the end: no source
    std::memcpy(buffer.data() + first, window_.get(), second);
    release();
    return first + second;
  }

  Result<std::span<const char>> lend(std::size_t most) override {
    std::lock_guard one_reader(reader_);
    if (!spliced()) {
      const std::size_t n = QUIMBLY_TRY(claim(most));
      return std::span<const char>(window_.get() + start_, n);
    }
    // The pipe's bytes are copied into a piece of the pipe's own, counted as held until given back.
    const std::size_t n = QUIMBLY_TRY(claim(std::min(most, capacity_)));
    if (n == 0) return std::span<const char>{};
    if (!piece_) piece_ = std::make_unique_for_overwrite<char[]>(capacity_);
    if (!read_exactly(piece_.get(), n)) {
      release();
      return fail(std::string(kClosed));
    }
    return std::span<const char>(piece_.get(), n);
  }

  Result<std::size_t> pour(int out, std::size_t most) override {
    std::lock_guard one_reader(reader_);
    const std::size_t n = QUIMBLY_TRY(claim(most));
    Status written = ok();
    if (spliced()) {
      written = splice_out(out, n);
    } else {
      written = files::write_all(out, std::string_view(window_.get() + start_, n));
    }
    release();
    if (!written) return fail(std::move(written).error());
    return n;
  }

  std::size_t available() override {
    std::lock_guard guard(mutex_);
    return held_ > lent_ ? held_ - lent_ : 0;
  }

  // The server's thread. Moves at most `most` bytes that the socket `from` holds into the window: how
  // many; 0 when the peer has ended its sending; -1 with errno as `recv` sets it (EAGAIN: nothing more
  // for now); kFull when the window has no room (then the reader resumes the server's thread). The
  // socket is non-blocking.
  ssize_t fill_from(int from, std::size_t most) {
    std::unique_lock lock(mutex_);
    if (failure_) {
      errno = ECONNABORTED;
      return -1;
    }
    if (held_ == capacity_) return pause();
    if (held_ == 0 && !spliced()) start_ = 0;  // nothing held (and no copy out): the whole window in one part
    if (spliced()) {
      const std::size_t want = std::min(most, capacity_ - held_);
      lock.unlock();
      // Neither side waits in the system: the socket is non-blocking, and so is the splice into a full
      // pipe.
      const ssize_t n = ::splice(from, nullptr, in_.get(), nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return n;
      lock.lock();
      // The pipe counts its room in pages, not bytes: a peer's small segments fill it before its
      // capacity in bytes. Asked under the lock, so that the reader's next give-back sees the pause.
      if (held_ > 0 && !pipe_has_room()) return pause();
      errno = EAGAIN;
      return -1;
    }
    const std::size_t end = (start_ + held_) % capacity_;
    const std::size_t want = std::min({most, capacity_ - held_, capacity_ - end});
    char* const into = window_.get() + end;
    lock.unlock();
    return ::recv(from, into, want, MSG_DONTWAIT);
  }
  // The server's thread: moves at most `bytes.size()` bytes that came with the header block into the
  // window; how many, or kFull as `fill_from`.
  ssize_t put(std::string_view bytes) {
    std::unique_lock lock(mutex_);
    if (failure_) return kFull;  // the core has let the body go already
    if (held_ == capacity_) return pause();
    if (held_ == 0 && !spliced()) start_ = 0;
    if (spliced()) {
      const std::size_t want = std::min(bytes.size(), capacity_ - held_);
      lock.unlock();
      const ssize_t n = ::write(in_.get(), bytes.data(), want);  // the pipe is non-blocking
      if (n >= 0) return n;
      lock.lock();
      return held_ > 0 && !pipe_has_room() ? pause() : 0;
    }
    const std::size_t end = (start_ + held_) % capacity_;
    const std::size_t n = std::min({bytes.size(), capacity_ - held_, capacity_ - end});
    lock.unlock();
    std::memcpy(window_.get() + end, bytes.data(), n);
    return static_cast<ssize_t>(n);
  }
  // `n` bytes are in the window since the last call; `more`: the socket has more at once, which the
  // server's thread reads on. A waiting reader is woken once a quarter of the window is in or the
  // server's thread stops reading (the socket has nothing more for now, the window is full, the body
  // ends or fails), so that a fast sender does not cost a wake-up per read of the socket.
  void filled(std::size_t n, bool more) {
    bool wake = false;
    {
      std::lock_guard guard(mutex_);
      if (failure_ || n == 0) return;
      held_ += n;
      wake = reader_waits_ && (!more || held_ >= capacity_ / 4);
    }
    if (wake) changed_.notify_one();
  }
  // The server's thread has nothing more to read for now: a waiting reader takes what is in.
  void flush() {
    bool wake = false;
    {
      std::lock_guard guard(mutex_);
      wake = reader_waits_ && held_ > lent_;
    }
    if (wake) changed_.notify_one();
  }
  void end() {
    {
      std::lock_guard guard(mutex_);
      ended_ = true;
    }
    changed_.notify_all();
  }
  // The reader has let the body go; the server's thread hears it through `resume`.
  void leave() {
    left_.store(true);
    resume_();
  }
  // Whether nobody will read on.
  bool left() const { return left_.load(); }
  // What the reader gets after the bytes it has taken (a failure drops the rest: the body is not whole).
  void fail_with(std::string_view why) {
    {
      std::lock_guard guard(mutex_);
      if (ended_ || failure_) return;
      failure_ = std::string(why);
      held_ = 0;
    }
    changed_.notify_all();
  }

 private:
  const std::function<void()> resume_;
  const std::size_t capacity_;
  // The window: a pipe of the system's (`in_` the server's thread's end, `out_` the reader's) or, where
  // none could be had, a ring of memory.
  files::Descriptor in_;
  files::Descriptor out_;
  std::unique_ptr<char[]> window_;
  std::unique_ptr<char[]> piece_;  // what `lend` copied out of the pipe
  std::mutex reader_;
  std::mutex mutex_;
  std::condition_variable changed_;

  void open_kernel_pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    files::Descriptor out(ends[0]);
    files::Descriptor in(ends[1]);
    // The server's end never waits; the reader's takes only bytes it knows are in.
    if (::fcntl(in.get(), F_SETFL, O_NONBLOCK) != 0) return;
    const int size = ::fcntl(in.get(), F_GETPIPE_SZ);
    // A pipe of the window's size, unless the system grants no more room to the program's pipes.
    if (size < 0) return;
    if (static_cast<std::size_t>(size) < capacity_ && ::fcntl(in.get(), F_SETPIPE_SZ, static_cast<int>(capacity_)) < 0) return;
    in_ = std::move(in);
    out_ = std::move(out);
  }

  bool pipe_has_room() const {
    pollfd room{.fd = in_.get(), .events = POLLOUT, .revents = 0};
    return ::poll(&room, 1, 0) != 0;
  }

  // Reads `n` bytes that are in the pipe.
  bool read_exactly(char* into, std::size_t n) {
    while (n > 0) {
      const ssize_t got = ::read(out_.get(), into, n);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      into += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }

  // Splices `n` bytes that are in the pipe into `out`, or writes them there where `out` takes no
  // splice (a file opened to append, say).
  Status splice_out(int out, std::size_t n) {
    while (n > 0) {
      const ssize_t moved = ::splice(out_.get(), nullptr, out, nullptr, n, SPLICE_F_MOVE);
      if (moved > 0) {
        n -= static_cast<std::size_t>(moved);
        continue;
      }
      if (moved < 0 && errno == EINTR) continue;
      if (moved < 0 && errno == EINVAL) {
        if (!piece_) piece_ = std::make_unique_for_overwrite<char[]>(capacity_);
        if (!read_exactly(piece_.get(), n)) return fail(std::string(kClosed));
        return files::write_all(out, std::string_view(piece_.get(), n));
      }
      const std::string error = moved == 0 ? std::string(kClosed) : files::os_error(errno);
      // The bytes the write did not take go nowhere, as with a failed write from memory: what is held
      // in the pipe stays what is counted.
      if (!piece_) piece_ = std::make_unique_for_overwrite<char[]>(capacity_);
      (void)read_exactly(piece_.get(), n);
      return fail(error);
    }
    return ok();
  }

  // The server's thread stops reading until the reader has taken half of what is held now (called with
  // `mutex_` held).
  ssize_t pause() {
    paused_ = true;
    paused_held_ = held_;
    return kFull;
  }

  // Gives back the piece lent last (called with `mutex_` held): whether the server's thread is to be
  // resumed, now that there is room.
  bool give_back() {
    if (failure_) {
      lent_ = 0;
      return false;
    }
    if (!spliced()) start_ = (start_ + lent_) % capacity_;
    held_ -= lent_;
    lent_ = 0;
    const bool wake = paused_ && held_ <= paused_held_ / 2;
    if (wake) paused_ = false;
    return wake;
  }
  // Gives back what was claimed last, and resumes the server's thread when it waits for that room.
  void release() {
    std::unique_lock lock(mutex_);
    const bool wake = give_back();
    lock.unlock();
    if (wake) resume_();
  }

  // Gives back the piece lent last, waits until bytes are in, and claims the next piece for the reader:
  // at most `most` bytes (in the ring, up to its end), counted as held until given back; 0 at the body's
  // end. Called with `reader_` held.
  Result<std::size_t> claim(std::size_t most) {
    std::unique_lock lock(mutex_);
    if (give_back()) {
      lock.unlock();
      resume_();
      lock.lock();
    }
    if (held_ == 0 && !ended_ && !failure_) {
      reader_waits_ = true;
      changed_.wait(lock, [this] { return held_ > 0 || ended_ || failure_; });
      reader_waits_ = false;
    }
    if (held_ == 0) {
      if (failure_) return fail(*failure_);
      return std::size_t{0};
    }
    // A failure meanwhile leaves the piece as it is (nothing more is read into the window); the next
    // call fails.
    lent_ = std::min(most, held_);
    if (!spliced()) lent_ = std::min(lent_, capacity_ - start_);
    return lent_;
  }

  std::size_t start_ = 0;  // of the held bytes in the ring
  std::size_t held_ = 0;   // the piece lent to the reader included
  std::size_t lent_ = 0;
  std::size_t paused_held_ = 0;
  bool reader_waits_ = false;
  bool paused_ = false;
  bool ended_ = false;
  std::atomic<bool> left_{false};
  std::optional<std::string> failure_;
};

// The reader's end of a Pipe: when the last copy of it goes, the server's thread hears that nobody
// reads on, so a body left unread is not waited for.
class PipeEnd final : public BodyStream {
 public:
  explicit PipeEnd(std::shared_ptr<Pipe> pipe) : pipe_(std::move(pipe)) {}
  ~PipeEnd() override { pipe_->leave(); }
  Result<std::size_t> read(std::span<char> buffer) override { return pipe_->read(buffer); }
  Result<std::span<const char>> lend(std::size_t most) override { return pipe_->lend(most); }
  Result<std::size_t> pour(int out, std::size_t most) override { return pipe_->pour(out, most); }
  std::size_t available() override { return pipe_->available(); }

 private:
  std::shared_ptr<Pipe> pipe_;
};

class CoreServer;

// What a connection is doing; decides what its deadline means.
enum class Phase {
  request,   // waiting for a request or reading it
  answer,    // a request waits for its answer
  respond,   // writing a response
  stream,    // an event stream
  linger,    // refused: its response is out, the rest of what it sends is drained before closing
  pour,      // writing a response whose body is poured from a descriptor
};

// One client connection, and the exchange of its current request. Lives on the server's thread only,
// owned by the server's list of open connections while open and by its pending operations.
class Connection final : public Exchange, public std::enable_shared_from_this<Connection> {
 public:
  Connection(CoreServer& server, tcp::socket socket, std::string peer);
  // A streamed body's reader never waits on a connection that is gone.
  ~Connection() override { abandon_upload(BodyStream::kClosed); }
  const std::string& peer_text() const { return peer_; }

  void start();
  void close();
  // Its deadline has passed.
  void expired();
  // The answer of wait number `serial`.
  void answered(std::uint64_t serial, const Reply::Respond& respond);
  // Queues one formatted server-sent event on this stream.
  void push(std::string_view message);

  const std::string& group() const { return group_; }
  // Writing a response to a request.
  bool responding() const { return phase_ == Phase::respond; }

  // ---- Exchange ----
  std::string_view method() const override { return parser_->get().method_string(); }
  std::string_view path() const override { return target().substr(0, target().find('?')); }
  std::string_view query() const override {
    const std::size_t question = target().find('?');
    return question == std::string_view::npos ? std::string_view() : target().substr(question + 1);
  }
  std::string_view header(std::string_view name) const override { return parser_->get()[name]; }
  std::size_t header_count(std::string_view name) const override { return parser_->get().count(name); }
  std::optional<std::uint64_t> content_length() const override {
    auto length = parser_->content_length();
    return length ? std::optional<std::uint64_t>(*length) : std::nullopt;
  }
  bool whole() const override { return body_in(); }
  std::uint16_t port() const override;
  std::string_view peer() const override { return peer_; }
  void protect() override;
  void respond_with(int status, std::string body, std::string_view type, Headers headers) override;
  void read_body(std::size_t limit, BodyHandler then, BodyRefused refused) override;
  Reply await(bool late) override;
  std::optional<Reply> await_long(std::function<void()> gone) override;
  std::optional<Upload> stream_body(std::uint64_t limit, bool late, std::chrono::milliseconds stall,
                                    BodyRefused refused) override;
  bool open_stream(std::string group) override;
  void respond_poured(int status, std::string_view type, Headers headers, Poured body) override;

  // Places in the server's lists, kept by the server.
  std::list<std::shared_ptr<Connection>>::iterator open_at;
  std::optional<std::list<Connection*>::iterator> spare_at;
  std::optional<std::multimap<std::int64_t, Connection*>::iterator> due_at;
  std::optional<std::list<Connection*>::iterator> stream_at;

 private:
  std::string_view target() const { return parser_->get().target(); }
  bool body_in() const { return parser_->is_done() || streamed_whole_; }
  // Reads on into the streamed body while its window has room.
  void pump();
  void readable(const std::shared_ptr<Pipe>& pipe, beast::error_code error);
  // The streamed body ends unread: its reader gets `why`.
  void abandon_upload(std::string_view why);
  void read_header();
  void find_header_end();
  void on_header();
  // The body's framing is unambiguous: no Transfer-Encoding, or exactly "chunked" once and no length.
  bool plain_framing() const;
  void on_read_error(beast::error_code error);
  void on_body(beast::error_code error);
  // Answers with the core's own refusal of `status` (see Setup::refusal).
  void refuse_own(int status, std::string_view text, bool may_keep_open);
  // Refuses the body with `status`: through the route's own answer when it gave one.
  void refuse_body(int status, std::string_view text, const BodyRefused& refused);
  // After the route (or a handler it gave) returned: a request it left without an answer gets a 500.
  void check_answered();
  void write(bhttp::status status, std::string body, std::string_view type, bool may_keep_open, Headers headers = {});
  void on_written(beast::error_code error);
  void after_response(bool keep_open);
  void pour_file();
  void pour_chunk();
  void poured();
  void finish();
  void drain();
  void write_stream();
  void watch_stream();
  void fail_internal();
  void deadline_in(std::int64_t ms);
  // While a request waits for its answer: notices the peer closing its end, and keeps what it sends
  // meanwhile (its next request) for later.
  void watch_answer();
  // A long wait ends, with its answer or without (then the route hears it is gone).
  void end_long(bool answered);

  CoreServer& server_;
  tcp::socket socket_;
  std::string peer_;
  beast::flat_buffer buffer_;  // holds at most a header block
  std::size_t scanned_ = 0;    // of the buffer, searched for the header block's end
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  bhttp::response<bhttp::string_body> response_;
  Phase phase_ = Phase::request;
  bool closed_ = false;
  bool reading_body_ = false;
  // More came while the request waited than the buffer keeps: the rest was dropped, so the connection
  // cannot carry another request.
  bool overflowed_ = false;
  BodyHandler then_;  // takes the body being read
  BodyRefused refused_;  // answers a body being read that is refused
  std::uint64_t serial_ = 0;
  bool long_wait_ = false;        // counted among the long waits
  std::function<void()> gone_;    // of the long wait
  std::string group_;
  std::string waiting_;  // stream bytes not yet handed to the socket
  std::string sending_;  // stream bytes being written
  bool writing_ = false;
  std::size_t drained_ = 0;
  std::array<char, 4096> scrap_{};
  // A streamed body: where it goes, how much of it is still to come, whether the core waits for it (the
  // socket to have more, or its turn after a window's worth).
  std::shared_ptr<Pipe> upload_;
  std::uint64_t upload_left_ = 0;
  bool upload_late_ = false;
  std::int64_t upload_stall_ms_ = 0;  // 0: the request's deadline covers the body
  bool pumping_ = false;
  // While reading a body with a stall bound: the peer's silence is counted from `heard_ms_` (its last
  // piece, or when reading began or resumed). The deadline is moved only when it comes due, so that a
  // piece costs a look at the clock and not a new deadline.
  bool stall_counting_ = false;
  std::int64_t heard_ms_ = 0;
  bool streamed_whole_ = false;
  bool drain_after_pump_ = false;  // answered while the core waited for the body: that wait drains on
  // A poured body (Phase::pour).
  std::string pour_head_;  // the head, then each chunk's size line
  files::Descriptor pour_file_;
  std::uint64_t pour_left_ = 0;
  std::optional<asio::posix::stream_descriptor> pour_pipe_;
  std::function<bool()> pour_complete_;
  std::vector<char> pour_piece_;
  bool pour_keep_ = false;
};

class CoreServer final : public Server {
 public:
  CoreServer(Setup setup, Route route, Limits limits, clock::Clock& clock)
      : setup_(std::move(setup)),
        route_(std::move(route)),
        limits_(sane(limits)),
        clock_(clock),
        mailbox_(std::make_shared<Mailbox>(io_)),
        ticker_(clock, setup_.name + " ticker", [this] { asio::post(io_, [this] { sweep(); }); }) {}

  ~CoreServer() override {
    mailbox_->close();
    ticker_.stop();
    if (thread_.joinable()) {
      // Answers already given are written out first, so that a request that ends the program still
      // hears back. Everything else closes at once; a peer too slow to take its answer is cut off after
      // a short grace.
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
    const auto address = asio::ip::make_address(setup_.address, error);
    tcp::endpoint endpoint(address, setup_.port);
    if (!error) open_listener(endpoint.protocol(), error);
    if (!error && setup_.reuse_address) acceptor_.set_option(asio::socket_base::reuse_address(true), error);
    if (!error) acceptor_.bind(endpoint, error);
    if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
    if (!error) port_ = acceptor_.local_endpoint(error).port();
    if (error) return fail("{} server: cannot listen on {}", setup_.name, setup_.address);
    accept();
    ticker_.start();
    thread_ = std::thread([this] { run(); });
    return ok();
  }

  std::uint16_t port() const override { return port_; }

  void push(std::optional<std::string_view> group, std::string message) override {
    std::optional<std::string> target;
    if (group) target.emplace(*group);
    mailbox_->post([this, target = std::move(target), message = std::move(message)] {
      std::vector<std::shared_ptr<Connection>> reached;
      for (const auto& [stream_group, streams] : streams_) {
        if (target && stream_group != *target) continue;
        for (Connection* stream : streams) reached.push_back(stream->shared_from_this());
      }
      for (const auto& stream : reached) stream->push(message);
    });
  }

  std::size_t stream_count(std::optional<std::string_view> group) const override {
    std::lock_guard guard(counts_mutex_);
    if (!group) {
      std::size_t n = 0;
      for (const auto& [name, count] : stream_counts_) n += count;
      return n;
    }
    auto found = stream_counts_.find(*group);
    return found == stream_counts_.end() ? 0 : found->second;
  }

  // ---- For the connections, on the server's thread ------------------------------------------------

  const Route& route() const { return route_; }
  // The core's own refusal of `status`, worded as the server says.
  Refusal refusal(int status, std::string_view text) const {
    if (!setup_.refusal) return {std::string(text), std::string(kPlainText)};
    return setup_.refusal(status, text);
  }
  const Limits& limits() const { return limits_; }
  const std::shared_ptr<Mailbox>& mailbox() const { return mailbox_; }
  // The server is being destroyed: connections close as soon as their response is out.
  bool closing() const { return closing_; }
  std::int64_t now_ms() const { return clock_.now_ms(); }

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

  // Marks `connection` as one that may be closed to make room (the route has not protected it), or not.
  // Each mark puts it last in line.
  void set_spare(Connection& connection, bool spare) {
    if (connection.spare_at) {
      spare_.erase(*connection.spare_at);
      connection.spare_at.reset();
    }
    if (spare) connection.spare_at = spare_.insert(spare_.end(), &connection);
  }

  // Takes `connection` in as an event stream of its group. A group that has its most streams gives up
  // its oldest; otherwise, when the streams' budget is spent, false: the stream is refused.
  bool add_stream(Connection& connection) {
    auto found = streams_.find(connection.group());
    const bool group_full = found != streams_.end() && found->second.size() >= limits_.max_streams_per_group;
    if (!group_full && stream_total_ >= limits_.max_streams) return false;
    for (;;) {
      found = streams_.find(connection.group());
      if (found == streams_.end() || found->second.size() < limits_.max_streams_per_group) break;
      auto oldest = found->second.front()->shared_from_this();
      oldest->close();  // may drop the group's list
    }
    auto& streams = streams_[connection.group()];
    connection.stream_at = streams.insert(streams.end(), &connection);
    ++stream_total_;
    std::lock_guard guard(counts_mutex_);
    ++stream_counts_[connection.group()];
    return true;
  }

  // A long wait of `peer` begins, unless the peer or the server holds its most.
  bool take_long(const std::string& peer) {
    if (long_total_ >= limits_.max_long_waits) return false;
    std::size_t& mine = long_peers_[peer];
    if (limits_.max_long_waits_per_peer > 0 && mine >= limits_.max_long_waits_per_peer) {
      if (mine == 0) long_peers_.erase(peer);
      return false;
    }
    ++mine;
    ++long_total_;
    return true;
  }

  void drop_long(const std::string& peer) {
    --long_total_;
    if (auto found = long_peers_.find(peer); found != long_peers_.end() && --found->second == 0) long_peers_.erase(found);
  }

  // Takes a closed connection off every list; the last one drops the server's hold on it.
  void forget(Connection& connection) {
    clear_deadline(connection);
    set_spare(connection, false);
    if (connection.stream_at) {
      auto found = streams_.find(connection.group());
      found->second.erase(*connection.stream_at);
      if (found->second.empty()) streams_.erase(found);
      connection.stream_at.reset();
      --stream_total_;
      std::lock_guard guard(counts_mutex_);
      if (--stream_counts_[connection.group()] == 0) stream_counts_.erase(connection.group());
    }
    if (auto found = peers_.find(connection.peer_text()); found != peers_.end() && --found->second == 0) {
      peers_.erase(found);
    }
    open_.erase(connection.open_at);
  }

 private:
  static Limits sane(Limits limits) {
    using std::chrono::milliseconds;
    limits.request_deadline = std::max(limits.request_deadline, milliseconds(1));
    limits.answer_deadline = std::max(limits.answer_deadline, milliseconds(1));
    limits.stream_keep_alive = std::max(limits.stream_keep_alive, milliseconds(1));
    limits.max_connections = std::max<std::size_t>(limits.max_connections, 2);
    limits.max_streams = std::clamp<std::size_t>(limits.max_streams, 1, limits.max_connections - 1);
    limits.max_long_waits = std::clamp<std::size_t>(limits.max_long_waits, 1, limits.max_connections - 1);
    limits.max_streams_per_group = std::max<std::size_t>(limits.max_streams_per_group, 1);
    limits.max_header_bytes = std::clamp<std::size_t>(limits.max_header_bytes, 1024, 1 << 20);
    // Room for a stream's own header block and first lines.
    limits.max_stream_backlog_bytes = std::max<std::size_t>(limits.max_stream_backlog_bytes, 1024);
    return limits;
  }

  void run() {
    name_this_thread(setup_.name + " server");
    // A peer that leaves while a file is handed to its socket must not end the program.
    files::PipeGuard pipe_guard;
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

  // The listener and every connection are close-on-exec from their first moment (Asio's own socket and
  // accept leave them open across exec): a program started meanwhile, such as a page process of the
  // web views, must never keep the port or a peer's connection open after the server has closed it.
  void open_listener(const tcp& protocol, beast::error_code& error) {
    const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return error.assign(errno, boost::system::system_category());
    protocol_ = protocol;
    acceptor_.assign(protocol, fd, error);
    if (error) {
      ::close(fd);
      return;
    }
    // A connection that goes away between the wake and the accept must not block the server's thread.
    acceptor_.non_blocking(true, error);
  }

  // The next waiting connection, taken with accept4 (see open_listener); none when `error`.
  tcp::socket take_connection(beast::error_code& error) {
    tcp::socket socket(io_);
    for (;;) {
      const int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        socket.assign(protocol_, fd, error);
        if (error) ::close(fd);
        return socket;
      }
      if (errno != EINTR) {
        error.assign(errno, boost::system::system_category());
        return socket;
      }
    }
  }

  void accept() {
    acceptor_.async_wait(tcp::acceptor::wait_read, [this](beast::error_code error) {
      if (error == asio::error::operation_aborted || !acceptor_.is_open()) return;
      tcp::socket socket(io_);
      if (!error) socket = take_connection(error);
      // Woken for a connection that is gone already (or none yet): wait for the next.
      if (error.category() == boost::system::system_category() &&
          (error.value() == EAGAIN || error.value() == EWOULDBLOCK || error.value() == ECONNABORTED ||
           error.value() == EPROTO)) {
        return accept();
      }
      if (error) {
        if (!exhausted(error)) {
          // The listener itself is broken: nothing more will come through it.
          beast::error_code ignored;
          acceptor_.close(ignored);
          if (setup_.listener_failed) setup_.listener_failed();
          return;
        }
        // Out of descriptors or memory: make room, or try again shortly.
        if (close_spare()) return accept();
        accept_retry_.expires_after(std::chrono::milliseconds(100));
        accept_retry_.async_wait([this](beast::error_code waited) {
          if (!waited) accept();
        });
        return;
      }
      beast::error_code unknown;
      const auto remote = socket.remote_endpoint(unknown);
      std::string peer = unknown ? std::string() : remote.address().to_string();
      if (limits_.max_connections_per_peer > 0 && peer_count(peer) >= limits_.max_connections_per_peer &&
          !close_spare(&peer)) {
        // The peer holds its whole share, every connection protected.
        beast::error_code ignored;
        socket.close(ignored);
        return accept();
      }
      if (open_.size() >= limits_.max_connections && !close_spare()) {
        // Every open connection is protected: this one waits for none of them.
        beast::error_code ignored;
        socket.close(ignored);
        return accept();
      }
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto connection = std::make_shared<Connection>(*this, std::move(socket), std::move(peer));
      ++peers_[connection->peer_text()];
      connection->open_at = open_.insert(open_.end(), connection);
      connection->start();
      accept();
    });
  }

  // Errors of `accept` that pass once something is freed; any other means the listener is broken.
  static bool exhausted(const beast::error_code& error) {
    const int code = error.value();
    return error.category() == boost::system::system_category() &&
           (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM || code == ECONNABORTED ||
            code == EPROTO || code == EPERM || code == EINTR || code == EAGAIN);
  }

  // Closes the connection that has waited longest among those that may make room (of `peer` only,
  // when given).
  bool close_spare(const std::string* peer = nullptr) {
    for (Connection* spare : spare_) {
      if (peer != nullptr && spare->peer_text() != *peer) continue;
      auto oldest = spare->shared_from_this();
      oldest->close();
      return true;
    }
    return false;
  }

  std::size_t peer_count(const std::string& peer) const {
    auto found = peers_.find(peer);
    return found == peers_.end() ? 0 : found->second;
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

  const Setup setup_;
  Route route_;
  const Limits limits_;
  clock::Clock& clock_;
  std::uint16_t port_ = 0;

  // Declared before everything that uses it, so it is destroyed last.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  tcp::acceptor acceptor_{io_};
  tcp protocol_ = tcp::v4();  // the listener's
  asio::steady_timer accept_retry_{io_};
  std::shared_ptr<Mailbox> mailbox_;

  // The server's thread only.
  std::list<std::shared_ptr<Connection>> open_;
  std::list<Connection*> spare_;  // may be closed to make room, longest waiting first
  std::multimap<std::int64_t, Connection*> due_;
  std::map<std::string, std::list<Connection*>, std::less<>> streams_;  // by group, oldest first
  std::size_t stream_total_ = 0;
  std::map<std::string, std::size_t, std::less<>> peers_;  // open connections by peer address
  std::size_t long_total_ = 0;
  std::map<std::string, std::size_t, std::less<>> long_peers_;  // long waits by peer address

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

Connection::Connection(CoreServer& server, tcp::socket socket, std::string peer)
    : server_(server), socket_(std::move(socket)), peer_(std::move(peer)), buffer_(server.limits().max_header_bytes) {}

void Connection::deadline_in(std::int64_t ms) { server_.set_deadline(*this, server_.now_ms() + ms); }

std::uint16_t Connection::port() const { return server_.port(); }

void Connection::start() {
  phase_ = Phase::request;
  server_.set_spare(*this, true);
  deadline_in(server_.limits().request_deadline.count());
  read_header();
}

void Connection::close() {
  if (closed_) return;
  closed_ = true;
  abandon_upload(BodyStream::kClosed);
  auto self = shared_from_this();
  end_long(false);
  beast::error_code ignored;
  socket_.close(ignored);
  if (pour_pipe_) pour_pipe_->close(ignored);
  pour_file_.reset();
  server_.forget(*this);
}

void Connection::protect() { server_.set_spare(*this, false); }

void Connection::read_header() {
  streamed_whole_ = false;
  refused_ = nullptr;
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(server_.limits().max_header_bytes));
  // The body's limit is set once the route has seen the header block.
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
  if (room == 0) return refuse_own(431, "header too large", false);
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
  if (!error && !parser_->is_header_done()) error = bhttp::error::need_more;
  if (error) return on_read_error(error);
  // Where such a body ends is unknown, so nothing after it on this connection can be read either.
  if (!plain_framing()) return refuse_own(400, "bad request", false);
  try {
    server_.route()(*this);
  } catch (...) {
    return fail_internal();
  }
  check_answered();
}

bool Connection::plain_framing() const {
  const auto& fields = parser_->get();
  const std::size_t codings = fields.count(bhttp::field::transfer_encoding);
  if (codings == 0) return true;
  // HTTP/1.0 knows no chunks: a peer or a proxy of that version reads the body's end elsewhere.
  if (codings > 1 || fields.count(bhttp::field::content_length) > 0 || fields.version() < 11) return false;
  std::string_view coding = fields[bhttp::field::transfer_encoding];
  while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
  while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
  return beast::iequals(coding, "chunked");
}

void Connection::on_read_error(beast::error_code error) {
  static const auto& http_errors = bhttp::make_error_code(bhttp::error::end_of_stream).category();
  if (error == bhttp::error::header_limit) return refuse_own(431, "header too large", false);
  if (error == bhttp::error::body_limit) return refuse_body(413, "body too large", refused_);
  if (error.category() == http_errors && error != bhttp::error::end_of_stream &&
      error != bhttp::error::partial_message) {
    return refuse_body(400, "bad request", refused_);
  }
  close();  // gone, or closed here
}

void Connection::refuse_own(int status, std::string_view text, bool may_keep_open) {
  Refusal refusal = server_.refusal(status, text);
  write(static_cast<bhttp::status>(status), std::move(refusal.body), refusal.type, may_keep_open);
}

void Connection::refuse_body(int status, std::string_view text, const BodyRefused& refused) {
  if (!refused) return refuse_own(status, text, true);
  // The route's own answer runs once, and a failure in it answers as a failing route does.
  const BodyRefused answer = refused;
  refused_ = nullptr;
  then_ = nullptr;
  try {
    answer(*this, status);
  } catch (...) {
    return fail_internal();
  }
  check_answered();
}

void Connection::check_answered() {
  if (!closed_ && phase_ == Phase::request && !reading_body_) fail_internal();
}

void Connection::read_body(std::size_t limit, BodyHandler then, BodyRefused refused) {
  if (closed_ || phase_ != Phase::request || reading_body_) return;
  if (auto length = parser_->content_length(); length && *length > limit) {
    return refuse_body(413, "body too large", refused);
  }
  reading_body_ = true;
  then_ = std::move(then);
  refused_ = std::move(refused);
  if (parser_->is_done()) return on_body({});
  parser_->body_limit(limit);
  bhttp::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code error, std::size_t) {
    self->on_body(error);
  });
}

void Connection::on_body(beast::error_code error) {
  if (closed_) return;
  reading_body_ = false;
  if (error) return on_read_error(error);
  BodyHandler then = std::move(then_);
  then_ = nullptr;
  refused_ = nullptr;
  std::string body = std::move(parser_->get().body());
  parser_->get().body() = std::string();
  try {
    then(*this, std::move(body));
  } catch (...) {
    return fail_internal();
  }
  check_answered();
}

Reply Connection::await(bool late) {
  if (closed_ || phase_ != Phase::request || reading_body_) return Reply();
  phase_ = Phase::answer;
  ++serial_;
  if (late) {
    server_.clear_deadline(*this);
  } else {
    deadline_in(server_.limits().answer_deadline.count());
  }
  watch_answer();
  return Reply([mailbox = server_.mailbox(), weak = weak_from_this(), serial = serial_](Reply::Respond respond) {
    mailbox->post([weak, serial, respond = std::move(respond)] {
      if (auto connection = weak.lock()) connection->answered(serial, respond);
    });
  });
}

std::optional<Reply> Connection::await_long(std::function<void()> gone) {
  if (closed_ || phase_ != Phase::request || reading_body_) return std::nullopt;
  if (!server_.take_long(peer_)) return std::nullopt;
  long_wait_ = true;
  gone_ = std::move(gone);
  return await(false);
}

void Connection::end_long(bool answered) {
  if (!long_wait_) return;
  long_wait_ = false;
  server_.drop_long(peer_);
  std::function<void()> gone = std::move(gone_);
  gone_ = nullptr;
  if (answered || !gone) return;
  try {
    gone();
  } catch (...) {
    // What the route keeps for the answer is its own to drop; the connection ends all the same.
  }
}

// A peer that waits sends nothing until its answer comes, unless it sends its next request early. Its end
// of the connection closing (a long poll given up, a page gone) shows as readable with the peer's
// shutdown flagged; then the connection closes at once rather than hold its place until the answer.
void Connection::watch_answer() {
  if (!body_in()) return;  // the socket carries the unread body
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), serial = serial_](beast::error_code error) {
    if (self->closed_ || self->phase_ != Phase::answer || self->serial_ != serial) return;
    if (error) return self->close();
    const int fd = self->socket_.native_handle();
    pollfd state{fd, POLLRDHUP, 0};
    if (::poll(&state, 1, 0) < 0 || (state.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) {
      return self->close();
    }
    // A header block's worth is kept for the next request. Past that, what comes is read and dropped,
    // so that the watch goes on seeing the socket (bytes left in it would hide its close): the
    // connection then ends after its answer, and a peer that sends more than a body's worth meanwhile
    // is cut off.
    const std::size_t room = self->buffer_.max_size() - self->buffer_.size();
    const bool keep = room > 0;
    if (!keep) self->overflowed_ = true;
    auto space = keep ? self->buffer_.prepare(room) : asio::mutable_buffer(self->scrap_.data(), self->scrap_.size());
    const ssize_t n = ::recv(fd, space.data(), space.size(), MSG_DONTWAIT);
    if (n == 0) return self->close();
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return self->close();
    if (n > 0 && keep) self->buffer_.commit(static_cast<std::size_t>(n));
    if (n > 0 && !keep) {
      self->drained_ += static_cast<std::size_t>(n);
      if (self->drained_ > self->server_.limits().max_body_bytes) return self->close();
    }
    self->watch_answer();
  });
}

std::optional<Upload> Connection::stream_body(std::uint64_t limit, bool late, std::chrono::milliseconds stall,
                                              BodyRefused refused) {
  if (closed_ || phase_ != Phase::request || reading_body_) return std::nullopt;
  if (parser_->chunked()) {
    refuse_body(411, "length required", refused);
    return std::nullopt;
  }
  const std::uint64_t length = parser_->content_length().value_or(0);
  if (length > limit) {
    refuse_body(413, "body too large", refused);
    return std::nullopt;
  }
  auto mailbox = server_.mailbox();
  // A window in a pipe of the system's is spliced into from the socket, which must not block then.
  beast::error_code unblocked;
  if (server_.limits().splice_streamed_bodies) socket_.native_non_blocking(true, unblocked);
  upload_ = std::make_shared<Pipe>(length, server_.limits().splice_streamed_bodies && !unblocked, [mailbox, weak = weak_from_this()] {
    mailbox->post([weak] {
      if (auto connection = weak.lock()) connection->pump();
    });
  });
  upload_left_ = length;
  upload_late_ = late;
  // The request's deadline, set when it began, runs on until the body is in, unless the body may take
  // as long as it keeps coming: then only the peer's silence while the core reads counts (`pump` starts
  // counting, it notes each piece, a pause for the reader's room stops counting).
  upload_stall_ms_ = std::max<std::int64_t>(0, stall.count());
  stall_counting_ = false;
  std::shared_ptr<BodyStream> body = std::make_shared<PipeEnd>(upload_);
  phase_ = Phase::answer;
  ++serial_;
  Reply reply([mailbox, weak = weak_from_this(), serial = serial_](Reply::Respond respond) {
    mailbox->post([weak, serial, respond = std::move(respond)] {
      if (auto connection = weak.lock()) connection->answered(serial, respond);
    });
  });
  pump();
  return Upload{std::move(body), std::move(reply)};
}

void Connection::pump() {
  if (!closed_ && upload_ && upload_->left()) {
    // Nobody reads on: the body ends here (a wait still out finds it gone), and the request
    // waits for its answer as a whole one would.
    abandon_upload(BodyStream::kClosed);
    if (phase_ != Phase::answer) return;
    if (upload_late_) return server_.clear_deadline(*this);
    return deadline_in(server_.limits().answer_deadline.count());
  }
  // Other connections get their turn after a window's worth, however fast this one sends.
  std::size_t budget = kStreamWindow;
  while (!closed_ && upload_ && !pumping_) {
    if (upload_left_ == 0) {
      upload_->end();
      upload_.reset();
      streamed_whole_ = true;
      if (phase_ != Phase::answer) return;
      if (upload_late_) return server_.clear_deadline(*this);
      return deadline_in(server_.limits().answer_deadline.count());
    }
    // The reader resumes it. The core is not reading meanwhile (the reader has no room, or has not
    // begun), so no silence of the peer's is counted until it reads again. The deadline stays where it
    // is: met while nothing is counted it is let go (`expired`), and reading again arms one only when
    // none is left, so that a pause and its end cost the deadline thread nothing.
    auto paused = [this] { stall_counting_ = false; };
    if (buffer_.size() > 0) {
      // What came with the header block.
      const auto most = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), upload_left_));
      const ssize_t n = upload_->put(std::string_view(static_cast<const char*>(buffer_.data().data()), most));
      if (n == Pipe::kFull) return paused();
      upload_->filled(static_cast<std::size_t>(n), false);
      buffer_.consume(static_cast<std::size_t>(n));
      upload_left_ -= static_cast<std::uint64_t>(n);
      continue;
    }
    if (upload_stall_ms_ > 0 && !stall_counting_) {
      // Counting starts (again) now. A deadline still set that comes due no later than the silence
      // would is kept, and moved when it comes due.
      stall_counting_ = true;
      heard_ms_ = server_.now_ms();
      if (!due_at || (*due_at)->first > heard_ms_ + upload_stall_ms_) deadline_in(upload_stall_ms_);
    }
    // Straight into the pipe's window, as much as the socket has; when it has nothing more for now, the
    // reader takes what is in and the core waits for the socket. (Calls of its own rather than Asio's:
    // Asio's would hand each piece over through its queue, and telling whether more is waiting would
    // cost another call.)
    const auto most = static_cast<std::size_t>(std::min<std::uint64_t>(upload_left_, kStreamWindow));
    const ssize_t n = upload_->fill_from(socket_.native_handle(), most);
    if (n == Pipe::kFull) return paused();
    if (n > 0) {
      // The peer's silence is counted from this piece: noted before the piece is handed on, so that
      // nothing that sees it stored can come before the silence it starts.
      if (upload_stall_ms_ > 0) heard_ms_ = server_.now_ms();
      upload_left_ -= static_cast<std::uint64_t>(n);
      upload_->filled(static_cast<std::size_t>(n), upload_left_ > 0);
      budget -= std::min(budget, static_cast<std::size_t>(n));
      if (budget > 0) continue;
      upload_->flush();
      pumping_ = true;
      asio::post(socket_.get_executor(), [self = shared_from_this(), pipe = upload_] { self->readable(pipe, {}); });
      return;
    }
    if (n < 0 && errno == EINTR) continue;
    // The peer stopped sending early (it may still read the answer).
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return abandon_upload(BodyStream::kShort);
    upload_->flush();
    pumping_ = true;
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), pipe = upload_](beast::error_code error) {
      self->readable(pipe, error);
    });
  }
}

void Connection::readable(const std::shared_ptr<Pipe>& pipe, beast::error_code error) {
  pumping_ = false;
  if (closed_) return;
  if (drain_after_pump_) {
    // Answered meanwhile: what comes is dropped, as `drain` would.
    drain_after_pump_ = false;
    if (error) return close();
    return drain();
  }
  if (!upload_ || upload_ != pipe) return;
  if (error) return abandon_upload(BodyStream::kShort);
  pump();
}

void Connection::abandon_upload(std::string_view why) {
  if (!upload_) return;
  upload_->fail_with(why);
  upload_.reset();
}

void Connection::answered(std::uint64_t serial, const Reply::Respond& respond) {
  if (closed_ || phase_ != Phase::answer || serial != serial_) return;  // late: the request had its 504
  try {
    respond(*this);
  } catch (...) {
    return fail_internal();
  }
  if (!closed_ && phase_ == Phase::answer) fail_internal();  // the answer answered nothing
}

bool Connection::open_stream(std::string group) {
  if (closed_ || phase_ != Phase::request || reading_body_) return false;
  group_ = std::move(group);
  if (!server_.add_stream(*this)) return false;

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
  return true;
}

void Connection::push(std::string_view message) {
  if (closed_) return;
  waiting_ += chunk(message);
  if (waiting_.size() > server_.limits().max_stream_backlog_bytes) return close();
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
    self->deadline_in(self->server_.limits().stream_keep_alive.count());
  });
}

// A peer sends nothing on its stream: anything that arrives, or its end, closes the stream.
void Connection::watch_stream() {
  socket_.async_read_some(asio::buffer(scrap_), [self = shared_from_this()](beast::error_code, std::size_t) {
    self->close();
  });
}

void Connection::respond_with(int status, std::string body, std::string_view type, Headers headers) {
  if (closed_ || !(phase_ == Phase::request || phase_ == Phase::answer) || reading_body_) return;
  write(static_cast<bhttp::status>(status), std::move(body), type, true, std::move(headers));
}

// A failure inside the server: the peer gets a fixed text, never what went wrong.
void Connection::fail_internal() {
  if (closed_) return;
  if (phase_ == Phase::request || phase_ == Phase::answer) {
    try {
      refuse_own(500, "internal error", false);
      return;
    } catch (...) {
    }
  }
  close();
}

void Connection::write(bhttp::status status, std::string body, std::string_view type, bool may_keep_open,
                       Headers headers) {
  const bool request_read = parser_ && parser_->is_header_done();
  abandon_upload(BodyStream::kClosed);
  end_long(true);
  response_ = bhttp::response<bhttp::string_body>();
  response_.result(status);
  response_.version(request_read ? parser_->get().version() : 11);
  response_.set("X-Content-Type-Options", "nosniff");
  response_.set(bhttp::field::cache_control, "no-store");
  if (!type.empty()) response_.set(bhttp::field::content_type, type);
  for (auto& [name, value] : headers) response_.insert(name, value);
  response_.body() = std::move(body);
  // A request whose body is left unread cannot be followed by another on the same connection.
  response_.keep_alive(may_keep_open && request_read && body_in() && !overflowed_ && parser_->get().keep_alive());
  if (status != bhttp::status::no_content) response_.prepare_payload();

  reading_body_ = false;
  phase_ = Phase::respond;
  deadline_in(server_.limits().request_deadline.count());
  bhttp::async_write(socket_, response_, [self = shared_from_this()](beast::error_code error, std::size_t) {
    self->on_written(error);
  });
}

void Connection::on_written(beast::error_code error) {
  if (closed_) return;
  if (error) return close();
  after_response(response_.keep_alive());
}

void Connection::after_response(bool keep_open) {
  if (server_.closing()) {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    return close();
  }
  if (keep_open) return start();
  finish();
}

void Connection::respond_poured(int status, std::string_view type, Headers headers, Poured body) {
  if (closed_ || !(phase_ == Phase::request || phase_ == Phase::answer) || reading_body_ || !parser_->is_done()) return;
  if (!body.source.is_open()) return fail_internal();
  end_long(true);
  // A peer of HTTP/1.0 knows no chunks: an undeclared body could only end with the connection, and then
  // a broken one would look whole.
  if (!body.length && parser_->get().version() < 11) {
    return refuse_own(505, "HTTP/1.1 needed", false);
  }
  pour_keep_ = parser_->get().keep_alive() && !overflowed_;
  pour_head_ = fmt::format("HTTP/1.1 {} {}\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-store\r\n", status,
                           std::string_view(bhttp::obsolete_reason(static_cast<bhttp::status>(status))));
  if (!type.empty()) pour_head_ += fmt::format("Content-Type: {}\r\n", type);
  for (const auto& [name, value] : headers) {
    // Fields are the program's own; one that could end the head early is left out.
    if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) continue;
    pour_head_ += fmt::format("{}: {}\r\n", name, value);
  }
  if (body.length) {
    pour_head_ += fmt::format("Content-Length: {}\r\n", *body.length);
    pour_left_ = *body.length;
    pour_file_ = std::move(body.source);
  } else {
    pour_head_ += "Transfer-Encoding: chunked\r\n";
    pour_complete_ = std::move(body.complete);
    pour_piece_.resize(kPourPiece);
    beast::error_code error;
    pour_pipe_.emplace(socket_.get_executor());
    pour_pipe_->assign(body.source.release(), error);
    if (error) return fail_internal();
  }
  if (!pour_keep_) pour_head_ += "Connection: close\r\n";
  pour_head_ += "\r\n";

  phase_ = Phase::pour;
  deadline_in(server_.limits().request_deadline.count());
  asio::async_write(socket_, asio::buffer(pour_head_), [self = shared_from_this()](beast::error_code error, std::size_t) {
    if (self->closed_) return;
    if (error) return self->close();
    if (self->pour_pipe_) return self->pour_chunk();
    self->pour_file();
  });
}

// Hands the file to the socket as fast as the socket takes it, and waits for room when it is full. The
// deadline counts from the last progress, so only a peer that stops reading is cut off.
void Connection::pour_file() {
  beast::error_code error;
  socket_.native_non_blocking(true, error);
  if (error) return close();
  std::size_t this_turn = 0;
  while (pour_left_ > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(pour_left_, 1 << 20));
    const ssize_t n = ::sendfile(socket_.native_handle(), pour_file_.get(), nullptr, want);
    if (n > 0) {
      pour_left_ -= static_cast<std::uint64_t>(n);
      this_turn += static_cast<std::size_t>(n);
      if (this_turn >= kPourTurn && pour_left_ > 0) {
        deadline_in(server_.limits().request_deadline.count());
        asio::post(socket_.get_executor(), [self = shared_from_this()] {
          if (!self->closed_) self->pour_file();
        });
        return;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      deadline_in(server_.limits().request_deadline.count());
      socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code waited) {
        if (self->closed_) return;
        if (waited) return self->close();
        self->pour_file();
      });
      return;
    }
    // The file ended before its length (or failed): the peer must not take what came for the whole.
    return close();
  }
  poured();
}

// Reads the next piece from the source and sends it as one chunk; at the source's end, the last chunk
// only when the body is whole.
void Connection::pour_chunk() {
  pour_pipe_->async_read_some(asio::buffer(pour_piece_), [self = shared_from_this()](beast::error_code error, std::size_t n) {
    if (self->closed_) return;
    if (error == asio::error::eof) {
      if (!self->pour_complete_ || !self->pour_complete_()) return self->close();
      self->pour_head_ = "0\r\n\r\n";
      return asio::async_write(self->socket_, asio::buffer(self->pour_head_), [self](beast::error_code written, std::size_t) {
        if (self->closed_) return;
        if (written) return self->close();
        self->poured();
      });
    }
    if (error) return self->close();
    self->pour_head_ = fmt::format("{:x}\r\n", n);
    const std::array<asio::const_buffer, 3> parts{asio::buffer(self->pour_head_), asio::buffer(self->pour_piece_.data(), n),
                                                  asio::buffer("\r\n", 2)};
    self->deadline_in(self->server_.limits().request_deadline.count());
    asio::async_write(self->socket_, parts, [self](beast::error_code written, std::size_t) {
      if (self->closed_) return;
      if (written) return self->close();
      self->pour_chunk();
    });
  });
}

void Connection::poured() {
  beast::error_code ignored;
  if (pour_pipe_) pour_pipe_->close(ignored);
  pour_pipe_.reset();
  pour_file_.reset();
  pour_complete_ = nullptr;
  pour_piece_ = {};
  pour_head_.clear();
  after_response(pour_keep_);
}

// Ends a connection after its last response. When the request was not read whole, the rest of what the
// peer sends is read and dropped for a while first: closing with unread data resets the connection,
// and the peer could lose the response.
void Connection::finish() {
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  if (parser_ && body_in() && !overflowed_) return close();
  phase_ = Phase::linger;
  server_.set_spare(*this, true);
  deadline_in(server_.limits().request_deadline.count());
  drained_ = buffer_.size();
  buffer_.clear();
  if (pumping_) {
    drain_after_pump_ = true;  // one wait at a time: the streamed body's wait drains on
    return;
  }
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
      // The core is not reading the body: no silence counts, and reading again arms a deadline.
      if (upload_ && upload_stall_ms_ > 0 && !stall_counting_) return;
      if (upload_ && stall_counting_) {
        // Pieces came since the deadline was set: the silence is counted from the last one.
        if (const std::int64_t due = heard_ms_ + upload_stall_ms_; due > server_.now_ms()) {
          return server_.set_deadline(*this, due);
        }
      }
      if (upload_) {
        // Its body did not come in time.
        abandon_upload(BodyStream::kDeadline);
        return close();
      }
      ++serial_;  // its answer, should it still come, goes nowhere
      end_long(false);
      try {
        return refuse_own(504, "no answer in time", true);
      } catch (...) {
        return close();
      }
    case Phase::stream:
      if (!writing_) return push(": keep-alive\n\n");
      return close();  // the peer does not read
    case Phase::request:
    case Phase::respond:
    case Phase::linger:
    case Phase::pour:
      return close();
  }
}

}  // namespace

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

Result<std::unique_ptr<Server>> Server::start(Setup setup, Route route, Limits limits, clock::Clock& clock) {
  auto server = std::make_unique<CoreServer>(std::move(setup), std::move(route), limits, clock);
  if (auto listened = server->listen(); !listened) return fail(listened.error());
  return std::unique_ptr<Server>(std::move(server));
}

}  // namespace quimbly::platform::http
