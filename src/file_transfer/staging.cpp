/*
 * Copies dropped files out of temporary or application-owned places into the staging folder, and
 * removes those copies later. prepare_drop_with_policy sorts the dropped paths: some are taken as
 * they are, some copied, some counted as refused and some skipped. stage gives each copy a fresh
 * subfolder of its own, and discard_staged and cleanup_orphans rely on that layout: they remove
 * whole folders lying directly below the staging folder. The process id in a subfolder's name lets
 * cleanup_orphans pass over the copies made by the running process.
 */
#include "file_transfer/staging.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/files.h"

namespace quimbly::file_transfer::staging {

// Tells apart subfolders that one process makes within the same clock reading.
std::atomic<std::uint64_t> SEQ{0};

namespace {

namespace fs = std::filesystem;

// The path's components after lexical normalisation, without the root and empty names.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  // Works on the text alone and follows no links: "/home/a/../b/" gives "home" and "b".
  for (const auto& part : path.lexically_normal()) {
    const std::string text = part.string();
    if (text.empty() || text == "/") continue;
    out.push_back(text);
  }
  return out;
}

// `path` is `root` or lies below it, whole components compared.
bool under(const fs::path& path, const fs::path& root) {
  if (root.empty() || !path.is_absolute()) return false;
  const auto parts = components(path);
  const auto root_parts = components(root);
  // A root of "/" has no components and would match every path, so it matches none. Comparing
  // whole components keeps "/tmp/ab" from counting as below "/tmp/a".
  if (root_parts.empty() || parts.size() < root_parts.size()) return false;
  return std::equal(root_parts.begin(), root_parts.end(), parts.begin());
}

// Folds ASCII letters only, so the result does not depend on the locale.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// At least one component below `root` (the application's own folder, not the folder of them all).
bool strictly_below(const fs::path& path, const fs::path& root) {
  return under(path, root) && components(path).size() > components(root).size();
}

int error_of(const std::error_code& error) { return error.value(); }

Readability readability_of_error(int error) {
  return error == EACCES || error == EPERM ? Readability::denied : Readability::failed;
}

// Copies the open file `in` into the new file `out`: a clone when the file system shares blocks, else
// the kernel's copy, else plain reads and writes. The errno value of a failure, 0 on success.
int copy_bytes(int in, int out) {
  if (::ioctl(out, FICLONE, in) == 0) return 0;
  bool kernel_copy = true;
  std::array<char, 1 << 16> buffer{};
  for (;;) {
    if (kernel_copy) {
      // With null offsets both files' own positions advance, so a short copy simply continues in
      // the next round; 0 means the end of the source.
      const ssize_t copied = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
      if (copied == 0) return 0;
      if (copied > 0) continue;
      if (errno == EINTR) continue;
      // These errors mean that the kernel cannot copy between this pair of files, which reading
      // and writing still can. Others are real failures.
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return errno;
      kernel_copy = false;  // the offsets are where the kernel left them: go on with plain reads
    }
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got == 0) return 0;
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    auto written = files::write_all(out, std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    // The cause of a failed write is reduced to EIO, which prepare_drop_with_policy treats as
    // neither missing nor denied, so it falls back to the original path.
    if (!written) return EIO;
  }
}

// Copies `source` to the new file `target`; the errno value of a failure, 0 on success.
int copy_into_new(const fs::path& source, const fs::path& target) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  struct stat info{};
  if (::fstat(in, &info) != 0) {
    // Kept before close, which may overwrite errno.
    const int error = errno;
    ::close(in);
    return error;
  }
  // O_EXCL refuses a name that already exists. The copy takes the source's permission bits plus
  // read and write for the owner, so 0444 asks for 0644, less what the umask removes.
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, (info.st_mode & 0777) | 0600);
  if (out < 0) {
    const int error = errno;
    ::close(in);
    return error;
  }
  int error = copy_bytes(in, out);
  ::close(in);
  // Closing can be the first call to report a failed write, but an earlier copy error takes
  // precedence.
  if (::close(out) != 0 && error == 0) error = errno;
  return error;
}

struct Staged {
  fs::path target;
  int error = 0;  // 0: copied
};

std::string subfolder_name(const clock::Clock& clock) {
  // A negative time is raised to 0, since its minus sign would add a dash and shift the fields
  // that maker_of reads. One millisecond, process 255 and counter 0 give "f4240-ff-0".
  const std::int64_t nanos = std::max<std::int64_t>(clock.now_ms(), 0) * 1'000'000;
  return fmt::format("{:x}-{:x}-{:x}", nanos, static_cast<unsigned>(::getpid()), SEQ.fetch_add(1));
}

