#include "url/url.h"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <vector>

#include <boost/url/ipv6_address.hpp>
// Boost.URL's own sources, compiled into the program here and nowhere else.
#include <boost/url/src.hpp>

#include "base/percent.h"

namespace quimbly::url {

namespace {

constexpr std::string_view kInvalid = "invalid URL";

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool all_of(std::string_view text, int (*test)(int)) {
  return std::all_of(text.begin(), text.end(), [&](char c) { return test(static_cast<unsigned char>(c)) != 0; });
}

// One part of an IPv4 address as browsers read it: decimal, "0x" hexadecimal or "0" octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    base = 16;
    if (part.empty()) return 0;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    base = 8;
  }
  if (part.size() > 20) return std::nullopt;  // beyond any address; keeps from_chars in range
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n, base);
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return n;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Whether a host name is one browsers read as an IPv4 address: its last label (a final empty one
// aside) is a decimal number or a "0x" hexadecimal one.
bool ends_in_number(std::string_view host) {
  auto labels = split(host, '.');
  if (labels.size() > 1 && labels.back().empty()) labels.pop_back();
  const std::string_view last = labels.back();
  if (!last.empty() && all_of(last, std::isdigit)) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         all_of(last.substr(2), std::isxdigit);
}

// The IPv4 address of a host that ends in a number, by the browsers' rules ("127.1", "0x7f.1",
// "2130706433" are 127.0.0.1); none when it is no valid address.
std::optional<std::uint32_t> ipv4_of(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string dotted(std::uint32_t address) {
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xff, (address >> 8) & 0xff, address & 0xff);
}

// An IPv6 address written as browsers write it: lowercase hexadecimal pieces without leading zeros,
// the first longest run of two or more zero pieces as "::".
std::string ipv6_text(const std::array<unsigned char, 16>& bytes) {
  std::array<unsigned, 8> pieces{};
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];
  std::size_t best = 8, best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_length) {
      best = i;
      best_length = j - i;
    }
    i = j;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

bool dot_segment(std::string_view segment) {
  return segment == "." || lower(segment) == "%2e";
}

bool dot_dot_segment(std::string_view segment) {
  const std::string s = lower(segment);
  return s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e";
}

// The path with "." and ".." segments resolved as browsers do; "/" for an empty one.
std::string resolved_path(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  const auto segments = split(path, '/');
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const bool last = i + 1 == segments.size();
    if (dot_dot_segment(segments[i])) {
      if (!out.empty()) out.pop_back();
      if (last) out.push_back("");
    } else if (dot_segment(segments[i])) {
      if (last) out.push_back("");
    } else {
      out.push_back(segments[i]);
    }
  }
  std::string text;
  for (std::string_view segment : out) {
    text += '/';
    text += segment;
  }
  return text.empty() ? "/" : text;
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

void percent_encode(std::string& out, unsigned char byte) { out += fmt::format("%{:02X}", byte); }

bool is_forbidden_host(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' || c == '<' ||
         c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}

