#include "phone/transfer/zip.h"

#include <zlib.h>

#include <limits>
#include <set>

#include "base/files.h"
#include "phone/transfer/names.h"

namespace quimbly::phone::zip {
namespace {

constexpr std::size_t kChunkBytes = 64 << 10;
constexpr std::uint64_t kMaxOffset = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kMaxEntries = std::numeric_limits<std::uint16_t>::max();
constexpr std::size_t kLocalHeaderBytes = 30;
constexpr std::size_t kDescriptorBytes = 16;
constexpr std::uint16_t kVersion = 20;
// Made on Unix (3 in the high byte), ZIP 2.0: Info-ZIP's unzip takes the names of archives made on
// MS-DOS (0) for its old code page even when they are marked UTF-8, and shows "résumé" as "r+�sum+�".
constexpr std::uint16_t kMadeBy = (3 << 8) | kVersion;
// With Unix as the maker, the high half is the file's mode: a regular file, read and write for the
// owner, read for the rest (0 would extract files nobody may read).
constexpr std::uint32_t kExternalAttributes = 0100644u << 16;
// Bit 3: the checksum and sizes follow the data; bit 11: the name is UTF-8.
constexpr std::uint16_t kFlags = 0x0808;
constexpr std::uint16_t kDate = 0x0021;  // 1980-01-01

void put16(std::string& out, std::uint16_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>(value >> 8);
}

void put32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xFF);
}

std::string local_header(const std::string& name) {
  std::string out;
  put32(out, 0x04034B50);
  put16(out, kVersion);
  put16(out, kFlags);
  put16(out, 0);  // stored
  put16(out, 0);  // time
  put16(out, kDate);
  put32(out, 0);  // checksum, sizes: in the data descriptor
  put32(out, 0);
  put32(out, 0);
  put16(out, static_cast<std::uint16_t>(name.size()));
  put16(out, 0);  // extra field
  out += name;
  return out;
}

std::string descriptor(std::uint32_t crc, std::uint32_t size) {
  std::string out;
  put32(out, 0x08074B50);
  put32(out, crc);
  put32(out, size);
  put32(out, size);
  return out;
}

void add_directory_entry(std::string& out, const std::string& name, std::uint32_t crc, std::uint32_t size,
                         std::uint32_t offset) {
  put32(out, 0x02014B50);
  put16(out, kMadeBy);
  put16(out, kVersion);  // needed
  put16(out, kFlags);
  put16(out, 0);  // stored
  put16(out, 0);  // time
  put16(out, kDate);
  put32(out, crc);
  put32(out, size);
  put32(out, size);
  put16(out, static_cast<std::uint16_t>(name.size()));
  put16(out, 0);  // extra field
  put16(out, 0);  // comment
  put16(out, 0);  // disk
  put16(out, 0);  // internal attributes
  put32(out, kExternalAttributes);
  put32(out, offset);
  out += name;
}

std::string end_record(std::uint16_t entries, std::uint32_t directory_size, std::uint32_t directory_offset) {
  std::string out;
  put32(out, 0x06054B50);
  put16(out, 0);  // this disk
  put16(out, 0);  // the directory's disk
  put16(out, entries);
  put16(out, entries);
  put32(out, directory_size);
  put32(out, directory_offset);
  put16(out, 0);  // comment
  return out;
}

}  // namespace

std::vector<std::string> entry_names(const std::vector<Entry>& entries) {
  std::set<std::string> taken;
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (const Entry& entry : entries) {
    for (std::uint64_t n = 1;; ++n) {
      std::string name = transfer::candidate(entry.name, n, std::string::npos);
      if (taken.insert(name).second) {
        names.push_back(std::move(name));
        break;
      }
    }
  }
  return names;
}

Status write(const Sink& sink, const std::vector<Entry>& entries) {
  const std::vector<std::string> names = entry_names(entries);
  std::string directory;
  std::uint64_t offset = 0;
  std::uint64_t written = 0;
  std::vector<char> chunk(kChunkBytes);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto opened = files::open_regular(entries[i].path);
    if (!opened) continue;
    const std::string& name = names[i];
    const std::uint64_t overhead = kLocalHeaderBytes + name.size() + kDescriptorBytes;
    // An archive that cannot be finished is known to be so before this file's bytes go out.
    if (written == kMaxEntries || name.size() > std::numeric_limits<std::uint16_t>::max() || opened->size > kMaxOffset ||
        offset + overhead + opened->size > kMaxOffset) {
      return fail(std::string(kTooBig));
    }
    QUIMBLY_TRY(sink(local_header(name)));
    std::uint64_t size = 0;
    uLong crc = crc32(0L, Z_NULL, 0);
    while (true) {
      const std::size_t got = QUIMBLY_TRY(files::read_some(opened->file.get(), chunk));
      if (got == 0) break;
      size += got;
      // A file that grew past what an entry can hold: the rest need not be read.
      if (size > kMaxOffset || offset + overhead + size > kMaxOffset) return fail(std::string(kTooBig));
      crc = crc32(crc, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(got));
      QUIMBLY_TRY(sink(std::string_view(chunk.data(), got)));
    }
    // A file cut short while it was read (truncated, or rewritten in place) would arrive as a shorter
    // file that looks whole: the archive stops instead.
    if (size < opened->size) return fail(std::string(kShrank));
    QUIMBLY_TRY(sink(descriptor(static_cast<std::uint32_t>(crc), static_cast<std::uint32_t>(size))));
    add_directory_entry(directory, name, static_cast<std::uint32_t>(crc), static_cast<std::uint32_t>(size),
                        static_cast<std::uint32_t>(offset));
    offset += overhead + size;
    ++written;
  }
  if (directory.size() > kMaxOffset) return fail(std::string(kTooBig));
  QUIMBLY_TRY(sink(directory));
  QUIMBLY_TRY(sink(end_record(static_cast<std::uint16_t>(written), static_cast<std::uint32_t>(directory.size()),
                              static_cast<std::uint32_t>(offset))));
  return ok();
}

Status write_to(int fd, const std::vector<Entry>& entries) {
  files::PipeGuard guard;
  return write([fd](std::string_view bytes) { return files::write_all(fd, bytes); }, entries);
}

}  // namespace quimbly::phone::zip
