// The phone link's small rules: the pairing code, which peers count as this local network, which of the
// machine's addresses goes into the page link, and whether a text is a single web link. Pure functions
// (the code draws from the system's random source); any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quimbly::phone::rules {

// Characters of a pairing code (and of offer and sent-entry ids): lower-case hexadecimal.
inline constexpr std::size_t kCodeLength = 24;

// A new code: 24 lower-case hexadecimal digits from the system's random source (96 bits).
std::string code();

// Whether `text` is exactly a code: 24 characters of 0-9 and a-f. A stored code that is not is
// replaced, since it goes into a URL path as it is.
bool is_code(std::string_view text);

// Compares a request's path with the prefix "/t/<code>/" without a timing that tells how much of the
// code matched: true when `path` begins with it.
bool has_prefix(std::string_view path, std::string_view code);

// Whether a peer at `address` (as the system writes it: "192.168.1.5", "fe80::1", "::ffff:10.0.0.2")
// is on this computer's local network: IPv4 10/8, 172.16/12, 192.168/16, 169.254/16, 127/8; IPv6
// fc00::/7, ::1, fe80::/10; an IPv4-mapped IPv6 address by its IPv4 part. Anything else, and text that
// is no address, is not.
bool local(std::string_view address);

// A text that is one web link: trimmed of white space at both ends, with no white space left inside,
// beginning with "https://" or "http://" (case-sensitive). The trimmed text, or none.
std::optional<std::string> link(std::string_view text);

// Whether an interface named `name` is a virtual one (a tunnel, a container or virtual machine bridge,
// a VPN, the loopback), whose address a phone on the local network cannot reach.
bool virtual_interface(std::string_view name);

struct Interface {
  std::string name;
  std::string address;  // IPv4, dotted
};

// The address of the page link among `interfaces` (in the order the system lists them): private IPv4
// addresses of interfaces that are not virtual, scored 30 (192.168/16), 20 (10/8), 10 (172.16/12), 5
// more for a wired or wireless network's name, 100 more for the address the route to the internet
// leaves from (`hint`); the highest wins, the later one on a tie. None without a candidate.
std::optional<std::string> pick_address(const std::vector<Interface>& interfaces, std::optional<std::string_view> hint);

// The media type of a file named `name`, by its extension (the text after its last ".", the whole name
// when it has none, letters compared in lower case): the program's common text, picture, sound, video,
// PDF and ZIP types; "application/octet-stream" for anything else.
std::string media_type(std::string_view name);

// The Content-Disposition that saves a download as `name`: "attachment; filename*=UTF-8''" and the name
// with every byte but ASCII letters, digits and "-._~" percent-encoded.
std::string disposition(std::string_view name);

// Whether a held file of media type `type` may be shown in the phone's page rather than saved: pictures
// (not SVG, which can carry script), audio, video and PDF. Anything else is always a download, so that
// nothing held can run in the page's origin.
bool may_show_inline(std::string_view type);

}  // namespace quimbly::phone::rules
