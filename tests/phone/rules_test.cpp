// The phone link's rules as tables: which peers are on the local network, which address goes into the
// link, which interfaces are virtual, what is a web link, what a pairing code is, what may show inline.
#include "phone/rules.h"

#include <set>

#include <gtest/gtest.h>

namespace quimbly::phone::rules {
namespace {

TEST(PhoneRules, OnlyPeersOfTheLocalNetworkAreLocal) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"10.0.0.1", true},           {"10.255.255.255", true},     {"172.16.0.1", true},
      {"172.31.255.255", true},     {"172.15.255.255", false},    {"172.32.0.1", false},
      {"192.168.1.5", true},        {"192.169.0.1", false},       {"169.254.10.20", true},
      {"127.0.0.1", true},          {"127.8.9.10", true},         {"8.8.8.8", false},
      {"100.64.0.1", false},        {"0.0.0.0", false},           {"255.255.255.255", false},
      {"::1", true},                {"::", false},                {"fe80::1", true},
      {"febf::1", true},            {"fec0::1", false},           {"fc00::1", true},
      {"fdff:1::2", true},          {"fe00::1", false},           {"2001:db8::1", false},
      {"::ffff:192.168.1.5", true}, {"::ffff:10.1.2.3", true},    {"::ffff:8.8.8.8", false},
      {"::ffff:127.0.0.1", true},   {"::192.168.1.5", false},     {"", false},
      {"192.168.1", false},         {"localhost", false},         {"192.168.1.5 ", false},
  };
  for (const auto& [address, expected] : cases) EXPECT_EQ(local(address), expected) << address;
}

TEST(PhoneRules, TheBestPrivateAddressOfARealInterfaceGoesIntoTheLink) {
  // The hint is an address, not an interface name, and counts only when it equals a candidate's
  // address. An expected nullopt means that no address is fit for the link.
  struct Case {
    std::vector<Interface> interfaces;
    std::optional<std::string> hint;
    std::optional<std::string> expected;
  };
  // Scores traced: without a hint en0 has 30 + 5 = 35 against 25 for en7; with the hint en7 has
  // 125 and wins. In the wlp2s0 row both names earn the 5, so 10/8 itself must rank above
  // 172.16/12.
  const std::vector<Case> cases = {
      // 192.168 (30) + a wired name (5) beats 10/8 (20 + 5).
      {{{"en0", "192.168.1.5"}, {"en7", "10.0.0.2"}}, std::nullopt, "192.168.1.5"},
      // ... unless the route to the internet leaves from the other (+100).
      {{{"en0", "192.168.1.5"}, {"en7", "10.0.0.2"}}, "10.0.0.2", "10.0.0.2"},
      {{{"wlp2s0", "172.20.1.4"}, {"eth0", "10.1.1.1"}}, std::nullopt, "10.1.1.1"},
      // Only virtual interfaces, or no private address: nothing.
      {{{"utun3", "10.8.0.2"}, {"bridge100", "192.168.64.1"}, {"lo0", "127.0.0.1"}}, std::nullopt, std::nullopt},
      {{{"eth0", "8.8.8.8"}, {"eth1", "100.64.1.1"}}, std::nullopt, std::nullopt},
      {{}, "192.168.1.5", std::nullopt},
      // Linux's own bridges do not outrank the real network.
      {{{"eth0", "10.0.0.7"}, {"virbr0", "192.168.122.1"}, {"docker0", "172.17.0.1"}, {"br-4f2a", "192.168.49.1"}},
       std::nullopt,
       "10.0.0.7"},
      // A tie goes to the one listed later; a name gives 5 only for a wired or wireless network.
      {{{"x0", "192.168.1.2"}, {"y0", "192.168.1.3"}}, std::nullopt, "192.168.1.3"},
      {{{"以太网", "192.168.1.2"}, {"y0", "192.168.1.3"}}, std::nullopt, "192.168.1.2"},
      {{{"WLAN", "10.0.0.3"}, {"other", "10.0.0.4"}}, std::nullopt, "10.0.0.3"},
      // A hint that is no candidate adds nothing.
      {{{"eth0", "192.168.1.2"}, {"tun0", "10.0.0.9"}}, "10.0.0.9", "192.168.1.2"},
  };
  for (const Case& c : cases) {
    // One row has no interfaces, so the label must check for that before it reads element 0.
    // Several rows begin with the same name, so a failure is pinned down by the printed values as
    // well.
    EXPECT_EQ(pick_address(c.interfaces, c.hint), c.expected) << (c.interfaces.empty() ? "" : c.interfaces[0].name);
  }
}

// Case is ignored, and some words count anywhere in the name, as in "My Tailscale".
TEST(PhoneRules, VirtualInterfacesAreKnownByNameAndWord) {
  // "bridgeless-looking" is virtual because its beginning is enough; no digit has to follow. "l"
  // and "z" are shorter than the prefixes they resemble and must not match.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"lo", true},       {"lo0", true},        {"utun2", true},       {"tun0", true},     {"tap1", true},
      {"wg0", true},      {"zt3", true},        {"ppp0", true},        {"bridge0", true},  {"awdl0", true},
      {"docker0", true},  {"veth12ab", true},   {"vboxnet0", true},    {"vmnet8", true},   {"virbr0", true},
      {"br-9ad1", true},  {"tailscale0", true}, {"My Tailscale", true}, {"vEthernet (WSL)", true},
      {"Bluetooth PAN", true}, {"LO1", true},   {"eth0", false},       {"enp3s0", false},  {"wlp2s0", false},
      {"en0", false},     {"l", false},         {"z", false},          {"以太网", false},  {"bridgeless-looking", true},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(virtual_interface(name), expected) << name;
}

