#include "base/files.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/random.h"

namespace quimbly::files {
namespace {

namespace fs = std::filesystem;

// Repeats `call` while a signal cuts it short. The one retry loop of the program's file I/O.
template <class Call>
auto retry_interrupted(Call&& call) {
  while (true) {
    auto outcome = call();
    if (outcome >= 0 || errno != EINTR) return outcome;
  }
}

// 0, or the errno value of the first failed write.
int write_all_or_errno(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = retry_interrupted([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (n < 0) return errno;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int fsync_or_errno(int fd) { return retry_interrupted([fd] { return ::fsync(fd); }) == 0 ? 0 : errno; }

int fdatasync_or_errno(int fd) { return retry_interrupted([fd] { return ::fdatasync(fd); }) == 0 ? 0 : errno; }

// Renames `from` to `to` unless `to` exists (EEXIST then). Where the file system cannot rename that
// way, a hard link made under the new name (which refuses an existing one too) and the old name's
// removal do the same.
int rename_new_or_errno(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

std::function<int(WriteStep, const fs::path&)>& write_hook() {
  static std::function<int(WriteStep, const fs::path&)> hook;
  return hook;
}

// The error the test seam injects before `step`, or 0.
int injected(WriteStep step, const fs::path& temporary) {
  const auto& hook = write_hook();
  return hook ? hook(step, temporary) : 0;
}

// The temporary sibling of one `write_atomic`; removed on destruction unless it was renamed.
class Temporary {
 public:
  Temporary() = default;
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;
  ~Temporary() {
    file.reset();
    if (!path.empty()) ::unlink(path.c_str());
  }

  fs::path path;  // empty once renamed (or before it exists)
  Descriptor file;
};

}  // namespace

std::string os_error(int error_number) {
  return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

std::string os_error(const std::error_code& error) {
  if (error.category() == std::system_category() || error.category() == std::generic_category()) {
    return os_error(error.value());
  }
  return error.message();
}

// ---- Descriptors ---------------------------------------------------------------------------------

Descriptor::Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void Descriptor::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status Descriptor::close() {
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) return fail(os_error(errno));
  return ok();
}

Result<std::size_t> read_some(int fd, std::span<char> buffer) {
  const ssize_t n = retry_interrupted([&] { return ::read(fd, buffer.data(), buffer.size()); });
  if (n < 0) return fail(os_error(errno));
  return static_cast<std::size_t>(n);
}

Result<std::string> read_all(int fd, std::uint64_t max_bytes, std::string_view too_big) {
  // One byte past the limit is enough to tell a source that holds more.
  const std::uint64_t wanted = max_bytes == std::numeric_limits<std::uint64_t>::max() ? max_bytes : max_bytes + 1;
  std::string out;
  std::size_t filled = 0;
  while (filled < wanted) {
    if (filled == out.size()) {
      const std::uint64_t grown = std::max<std::uint64_t>(65536, out.size() * 2);
      out.resize(static_cast<std::size_t>(std::min(wanted, grown)));
    }
    const std::size_t n = QUIMBLY_TRY(read_some(fd, std::span(out.data() + filled, out.size() - filled)));
    if (n == 0) break;
    filled += n;
  }
  if (filled > max_bytes) return fail(std::string(too_big));
  out.resize(filled);
  return out;
}

Status write_all(int fd, std::string_view bytes) {
  if (const int error = write_all_or_errno(fd, bytes); error != 0) return fail(os_error(error));
  return ok();
}

PipeGuard::PipeGuard() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &pipe, &before);
  was_blocked_ = sigismember(&before, SIGPIPE) == 1;
}

PipeGuard::~PipeGuard() {
  if (was_blocked_) return;
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // Taken while still blocked, so that unblocking delivers nothing. Only a SIGPIPE pending for the
  // whole process could still come: none is, as the system raises it for the writing thread.
  const timespec now{};
  while (sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) {
  }
  pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
}

// ---- Reading a file ------------------------------------------------------------------------------

Result<std::string> read_bounded(const fs::path& path, std::uint64_t max_bytes, const Refusals& refusals) {
  // Not following a final link and not waiting for a writer make opening safe whatever the path
  // names; what it is is then asked of the open file itself, so it cannot be swapped after the check.
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (!file.is_open()) {
    const int error = errno;
    struct stat link {};
    if (error == ELOOP && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) return fail(refusals.not_file);
    return fail(os_error(error));
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return fail(os_error(errno));
  if (!S_ISREG(info.st_mode)) return fail(refusals.not_file);
  if (static_cast<std::uint64_t>(info.st_size) > max_bytes) return fail(refusals.too_big);
  return read_all(file.get(), max_bytes, refusals.too_big);
}

Result<fs::path> without_links(const fs::path& root, const fs::path& below, std::string_view refused) {
  std::vector<fs::path> steps;
  for (const fs::path& part : below) {
    if (!part.empty() && part != ".") steps.push_back(part);
  }
  fs::path at = root;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    at /= steps[i];
    struct stat info {};
    if (::lstat(at.c_str(), &info) != 0) {
      if (errno != ENOENT) return fail(os_error(errno));
      // Nothing further exists either.
      for (std::size_t j = i + 1; j < steps.size(); ++j) at /= steps[j];
      return at;
    }
    const bool last = i + 1 == steps.size();
    if (S_ISLNK(info.st_mode) || (!last && !S_ISDIR(info.st_mode))) return fail(std::string(refused));
  }
  return at;
}

Result<std::string> read(const fs::path& path) {
  return read_bounded(path, std::numeric_limits<std::uint64_t>::max());
}

Result<std::string> read_picked(const fs::path& path, std::uint64_t max_bytes, const Refusals& refusals) {
  fs::path file = path;
  std::error_code error;
  if (fs::is_symlink(fs::symlink_status(file, error))) {
    file = fs::canonical(file, error);
    if (error) return fail(os_error(error));
  }
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return fail(os_error(errno));
  if (!S_ISREG(info.st_mode)) return fail(refusals.not_file);
  // Checked again on the opened file: the path may name something else by then.
  return read_bounded(file, max_bytes, refusals);
}

std::optional<std::string_view> last_name(std::string_view path) {
  while (!path.empty()) {
    const std::size_t slash = path.rfind('/');
    const std::string_view component = slash == path.npos ? path : path.substr(slash + 1);
    path = slash == path.npos ? std::string_view() : path.substr(0, slash);
    if (component.empty() || component == ".") continue;
    if (component == "..") return std::nullopt;
    return component;
  }
  return std::nullopt;
}

// ---- Streaming files -----------------------------------------------------------------------------

Result<OpenedFile> open_regular(const fs::path& path, const Refusals& refusals) {
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.is_open()) return fail(os_error(errno));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return fail(os_error(errno));
  if (!S_ISREG(info.st_mode)) return fail(refusals.not_file);
  return OpenedFile{.file = std::move(file), .size = static_cast<std::uint64_t>(info.st_size)};
}

Result<Descriptor> create_new(const fs::path& path, unsigned bits) {
  Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, bits));
  if (!file.is_open()) return fail(os_error(errno));
  return file;
}