// A folder for each copy lets the file keep its own name without clashing with another of that
// name. On failure the folder is removed again, and the error is returned with an empty target.
Staged stage(const fs::path& staged_dir, const fs::path& source, const clock::Clock& clock) {
  const fs::path folder = staged_dir / subfolder_name(clock);
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return {{}, error_of(error)};
  const fs::path target = folder / source.filename();
  if (const int failed = copy_into_new(source, target); failed != 0) {
    fs::remove_all(folder, error);
    return {{}, failed};
  }
  return {target};
}

// The process id in a subfolder's name "<t>-<p>-<n>".
std::optional<std::string> maker_of(const std::string& name) {
  const auto first = name.find('-');
  if (first == std::string::npos) return std::nullopt;
  const auto second = name.find('-', first + 1);
  if (second == std::string::npos) return std::nullopt;
  // The text between the first two dashes: "f4240-ff-0" gives "ff", in hexadecimal as
  // cleanup_orphans compares it.
  return name.substr(first + 1, second - first - 1);
}

}  // namespace

bool is_app_container(const fs::path& path, const Places& places) {
  if (!places.home.empty() &&
      (strictly_below(path, places.home / ".var" / "app") || strictly_below(path, places.home / "snap"))) {
    return true;
  }
  // Any user's: /home/<user>/.var/app/<id>/… or /home/<user>/snap/<name>/…
  if (!path.is_absolute()) return false;
  const auto parts = components(path);
  // Five components are required so that the shared folder "/home/u/.var/app", which has four,
  // does not match by itself.
  if (parts.size() >= 5 && parts[0] == "home" && parts[2] == ".var" && parts[3] == "app") return true;
  return parts.size() >= 4 && parts[0] == "home" && parts[2] == "snap";
}

bool needs_staging(const fs::path& path, const Places& places) {
  const auto parts = components(path);
  // The two names must be neighbours but may stand anywhere in the path. Writing i + 1 on the left
  // keeps an empty list from wrapping below zero.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (equal_ignoring_case(parts[i], "temp") && equal_ignoring_case(parts[i + 1], "drag")) return true;
  }
  for (const fs::path& root : places.temporary) {
    if (under(path, root)) return true;
  }
  // Archive managers (File Roller, Engrampa) extract a file dragged out of an archive into ~/.cache/.fr-*.
  if (!places.cache_dir.empty() && strictly_below(path, places.cache_dir)) {
    const auto cache_parts = components(places.cache_dir);
    // The path must lie inside the ".fr-" folder. With a cache folder of three components,
    // ".fr-x/a.txt" below it makes five and passes, while an entry named ".fr-x" makes four and
    // does not.
    if (parts.size() > cache_parts.size() + 1 && parts[cache_parts.size()].starts_with(".fr-")) return true;
  }
  return is_app_container(path, places);
}

// Tries the access itself, by listing a folder or opening a file, instead of judging from the
// permission bits.
Readability is_readable(const fs::path& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return readability_of_error(errno);
  if (S_ISDIR(info.st_mode)) {
    std::error_code error;
    fs::directory_iterator listing(path, error);
    return error ? readability_of_error(error_of(error)) : Readability::readable;
  }
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a named pipe.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return readability_of_error(errno);
  ::close(fd);
  return Readability::readable;
}

fs::path canonical_or_self(const fs::path& path) {
  std::error_code error;
  fs::path canonical = fs::canonical(path, error);
  if (!error) return canonical;
  // When the path itself cannot be resolved, for instance because the file is gone, its folder's
  // links still are and the last name is kept as given.
  if (path.has_parent_path() && path.has_filename()) {
    fs::path parent = fs::canonical(path.parent_path(), error);
    if (!error) return parent / path.filename();
  }
  return path;
}

// Applies no size limit; kMaxCopyBytes is checked only in prepare_drop_with_policy.
Result<fs::path> stage_copy(const fs::path& staged_dir, const fs::path& source, const clock::Clock& clock) {
  Staged staged = stage(staged_dir, source, clock);
  if (staged.error != 0) return fail(files::os_error(staged.error));
  return staged.target;
}

