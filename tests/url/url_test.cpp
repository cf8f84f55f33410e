#include "url/url.h"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_reader.h"
#include "testing/program.h"

namespace quimbly::url {

// A URL as its parts, for the failures' messages.
void PrintTo(const Url& url, std::ostream* out) {
  *out << "{scheme " << url.scheme << ", host " << (url.host ? "\"" + *url.host + "\"" : std::string("none"))
       << ", port " << (url.port ? std::to_string(*url.port) : std::string("none")) << ", path \"" << url.path
       << "\"}";
}

namespace {

// Each address with what Node.js's `URL` makes of it: [{"href", "host"} or null, ...].
constexpr std::string_view kNodeScript = R"(
const out = process.argv.slice(1).map((text) => {
  try {
    const url = new URL(text);
    return { href: url.href, host: url.hostname };
  } catch {
    return null;
  }
});
process.stdout.write(JSON.stringify(out));
)";

struct Case {
  std::string address;
  bool stricter = false;  // refused here although browsers accept it
};

// Hostile and international addresses: hosts that look like others, percent-encoded and full-width
// hosts, IPv4 in every form browsers read, user information that hides the real host, ports and dot
// segments.
const std::vector<Case> kCases = {
    {"https://münchen.example/v1"},
    {"https://ex%41mple.com"},
    {"https://1.2.3.4.example/v1"},
    {"http://127.0.0.1.evil.com"},
    {"http://127.0.0.1%2eevil.com/"},
    {"http://127%2e0%2e0%2e1/v1"},
    {"http://2130706433./v1"},
    {"http://0x7f.1/v1"},
    {"http://0177.0.0.1/v1"},
    {"http://127.1/v1"},
    {"http://0x7f000001/"},
    {"http://4294967296/"},
    {"https://0x.0x.0"},
    {"https://1.2.3.09"},
    {"https://09.example"},
    {"http://１２７.０.０.１/v1"},
    {"https://ＥＸＡＭＰＬＥ.com/v1"},
    {"https://ⓔⓧⓐⓜⓟⓛⓔ.com"},
    {"https://Ⅻ.com"},
    {"https://faß.de"},
    {"https://例え.テスト/v1"},
    {"https://例え。テスト/v1"},
    {"https://ｅｘａｍｐｌｅ．com"},
    {"https://xn--r8jz45g.xn--zckzah/v1"},
    {"https://XN--MNCHEN-3YA.example"},
    {"https://xn--a.com"},
    {"https://a\u200db.example"},
    {"https://\u202eevil.com"},
    {"https://a_b.example"},
    {"https://-x.example"},
    {"https://ab--c.example"},
    {"https://x..y.example"},
    {"https://example.com./v1"},
    {"https://ex%2Fample.com"},
    {"https://exa%00mple.com"},
    {"https://%zz.example"},
    {"https://exa mple.com"},
    {"https://exa<mple.com"},
    {"https:api.example.com"},
    {"https:///x.com/v1"},
    {"https://@x.com"},
    {"https://:@x.com/"},
    {"https://a@b@x.com/"},
    {"https://good.com@evil.com"},
    {"https://good.com:443@evil.com/"},
    {"https://evil.com#@good.com"},
    {"https://evil.com?@good.com"},
    {"https://x.com:/v1"},
    {"https://x.com:0443/v1"},
    {"https://x.com:65536"},
    {"https://x.com:8a"},
    {"https://"},
    {"https://[::ffff:1.2.3.4]/"},
    {"http://[0:0:0:0:0:0:0:1]:80/v1"},
    {"https://[fe80::1%25eth0]/"},
    {"https://[::1"},
    {"https://EXAMPLE.com/ä b"},
    {"https://example.com/a^b`c{d}e|f\"g<h>i"},
    {"https://a.b/%2e%2E/c"},
    {"https://a.b/x/./y/../z/."},
    {"foo://Host/x"},
    {"foo://"},
    {"mailto:a@b"},
    {"x:/.//h/"},
    {"x:/a/..//h/"},
    {"api.example.com/v1"},
    {"https://\xF0\x9F\x98\x80.example", true},  // IDNA2008 refuses emoji
    {"https://ex.com\\@evil.com/", true},         // backslash: "/" here, not in other schemes
    {"https://ex\tample.com", true},               // dropped by browsers, read by others
};

TEST(UrlTest, ReadsAddressesAsNodeJsDoes) {
  std::vector<std::string> command = {"node", "-e", std::string(kNodeScript), "--"};
  for (const Case& c : kCases) command.push_back(c.address);
  const testing::ScriptRun run = testing::run_bounded(command);
  if (run.status == 127) GTEST_SKIP() << "node is not installed, so there is no parser to compare with";
  ASSERT_EQ(run.status, 0) << run.output;
  auto answers = json::read_text<std::vector<std::optional<json::Value>>>(run.output);
  ASSERT_TRUE(answers) << answers.error() << "\n" << run.output;
  ASSERT_EQ(answers->size(), kCases.size());

  for (std::size_t i = 0; i < kCases.size(); ++i) {
    const Case& c = kCases[i];
    const std::optional<json::Value>& node = (*answers)[i];
    SCOPED_TRACE(c.address);
    const Result<Url> ours = parse(c.address);
    if (c.stricter) {
      EXPECT_TRUE(node.has_value());
      EXPECT_EQ(ours, std::unexpected(std::string("invalid URL")));
      continue;
    }
    ASSERT_EQ(ours.has_value(), node.has_value()) << (node ? node->dump() : ours->path);
    if (!ours) continue;
    EXPECT_EQ(ours->host.value_or(""), (*node)["host"].get<std::string>());
    if (!ours->has_credentials && !ours->has_query && !ours->has_fragment) {
      EXPECT_EQ(serialized(*ours), (*node)["href"].get<std::string>());
    }
  }
}

// What is written out reads back as the same URL. A path that begins with an empty segment in a URL
// without a host would read as a host once written after the scheme's colon, so it is written behind
// "/.".
TEST(UrlTest, WrittenOutReadsBackTheSame) {
  struct RoundTrip {
    std::string address;
    std::string written;
  };
  const std::vector<RoundTrip> cases = {
      // No host, and a path whose first segment is empty.
      {"x:/.//h/", "x:/.//h/"},
      {"x:/..//h", "x:/.//h"},
      {"x:/a/..//h/", "x:/.//h/"},
      {"x:/%2e//h", "x:/.//h"},
      {"x:/.//", "x:/.//"},
      {"x:/.////a", "x:/.////a"},
      // No host, and a path that needs nothing before it.
      {"x:/", "x:/"},
      {"x:/./h", "x:/h"},
      {"x:/a//b", "x:/a//b"},
      {"mailto:a@b", "mailto:a@b"},
      {"x:", "x:"},
      // An empty host: the path is written after it as it is.
      {"x://", "x://"},
      {"x:////a", "x:////a"},
      {"x://h//a", "x://h//a"},
      {"x://h%C3%A9:8/", "x://h%C3%A9:8/"},
      {"file:////h/", "file:////h/"},
      {"https://a.b//c", "https://a.b//c"},
      {"https://a.b/x/%2e%2E//c", "https://a.b//c"},
  };
  for (const RoundTrip& c : cases) {
    SCOPED_TRACE(c.address);
    const Result<Url> first = parse(c.address);
    ASSERT_TRUE(first) << first.error();
    const std::string written = serialized(*first);
    EXPECT_EQ(written, c.written);
    const Result<Url> again = parse(written);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *first);
  }
}

