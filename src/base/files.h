// Files and file descriptors: the one place where the program opens, reads and writes files.
//
// - `Descriptor` owns an open file descriptor and closes it.
// - `read_some`, `read_all` and `write_all` move bytes through a descriptor. They are the only place
//   that retries a call cut short by a signal (EINTR); `write_all` also carries on after short writes.
// - `read_bounded` reads a whole regular file up to a size limit. Anything else (a named pipe, a
//   device, a socket, a folder, a final symbolic link) is refused without blocking and without reading.
// - `write_atomic` replaces a file so that a reader finds the complete old content or the complete new
//   one, never a mixture, and makes the replacement durable.
// - `open_regular`, `create_new` and `rename_new` stream a file in and out: a file to read that cannot
//   block its reader, a file to write that never takes over another's, a name that never replaces one.
// - `identity` tells which file a path names now, so a kept open file can be checked to still be it.
// - `KeptReads` keeps the content of small files read again and again (settings, a pet's record) while
//   the file is unchanged, so that a read costs one `stat`.
// - `private_folder` makes or checks a folder only this user may enter.
// - `lock_exclusive` takes a lock file that serializes work across processes; `lock_shared` lets
//   readers in beside each other but not beside the exclusive holder.
//
// Errors are the system's texts, "No such file or directory (os error 2)" (`os_error`), unless a
// function says otherwise. Any function may be called from any thread; a Descriptor belongs to one
// thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace quimbly::files {

// The operating system's text for an errno value, as "No such file or directory (os error 2)".
std::string os_error(int error_number);

// The text of a std::error_code in the same form.
std::string os_error(const std::error_code& error);

// ---- Descriptors ---------------------------------------------------------------------------------

// An open file descriptor, closed when the object goes. Move-only; an empty one holds -1.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept;
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }

  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }

  // Gives the descriptor up without closing it; the caller closes it. Afterwards the object is empty.
  int release() { return std::exchange(fd_, -1); }
  // Closes now, ignoring any error. Afterwards the object is empty.
  void reset();
  // Closes now. Error: the system's text (the descriptor is closed either way; never retried, as
  // Linux closes it even when interrupted).
  Status close();

 private:
  int fd_ = -1;
};

// One read of at most `buffer.size()` bytes. The count read; 0 at the end of the data. Error: the
// system's text.
Result<std::size_t> read_some(int fd, std::span<char> buffer);

// Everything up to the end of the data. Never reads more than `max_bytes` + 1 bytes: once more than
// `max_bytes` have come, the error is `too_big`. Other errors: the system's text.
Result<std::string> read_all(int fd, std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max(),
                             std::string_view too_big = "");

// Writes all of `bytes`. Error: the system's text ("Broken pipe (os error 32)" when nobody reads a
// pipe any more and SIGPIPE is ignored).
Status write_all(int fd, std::string_view bytes);

// While it lives, a write by the calling thread to a pipe or socket that nobody reads any more fails with
// "Broken pipe (os error 32)" instead of ending the program, whatever the process does with SIGPIPE:
// the signal is blocked for this thread, and one raised meanwhile is discarded when it goes. For a
// thread of its own that writes to a peer which may leave at any moment. Not movable; one thread.
class PipeGuard {
 public:
  PipeGuard();
  ~PipeGuard();
  PipeGuard(const PipeGuard&) = delete;
  PipeGuard& operator=(const PipeGuard&) = delete;

 private:
  bool was_blocked_ = false;
};

// ---- Reading a file ------------------------------------------------------------------------------

// The texts `read_bounded` refuses a file with.
struct Refusals {
  // The path names something other than a regular file: a folder, a named pipe, a device, a socket,
  // or a symbolic link as its last component (links on the way to it are followed).
  std::string not_file = "Not a regular file";
  // The file holds more than the limit.
  std::string too_big = "File too large";
};

// The whole content of the regular file at `path`, when it holds at most `max_bytes` bytes. The file
// is opened without following a final link and without waiting for a writer, the opened file is
// checked to be a regular file and its size checked against the limit, and only then is it read; at
// most `max_bytes` + 1 bytes are read, so a file that grew meanwhile is refused too. Errors:
// `refusals.not_file`, `refusals.too_big`, or the system's text when the file cannot be opened or read
// (a missing one gives "No such file or directory (os error 2)").
Result<std::string> read_bounded(const std::filesystem::path& path, std::uint64_t max_bytes,
                                 const Refusals& refusals = {});

