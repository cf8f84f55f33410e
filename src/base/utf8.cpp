/*
 * Measures, cuts, cleans and splits text that may hold broken UTF-8. Counting, slicing and
 * splitting into words move by `step`, which takes a bad byte as one character of its own, so they
 * get past damaged input; checking and repair ask `valid_length` directly. The filters for
 * controls and direction marks match byte patterns without validating. Functions that return views
 * point into the caller's text, which must outlive them.
 */
#include "base/utf8.h"

#include <cstdint>

namespace quimbly::utf8 {
namespace {

// Length of the valid sequence starting at `i`, or 0 when the bytes there are not valid UTF-8.
std::size_t valid_length(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t b0 = byte(i);
  if (b0 < 0x80) return 1;
  std::size_t n;
  std::uint32_t cp;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  // Checked before the loop reads on, so a sequence cut off by the end of the text counts as
  // invalid.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Smallest code point that needs each length, indexed by `n`. It refuses overlong forms: E0 80
  // AF decodes to 0x2F, below 0x800, though its bits have the right pattern.
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Length to step over at `i`: a valid sequence, or one byte of an invalid one.
std::size_t step(std::string_view s, std::size_t i) {
  std::size_t n = valid_length(s, i);
  return n == 0 ? 1 : n;
}

// Sets `length` only when it returns true; callers must not use it otherwise.
bool is_space_at(std::string_view s, std::size_t i, std::size_t& length) {
  unsigned char c = s[i];
  if (c == ' ' || (c >= '\t' && c <= '\r')) {
    length = 1;
    return true;
  }
  // U+00A0, U+3000 and U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+1680, U+0085.
  static constexpr std::string_view kSpaces[] = {
      "\u00a0", "\u3000", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
      "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u1680", "\u0085"};
  for (auto space : kSpaces) {
    // Near the end substr yields a shorter view, which simply does not match, so nothing past the
    // text is read.
    if (s.substr(i, space.size()) == space) {
      length = space.size();
      return true;
    }
  }
  return false;
}

}  // namespace

std::size_t count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); i += step(text, i)) ++n;
  return n;
}

// Positions count characters, not bytes: in "aéb", start 1 and length 1 give the two bytes of "é".
// A start past the end gives an empty view.
std::string_view slice(std::string_view text, std::size_t start, std::size_t length) {
  std::size_t i = 0;
  for (std::size_t skipped = 0; i < text.size() && skipped < start; ++skipped) i += step(text, i);
  std::size_t j = i;
  for (std::size_t taken = 0; j < text.size() && taken < length; ++taken) j += step(text, j);
  return text.substr(i, j - i);
}

bool is_valid(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = valid_length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = valid_length(text, i);
    if (n == 0) {
      // U+FFFD, once for each bad byte: a text ending in the cut sequence E2 82 gets two of them.
      out.append("\xEF\xBF\xBD");
      i += 1;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string without_direction_controls(std::string_view text) {
  // Each control is a whole sequence of its own, so matching its bytes finds it wherever a reader would:
  // no other character's bytes hold these.
  auto control_length = [&](std::size_t at) -> std::size_t {
    const auto byte = [&](std::size_t n) { return static_cast<unsigned char>(text[at + n]); };
    if (at + 1 < text.size() && byte(0) == 0xD8 && byte(1) == 0x9C) return 2;  // U+061C
    if (at + 2 >= text.size() || byte(0) != 0xE2) return 0;
    // U+200E, U+200F and U+202A to U+202E.
    if (byte(1) == 0x80 && (byte(2) == 0x8E || byte(2) == 0x8F || (byte(2) >= 0xAA && byte(2) <= 0xAE))) return 3;
    if (byte(1) == 0x81 && byte(2) >= 0xA6 && byte(2) <= 0xA9) return 3;  // U+2066-U+2069
    return 0;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    if (const std::size_t length = control_length(at); length > 0) {
      at += length;
    } else {
      out.push_back(text[at++]);
    }
  }
  return out;
}

std::string_view trim(std::string_view text) {
  std::size_t length = 0;
  while (!text.empty() && is_space_at(text, 0, length)) text.remove_prefix(length);
  // Trailing: step back over whole characters.
  while (!text.empty()) {
    // Walks back over continuation bytes to a possible lead byte, at most three of them, since no
    // character is longer than four bytes.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && text.size() - start < 4) --start;
    // The space must also reach the very end: with E3 80 80 followed by a stray 80, the match
    // covers three of four bytes and trimming stops.
    if (is_space_at(text, start, length) && start + length == text.size()) {
      text.remove_suffix(length);
    } else {
      break;
    }
  }
  return text;
}

// Byte length of the control character at `at`, or 0 when there is none; `at` must lie inside the
// text. Besides the ASCII controls it knows U+0080 to U+009F, which UTF-8 writes as C2 80 to C2
// 9F.
std::size_t control_at(std::string_view text, std::size_t at) {
  const auto byte = static_cast<unsigned char>(text[at]);
  if (byte < 0x20 || byte == 0x7F) return 1;
  if (byte == 0xC2 && at + 1 < text.size()) {
    const auto next = static_cast<unsigned char>(text[at + 1]);
    if (next >= 0x80 && next <= 0x9F) return 2;
  }
  return 0;
}

bool has_control(std::string_view text) {
  // Single-byte steps suffice: continuation bytes are 0x80 to 0xBF, so none inside a valid
  // character can pass for an ASCII control or a C2 lead.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (control_at(text, i) != 0) return true;
  }
  return false;
}

std::string replace_controls(std::string_view text, std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t length = control_at(text, i); length != 0) {
      out += replacement;
      i += length;
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string without_controls(std::string_view text) { return replace_controls(text, ""); }

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  std::size_t i = 0;
  std::size_t length = 0;
  while (i < text.size()) {
    if (is_space_at(text, i, length)) {
      // At a leading space, or the second of two in a row, `i` equals `start`, so no empty word is
      // added.
      if (i > start) out.push_back(text.substr(start, i - start));
      i += length;
      start = i;
    } else {
      i += step(text, i);
    }
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// Lets a caller tell a sequence that is cut short from one that is broken: `length` is what the
// lead byte promises, `valid` how many bytes fit so far. E2 82 at the end of the text gives 3 and
// 2, while E2 41 gives 3 and 1. A byte that cannot lead a multi-byte sequence, ASCII included,
// returns the Sequence as constructed.
Sequence sequence_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  Sequence sequence;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    sequence.length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    sequence.length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    sequence.length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return sequence;
  }
  sequence.valid = 1;
  while (sequence.valid < sequence.length && at + sequence.valid < text.size()) {
    const auto next = static_cast<unsigned char>(text[at + sequence.valid]);
    // Only the second byte has a narrowed range, as it alone settles whether the form is overlong,
    // a surrogate or too large: ED A0 stops with `valid` at 1.
    if (next < (sequence.valid == 1 ? low : 0x80) || next > (sequence.valid == 1 ? high : 0xBF)) break;
    ++sequence.valid;
  }
  return sequence;
}

}  // namespace quimbly::utf8
