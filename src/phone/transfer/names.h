// Names of files that come from a phone, and free names beside existing files.
//
// A phone is a peer on the network: the name it gives a file may hold folders, "..", characters a file
// manager shows in a misleading order, or more bytes than a file name may have. `safe_name` makes a name
// that is a single harmless component; `candidate` numbers a name that is taken; `unique` and `inside`
// look at the disk. Pure functions apart from those two; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quimbly::phone::transfer {

// The longest file name most Linux file systems take, in bytes.
inline constexpr std::size_t kMaxNameBytes = 255;
// The longest name kept from a phone, in characters.
inline constexpr std::size_t kMaxNameChars = 120;
// The longest extension (its dot included), in bytes, that is kept apart when a long name is cut.
inline constexpr std::size_t kMaxExtensionBytes = 12;

// A harmless file name for the name a phone gave (valid UTF-8 or not), in these steps:
//  1. invalid UTF-8 becomes U+FFFD; only the part after the last "/" or backslash is kept;
//  2. "_" replaces control characters (U+0000-U+001F, U+007F-U+009F), the characters < > : " | ? * and
//     the invisible ones that change how a name reads: direction marks, embeddings, overrides and
//     isolates (U+202E makes "gpj.exe" show as "exe.jpg"), zero-width spaces and joiners, the byte order
//     mark, the soft hyphen, line and paragraph separators, fillers;
//  3. white space and "." go from both ends (so no name is hidden, "." or ".."); nothing left: "file";
//  4. the extension is the part from the last "." (not the first character) when it is at most 12
//     bytes; a stem that is a reserved device name of other systems (CON, PRN, AUX, NUL, COM1-COM4,
//     LPT1-LPT3, in any case) gets "_" in front;
//  5. the stem is cut, at a character's end, so that the name has at most 120 characters and 255 bytes;
//     white space and "." at the end of a cut stem go too, and a cut stem that is left a reserved
//     device name gets "_" in front.
std::string safe_name(std::string_view offered);

// Text from a phone (a device's name, an offered text) as it may be shown: valid UTF-8 (invalid bytes
// become U+FFFD) without the controls that set the direction of what follows them (the marks U+200E,
// U+200F and U+061C, the embeddings and overrides U+202A-U+202E, the isolates U+2066-U+2069), which
// can make a text read in an order other than its own ("Invoice\u202Efdp.exe" reads "Invoicexe.pdf").
// Letters of right-to-left scripts are kept; only the controls go.
std::string shown_text(std::string_view text);

// The `n`-th name to try for `name` (n >= 1): the name itself for 1, else "{stem} ({n}){ext}", where
// the extension is the part from the last "." that is not the first character ("photo (2).jpg",
// ".profile (2)", "archive.tar (2).gz", "notes (3)"). The stem is cut at a character's end so that
// the result keeps within `max_bytes` (an extension that leaves no room counts as part of the stem).
std::string candidate(std::string_view name, std::uint64_t n, std::size_t max_bytes = kMaxNameBytes);

// The first candidate of `name` that names nothing in `folder` yet: anything there (a file, a folder, a
// link, a dangling one too) takes the name. Only a hint: something may take the name before the caller
// uses it, so whatever makes a file there must still refuse to replace one (`store` and `save_new` do).
std::filesystem::path unique(const std::filesystem::path& folder, std::string_view name);

// Whether `path` lies inside `folder`, both resolved to their real places (links followed): false when
// either cannot be resolved, and for the folder itself.
bool inside(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace quimbly::phone::transfer
