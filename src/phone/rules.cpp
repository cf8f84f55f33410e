/*
 * Answers small questions about addresses, links and file names from the arguments alone, apart
 * from the random code. The address checks share one path: text is parsed to a host-order IPv4
 * number, which is then tested against networks written as hexadecimal constants. Choosing the
 * link's address first drops virtual interfaces, then scores the rest. Text that cannot be parsed
 * yields no value or false rather than an error, so callers need no separate validity check.
 */
#include "phone/rules.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "base/random.h"
#include "base/utf8.h"

namespace quimbly::phone::rules {
namespace {

// Changes ASCII letters only and leaves other bytes alone, so UTF-8 names keep their length and do
// not depend on the process locale.
std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// `inet_pton` needs a terminated string, hence the copy. The result is turned to host order so
// that it can be masked against constants such as 0xC0A80000.
std::optional<std::uint32_t> ipv4(std::string_view text) {
  in_addr address{};
  const std::string copy(text);
  if (::inet_pton(AF_INET, copy.c_str(), &address) != 1) return std::nullopt;
  return ntohl(address.s_addr);
}

bool in(std::uint32_t address, std::uint32_t network, int bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (address & mask) == network;
}

bool local_ipv4(std::uint32_t a) {
  return in(a, 0x0A000000, 8) || in(a, 0xAC100000, 12) || in(a, 0xC0A80000, 16) || in(a, 0xA9FE0000, 16) ||
         in(a, 0x7F000000, 8);
}

bool white(char32_t c) {
  // Unicode White_Space.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code points of valid UTF-8 `text`.
std::u32string decoded(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte alone decides the length, which is why the input must already be valid UTF-8.
    // For C3 A9 the length is 2 and the value is 3 << 6 | 0x29 = 0xE9.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k) c = c << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(c);
    i += length;
  }
  return out;
}

}  // namespace

std::string code() { return random::hex(kCodeLength / 2); }

bool is_code(std::string_view text) {
  return text.size() == kCodeLength &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool has_prefix(std::string_view path, std::string_view code) {
  // "/t/", the code and a closing slash: 28 characters for a code of 24. Only the code itself is
  // compared without an early exit; the length and the fixed characters are no secret.
  const std::size_t length = 3 + code.size() + 1;
  if (path.size() < length || path.substr(0, 3) != "/t/" || path[length - 1] != '/') return false;
  unsigned char differ = 0;
  // Differences are gathered with OR instead of returning at the first one, so the loop takes the
  // same number of steps wherever the mismatch lies.
  for (std::size_t i = 0; i < code.size(); ++i) differ |= static_cast<unsigned char>(path[3 + i] ^ code[i]);
  return differ == 0;
}

bool local(std::string_view address) {
  if (auto v4 = ipv4(address)) return local_ipv4(*v4);
  in6_addr v6{};
  const std::string copy(address);
  if (::inet_pton(AF_INET6, copy.c_str(), &v6) != 1) return false;
  const unsigned char* b = v6.s6_addr;
  static constexpr std::array<unsigned char, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, kMapped.data(), kMapped.size()) == 0) {
    return local_ipv4(std::uint32_t{b[12]} << 24 | std::uint32_t{b[13]} << 16 | std::uint32_t{b[14]} << 8 | b[15]);
  }
  static constexpr std::array<unsigned char, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(b, kLoopback.data(), kLoopback.size()) == 0) return true;
  if ((b[0] & 0xFE) == 0xFC) return true;                  // fc00::/7, unique local
  return b[0] == 0xFE && (b[1] & 0xC0) == 0x80;            // fe80::/10, link-local
}

std::optional<std::string> link(std::string_view text) {
  // Sanitizing comes before decoding because `decoded` trusts the lead bytes. Trimming comes
  // before the search for white space, so blanks around a link are accepted while one inside it,
  // or a second link after it, is refused.
  const std::string clean = utf8::sanitize(text);
  std::string trimmed(utf8::trim(clean));
  for (char32_t c : decoded(trimmed)) {
    if (white(c)) return std::nullopt;
  }
  if (trimmed.starts_with("https://") || trimmed.starts_with("http://")) return trimmed;
  return std::nullopt;
}