bool is_forbidden_domain(unsigned char c) { return is_forbidden_host(c) || c < 0x20 || c == '%' || c == 0x7f; }

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The characters that IDNA maps to "." (ideographic and fullwidth full stops), as "."; labels are split
// before IDNA so that each one is mapped on its own.
std::string with_plain_dots(std::string_view text) {
  static constexpr std::array<std::string_view, 3> kDots = {"\u3002", "\uFF0E", "\uFF61"};
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto dot = std::find_if(kDots.begin(), kDots.end(), [&](std::string_view d) { return text.substr(i).starts_with(d); });
    if (dot != kDots.end()) {
      out += '.';
      i += dot->size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

// The domain in ASCII, label by label: plain ASCII labels lowercased, international ones and "xn--"
// ones through IDNA (UTS 46, non-transitional). ASCII labels are not checked for hyphens, as the
// standard does not check them.
Result<std::string> domain_to_ascii(std::string_view domain) {
  std::string out;
  const std::string plain = with_plain_dots(domain);
  bool first = true;
  for (std::string_view label : split(plain, '.')) {
    if (!first) out += '.';
    first = false;
    std::string lowered = lower(label);
    if (is_ascii(label) && !lowered.starts_with("xn--")) {
      out += lowered;
      continue;
    }
    char* mapped = nullptr;
    const int status = idn2_to_ascii_8z(std::string(label).c_str(), &mapped, IDN2_NONTRANSITIONAL);
    std::unique_ptr<char, decltype(&std::free)> owned(mapped, &std::free);
    if (status != IDN2_OK || mapped == nullptr) return fail(std::string(kInvalid));
    out += mapped;
  }
  return out;
}

// "[<IPv6 address>]".
Status read_ipv6_host(std::string_view text, Url& url) {
  if (!text.ends_with(']')) return fail(std::string(kInvalid));
  const std::string_view inside = text.substr(1, text.size() - 2);
  auto address = boost::urls::parse_ipv6_address(boost::urls::string_view(inside.data(), inside.size()));
  if (!address) return fail(std::string(kInvalid));
  const auto bytes = address->to_bytes();
  std::array<unsigned char, 16> copy{};
  std::copy(bytes.begin(), bytes.end(), copy.begin());
  url.host = ipv6_text(copy);
  url.host_kind = HostKind::ipv6;
  return ok();
}

// The host of a URL whose scheme is special (http, https, ...): IPv6, IPv4 or an ASCII domain.
Status read_special_host(std::string_view text, Url& url) {
  if (text.starts_with('[')) return read_ipv6_host(text, url);
  const std::string ascii = QUIMBLY_TRY(domain_to_ascii(percent::decoded(text)));
  if (ascii.empty()) return fail(std::string(kInvalid));
  for (char c : ascii) {
    if (is_forbidden_domain(static_cast<unsigned char>(c))) return fail(std::string(kInvalid));
  }
  if (ends_in_number(ascii)) {
    auto ipv4 = ipv4_of(ascii);
    if (!ipv4) return fail(std::string(kInvalid));
    url.host = dotted(*ipv4);
    url.host_kind = HostKind::ipv4;
    return ok();
  }
  url.host = ascii;
  url.host_kind = HostKind::domain;
  return ok();
}

// The host of any other URL: IPv6, or the text as it is with bytes outside printable ASCII encoded.
Status read_opaque_host(std::string_view text, Url& url) {
  if (text.starts_with('[')) return read_ipv6_host(text, url);
  std::string host;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_forbidden_host(byte)) return fail(std::string(kInvalid));
    if (byte > 0x7e) {
      percent_encode(host, byte);
    } else {
      host += c;
    }
  }
  url.host = std::move(host);
  url.host_kind = HostKind::opaque;
  return ok();
}

// "[userinfo@]host[:port]". The last "@" ends the user information. `written`, when given, gets the
// host as the text has it.
Status read_authority(std::string_view authority, Url& url, std::string_view* written) {
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    url.has_credentials = !userinfo.empty() && userinfo != ":";
    authority.remove_prefix(at + 1);
    if (authority.empty()) return fail(std::string(kInvalid));
  }
  bool in_brackets = false;
  std::size_t colon = std::string_view::npos;
  for (std::size_t i = 0; i < authority.size() && colon == std::string_view::npos; ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) colon = i;
  }
  const std::string_view host = authority.substr(0, colon);
  if (written != nullptr) *written = host;
  const bool special = is_special(url.scheme);
  if (host.empty() && (special || colon != std::string_view::npos)) return fail(std::string(kInvalid));
  if (special) {
    QUIMBLY_TRY(read_special_host(host, url));
  } else if (host.empty()) {
    url.host = "";
  } else {
    QUIMBLY_TRY(read_opaque_host(host, url));
  }
  if (colon == std::string_view::npos) return ok();
  std::uint32_t port = 0;
  for (char c : authority.substr(colon + 1)) {
    if (c < '0' || c > '9') return fail(std::string(kInvalid));
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > 65535) return fail(std::string(kInvalid));
  }
  if (colon + 1 < authority.size() && default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
  return ok();
}