// `read_bounded` without a size limit.
Result<std::string> read(const std::filesystem::path& path);

// `read_bounded` of a file the user picked from disk: a symbolic link is read as the file it leads to
// (resolved first), and what the path names is asked (`stat`) before anything is opened, so a folder,
// a named pipe or a device is refused with `refusals.not_file` without being opened at all. Errors:
// those of `read_bounded`; the system's text when a link cannot be resolved or the path not asked.
Result<std::string> read_picked(const std::filesystem::path& path, std::uint64_t max_bytes, const Refusals& refusals);

// The last component of a path as written: the part after the last "/" that is neither empty nor
// ".", so "a/b.txt/" names "b.txt"; none for "", "/", "." or a path ending in "..".
std::optional<std::string_view> last_name(std::string_view path);

// `root` / `below`, when nothing on the way from `root` down is a symbolic link and every step but the
// last that exists is a folder, so that whatever is opened there lies inside `root` (the text of
// `below` must already keep inside: no "..", not absolute). Empty and "." components are skipped. What
// does not exist yet ends the walk: the path comes back for whoever makes or misses it. Errors:
// `refused` for a link or a non-folder on the way; the system's text when a step cannot be asked.
Result<std::filesystem::path> without_links(const std::filesystem::path& root, const std::filesystem::path& below,
                                            std::string_view refused);

// ---- Streaming files -----------------------------------------------------------------------------

// A regular file opened for reading, and its size when it was opened.
struct OpenedFile {
  Descriptor file;
  std::uint64_t size = 0;
};

// Opens the regular file `path` for reading (links followed) without waiting for a writer; what it is
// is asked of the open file, so a path swapped meanwhile for a named pipe or a device is refused, never
// read. Errors: `refusals.not_file`, or the system's text when it cannot be opened.
Result<OpenedFile> open_regular(const std::filesystem::path& path, const Refusals& refusals = {});

// Creates the file `path` for writing with permission bits `bits` (less the process's creation mask),
// only when nothing is there yet: an existing file, folder or symbolic link (never followed) refuses it
// with "File exists (os error 17)". Errors: the system's text.
Result<Descriptor> create_new(const std::filesystem::path& path, unsigned bits);

// Renames `from` to `to` only when nothing is at `to` (a dangling symbolic link counts). True when
// renamed; false when something was there, with nothing changed. Errors: the system's text.
Result<bool> rename_new(const std::filesystem::path& from, const std::filesystem::path& to);

// The bytes an unprivileged user may still write on the file system that holds `path`.
Result<std::uint64_t> free_space(const std::filesystem::path& path);

// ---- Which file a path names ---------------------------------------------------------------------

// A file's device and inode. A file keeps its inode while anyone has it open, even after it is removed
// or replaced at its path, so a file kept open and the file its path names now are the same file
// exactly when their identities are equal.
struct Identity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const Identity&) const = default;
};

// The identity of the file `path` names now (links followed); none when nothing is there or the path
// cannot be asked.
std::optional<Identity> identity(const std::filesystem::path& path);

// ---- Small files read again and again -----------------------------------------------------------

// The content of small files, each kept with the stamp its file had (device, inode, size, modification
// and change times, links followed) and given again while a `stat` finds the same stamp. A file whose
// times are within `settle` of now is read every time and not kept: its times may still be those of
// the tick a next write falls into (file times move in coarse ticks), so the same stamp would not prove
// the same content; a write at least `settle` later always gives new times. Only successful reads are
// kept. Safe for use from any thread.
class KeptReads {
 public:
  static constexpr std::chrono::seconds kSettle{1};
  static constexpr std::size_t kMaxFiles = 64;  // past this many the copies are dropped and kept afresh

  explicit KeptReads(std::chrono::nanoseconds settle = kSettle) : settle_(settle) {}

  // The content of `path`: the kept copy when the file there is unchanged, otherwise what `read_file`
  // answers (which reads `path`, or the file a link there leads to, with its own checks and errors).
  Result<std::string> read(const std::filesystem::path& path, const std::function<Result<std::string>()>& read_file);

 private:
  struct Stamp {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t modified_ns = 0, changed_ns = 0;
    bool operator==(const Stamp&) const = default;
  };
  struct Kept {
    Stamp stamp;
    std::string content;
  };
  std::chrono::nanoseconds settle_;
  std::mutex lock_;
  std::map<std::filesystem::path, Kept> kept_;
};

