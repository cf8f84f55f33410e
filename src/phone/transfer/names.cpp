#include "phone/transfer/names.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <system_error>

#include "base/utf8.h"

namespace quimbly::phone::transfer {
namespace {

namespace fs = std::filesystem;

// The code point at byte `at` of valid UTF-8 text, and its length in bytes.
char32_t decode(std::string_view text, std::size_t at, std::size_t& length) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char first = byte(0);
  if (first < 0x80) {
    length = 1;
    return first;
  }
  if (first < 0xE0) {
    length = 2;
    return (char32_t{first & 0x1Fu} << 6) | (byte(1) & 0x3Fu);
  }
  if (first < 0xF0) {
    length = 3;
    return (char32_t{first & 0x0Fu} << 12) | (char32_t{byte(1) & 0x3Fu} << 6) | (byte(2) & 0x3Fu);
  }
  length = 4;
  return (char32_t{first & 0x07u} << 18) | (char32_t{byte(1) & 0x3Fu} << 12) | (char32_t{byte(2) & 0x3Fu} << 6) |
         (byte(3) & 0x3Fu);
}

// Characters that are not drawn, or that change the order or joining of those around them: a name
// holding them can read as something it is not.
bool invisible(char32_t c) {
  return c == 0x00AD ||                   // soft hyphen
         c == 0x034F ||                   // combining grapheme joiner
         c == 0x061C ||                   // Arabic letter mark
         c == 0x115F || c == 0x1160 ||    // Hangul fillers
         c == 0x17B4 || c == 0x17B5 ||    // Khmer inherent vowels
         (c >= 0x180B && c <= 0x180F) ||  // Mongolian free variation selectors and vowel separator
         (c >= 0x200B && c <= 0x200F) ||  // zero-width space, non-joiner, joiner; left-to-right, right-to-left marks
         (c >= 0x2028 && c <= 0x202E) ||  // line and paragraph separators; embeddings, pop, overrides
         (c >= 0x2060 && c <= 0x206F) ||  // word joiner, invisible operators, isolates, deprecated format characters
         c == 0x3164 || c == 0xFFA0 ||    // Hangul fillers
         c == 0xFEFF ||                   // zero-width no-break space (byte order mark)
         (c >= 0xFFF9 && c <= 0xFFFB);    // interlinear annotation marks
}

bool replaced(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case '<': case '>': case ':': case '"': case '|': case '?': case '*':
      return true;
    default:
      return invisible(c);
  }
}

// Without white space and "." at either end.
std::string_view trim_spaces_and_dots(std::string_view text) {
  while (true) {
    const std::size_t before = text.size();
    text = utf8::trim(text);
    while (!text.empty() && text.front() == '.') text.remove_prefix(1);
    while (!text.empty() && text.back() == '.') text.remove_suffix(1);
    if (text.size() == before) return text;
  }
}

// The longest start of valid UTF-8 `text` with at most `max_chars` characters and `max_bytes` bytes.
std::string_view cut(std::string_view text, std::size_t max_chars, std::size_t max_bytes) {
  std::size_t at = 0;
  std::size_t chars = 0;
  while (at < text.size() && chars < max_chars) {
    std::size_t length = 0;
    decode(text, at, length);
    if (at + length > max_bytes) break;
    at += length;
    ++chars;
  }
  return text.substr(0, at);
}

bool reserved(std::string_view stem) {
  static constexpr std::array<std::string_view, 11> kDevices = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2",
                                                               "COM3", "COM4", "LPT1", "LPT2", "LPT3"};
  std::string upper(stem);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return c < 0x80 ? static_cast<char>(std::toupper(c)) : static_cast<char>(c); });
  return std::find(kDevices.begin(), kDevices.end(), upper) != kDevices.end();
}

// The position of the "." that begins the extension, or npos: the last ".", unless it is the first character.
std::size_t extension_dot(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? std::string_view::npos : dot;
}

}  // namespace

std::string safe_name(std::string_view offered) {
  const std::string valid = utf8::sanitize(offered);
  std::string_view last(valid);
  if (const std::size_t slash = last.find_last_of("/\\"); slash != std::string_view::npos) {
    last.remove_prefix(slash + 1);
  }

  std::string clean;
  clean.reserve(last.size());
  for (std::size_t at = 0; at < last.size();) {
    std::size_t length = 0;
    const char32_t c = decode(last, at, length);
    if (replaced(c)) {
      clean += '_';
    } else {
      clean.append(last.substr(at, length));
    }
    at += length;
  }

  std::string_view name = trim_spaces_and_dots(clean);
  if (name.empty()) name = "file";

  std::string_view stem = name;
  std::string_view extension;
  if (const std::size_t dot = extension_dot(name); dot != std::string_view::npos && name.size() - dot <= kMaxExtensionBytes) {
    stem = name.substr(0, dot);
    extension = name.substr(dot);
  }
  const std::string whole = reserved(stem) ? "_" + std::string(stem) : std::string(stem);
  const std::size_t extension_chars = utf8::count(extension);
  std::string_view kept = cut(whole, kMaxNameChars - extension_chars, kMaxNameBytes - extension.size());
  std::string out(kept);
  if (kept.size() < whole.size()) {
    // The cut may end after a space or a dot (a name ending so is one some systems cannot open or
    // show), or leave only a device name of other systems.
    kept = trim_spaces_and_dots(kept);
    out = reserved(kept) ? "_" + std::string(kept) : std::string(kept);
  }
  out += extension;
  return out;
}

std::string shown_text(std::string_view text) { return utf8::without_direction_controls(utf8::sanitize(text)); }

std::string candidate(std::string_view name, std::uint64_t n, std::size_t max_bytes) {
  const std::string valid = utf8::sanitize(name);
  if (n <= 1) return std::string(cut(valid, std::string::npos, max_bytes));
  const std::string suffix = " (" + std::to_string(n) + ")";
  std::string_view stem(valid);
  std::string_view extension;
  if (const std::size_t dot = extension_dot(valid); dot != std::string_view::npos) {
    stem = std::string_view(valid).substr(0, dot);
    extension = std::string_view(valid).substr(dot);
  }
  if (suffix.size() + extension.size() > max_bytes) {
    stem = valid;
    extension = {};
  }
  const std::size_t room = max_bytes > suffix.size() + extension.size() ? max_bytes - suffix.size() - extension.size() : 0;
  std::string out(cut(stem, std::string::npos, room));
  out += suffix;
  out += extension;
  return out;
}

fs::path unique(const fs::path& folder, std::string_view name) {
  for (std::uint64_t n = 1;; ++n) {
    fs::path path = folder / candidate(name, n);
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    // A name that cannot even be asked about is left for the caller's own attempt to fail on.
    if (error || status.type() == fs::file_type::not_found) return path;
  }
}

bool inside(const fs::path& path, const fs::path& folder) {
  std::error_code error;
  const fs::path real_path = fs::canonical(path, error);
  if (error) return false;
  const fs::path real_folder = fs::canonical(folder, error);
  if (error) return false;
  auto a = real_path.begin();
  for (auto b = real_folder.begin(); b != real_folder.end(); ++b, ++a) {
    if (a == real_path.end() || *a != *b) return false;
  }
  return a != real_path.end();
}

}  // namespace quimbly::phone::transfer
