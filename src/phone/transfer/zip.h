// The ZIP archive of files sent to the phone, written while it is sent.
//
// The archive goes straight to a writer (the phone's download, through a pipe) as it is made: stored
// entries (no compression), each file copied in 64 KiB pieces while its CRC-32 is taken, its checksum
// and size in a data descriptor after its bytes, so nothing needs to be known before a file is read and
// no file is ever held in memory; only the central directory (46 bytes and the name per entry) waits for
// the end. Names are UTF-8 (flag bit 11); every entry has the time 00:00 of 1980-01-01 and is marked
// as made on Unix, a regular file readable by all (rw-r--r--). No ZIP64: an archive that would pass
// 4 GiB cannot be finished.
//
// An archive either ends whole or `write` returns an error: a reader that went away, a file that cannot
// be read to its end or that shrank while it was read, an archive past the format's limits. Whatever was written by then is a truncated
// archive, which the caller must not pass off as complete (the server ends its chunked answer without
// the last chunk, so the phone sees a broken download).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quimbly::phone::zip {

// The error of an archive past the format's limits: a file over 4,294,967,295 bytes, an archive whose
// next entry or directory would start past that offset, more than 65,535 entries.
inline constexpr std::string_view kTooBig = "too big";

// The error of a file that ended before the size it had when it was opened.
inline constexpr std::string_view kShrank = "file shrank while it was read";

// One file to put in: its name in the archive and where it is.
struct Entry {
  std::string name;
  std::filesystem::path path;
};

// Takes the next bytes of the archive; an error stops the archive at once.
using Sink = std::function<Status(std::string_view)>;

// The names the entries get, in order: a name not taken yet is kept (invalid UTF-8 replaced), a taken
// one gets the first free "{stem} ({n}){ext}" for n = 2, 3, ... ("photo (2).jpg", ".profile (2)",
// "archive.tar (2).gz"). Every entry takes its name, even one whose file is skipped later.
std::vector<std::string> entry_names(const std::vector<Entry>& entries);

// Writes the archive of `entries` to `sink`, in order. A file that cannot be opened as a regular file
// (gone since it was listed, a folder, unreadable) is skipped: nothing of it is written. Errors: the
// sink's error, the system's text for a file that fails while being read, kShrank for one that ends
// before the size it had when it was opened, kTooBig (found before the
// file's bytes are written when its size at opening already says so, else as soon as its bytes pass).
// An archive without entries is the 22-byte end record alone.
Status write(const Sink& sink, const std::vector<Entry>& entries);

// `write` to the descriptor `fd` (the writing end of a pipe, say), which the caller keeps open and
// closes. A reader that has gone away ends it at the next write with "Broken pipe (os error 32)", never
// with a signal that ends the program.
Status write_to(int fd, const std::vector<Entry>& entries);

}  // namespace quimbly::phone::zip