DropPrepared prepare_drop_with_policy(const fs::path& staged_dir, const std::vector<std::string>& dropped,
                                      bool app_data_allowed, const Places& places, const clock::Clock& clock) {
  DropPrepared out;
  const fs::path canonical_staging = canonical_or_self(staged_dir);
  auto by_readability = [&out](const std::string& path) {
    switch (is_readable(path)) {
      case Readability::readable: out.paths.push_back(path); break;
      case Readability::denied: ++out.denied; break;
      case Readability::failed: break;
    }
  };
  for (const std::string& text : dropped) {
    const fs::path path(text);
    // The policy is tested first, so a path it rules out is counted without being opened or
    // copied.
    if (!app_data_allowed && is_app_container(path, places)) {
      ++out.app_data_off;
      continue;
    }
    // Compared both as written and with links resolved, so that a file already staged is
    // recognised by either route and not copied again.
    const bool staged_already = under(path, staged_dir) || under(canonical_or_self(path), canonical_staging);
    struct stat info{};
    if (staged_already || !needs_staging(path, places)) {
      if (::stat(path.c_str(), &info) == 0) out.paths.push_back(text);
      continue;
    }
    if (::stat(path.c_str(), &info) != 0) {
      const int error = errno;
      // A file that has vanished is skipped without being counted as denied.
      if (error == ENOENT || error == ENOTDIR) continue;
      if (error == EACCES || error == EPERM) {
        ++out.denied;
      } else {
        by_readability(text);
      }
      continue;
    }
    // Folders, files above the limit and paths ending in a slash are not copied; the original path
    // is passed on if it can be read.
    if (S_ISDIR(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > kMaxCopyBytes || !path.has_filename()) {
      by_readability(text);
      continue;
    }
    Staged staged = stage(staged_dir, path, clock);
    if (staged.error == 0) {
      out.paths.push_back(staged.target.string());
    } else if (staged.error == ENOENT) {
      continue;
    } else if (staged.error == EACCES || staged.error == EPERM) {
      ++out.denied;
    } else {
      // Other failures, such as a full disk, may have nothing to do with the source, so the
      // original is still offered when readable.
      by_readability(text);
    }
  }
  return out;
}

void discard_staged(const fs::path& staged_dir, const std::vector<std::string>& paths) {
  std::error_code error;
  const fs::path root = fs::canonical(staged_dir, error);
  if (error) return;
  for (const std::string& text : paths) {
    const fs::path path(text);
    if (!path.has_parent_path()) continue;
    // The folder is resolved rather than the file, so a link in the last place is not followed. A
    // second path from a folder already removed fails here and is passed over.
    const fs::path parent = fs::canonical(path.parent_path(), error);
    if (error || parent == root) continue;
    // Only a direct child of the staging folder is removed, so a path from elsewhere deletes
    // nothing.
    if (parent.parent_path() == root) fs::remove_all(parent, error);
  }
}

void cleanup_orphans(const fs::path& staged_dir, const std::vector<std::string>& referenced) {
  std::error_code error;
  const fs::path root = fs::canonical(staged_dir, error);
  if (error) return;
  std::set<fs::path> keep;
  for (const std::string& text : referenced) {
    const fs::path path(text);
    if (!path.has_parent_path()) continue;
    const fs::path parent = canonical_or_self(path.parent_path());
    if (parent.parent_path() == root) keep.insert(parent);
  }
  // Copies of this process are left alone even when unreferenced, as one may have been made but
  // not yet recorded.
  const std::string own = fmt::format("{:x}", static_cast<unsigned>(::getpid()));
  fs::directory_iterator listing(root, error);
  if (error) return;
  std::vector<fs::path> orphans;
  for (const auto& entry : listing) {
    std::error_code entry_error;
    // Looks at the entry itself, so a link to a folder does not count as a folder.
    const fs::file_status status = entry.symlink_status(entry_error);
    if (entry_error || status.type() != fs::file_type::directory) continue;
    // A folder whose name yields no process id does not equal this one either, so it is removed
    // too unless something refers to it.
    if (maker_of(entry.path().filename().string()) == own) continue;
    fs::path folder = fs::canonical(entry.path(), entry_error);
    if (entry_error) folder = entry.path();
    if (folder.parent_path() == root && !keep.contains(folder)) orphans.push_back(folder);
  }
  // Removed after the listing is finished, so the folder does not change while it is being walked.
  for (const fs::path& folder : orphans) fs::remove_all(folder, error);
}

}  // namespace quimbly::file_transfer::staging