Result<bool> rename_new(const fs::path& from, const fs::path& to) {
  const int error = rename_new_or_errno(from, to);
  if (error == EEXIST) return false;
  if (error != 0) return fail(os_error(error));
  return true;
}

Result<std::uint64_t> free_space(const fs::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return fail(os_error(errno));
  return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

// ---- Which file a path names ---------------------------------------------------------------------

std::optional<Identity> identity(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return Identity{.device = info.st_dev, .inode = info.st_ino};
}

// ---- Small files read again and again -----------------------------------------------------------

Result<std::string> KeptReads::read(const fs::path& path, const std::function<Result<std::string>()>& read_file) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return read_file();
  auto ns = [](const timespec& at) { return static_cast<std::int64_t>(at.tv_sec) * 1'000'000'000 + at.tv_nsec; };
  // Taken before the read: a change while it reads gives the file a stamp other than this one.
  const Stamp stamp{.device = info.st_dev, .inode = info.st_ino, .size = static_cast<std::uint64_t>(info.st_size),
                    .modified_ns = ns(info.st_mtim), .changed_ns = ns(info.st_ctim)};
  {
    std::lock_guard guard(lock_);
    if (auto found = kept_.find(path); found != kept_.end()) {
      if (found->second.stamp == stamp) return found->second.content;
      kept_.erase(found);
    }
  }
  Result<std::string> content = read_file();
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t settled_before = ns(now) - settle_.count();
  constexpr std::size_t kMaxBytes = 64 * 1024;  // a larger content is read every time
  if (!content || content->size() > kMaxBytes || stamp.modified_ns >= settled_before ||
      stamp.changed_ns >= settled_before) {
    return content;
  }
  std::lock_guard guard(lock_);
  if (kept_.size() >= kMaxFiles) kept_.clear();
  kept_.insert_or_assign(path, Kept{stamp, *content});
  return content;
}

KeptReads& kept_reads() {
  static KeptReads reads;
  return reads;
}

// ---- Replacing a file ----------------------------------------------------------------------------

namespace {

// How `place` puts the finished temporary file in the target's place.
enum class Placing {
  replace,       // the whole file flushed, renamed over whatever is there
  keep_existing, // the data flushed, renamed only where nothing is
};

// Flushes `folder`, so that the renames into it survive a power cut; `renamed` names the last file.
std::expected<void, WriteFailure> flush_folder(const fs::path& folder, const fs::path& renamed) {
  auto folder_failed = [&](int error) { return std::unexpected(WriteFailure{WriteStep::flush_folder, error, renamed}); };
  if (int error = injected(WriteStep::flush_folder, renamed); error != 0) return folder_failed(error);
  Descriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.is_open()) return folder_failed(errno);
  if (int error = fsync_or_errno(directory.get()); error != 0) return folder_failed(error);
  return {};
}

// Whether `place` flushes the folder after the rename, or leaves that to its caller.
enum class FolderFlush { now, by_caller };

std::expected<void, WriteFailure> place(const fs::path& target, std::string_view bytes, Permissions permissions,
                                        Placing placing, FolderFlush folder_flush = FolderFlush::now) {
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  Temporary temporary;
  auto failed = [&](WriteStep step, int error) {
    return std::unexpected(WriteFailure{step, error, temporary.path});
  };
  if (!target.has_filename()) return failed(WriteStep::create, EINVAL);

  // A clash with an existing name is retried with a fresh one; 62^6 names make many clashes in a row a
  // sign of something else, so give up after a few.
  for (int attempt = 0;; ++attempt) {
    temporary.path = folder / (".tmp" + random::alphanumeric(6));
    int error = injected(WriteStep::create, temporary.path);
    if (error == 0) {
      temporary.file = Descriptor(::open(temporary.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, permissions.bits));
      if (temporary.file.is_open()) break;
      error = errno;
    }
    // Not ours: nothing to remove.
    fs::path name = std::exchange(temporary.path, {});
    if (error != EEXIST || attempt >= 16) return std::unexpected(WriteFailure{WriteStep::create, error, std::move(name)});
  }
  if (!permissions.masked && ::fchmod(temporary.file.get(), permissions.bits) != 0) {
    return failed(WriteStep::create, errno);
  }

  if (int error = injected(WriteStep::write, temporary.path); error != 0) return failed(WriteStep::write, error);
  if (int error = write_all_or_errno(temporary.file.get(), bytes); error != 0) return failed(WriteStep::write, error);

  if (int error = injected(WriteStep::flush, temporary.path); error != 0) return failed(WriteStep::flush, error);
  const int flushed = placing == Placing::replace ? fsync_or_errno(temporary.file.get())
                                                 : fdatasync_or_errno(temporary.file.get());
  if (flushed != 0) return failed(WriteStep::flush, flushed);
  if (::close(temporary.file.release()) != 0) return failed(WriteStep::flush, errno);

  if (int error = injected(WriteStep::rename, temporary.path); error != 0) return failed(WriteStep::rename, error);
  if (placing == Placing::replace) {
    if (::rename(temporary.path.c_str(), target.c_str()) != 0) return failed(WriteStep::rename, errno);
  } else if (int error = rename_new_or_errno(temporary.path, target); error != 0) {
    return failed(WriteStep::rename, error);
  }
  const fs::path renamed = std::exchange(temporary.path, {});

  // The rename is done; from here on there is nothing to remove and the target holds the new bytes.
  if (folder_flush == FolderFlush::by_caller) return {};
  return flush_folder(folder, renamed);
}

}  // namespace