// The program's kept reads.
KeptReads& kept_reads();

// ---- Replacing a file ----------------------------------------------------------------------------

// The permissions a replaced file ends up with.
struct Permissions {
  unsigned bits = 0600;
  // True: the process's creation mask takes bits away, as for any file the user makes. False: the file
  // gets exactly `bits`, whatever the mask.
  bool masked = false;
};

// The steps of `write_atomic`, in order.
enum class WriteStep {
  create,        // the temporary file is made (and given its permissions)
  write,         // the bytes are written to it
  flush,         // they are flushed to the storage device and the file is closed
  rename,        // it is renamed over the target
  flush_folder,  // the folder is flushed, so that the rename itself survives a power cut
};

// Why `write_atomic` failed.
struct WriteFailure {
  WriteStep step;
  int error_number;                  // the errno value
  std::filesystem::path temporary;   // the temporary file's name (removed again by now)
  std::string text() const { return os_error(error_number); }
};

// Replaces `target` with `bytes`: a temporary sibling named ".tmp" + 6 random letters and digits is
// created exclusively (a clashing name is retried with a fresh one), given `permissions`, written,
// flushed, closed and renamed over the target; then the folder is flushed. The folder must exist; a
// target without a folder part lies in the working folder.
//
// A reader finds the complete old file or the complete new one. On a failure in any step up to the
// rename the target is untouched and the temporary file removed. A failure to flush the folder comes
// after the rename: the target then already holds the new bytes, only the durability of the rename is
// in doubt. A process killed between creating the temporary file and the rename leaves that file
// behind; nothing cleans it up.
std::expected<void, WriteFailure> write_atomic(const std::filesystem::path& target, std::string_view bytes,
                                               Permissions permissions);

// `write_atomic` for a file that is written once and never replaced: only the temporary file's data is
// flushed (not its times), and the final rename refuses a target that exists already, failing at the
// rename step with EEXIST and leaving that target untouched.
std::expected<void, WriteFailure> write_new(const std::filesystem::path& target, std::string_view bytes,
                                            Permissions permissions);

// One file of `write_new_together`: its name in the folder and its bytes.
struct NewFile {
  std::filesystem::path name;
  std::string_view bytes;
};

// `write_new` for several new files of one folder written together (a pet's pictures, say): each file's
// data is flushed and it is renamed into place in turn, and the folder is flushed once, after the last
// one, instead of once per file. A target that exists already is left untouched, as `write_new` leaves
// it, and the files go on. Stops at the first other failure, reported as `write_new` reports it; the
// folder is flushed for the files placed before it all the same.
std::expected<void, WriteFailure> write_new_together(const std::filesystem::path& folder, std::span<const NewFile> files,
                                                     Permissions permissions);

// ---- Private folders -----------------------------------------------------------------------------

// Makes `folder` with permissions 0700 when it is missing (its parent must exist), and accepts it only
// when it is a folder owned by this user and not a symbolic link; any permission for the group or
// others is then taken away (the folder becomes 0700). Errors: the system's text when it cannot be
// made or opened (a symbolic link or a file in its place gives "Not a directory (os error 20)") or its
// permissions cannot be changed; "<folder> belongs to another user" when it is someone else's.
Status private_folder(const std::filesystem::path& folder);

// ---- Locks between processes ----------------------------------------------------------------------

// Opens `path` for reading and writing (created, empty, when missing; never removed) and takes an
// exclusive lock on it, waiting as long as another holder (in this or another process) keeps it. The
// lock lasts while the returned descriptor is open. Errors: the system's text.
Result<Descriptor> lock_exclusive(const std::filesystem::path& path);

// Opens the existing file `path` for reading and takes a shared lock on it, waiting while a holder of
// an exclusive lock keeps it; other shared holders do not hold it up. The lock lasts while the returned
// descriptor is open. Errors: the system's text (a missing file among them).
Result<Descriptor> lock_shared(const std::filesystem::path& path);

namespace detail {
// Test seam for `write_atomic`: called before each step with that step and the temporary file's path.
// A non-zero result makes the step fail with that errno value, as if the system had said so. Set it
// only while no write is running; nullptr removes it.
void set_write_hook(std::function<int(WriteStep, const std::filesystem::path&)> hook);
}  // namespace detail

}  // namespace quimbly::files
