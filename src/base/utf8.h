// UTF-8 text by characters (Unicode scalar values), as users count them. Pure functions.
// Invalid sequences count as one character each and are kept byte for byte by `slice`.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quimbly::utf8 {

// Number of characters.
std::size_t count(std::string_view text);

// Characters [start, start + length), clamped to the text.
std::string_view slice(std::string_view text, std::size_t start, std::size_t length = std::string_view::npos);

// The first `max` characters.
inline std::string_view truncate(std::string_view text, std::size_t max) { return slice(text, 0, max); }

bool is_valid(std::string_view text);

// The multi-byte sequence at byte `at` of `text` (whose byte there is not ASCII): `length` is how long a
// well-formed sequence with that first byte is (0 when no sequence can start with it), `valid` how many
// of its bytes are present and right (`valid == length` for a whole one; fewer is the longest
// ill-formed start, which a reader replaces as one unit).
struct Sequence {
  std::size_t valid = 0;
  std::size_t length = 0;
};
Sequence sequence_at(std::string_view text, std::size_t at);

// The text with every invalid sequence replaced by U+FFFD.
std::string sanitize(std::string_view text);

// Without leading and trailing white space (ASCII and Unicode spaces).
std::string_view trim(std::string_view text);

// Control characters are U+0000 to U+001F and U+007F to U+009F: single bytes below 0x20 and 0x7F, and
// the two-byte sequences C2 80 to C2 9F. Everything else, invalid sequences included, is never taken
// for one.

// The length in bytes (1 or 2) of the control character that begins at `at`; 0 when none begins there.
std::size_t control_at(std::string_view text, std::size_t at);

// Whether the text holds a control character.
bool has_control(std::string_view text);

// The text with each control character replaced by `replacement`; everything else kept byte for byte.
std::string replace_controls(std::string_view text, std::string_view replacement);

// The text without its control characters.
std::string without_controls(std::string_view text);

// The text without the controls that set the direction of what follows them: the marks U+200E, U+200F
// and U+061C, the embeddings and overrides U+202A-U+202E and the isolates U+2066-U+2069, which can make
// a text read in an order other than its own ("Invoice\u202Efdp.exe" reads "Invoicexe.pdf"). Letters
// of right-to-left scripts stay; everything else, invalid sequences included, is kept byte for byte.
std::string without_direction_controls(std::string_view text);

// The words of the text: its runs between white space (the same spaces as `trim`), in order.
std::vector<std::string_view> words(std::string_view text);

}  // namespace quimbly::utf8
