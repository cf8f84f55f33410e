// Atomic replacement of files: a reader finds the complete old file or the complete new one, never a
// half-written file, and a failed write leaves the old file as it was.
//
// Procedure (`files::write_atomic`): a temporary sibling named ".tmp" + 6 random letters and digits,
// created exclusively with permissions 0600; the whole content written; flushed to the storage device;
// renamed over the target; then the parent folder flushed too, so that the rename survives a power cut.
// The target therefore always ends up 0600. A process killed between the temporary file and the rename
// leaves that ".tmp" file behind; nothing cleans it up.
//
// Threads: any thread may call these. The two JSON writers share one process-wide lock, the JSON write
// lock (kept inside json_files.cpp), held for the whole procedure (serialization and flush included):
// two JSON writes never overlap. When a write fails by an internal fault (an exception) while holding
// it, the lock is marked broken for the rest of the process and every later JSON write fails with
// "文件写入锁不可用". The lock does not make a caller's read-modify-write atomic; callers hold their own
// lock for that.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/files.h"
#include "base/json.h"
#include "base/json_reader.h"
#include "base/result.h"

namespace quimbly::json_files {

// Writes `value` pretty-printed (two-space indent, no final newline) to `target`, atomically, under
// the JSON write lock. The folder must exist. Errors:
//   "文件写入锁不可用"                      the lock is marked broken (nothing is created)
//   "文件位置无效"                          the target has no parent folder
//   "<system text> at path \"<tmp>\""     the temporary file cannot be created or written
//   "<system text>"                       a flush fails
//   "failed to persist temporary file: <system text>"   the rename fails
// On every failure up to the rename the target is untouched and the temporary file removed. When only
// the flush of the folder fails, the target already holds the new content.
Status write_json(const std::filesystem::path& target, const json::Record& value);
Status write_json(const std::filesystem::path& target, const json::Value& value);

// The same procedure under the same lock; the name the companion, brain, conversation and voice code
// uses.
Status publish_json(const std::filesystem::path& target, const json::Record& value);
Status publish_json(const std::filesystem::path& target, const json::Value& value);

// Any record type with a `to_json(const T&) -> json::Record` found by argument-dependent lookup.
template <class T>
  requires requires(const T& record) {
    { to_json(record) } -> std::convertible_to<json::Record>;
  }
Status write_json(const std::filesystem::path& target, const T& record) {
  return write_json(target, json::Record(to_json(record)));
}
template <class T>
  requires requires(const T& record) {
    { to_json(record) } -> std::convertible_to<json::Record>;
  }
Status publish_json(const std::filesystem::path& target, const T& record) {
  return publish_json(target, json::Record(to_json(record)));
}

// The name a damaged file is kept under: its own with ".bad" added ("phone.json.bad").
std::filesystem::path kept_aside_name(const std::filesystem::path& path);

// Moves the file at `path` to `kept_aside_name` (replacing an older one there), so that the next
// write cannot lose what it held; a failure to move it is ignored.
void keep_aside(const std::filesystem::path& path);

// Whether anything (a link too, a dangling one included) is known to be at `path`.
bool present(const std::filesystem::path& path);

// The record of type T (read by `json::read_text`) in the file at `path`, for a settings file whose
// defaults take its place when it is missing or damaged: none when nothing is there; when the file is
// there but cannot be read (over `max_bytes`, no regular file, not allowed) or holds no valid record,
// it is first kept aside (`keep_aside`) and none is returned. The caller holds its own lock around
// this and its writes of the file, so that a file written meanwhile is never the one moved away.
template <class T>
std::optional<T> read_or_keep_aside(const std::filesystem::path& path, std::uint64_t max_bytes) {
  if (auto text = files::read_bounded(path, max_bytes)) {
    if (auto record = json::read_text<T>(*text)) return std::move(*record);
  } else if (!present(path)) {
    return std::nullopt;
  }
  keep_aside(path);
  return std::nullopt;
}

// Writes raw bytes atomically, creating the target's folder and its missing ancestors first. Takes no
// lock. Errors: "文件位置无效"; the system's text when the folder cannot be created or a flush or the
// rename fails; "<system text> at path \"<tmp>\"" when the temporary file cannot be created or written.
Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

}  // namespace quimbly::json_files