// This computer is named only by "localhost", 127.0.0.0/8 in plain dotted form and ::1. Every host
// refused below parses to one of them all the same (or to "localhost." with its final dot), as the
// first check shows: a reader that parses otherwise, or a resolver, may take it for a name to look up.
TEST(UrlTest, NamesLoopbackOnlyForThisComputerWrittenAsItself) {
  struct Case {
    std::string address;
    bool loopback;
  };
  const std::vector<Case> cases = {
      {"http://localhost/v1", true},
      {"http://LOCALHOST:8080", true},
      {"http://user@localhost/", true},
      {"http://127.0.0.1/", true},
      {"http://127.8.9.10:99/", true},
      {"http:127.0.0.1/", true},
      {"http://[::1]:8080/", true},
      {"http://[0:0:0:0:0:0:0:1]/", true},
      {"http://127.0.0.1./", false},
      {"http://127.0.0.1\u3002/", false},
      {"http://127\u30020\u30020\u30021/", false},
      {"http://127\uFF0E0\uFF610.1/", false},
      {"http://\uFF11\uFF12\uFF17.0.0.1/", false},
      {"http://127%2e0.0.1/", false},
      {"http://%31%32%37.0.0.1/", false},
      {"http://127.1/", false},
      {"http://0x7f.0.0.1/", false},
      {"http://0177.0.0.1/", false},
      {"http://127.000.000.001/", false},
      {"http://2130706433/", false},
      {"http://localhost./", false},
      {"http://localhost\uFF0E/", false},
      {"http://%6cocalhost/", false},
      {"http://\uFF4Cocalhost/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const Result<Url> read = parse(c.address);
    ASSERT_TRUE(read) << read.error();
    EXPECT_TRUE(read->host == "localhost" || read->host == "localhost." || read->host->starts_with("127.") ||
                read->host == "[::1]")
        << *read->host;
    EXPECT_EQ(names_loopback(c.address), c.loopback);
  }
  for (std::string other : {"http://[::2]/", "http://[::ffff:127.0.0.1]/", "http://127.0.0.1.example.com/",
                            "http://localhost.example/", "http://128.0.0.1/", "http://10.0.0.1/", "foo://127.0.0.1/",
                            "not a url", "http://127.0.0.256/"}) {
    EXPECT_FALSE(names_loopback(other)) << other;
  }
}

}  // namespace
}  // namespace quimbly::url