TEST(PhoneRules, ALinkIsOneWebAddressAlone) {
  // Trimming covers Unicode spaces as well as ASCII ones: the ideographic space and the no-break
  // space go from the ends, while an em space inside the address refuses it. The scheme is matched
  // in lower case only.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"  https://example.org/a?b=c \n", "https://example.org/a?b=c"},
      {"http://192.168.1.5:8080/", "http://192.168.1.5:8080/"},
      {"\u3000https://example.org\u00a0", "https://example.org"},
      {"see https://example.org", std::nullopt},
      {"HTTPS://example.org", std::nullopt},
      {"https://example.org and more", std::nullopt},
      {"https://exa\u2003mple.org", std::nullopt},
      {"ftp://example.org", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(link(text), expected) << text;
}

TEST(PhoneRules, CodesAreFreshLowerCaseHexAndComparedWhole) {
  // A set drops duplicates, so a size of 100 after 100 insertions proves that no code came twice.
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string made = code();
    EXPECT_TRUE(is_code(made)) << made;
    seen.insert(made);
  }
  EXPECT_EQ(seen.size(), 100u);
  // A code has exactly 24 characters; the first two entries have 23 and 25. '/' comes just before
  // '0' in ASCII and 'g' just after 'f', so an off-by-one in either character range shows here.
  for (std::string_view bad : {"0123456789abcdef0123456", "0123456789abcdef012345678", "0123456789ABCDEF01234567",
                               "0123456789abcdef0123456/", "0123456789abcdef0123456g", ""}) {
    EXPECT_FALSE(is_code(bad)) << bad;
  }
  const std::string c = "0123456789abcdef01234567";
  // The near misses differ in only the first or the last digit, so a comparison that skips either
  // end fails. The slash after the code is required: without it, a longer code that starts with
  // this one would pass.
  const std::vector<std::pair<std::string, bool>> paths = {
      {"/t/" + c + "/", true},
      {"/t/" + c + "/app.js", true},
      {"/t/" + c, false},
      {"/t/" + c + "x/", false},
      {"/t/1123456789abcdef01234567/", false},
      {"/t/0123456789abcdef01234568/", false},
      {"/T/" + c + "/", false},
      {"/t//", false},
      {"", false},
  };
  for (const auto& [path, expected] : paths) EXPECT_EQ(has_prefix(path, c), expected) << path;
}

TEST(PhoneRules, OnlyMediaThatRunNoScriptMayShowInline) {
  // This is a list of what is allowed, so even text/plain and an empty type are refused. SVG is an
  // image but can carry script, which is why the "image/" prefix alone does not decide.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"image/png", true},        {"image/jpeg", true},      {"IMAGE/GIF", true},      {"image/svg+xml", false},
      {"video/mp4", true},        {"audio/mpeg", true},      {"application/pdf", true}, {"text/html", false},
      {"text/html; charset=utf-8", false}, {"application/xhtml+xml", false}, {"text/javascript", false},
      {"application/octet-stream", false}, {"text/plain", false}, {"", false},
  };
  for (const auto& [type, expected] : cases) EXPECT_EQ(may_show_inline(type), expected) << type;
}

// The extension decides, in any case of letters; what is not known, or has no extension, is a download
// of bytes.
TEST(PhoneRules, AFileIsSentWithTheMediaTypeOfItsExtension) {
  // Only the part after the last dot counts, so clip.tar.mov is a mov. "README" is looked up
  // whole, like "js", but matches nothing; "trailing." has an empty extension. SVG keeps its true
  // type here, since showing it inline is decided separately.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"photo.JPG", "image/jpeg"},
      {"clip.tar.mov", "video/quicktime"},
      {"notes.txt", "text/plain; charset=utf-8"},
      {"README", "application/octet-stream"},
      {"x.htm", "application/octet-stream"},
      {"page.HTML", "text/html; charset=utf-8"},
      {"drawing.svg", "image/svg+xml"},
      {"trailing.", "application/octet-stream"},
      {"js", "text/javascript; charset=utf-8"},  // no dot: the whole name is the extension
      {"song.M4A", "audio/mp4"},
      {"all.zip", "application/zip"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(media_type(name), type) << name;
}

TEST(PhoneRules, ADownloadKeepsItsNameThroughPercentEncoding) {
  // Encoding works byte by byte: é is C3 A9 in UTF-8 and becomes %C3%A9. Quotes, semicolons and
  // line breaks are encoded too, so a file name can neither add a parameter nor start a new header
  // line. When adding rows, note that a \x escape swallows every hex digit after it, so a letter
  // from a to f there needs a split literal.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"r\xC3\xA9sum\xC3\xA9 1.pdf", "attachment; filename*=UTF-8''r%C3%A9sum%C3%A9%201.pdf"},
      {"a-b_c.d~e", "attachment; filename*=UTF-8''a-b_c.d~e"},
      {"x\"; y=\r\n.txt", "attachment; filename*=UTF-8''x%22%3B%20y%3D%0D%0A.txt"},
      {"", "attachment; filename*=UTF-8''"},
  };
  for (const auto& [name, header] : cases) EXPECT_EQ(disposition(name), header) << name;
}

}  // namespace
}  // namespace quimbly::phone::rules
