// Storing what a phone sends: an upload streamed into a part file of its own, then moved under a safe
// name that replaces nothing; a text saved as a new file.
//
// What a phone sends is untrusted: its announced size, the length its request declares and the bytes
// it really sends may all disagree, and its name may be hostile (see names.h). A file is stored only
// when exactly the announced number of bytes came; otherwise nothing of it stays. The copy goes through
// one fixed buffer (or none, from a body that lends its bytes or writes them itself), so memory does not
// grow with the file. Any thread may call these; two uploads at once never share a part file and never
// end under one name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quimbly::phone::transfer {

// The errors of `store` besides the system's texts.
inline constexpr std::string_view kLengthDiffers = "length";  // the request's length is not the announced size
inline constexpr std::string_view kNoSpace = "no space";      // the folder's disk cannot take the announced size
inline constexpr std::string_view kShort = "short";           // the body ended early, went on past the size, or failed
inline constexpr std::string_view kNotWritable = "not writable";  // the folder refuses new files (permissions, read-only)
inline constexpr std::string_view kNoFreeName = "no free name";

// The part file of upload `index` of offer `id`: "." + id + "-" + index + ".part". It begins with a
// ".", which no stored name does (`safe_name`), so a part file and a stored file never meet.
std::string part_name(std::string_view offer_id, std::uint64_t index);

// A request body: reads at most `buffer.size()` bytes into it and says how many; 0 at its end.
using Source = std::function<Result<std::size_t>(std::span<char>)>;

// Reads a body from the descriptor `fd` (a socket or a pipe), which the caller keeps open.
Source from_descriptor(int fd);

// A request body that lends its bytes where they are: waits for some and lends at most `most` of them
// (an empty piece at its end); the piece stays valid until the next call. The copy then writes each
// piece straight from it, with no buffer of its own.
using Lender = std::function<Result<std::span<const char>>(std::size_t most)>;

// A request body that writes its bytes into a descriptor itself (the system moving them from where they
// are): waits for some and writes at most `most` of them into `out`; how many, 0 at its end. A body
// that fails is kShort; a write that fails, the system's text.
using Pourer = std::function<Result<std::size_t>(int out, std::size_t most)>;

// Stores one upload in `folder`, in this order:
//  1. a declared length (`declared`) other than the announced `size` fails with kLengthDiffers, and
//     less free space on the folder's disk than `size` with kNoSpace, before anything is made;
//  2. the part file `part_name` is created in the folder only when nothing is there (so two uploads
//     never write one file): error, the system's text ("File exists (os error 17)");
//  3. the body is copied into it through a fixed buffer, reading at most `size` + 1 bytes; unless
//     exactly `size` bytes came (a body that ends early or goes on is refused, as is a failed read) the
//     part file is removed and the result is kShort; a failed write removes it too, with its error
//     (kNoSpace when the disk filled up meanwhile);
//  4. the part file is renamed to the first free candidate of `safe_name(offered_name)` (names.h),
//     never over anything that exists, even when it appears meanwhile; the stored file's path.
// A failed rename leaves the part file with its bytes in place (error: the system's text); so does
// kNoFreeName when a million candidates are taken. Wherever the system says so, a full disk is kNoSpace
// and a folder that takes no new file is kNotWritable, so that the sender can be told why.
Result<std::filesystem::path> store(const std::filesystem::path& folder, std::string_view part_name,
                                    std::string_view offered_name, std::uint64_t size, const Source& body,
                                    std::optional<std::uint64_t> declared);
// The same for a body that lends its bytes.
Result<std::filesystem::path> store(const std::filesystem::path& folder, std::string_view part_name,
                                    std::string_view offered_name, std::uint64_t size, const Lender& body,
                                    std::optional<std::uint64_t> declared);
// The same for a body that writes itself into the part file.
Result<std::filesystem::path> store(const std::filesystem::path& folder, std::string_view part_name,
                                    std::string_view offered_name, std::uint64_t size, const Pourer& body,
                                    std::optional<std::uint64_t> declared);

// Saves `bytes` as a new file in `folder` under the first free candidate of `name` (a name that is
// already safe), written whole before it appears and never over anything that exists; its path.
// Errors: kNoSpace, kNotWritable, the system's text, kNoFreeName.
Result<std::filesystem::path> save_new(const std::filesystem::path& folder, std::string_view name,
                                       std::string_view bytes);

}  // namespace quimbly::phone::transfer
