#include "phone/transfer/store.h"

#include <cerrno>
#include <vector>

#include "base/files.h"
#include "phone/transfer/names.h"

namespace quimbly::phone::transfer {
namespace {

namespace fs = std::filesystem;

// The copy's one buffer for a body that copies out: a quarter of the HTTP core's window of a streamed
// body, what the core lets in before it wakes a waiting reader.
constexpr std::size_t kBufferBytes = 256 << 10;
// The most one write takes of a lent or poured piece: half the HTTP core's window, so that the core has the other
// half to read into while the file is written (a piece of the whole window left it nothing, and each
// piece cost a pause of the core and a hand-over to resume it).
constexpr std::size_t kLentBytes = 512 << 10;
// Candidates tried before a name counts as full: far beyond any folder a person keeps, and a bound on
// what a stream of uploads of one name can make each new one try.
constexpr std::uint64_t kMaxCandidates = 1'000'000;

// Removes the part file unless it was handed on.
class PartFile {
 public:
  explicit PartFile(fs::path path) : path_(std::move(path)) {}
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile() {
    if (!path_.empty()) {
      std::error_code ignored;
      fs::remove(path_, ignored);
    }
  }
  const fs::path& path() const { return path_; }
  // From now on the file stays, whatever becomes of it.
  void keep() { path_.clear(); }

 private:
  fs::path path_;
};

// The system's text `error` as one of the reasons a sender is told, where it is one.
std::string reason(std::string error) {
  if (error == files::os_error(ENOSPC) || error == files::os_error(EDQUOT)) return std::string(kNoSpace);
  if (error == files::os_error(EACCES) || error == files::os_error(EPERM) || error == files::os_error(EROFS)) {
    return std::string(kNotWritable);
  }
  return error;
}

// Copies exactly `size` bytes of `body` into `out`: kShort when fewer or more come or a read fails, the
// system's text when a write fails.
Status copy_exactly(const Pourer& body, std::size_t most, int out, std::uint64_t size) {
  std::uint64_t copied = 0;
  // One byte past the size is enough to tell a body that goes on.
  const std::uint64_t limit = size + 1;
  while (copied < limit) {
    auto got = body(out, static_cast<std::size_t>(std::min<std::uint64_t>(most, limit - copied)));
    if (!got) return fail(got.error() == kShort ? std::string(kShort) : reason(std::move(got).error()));
    if (*got == 0) break;
    copied += *got;
    if (copied > size) return fail(std::string(kShort));
  }
  if (copied != size) return fail(std::string(kShort));
  return ok();
}

// A body that lends its bytes, written from where they are.
Pourer written_from(const Lender& body) {
  return [&body](int out, std::size_t most) -> Result<std::size_t> {
    auto got = body(most);
    if (!got) return fail(std::string(kShort));
    if (auto written = files::write_all(out, std::string_view(got->data(), got->size())); !written) {
      return fail(std::move(written).error());
    }
    return got->size();
  };
}

// The part file's copy, then the stored file's name.
Result<fs::path> store_lent(const fs::path& folder, std::string_view part, std::string_view offered_name,
                            std::uint64_t size, const Pourer& body, std::size_t most,
                            std::optional<std::uint64_t> declared) {
  if (declared && *declared != size) return fail(std::string(kLengthDiffers));
  const std::uint64_t available = QUIMBLY_TRY(files::free_space(folder));
  if (available < size) return fail(std::string(kNoSpace));

  auto created = files::create_new(folder / part, 0666);
  if (!created) return fail(reason(std::move(created).error()));
  PartFile part_file(folder / part);
  files::Descriptor out = std::move(*created);
  QUIMBLY_TRY(copy_exactly(body, most, out.get(), size));
  // A full disk may show only when the last pages are written out.
  if (auto closed = out.close(); !closed) return fail(reason(std::move(closed).error()));

  const std::string name = safe_name(offered_name);
  for (std::uint64_t n = 1; n <= kMaxCandidates; ++n) {
    fs::path target = folder / candidate(name, n);
    auto renamed = files::rename_new(part_file.path(), target);
    if (!renamed) {
      part_file.keep();
      return fail(std::move(renamed).error());
    }
    if (*renamed) {
      part_file.keep();
      return target;
    }
  }
  part_file.keep();
  return fail(std::string(kNoFreeName));
}

}  // namespace

std::string part_name(std::string_view offer_id, std::uint64_t index) {
  return "." + std::string(offer_id) + "-" + std::to_string(index) + ".part";
}

Source from_descriptor(int fd) {
  return [fd](std::span<char> buffer) { return files::read_some(fd, buffer); };
}

Result<fs::path> store(const fs::path& folder, std::string_view part, std::string_view offered_name, std::uint64_t size,
                       const Source& body, std::optional<std::uint64_t> declared) {
  // Made only once the upload is taken.
  std::vector<char> buffer;
  Lender lender = [&](std::size_t most) -> Result<std::span<const char>> {
    if (buffer.empty()) buffer.resize(kBufferBytes);
    const std::size_t got = QUIMBLY_TRY(body(std::span(buffer.data(), most)));
    return std::span<const char>(buffer.data(), got);
  };
  return store_lent(folder, part, offered_name, size, written_from(lender), kBufferBytes, declared);
}

Result<fs::path> store(const fs::path& folder, std::string_view part, std::string_view offered_name, std::uint64_t size,
                       const Lender& body, std::optional<std::uint64_t> declared) {
  return store_lent(folder, part, offered_name, size, written_from(body), kLentBytes, declared);
}

Result<fs::path> store(const fs::path& folder, std::string_view part, std::string_view offered_name, std::uint64_t size,
                       const Pourer& body, std::optional<std::uint64_t> declared) {
  return store_lent(folder, part, offered_name, size, body, kLentBytes, declared);
}

Result<fs::path> save_new(const fs::path& folder, std::string_view name, std::string_view bytes) {
  for (std::uint64_t n = 1; n <= kMaxCandidates; ++n) {
    fs::path target = folder / candidate(name, n);
    auto written = files::write_new(target, bytes, files::Permissions{.bits = 0666, .masked = true});
    if (written) return target;
    if (written.error().step == files::WriteStep::flush_folder) return target;
    if (!(written.error().step == files::WriteStep::rename && written.error().error_number == EEXIST)) {
      return fail(reason(written.error().text()));
    }
  }
  return fail(std::string(kNoFreeName));
}

}  // namespace quimbly::phone::transfer