bool virtual_interface(std::string_view name) {
  static constexpr std::array<std::string_view, 16> kPrefixes{"lo",  "utun", "tun", "tap", "wg",   "zt",   "ppp", "ipsec",
                                                              "gif", "stf",  "anpi", "awdl", "llw", "bridge", "ap1", "vnic"};
  // Beside those of other systems, the names Linux gives its own bridges and virtual links: libvirt's
  // "virbr0" (192.168.122.1) and Docker's "br-…" would otherwise outrank a real 10.x network.
  static constexpr std::array<std::string_view, 6> kLinuxPrefixes{"virbr", "br-", "lxc", "lxdbr", "incusbr", "podman"};
  static constexpr std::array<std::string_view, 15> kWords{
      "docker", "veth",      "vbox",     "virtualbox", "vmnet",     "vmware",   "vethernet", "hyper-v",
      "wsl",    "tailscale", "zerotier", "wireguard",  "loopback", "bluetooth", "cni"};
  // The words may stand anywhere in the name, the prefixes only at its start; both are compared in
  // lower case, so new entries in the tables must be lower case too.
  const std::string lower = lowered(name);
  if (std::any_of(kWords.begin(), kWords.end(), [&](std::string_view w) { return lower.find(w) != std::string::npos; })) {
    return true;
  }
  if (lower.size() <= 1) return false;
  auto starts = [&](std::string_view p) { return lower.starts_with(p); };
  return std::any_of(kPrefixes.begin(), kPrefixes.end(), starts) ||
         std::any_of(kLinuxPrefixes.begin(), kLinuxPrefixes.end(), starts);
}

std::optional<std::string> pick_address(const std::vector<Interface>& interfaces, std::optional<std::string_view> hint) {
  static constexpr std::array<std::string_view, 7> kNetworkWords{"wi-fi", "wlan", "ethernet", "以太网", "乙太網路",
                                                                 "イーサネット", "이더넷"};
  std::optional<std::string> best;
  int best_score = -1;
  for (const Interface& each : interfaces) {
    const auto address = ipv4(each.address);
    if (!address || virtual_interface(each.name)) continue;
    // A 192.168 address on "eth0" scores 35 and a 10.x one on the same kind of name 25. If the
    // 10.x one is the hinted address it reaches 125, so the hint outweighs network and name
    // together.
    int score = 0;
    if (in(*address, 0xC0A80000, 16)) {
      score = 30;
    } else if (in(*address, 0x0A000000, 8)) {
      score = 20;
    } else if (in(*address, 0xAC100000, 12)) {
      score = 10;
    } else {
      continue;
    }
    const std::string lower = lowered(each.name);
    if (lower.starts_with("en") || lower.starts_with("eth") || lower.starts_with("wl") ||
        std::any_of(kNetworkWords.begin(), kNetworkWords.end(),
                    [&](std::string_view w) { return lower.find(w) != std::string::npos; })) {
      score += 5;
    }
    // A hint that is no IPv4 address parses to an empty optional, which never equals the parsed
    // address, so it adds nothing.
    if (hint && ipv4(*hint) == address) score += 100;
    if (score >= best_score) {
      best_score = score;
      best = each.address;
    }
  }
  return best;
}

std::string media_type(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // "photo.JPG" gives "jpg", a bare "zip" is its own extension, and a name ending in a dot gives
  // an empty one that matches no entry.
  const std::string extension = lowered(dot == std::string_view::npos ? name : name.substr(dot + 1));
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"js", "text/javascript; charset=utf-8"},
      {"md", "text/plain; charset=utf-8"},
      {"txt", "text/plain; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"json", "application/json; charset=utf-8"},
      {"webmanifest", "application/json; charset=utf-8"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"heic", "image/heic"},
      {"svg", "image/svg+xml"},
      {"mp4", "video/mp4"},
      {"m4v", "video/mp4"},
      {"mov", "video/quicktime"},
      {"mp3", "audio/mpeg"},
      {"m4a", "audio/mp4"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
  };
  for (const auto& [known, type] : kTypes) {
    if (extension == known) return std::string(type);
  }
  return "application/octet-stream";
}

std::string disposition(std::string_view name) {
  std::string out = "attachment; filename*=UTF-8''";
  // The bytes are read as unsigned so that those above 0x7F print as two hexadecimal digits: "a é"
  // becomes "a%20%C3%A9".
  for (unsigned char c : name) {
    const bool letter_or_digit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (letter_or_digit || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

bool may_show_inline(std::string_view type) {
  // Parameters after the semicolon are cut off first, so that "image/svg+xml; charset=utf-8" is
  // still recognised as SVG and refused.
  const std::string lower = lowered(type.substr(0, type.find(';')));
  if (lower.starts_with("image/")) return lower != "image/svg+xml";
  return lower.starts_with("audio/") || lower.starts_with("video/") || lower == "application/pdf";
}

}  // namespace quimbly::phone::rules