std::expected<void, WriteFailure> write_atomic(const fs::path& target, std::string_view bytes,
                                               Permissions permissions) {
  return place(target, bytes, permissions, Placing::replace);
}

std::expected<void, WriteFailure> write_new(const fs::path& target, std::string_view bytes, Permissions permissions) {
  return place(target, bytes, permissions, Placing::keep_existing);
}

std::expected<void, WriteFailure> write_new_together(const fs::path& folder, std::span<const NewFile> files,
                                                     Permissions permissions) {
  std::optional<fs::path> last;
  std::expected<void, WriteFailure> result;
  for (const NewFile& file : files) {
    const fs::path target = folder / file.name;
    auto placed = place(target, file.bytes, permissions, Placing::keep_existing, FolderFlush::by_caller);
    if (placed) {
      last = target;
    } else if (!(placed.error().step == WriteStep::rename && placed.error().error_number == EEXIST)) {
      result = std::move(placed);
      break;
    }
  }
  if (!last) return result;
  auto flushed = flush_folder(folder.empty() ? fs::path(".") : folder, *last);
  return result ? flushed : result;
}

// ---- Private folders -----------------------------------------------------------------------------

Result<Descriptor> lock_exclusive(const fs::path& path) {
  Descriptor file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!file.is_open()) return fail(os_error(errno));
  while (::flock(file.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail(os_error(errno));
  }
  return file;
}

Result<Descriptor> lock_shared(const fs::path& path) {
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.is_open()) return fail(os_error(errno));
  while (::flock(file.get(), LOCK_SH) != 0) {
    if (errno != EINTR) return fail(os_error(errno));
  }
  return file;
}

Status private_folder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error(errno));
  // Opened without following a link, and checked and changed through the open folder, so that nothing
  // swapped in between the checks is ever the one changed.
  Descriptor opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!opened.is_open()) return fail(os_error(errno));
  struct stat info {};
  if (::fstat(opened.get(), &info) != 0) return fail(os_error(errno));
  if (info.st_uid != ::geteuid()) return fail("{} belongs to another user", folder.string());
  if ((info.st_mode & 077) != 0 && ::fchmod(opened.get(), 0700) != 0) return fail(os_error(errno));
  return ok();
}

namespace detail {
void set_write_hook(std::function<int(WriteStep, const fs::path&)> hook) { write_hook() = std::move(hook); }
}  // namespace detail

}  // namespace quimbly::files
