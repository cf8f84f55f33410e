// Absolute URLs read the way browsers read them (the WHATWG URL Standard), so that an address this
// program checks and stores names the same server for every other client that reads it: hosts are
// percent-decoded and mapped to ASCII by IDNA (UTS 46, non-transitional, through libidn2), a host
// whose last label is a number is an IPv4 address in any of the forms browsers accept, and "." and
// ".." path segments are resolved.
//
// Stricter than the standard in two ways, so that no reader can take the text for another address:
// control characters (U+0000..U+001F, which the standard drops or encodes) and backslashes (which it
// reads as "/" in some URLs and not in others) are refused; and international labels that IDNA2008
// refuses (emoji, a leading or trailing hyphen, joiners out of context) are refused, although the
// standard's own mapping would let some of them through.
//
// Pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quimbly::url {

enum class HostKind { domain, ipv4, ipv6, opaque };

// A parsed URL, in the standard's serialized forms.
struct Url {
  std::string scheme;                 // lowercase, without ":"
  bool has_credentials = false;       // a user name or a password that is not empty
  std::optional<std::string> host;    // none: the URL has no host; IPv6 in brackets; "" for some
  HostKind host_kind = HostKind::domain;
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  std::string path;                   // percent-encoded where the standard encodes, dot segments resolved
  bool has_query = false;             // a "?", even with nothing after it
  bool has_fragment = false;          // a "#", even with nothing after it

  bool operator==(const Url&) const = default;
};

// The URL of `text`, which must be absolute and is not trimmed. Error: "invalid URL".
Result<Url> parse(std::string_view text);

// Whether the URL in `text` names this computer in a form that every reader takes for this computer:
// its host, as the text has it, is "localhost" (in any case), an IPv4 address of 127.0.0.0/8 written
// as four plain decimal numbers, or the IPv6 address ::1. A host that only becomes one of these through
// the standard's host parsing is not: "127.0.0.1." and "localhost." (a final dot), "127。0.0.1"
// (ideographic full stops), fullwidth digits, percent-encoding, "127.1", "0x7f.0.0.1" or "2130706433";
// a resolver, or a client that reads addresses in its own way, may look them up as names. An address
// passed on as typed may carry a secret over plain http only to such a host. False for text that is no
// URL.
bool names_loopback(std::string_view text);

// The URL written out as the standard writes it, leaving out credentials, query and fragment:
// "<scheme>:" then, with a host, "//<host>" and ":<port>" unless the port is the default, then the path.
// Without a host, a path that begins with "//" is written behind "/.", so that it reads back as a path
// and not as a host.
std::string serialized(const Url& url);

}  // namespace quimbly::url