bool in_path_set(unsigned char c) {
  return c <= 0x20 || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' || c == '}' ||
         c >= 0x7f;
}

// A path that begins with "/" (or is empty), as the standard serializes it: "." and ".." resolved,
// characters of the path percent-encode set encoded.
std::string hierarchical_path(std::string_view path) {
  std::string encoded;
  for (char c : path) {
    if (in_path_set(static_cast<unsigned char>(c))) {
      percent_encode(encoded, static_cast<unsigned char>(c));
    } else {
      encoded += c;
    }
  }
  return resolved_path(encoded);
}

// The URL of `text`; `written`, when given, gets its host as the text has it (empty without one).
Result<Url> parse_url(std::string_view text, std::string_view* written) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '\\') return fail(std::string(kInvalid));
  }
  std::size_t colon = 0;
  while (colon < text.size() && (std::isalnum(static_cast<unsigned char>(text[colon])) || text[colon] == '+' ||
                                 text[colon] == '-' || text[colon] == '.')) {
    ++colon;
  }
  if (text.empty() || !is_ascii_alpha(text[0]) || colon == text.size() || text[colon] != ':') {
    return fail(std::string(kInvalid));
  }
  Url url;
  url.scheme = lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);

  // Fragment first: a "?" after a "#" belongs to the fragment.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.has_fragment = true;
    rest = rest.substr(0, hash);
  }
  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    url.has_query = true;
    rest = rest.substr(0, question);
  }

  const bool special = is_special(url.scheme);
  bool has_authority = false;
  if (url.scheme == "file") {
    url.host = "";
    if (rest.starts_with("//")) {
      rest.remove_prefix(2);
      const std::size_t end = std::min(rest.find('/'), rest.size());
      if (end > 0) {
        QUIMBLY_TRY(read_special_host(rest.substr(0, end), url));
        if (url.host == "localhost") url.host = "";
      }
      rest.remove_prefix(end);
    }
    url.path = hierarchical_path(rest);
    return url;
  }
  if (special) {
    // Browsers take any number of slashes, even none, before the host of these schemes.
    while (rest.starts_with('/')) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    has_authority = true;
  }
  if (has_authority) {
    const std::size_t end = std::min(rest.find('/'), rest.size());
    QUIMBLY_TRY(read_authority(rest.substr(0, end), url, written));
    rest.remove_prefix(end);
  }
  if (special || rest.starts_with('/')) {
    url.path = hierarchical_path(rest);
  } else if (has_authority) {
    url.path = "";
  } else {
    // An opaque path ("mailto:..."), kept as it is but for bytes outside ASCII.
    for (char c : rest) {
      if (static_cast<unsigned char>(c) >= 0x7f) {
        percent_encode(url.path, static_cast<unsigned char>(c));
      } else {
        url.path += c;
      }
    }
  }
  return url;
}

}  // namespace

Result<Url> parse(std::string_view text) { return parse_url(text, nullptr); }

bool names_loopback(std::string_view text) {
  std::string_view written;
  auto url = parse_url(text, &written);
  if (!url || !url->host) return false;
  const std::string& host = *url->host;
  switch (url->host_kind) {
    case HostKind::domain:
      return host == "localhost" && lower(written) == host;
    case HostKind::ipv4:
      return host.starts_with("127.") && written == host;
    case HostKind::ipv6:
      // Written in brackets, an IPv6 address is never a name to look up, in any of its forms.
      return host == "[::1]";
    case HostKind::opaque:
      return false;
  }
  return false;
}

std::string serialized(const Url& url) {
  std::string out = url.scheme + ":";
  if (url.host) {
    out += "//" + *url.host;
    if (url.port) out += fmt::format(":{}", *url.port);
  } else if (url.path.starts_with("//")) {
    // Without a host, a path whose first segment is empty would read back as "//" and a host; "/."
    // before it keeps it a path. (An opaque path never begins with "/".)
    out += "/.";
  }
  return out + url.path;
}

}  // namespace quimbly::url
