// The phone link's server over loopback HTTP, with curl and Python's http.client as the phones and raw
// connections where no client plays the peer (slow, many, from other addresses). The link runs on a
// test clock: idle stops and long polls happen when the test moves it.
#include "phone/link.h"

#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "locale/locale.h"
#include "phone/commands.h"
#include "phone/settings.h"
#include "fake_program.h"
#include "testing/curl.h"
#include "testing/descriptors.h"
#include "testing/http_peer.h"
#include "testing/processes.h"
#include "testing/program.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quimbly::phone {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPng = "\x89PNG\r\n\x1a\nrest-of-picture";

using Answer = testing::CurlAnswer;

// A listener of the test's own on a port the system picks: a port another program holds.
class Holder {
 public:
  Holder() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 4);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~Holder() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// A port nothing on this machine listens on and the system never hands out by itself: one below the
// range it picks outgoing and "any port" listeners from, so that no other test's connection or listener
// takes it between a stop and the next start. Tried from a place of the process's own in that range:
// copies of this test run at once (beside another build's) would otherwise all pick the same first one,
// and one would take it the moment another let it go.
std::uint16_t unclaimed_port() {
  int first_ephemeral = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> first_ephemeral;
  const int lowest = std::max(1024, first_ephemeral - 2000);
  const int span = first_ephemeral - lowest;
  for (int tried = 0; tried < span; ++tried) {
    const int port = lowest + (static_cast<int>(::getpid()) + tried) % span;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (free) return static_cast<std::uint16_t>(port);
  }
  ADD_FAILURE() << "no free port below " << first_ephemeral;
  return 0;
}

// The processes on this machine whose sockets listen on `port`, each as "<pid> (<command>)": what a
// failed check of a closed port names.
std::string listeners_of(std::uint16_t port) {
  std::set<std::uint64_t> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      char local[64] = {};
      unsigned state = 0;
      unsigned long long inode = 0;
      if (std::sscanf(line.c_str(), " %*d: %63s %*s %x %*s %*s %*s %*s %*s %llu", local, &state, &inode) != 3) continue;
      const std::string text(local);
      if (state == 0x0A && std::stoul(text.substr(text.rfind(':') + 1), nullptr, 16) == port) inodes.insert(inode);
    }
  }
  std::string found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    const pid_t pid = std::stoi(name);
    for (std::uint64_t inode : testing::socket_inodes(pid)) {
      if (inodes.contains(inode)) found += fmt::format("{} ({}) ", pid, testing::command_of(pid));
    }
  }
  return found.empty() ? "nobody" : found;
}

class PhoneServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    locale::set("en");
    plugs.companion_dir = [this]() -> Result<std::filesystem::path> { return companion; };
    plugs.changed = [this](const json::Value& status) {
      std::lock_guard guard(mutex);
      events.push_back(status);
    };
    plugs.bubble = [this](const json::Value& payload) {
      std::lock_guard guard(mutex);
      bubbles.push_back(payload);
    };
    plugs.allowed = [this] { return allowed.load(); };
    plugs.lan_address = [this]() -> std::optional<std::string> {
      std::lock_guard guard(mutex);
      return address;
    };
    plugs.pet_name = [this]() -> Result<std::string> {
      std::lock_guard guard(mutex);
      return pet;
    };
    plugs.bind_address = "127.0.0.1";
    plugs.ports = {0};
    // 127.0.0.2 plays a peer outside the local network.
    plugs.is_local = [](std::string_view peer) { return peer != "127.0.0.2" && rules::local(peer); };
  }

  void start() {
    phone = programs.phone(clock, plugs);
    auto started = phone->start();
    ASSERT_TRUE(started.has_value()) << started.error();
    code = read(companion).code;
    ASSERT_TRUE(rules::is_code(code));
  }

  std::string prefix() const { return fmt::format("/t/{}/", code); }
  std::string url(std::string_view rest) const {
    return fmt::format("http://127.0.0.1:{}{}{}", *phone->port(), prefix(), rest);
  }

  // curl with `args` before the URL; the answer with its headers.
  Answer curl(const std::string& target, std::vector<std::string> args = {}) {
    std::vector<std::string> command = {"curl", "-sS", "--noproxy", "*", "--max-time", "20", "-H", "Expect:"};
    command.insert(command.end(), args.begin(), args.end());
    command.push_back(target);
    return testing::curl_answer(dir.path(), command);
  }

  // Raw requests through Python's http.client, for requests curl would tidy up, all in one run of the
  // interpreter (whose start is most of the time): "<status> <body>" for each, in order.
  struct RawRequest {
    std::string method;
    std::string target;
    bool huge = false;                  // announces a gigabyte it never sends
    std::string source = "127.0.0.1";  // the address the request comes from
  };
  std::vector<std::string> python(const std::vector<RawRequest>& requests) {
    json::Value list = json::Value::array();
    for (const RawRequest& r : requests) list.push_back(json::Value{r.method, r.target, r.huge, r.source});
    const std::string script = fmt::format(
        "import http.client, json, sys\n"
        "for method, target, huge, source in json.loads(sys.argv[1]):\n"
        "    c = http.client.HTTPConnection('127.0.0.1', {}, timeout=20, source_address=(source, 0))\n"
        "    c.putrequest(method, target, skip_accept_encoding=True)\n"
        "    if huge: c.putheader('Content-Length', str(1 << 30))\n"
        "    c.endheaders()\n"
        "    r = c.getresponse()\n"
        "    print(r.status, r.read().decode().replace('\\n', ' '))\n"
        "    c.close()\n",
        *phone->port());
    const auto run = testing::run_bounded({"python3", "-c", script, json::compact(list)});
    EXPECT_EQ(run.status, 0) << run.output;
    std::vector<std::string> answers;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) answers.push_back(line);
    return answers;
  }

  std::vector<json::Value> events_seen() {
    std::lock_guard guard(mutex);
    return events;
  }
  std::vector<json::Value> bubbles_seen() {
    std::lock_guard guard(mutex);
    return bubbles;
  }

  // Moves the clock and lets the watcher take its pass.
  void advance(std::chrono::milliseconds by) {
    ASSERT_TRUE(clock.await_waiters(1, testing::kWaitBound));
    clock.advance(by);
  }

  testing::TempDir dir;
  const std::filesystem::path companion = dir / "companion";
  clock::TestClock clock;
  std::mutex mutex;
  std::vector<json::Value> events;   // guarded by mutex
  std::vector<json::Value> bubbles;  // guarded by mutex
  std::optional<std::string> address = "192.168.1.5";  // guarded by mutex
  std::string pet = "Mochi";                           // guarded by mutex
  std::atomic<bool> allowed{true};
  testing_program::Answers plugs;
  testing_program::Programs programs;
  std::unique_ptr<Phone> phone;
  std::string code;
};

TEST_F(PhoneServerTest, StartsStopsAndTellsTheWindowsAndTheBubble) {
  start();
  const json::Value status = phone->status();
  const std::string link = fmt::format("http://192.168.1.5:{}/t/{}/", *phone->port(), code);
  EXPECT_EQ(status["url"], link);
  EXPECT_EQ(status["running"], true);
  const std::string qr = status["qr"];
  ASSERT_TRUE(qr.starts_with("<svg ")) << qr;
  EXPECT_NE(qr.find("currentColor"), std::string::npos);
  // The side is the module count times ceil(180 / (count + 8)).
  const int width = std::stoi(qr.substr(qr.find("width=\"") + 7));
  bool fits = false;
  for (int n = 21; n <= 177; n += 4) fits = fits || width == n * ((180 + n + 7) / (n + 8));
  EXPECT_TRUE(fits) << width;

  ASSERT_EQ(events_seen().size(), 1u);
  EXPECT_EQ(events_seen()[0], status);
  ASSERT_EQ(bubbles_seen().size(), 1u);
  EXPECT_EQ(bubbles_seen()[0]["mode"], "phone");
  EXPECT_EQ(bubbles_seen()[0]["phone"]["firstTime"], true);
  EXPECT_TRUE(read(companion).explained);

  // Again while running: the same server, not the first time, told again.
  const std::uint16_t port = *phone->port();
  auto again = phone->start();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)["firstTime"], false);
  EXPECT_EQ(*phone->port(), port);
  EXPECT_EQ(events_seen().size(), 2u);
  EXPECT_EQ(bubbles_seen().size(), 2u);

  phone->stop();
  EXPECT_EQ(phone->status(), (json::Value{{"running", false}}));
  EXPECT_EQ(events_seen().back(), (json::Value{{"running", false}}));
  EXPECT_EQ(curl(fmt::format("http://127.0.0.1:{}{}", port, prefix())).status, 0);  // nothing listens

  // No network: the link runs and says so; a recheck that finds one tells the windows.
  {
    std::lock_guard guard(mutex);
    address.reset();
  }
  auto offline = phone->start();
  ASSERT_TRUE(offline.has_value());
  EXPECT_EQ(*offline, (json::Value{{"firstTime", false}, {"noNetwork", true}, {"running", true}}));
  {
    std::lock_guard guard(mutex);
    address = "10.0.0.4";
  }
  phone->recheck_address();
  EXPECT_TRUE(std::string(events_seen().back()["url"]).starts_with("http://10.0.0.4:"));
}

TEST_F(PhoneServerTest, TheSwitchOffStartsNothing) {
  allowed = false;
  phone = programs.phone(clock, plugs);
  auto answer = phone->start();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, (json::Value{{"permissionOff", true}, {"running", false}}));
  EXPECT_FALSE(phone->port().has_value());
  EXPECT_TRUE(events_seen().empty());
  ASSERT_EQ(bubbles_seen().size(), 1u);
  EXPECT_EQ(bubbles_seen()[0]["phone"], *answer);
  EXPECT_FALSE(std::filesystem::exists(companion / kFile));
}

TEST_F(PhoneServerTest, AStoredCodeIsKeptOnlyWhenItIsACode) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"0123456789abcdef01234567", true},  {"0123456789abcdef0123456", false}, {"0123456789abcdef012345678", false},
      {"0123456789ABCDEF01234567", false}, {"0123456789abcdef0123/../", false}, {"", false},
  };
  for (const auto& [stored, kept] : cases) {
    ASSERT_TRUE(update(companion, [&](Settings& s) { s.code = stored; }).has_value());
    start();
    EXPECT_EQ(code == stored, kept) << stored;
    phone.reset();
  }
}

// Ports held by other listeners are passed over; the server never shares one.
TEST_F(PhoneServerTest, TakesTheFirstPortNoOtherListenerHolds) {
  Holder first;
  Holder second;
  plugs.ports = {first.port(), second.port(), 0};
  start();
  EXPECT_NE(*phone->port(), first.port());
  EXPECT_NE(*phone->port(), second.port());
  EXPECT_EQ(curl(url("app.js")).status, 200);

  // A second link on this machine passes over the first's port.
  testing_program::Answers other = plugs;
  other.companion_dir = [this]() -> Result<std::filesystem::path> { return dir / "other"; };
  other.ports = {*phone->port(), 0};
  auto second_link = programs.phone(clock, other);
  ASSERT_TRUE(second_link->start().has_value());
  EXPECT_NE(*second_link->port(), *phone->port());

  // With every port held and none left to the system: it cannot start.
  testing_program::Answers none = plugs;
  none.companion_dir = [this]() -> Result<std::filesystem::path> { return dir / "none"; };
  none.ports = {first.port(), second.port()};
  auto third = programs.phone(clock, none);
  auto refused = third->start();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), locale::t("phone.cannotStart"));
  EXPECT_FALSE(std::filesystem::exists(dir / "none" / kFile));
}

TEST_F(PhoneServerTest, EveryRouteAnswersAsTheTableSays) {
  start();
  struct Case {
    std::string rest;
    std::vector<std::string> args;
    int status;
    std::string type;
    std::string body;  // exact, unless empty
  };
  const std::string json_type(kJson);
  const std::string past_offer = "@" + (dir / "past-offer").string();
  testing::write_file(dir / "past-offer", std::string(kMaxOfferBytes + 1, ' '));
  const std::vector<Case> cases = {
      {"", {}, 200, "text/html; charset=utf-8", ""},
      {"index.html?from=qr", {}, 200, "text/html; charset=utf-8", ""},
      {"app.js", {}, 200, "text/javascript; charset=utf-8", ""},
      {"app.css", {}, 200, "text/css; charset=utf-8", ""},
      {"avatar.png", {}, 404, json_type, R"({"error":""})"},
      {"manifest.webmanifest", {}, 200, "application/manifest+json", ""},
      {"desk", {}, 200, json_type, R"({"items":[],"version":0})"},
      {"desk?v=abc", {}, 200, json_type, R"({"items":[],"version":0})"},
      {"desk?x=1&v=7", {}, 200, json_type, R"({"items":[],"version":0})"},
      {"offer/0123456789abcdef01234567", {}, 404, json_type, R"({"error":""})"},
      {"desk/all.zip?ids=a,,b", {}, 404, json_type, json::compact(json::Value{{"error", locale::t("phone.zipGone")}})},
      {"desk/0123456789abcdef01234567?view=1", {}, 404, json_type, R"({"error":""})"},
      {"hello", {"-X", "POST", "--data-binary", R"({"device":{"id":"a","name":"Pixel"}})"}, 200, json_type, R"({"ok":true})"},
      {"hello", {"-X", "POST", "--data-binary", ""}, 200, json_type, R"({"ok":true})"},
      // Past the greeting's limit (declared, or found while it is read): a greeting that names no phone.
      {"hello", {"-X", "POST", "--data-binary", std::string(kMaxHelloBytes + 1, ' ')}, 200, json_type, R"({"ok":true})"},
      {"hello",
       {"-X", "POST", "-H", "Transfer-Encoding: chunked", "--data-binary", std::string(kMaxHelloBytes + 1, ' ')},
       200,
       json_type,
       R"({"ok":true})"},
      // Past the offer's limit: unreadable, as the offer cut there would be.
      {"offer", {"-X", "POST", "--data-binary", past_offer}, 400, json_type, R"({"error":""})"},
      {"offer",
       {"-X", "POST", "-H", "Transfer-Encoding: chunked", "--data-binary", past_offer},
       400,
       json_type,
       R"({"error":""})"},
      {"offer", {"-X", "POST", "--data-binary", R"({"files":[]})"}, 400, json_type, R"({"error":""})"},
      {"offer", {"-X", "POST", "--data-binary", "{"}, 400, json_type, R"({"error":""})"},
      {"offer",
       {"-X", "POST", "--data-binary", R"({"device":{"id":"a","name":"b"},"text":"hi"})"},
       413,
       json_type,
       json::compact(json::Value{{"error", locale::t("phone.notReady")}})},
      {"file/0123456789abcdef01234567/abc", {"-X", "PUT", "--data-binary", "x"}, 400, json_type, R"({"error":""})"},
      {"file/0123456789abcdef01234567/0",
       {"-X", "PUT", "--data-binary", "x"},
       409,
       json_type,
       json::compact(json::Value{{"error", locale::t("phone.notAccepted")}})},
      {"App.js", {}, 404, json_type, R"({"error":""})"},
      {"app.js/", {}, 404, json_type, R"({"error":""})"},
      {"nothing", {}, 404, json_type, R"({"error":""})"},
      {"desk/a/b", {}, 404, json_type, R"({"error":""})"},
      {"hello", {}, 404, json_type, R"({"error":""})"},
      {"app.js", {"-X", "DELETE"}, 404, json_type, R"({"error":""})"},
      {"app.js", {"-X", "OPTIONS"}, 404, json_type, R"({"error":""})"},
      {"file/x", {"-X", "PUT", "--data-binary", "x"}, 404, json_type, R"({"error":""})"},
  };
  for (const Case& c : cases) {
    const Answer answer = curl(url(c.rest), c.args);
    const std::string label = c.rest + " " + (c.args.empty() ? "GET" : c.args[1]);
    EXPECT_EQ(answer.status, c.status) << label << ": " << answer.body;
    if (!c.type.empty()) {
      EXPECT_EQ(answer.header("content-type"), c.type) << label;
    }
    if (!c.body.empty()) {
      EXPECT_EQ(answer.body, c.body) << label;
    }
    EXPECT_EQ(answer.header("x-content-type-options"), "nosniff") << label;
    EXPECT_EQ(answer.header("cache-control"), "no-store") << label;
  }

  const Answer page = curl(url(""));
  EXPECT_EQ(page.header("content-security-policy"), kPagePolicy);
  EXPECT_EQ(page.header("referrer-policy"), "no-referrer");
  EXPECT_NE(page.body.find("lang=\"en\""), std::string::npos);
  EXPECT_NE(page.body.find("\"pet\":\"Mochi\""), std::string::npos);
  auto manifest = json::parse(curl(url("manifest.webmanifest")).body);
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ((*manifest)["name"], "File transfer · Mochi");
  EXPECT_EQ((*manifest)["short_name"], "Mochi");
  EXPECT_EQ((*manifest)["start_url"], "./");

  // The picture a page gave; one that is no PNG, or too large, is not taken.
  phone->set_avatar("<svg onload=alert(1)>");
  EXPECT_EQ(curl(url("avatar.png")).status, 404);
  phone->set_avatar(std::string(kPng));
  const Answer avatar = curl(url("avatar.png"));
  EXPECT_EQ(avatar.status, 200);
  EXPECT_EQ(avatar.header("content-type"), "image/png");
  EXPECT_EQ(avatar.body, kPng);
  phone->set_avatar(std::string(kPng) + std::string(kMaxAvatarBytes, 'x'));
  EXPECT_EQ(curl(url("avatar.png")).body, kPng);
}

// The page follows the phone's language; its configuration cannot end its script element.
TEST_F(PhoneServerTest, ThePageSpeaksThePhonesLanguageAndKeepsItsConfigurationInside) {
  {
    std::lock_guard guard(mutex);
    pet = "</script><!--<script>alert(1)</script>";
  }
  start();
  for (const auto& [language, lang, hello] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"ja-JP,ja;q=0.9,en;q=0.8", "ja", locale::t_in("ja", "phone.page.greeting")},
           {"fr-FR, zh-TW;q=0.8", "zh-TW", locale::t_in("zh-TW", "phone.page.greeting")},
           {"de", "en", locale::t_in("en", "phone.page.greeting")}}) {
    const Answer page = curl(url(""), {"-H", "Accept-Language: " + language});
    ASSERT_EQ(page.status, 200);
    const std::size_t begin = page.body.find("application/json\">") + 18;
    const std::size_t end = page.body.find("</script>", begin);
    ASSERT_NE(end, std::string::npos);
    const std::string config = page.body.substr(begin, end - begin);
    EXPECT_EQ(config.find('<'), std::string::npos) << config;
    auto parsed = json::parse(config);
    ASSERT_TRUE(parsed.has_value()) << config;
    EXPECT_EQ((*parsed)["pet"], "</script><!--<script>alert(1)</script>");
    EXPECT_EQ((*parsed)["lang"], lang) << language;
    EXPECT_EQ((*parsed)["t"]["phone.page.greeting"], hello) << language;
  }
}

// Raw requests: the path is never decoded, HEAD is no GET, and a refusal comes before any body is read.
TEST_F(PhoneServerTest, RefusesBeforeReadingAndNeverDecodesThePath) {
  start();
  // Each with its answer, or only its status where the body is a file or a text of its own.
  const std::string refused = R"(404 {"error":""})";
  const struct {
    RawRequest request;
    std::string answer;
    bool status_only = false;
  } cases[] = {
      {{"GET", prefix() + "app.js"}, "200", true},
      {{"GET", prefix() + "%61pp.js"}, refused},
      {{"GET", prefix() + "desk/..%2F..%2Fetc%2Fpasswd"}, refused},
      {{"GET", "/t/" + code + "%2Fapp.js"}, refused},
      {{"GET", "/t/" + code}, refused},
      {{"GET", "/t/" + code + "/../" + code + "/app.js"}, refused},
      {{"HEAD", prefix()}, "404 "},
      {{"HEAD", prefix() + "app.js"}, "404 "},
      {{"BREW", prefix() + "app.js"}, refused},
      // A gigabyte announced and never sent: the wrong prefix, or the offer or greeting past its limit,
      // is answered at once.
      {{"PUT", "/t/000000000000000000000000/file/x/0", true}, refused},
      {{"POST", prefix() + "offer", true}, R"(400 {"error":""})"},
      {{"POST", prefix() + "hello", true}, R"(200 {"ok":true})"},
      {{"PUT", prefix() + "file/x/0", true, "127.0.0.2"}, R"(403 {"error":""})"},
  };
  std::vector<RawRequest> requests;
  for (const auto& c : cases) requests.push_back(c.request);
  const std::vector<std::string> answers = python(requests);
  ASSERT_EQ(answers.size(), requests.size());
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(c.status_only ? answers[i].substr(0, 3) : answers[i], c.answer)
        << c.request.method << " " << c.request.target;
  }

  // A peer outside the local network is refused first, even with the right prefix.
  const Answer outside = curl(url("app.js"), {"--interface", "127.0.0.2"});
  EXPECT_EQ(outside.status, 403);
  EXPECT_EQ(outside.body, R"({"error":""})");
}

// What the HTTP core refuses before any route sees it (a framing it does not take, a length that is not
// one, a request it cannot read, a header block past its cap) is answered as the link's JSON error with
// the core's status, and the connection closes after it.
TEST_F(PhoneServerTest, TheCoresOwnRefusalsAnswerAsJson) {
  start();
  const std::string post = fmt::format("POST {}offer HTTP/1.1\r\nHost: phone\r\n", prefix());
  const struct {
    std::string what;
    std::string request;
    int status;
  } cases[] = {
      {"a coding other than chunked", post + "Transfer-Encoding: gzip\r\n\r\n", 400},
      {"chunked beside a length", post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", 400},
      {"chunked twice", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"two lengths", post + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400},
      {"a length that is no number", post + "Content-Length: -1\r\n\r\n", 400},
      {"an unreadable request line", "GET " + prefix() + " app.js HTTP/1.1\r\nHost: phone\r\n\r\n", 400},
      {"HTTP/2.0", fmt::format("GET {}app.js HTTP/2.0\r\nHost: phone\r\n\r\n", prefix()), 400},
      {"a chunked body of HTTP/1.0",
       fmt::format("POST {}offer HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{{}}\r\n0\r\n\r\n", prefix()), 400},
      {"a header block past 16 KiB",
       fmt::format("GET {}app.js HTTP/1.1\r\nHost: phone\r\nX-Filler: {}\r\n\r\n", prefix(), std::string(17 << 10, 'a')), 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::Peer peer(*phone->port());
    peer.send(c.request);
    EXPECT_TRUE(peer.closed_by_server());
    const std::string answer = peer.read_until([](const std::string&) { return true; });
    const std::size_t head_end = answer.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << answer;
    const std::string head = answer.substr(0, head_end);
    EXPECT_EQ(head.substr(9, 3), std::to_string(c.status));
    EXPECT_NE(head.find("\r\nContent-Type: application/json; charset=utf-8\r\n"), std::string::npos) << head;
    EXPECT_EQ(answer.substr(head_end + 4), R"({"error":""})");
  }
}

// Desk polls whose pages send more while they wait (an early next request, 20,000 bytes: more than a
// header block) and then close free their places at once: a ninth poll from that address waits rather
// than being turned away.
TEST_F(PhoneServerTest, PollsThatSendMoreAndCloseFreeTheirPlaces) {
  start();
  const std::string poll = fmt::format("GET {}desk?v=0 HTTP/1.1\r\nHost: phone\r\n\r\n", prefix());
  std::vector<std::unique_ptr<testing::Peer>> polls;
  for (std::size_t i = 1; i <= server_limits().max_long_waits_per_peer; ++i) {
    polls.push_back(std::make_unique<testing::Peer>(*phone->port(), "127.0.7.1"));
    polls.back()->send(poll);
    testing::eventually([&] { return phone->waits().size() == i; });
  }
  for (auto& peer : polls) {
    peer->send(std::string(20'000, 'x'));
    peer.reset();
  }
  testing::eventually([&] { return phone->waits().size() == 0; });
  testing::Peer ninth(*phone->port(), "127.0.7.1");
  ninth.send(poll);
  testing::eventually([&] { return phone->waits().size() == 1; });
  advance(std::chrono::milliseconds(kLongPollMs));
  EXPECT_EQ(ninth.response(), std::pair(200, std::string(R"({"items":[],"version":0})")));
}

// Only requests past both checks keep the link alive: a scanner cannot.
TEST_F(PhoneServerTest, StopsAfterTenIdleMinutesThatOnlyRealRequestsRenew) {
  start();
  advance(std::chrono::milliseconds(kIdleMs - 100'000));
  EXPECT_EQ(curl(url("app.js")).status, 200);  // renews
  advance(std::chrono::milliseconds(kIdleMs - 1'000));
  EXPECT_TRUE(phone->port().has_value());
  // A wrong prefix and a peer outside: no renewal.
  EXPECT_EQ(curl(fmt::format("http://127.0.0.1:{}/t/000000000000000000000000/app.js", *phone->port())).status, 404);
  EXPECT_EQ(curl(url("app.js"), {"--interface", "127.0.0.2"}).status, 403);
  advance(2'000ms);
  testing::eventually([&] { return events_seen().back() == json::Value{{"running", false}}; });
  EXPECT_FALSE(phone->port().has_value());
}

// A new code takes effect at once: the next request with the old one is refused, and the long polls
// that wait under it (the desk's, an offer's answer) are ended as an unknown code is answered, their
// places and deadlines freed; a poll under the new code waits as usual.
TEST_F(PhoneServerTest, ARenewedCodeEndsTheOldLinkAtOnce) {
  start();
  const std::string old = code;
  std::vector<std::unique_ptr<testing::Peer>> polls;
  for (std::string_view rest : {"desk?v=0", "desk?v=0", "offer/0123456789abcdef01234567"}) {
    polls.push_back(std::make_unique<testing::Peer>(*phone->port()));
    ASSERT_TRUE(polls.back()->connected());
    polls.back()->send(fmt::format("GET {}{} HTTP/1.1\r\nHost: phone\r\n\r\n", prefix(), rest));
  }
  // The offer is unknown to the idle transfers (answered 404 at once), so only the two desk polls wait.
  testing::eventually([&] { return phone->waits().size() == 2; });
  const json::Value renewed = phone->renew();
  code = read(companion).code;
  ASSERT_NE(code, old);
  EXPECT_NE(std::string(renewed["url"]).find(code), std::string::npos);
  EXPECT_EQ(events_seen().back(), renewed);
  for (std::size_t i = 0; i < polls.size(); ++i) {
    const auto [status, body] = polls[i]->response();
    EXPECT_EQ(status, 404) << i;
    EXPECT_EQ(body, R"({"error":""})") << i;
  }
  testing::eventually([&] { return phone->waits().size() == 0; });
  EXPECT_EQ(curl(fmt::format("http://127.0.0.1:{}/t/{}/app.js", *phone->port(), old)).status, 404);
  EXPECT_EQ(curl(url("app.js")).status, 200);

  testing::Peer fresh(*phone->port());
  fresh.send(fmt::format("GET {}desk?v=0 HTTP/1.1\r\nHost: phone\r\n\r\n", prefix()));
  testing::eventually([&] { return phone->waits().size() == 1; });
  advance(std::chrono::milliseconds(kLongPollMs));
  const auto [status, body] = fresh.response();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, R"({"items":[],"version":0})");
}

// Long polls hold no thread: 200 of them wait at once, each phone within its share, and a request from
// another phone is answered meanwhile; a slow sender is cut off at its deadline.
TEST_F(PhoneServerTest, ManyLongPollsAndASlowSenderStayWithinTheBounds) {
  start();
  const std::string poll = fmt::format("GET {}desk?v=0 HTTP/1.1\r\nHost: phone\r\n\r\n", prefix());
  std::vector<std::unique_ptr<testing::Peer>> polls;
  std::vector<std::string> sources;
  const std::size_t share = server_limits().max_long_waits_per_peer;
  for (std::size_t i = 0; i < 200; ++i) sources.push_back(fmt::format("127.0.1.{}", 1 + i / share));
  for (const std::string& source : sources) {
    polls.push_back(std::make_unique<testing::Peer>(*phone->port(), source.c_str()));
    ASSERT_TRUE(polls.back()->connected());
    polls.back()->send(poll);
  }
  testing::eventually([&] { return phone->waits().size() == 200; }, testing::kWaitBound, [&] { return std::to_string(phone->waits().size()); });

  // One phone past its share of polls and of connections: the polls past its share are refused at once,
  // and its own connections make room, no one else's.
  std::vector<std::unique_ptr<testing::Peer>> greedy;
  for (std::size_t i = 0; i < server_limits().max_connections_per_peer + 8; ++i) {
    greedy.push_back(std::make_unique<testing::Peer>(*phone->port(), "127.0.2.1"));
    greedy.back()->send(poll);
  }
  testing::eventually([&] { return phone->waits().size() == 200 + share; });

  testing::Peer slow(*phone->port(), "127.0.3.1");
  slow.send(fmt::format("GET {}app.js HTTP/1.1\r\nHost: ph", prefix()));

  const Answer normal = curl(url("app.js"), {"--interface", "127.0.4.1"});
  EXPECT_EQ(normal.status, 200);

  // Past the slow sender's deadline and the polls' wait, short of the answer's own deadline.
  advance(std::chrono::milliseconds(kLongPollMs));
  EXPECT_TRUE(slow.closed_by_server(10s));
  for (auto& peer : polls) {
    const auto [status, body] = peer->response();
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, R"({"items":[],"version":0})");
  }
  std::size_t answered = 0;
  for (auto& peer : greedy) answered += peer->response().first == 200 ? 1 : 0;
  EXPECT_EQ(answered, share);
}

// Sockets of the server's port that the peer has closed and the server has not (CLOSE-WAIT).
std::size_t close_waits(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  std::size_t count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const auto colon = local.find(':');
    if (colon == std::string::npos || state != "08") continue;
    if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) ++count;
  }
  return count;
}

// A code holder on many addresses fills the link with long polls, 32 from each of 17 (more than the
// server's connections), given up at once or left open: a given-up poll frees its place and its wait at
// once, open ones are held to each address's share and to their cap in all, and a phone on another
// address is still answered and may poll. Time does not move: nothing is answered by a wait running out.
TEST_F(PhoneServerTest, LongPollsFromManyAddressesNeverLockAPhoneOut) {
  const std::string poll = "GET {}desk?v=0 HTTP/1.1\r\nHost: phone\r\n\r\n";
  for (const bool given_up : {true, false}) {
    SCOPED_TRACE(given_up ? "given up" : "left open");
    start();
    std::vector<std::unique_ptr<testing::Peer>> polls;
    for (int address = 1; address <= 17; ++address) {
      for (int i = 0; i < 32; ++i) {
        auto peer = std::make_unique<testing::Peer>(*phone->port(), fmt::format("127.0.5.{}", address).c_str());
        peer->send(fmt::format(fmt::runtime(poll), prefix()));
        if (!given_up) polls.push_back(std::move(peer));
      }
      // Left open, each address's polls past its share are answered at once (429); the rest wait.
      const std::size_t share = server_limits().max_long_waits_per_peer;
      if (!given_up) testing::eventually([&] { return phone->waits().size() == share * address; });
    }
    const std::size_t held = given_up ? 0 : 17 * server_limits().max_long_waits_per_peer;
    if (given_up) {
      testing::eventually([&] { return phone->waits().size() == 0 && close_waits(*phone->port()) == 0; });
    }
    EXPECT_EQ(phone->waits().size(), held);
    // A phone: its page, and its own long poll.
    const Answer page = curl(url(""), {"--interface", "127.0.6.1"});
    EXPECT_EQ(page.status, 200);
    testing::Peer phone_poll(*phone->port(), "127.0.6.1");
    phone_poll.send(fmt::format(fmt::runtime(poll), prefix()));
    testing::eventually([&] { return phone->waits().size() == held + 1; });
    // An address that gave its polls up is not locked out either.
    EXPECT_EQ(curl(url("app.js"), {"--interface", "127.0.5.1"}).status, 200);
    phone.reset();
  }
}

// What the settings commands answer: the resolved receive folder, made, or "" when it cannot be.
TEST_F(PhoneServerTest, TheSettingsViewNamesTheReceiveFolderItMade) {
  plugs.downloads = [this] { return std::optional<std::filesystem::path>(dir / "Downloads"); };
  phone = programs.phone(clock, plugs);
  const json::Value fresh = settings_view(*phone).value();
  EXPECT_EQ(fresh["folder"], (dir / "Downloads" / "Quimbly").string());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "Downloads" / "Quimbly"));
  EXPECT_EQ(fresh["settings"], (json::Value{{"discard", "keep"}, {"explained", false}, {"folder", ""}, {"maxMb", 2048}, {"trusted", json::Value::array()}}));
  testing::write_file(dir / "file", "x");
  ASSERT_TRUE(update(companion, [&](Settings& s) { s.folder = (dir / "file" / "inside").string(); }).has_value());
  EXPECT_EQ(settings_view(*phone).value()["folder"], "");
}

// The pet's picture: a PNG under 2,000,000 bytes is taken, one of that size or more is not.
TEST_F(PhoneServerTest, TakesOnlyAPictureOfThePetThatFits) {
  phone = programs.phone(clock, plugs);
  const std::string fits = std::string(kPng) + std::string(kMaxAvatarBytes - 1 - kPng.size(), 'x');
  phone->set_avatar(fits);
  EXPECT_EQ(phone->avatar(), fits);
  phone->set_avatar(fits + "x");
  EXPECT_EQ(phone->avatar(), fits);
}

// Stop closes the port at once, even with a program started meanwhile still running (one that
// inherits every descriptor not marked close-on-exec, as a web view's page process does) and a phone's
// connection open: a connect is refused, so the phone's page sees at once that the computer is gone, and
// the next start takes the same port again, so the link and QR code the phone kept still lead here.
TEST_F(PhoneServerTest, StopClosesThePortAtOnceAndTheNextStartTakesItAgain) {
  const std::uint16_t free_port = unclaimed_port();
  plugs.ports = {free_port, 0};
  start();
  ASSERT_EQ(*phone->port(), free_port);
  testing::Peer phone_connection(free_port);
  phone_connection.send(fmt::format("GET {}app.css HTTP/1.1\r\nHost: a\r\n\r\n", prefix()));
  EXPECT_EQ(phone_connection.response().first, 200);
  const pid_t helper = testing::spawn_child({.argv = {"/bin/sleep", "600"}});
  ASSERT_GT(helper, 0);

  phone->stop();
  // Refused once the server's listener is gone, which on a busy machine can be a moment after the stop
  // returns; a descriptor the helper inherited would keep it open for as long as the helper runs.
  testing::eventually([&] { return !testing::Peer(free_port).connected(); }, testing::kWaitBound, [&] {
    return fmt::format("port {} still takes connections; listening on it: {}(this process {})", free_port,
                       listeners_of(free_port), ::getpid());
  });
  EXPECT_TRUE(phone_connection.closed_by_server(5s));
  ASSERT_TRUE(phone->start().has_value());
  EXPECT_EQ(phone->port(), free_port);
  EXPECT_EQ(curl(url("app.css")).status, 200);
  ::kill(helper, SIGKILL);
  (void)testing::wait_child(helper);
}

// A listener that breaks ends the run, so the link never claims to run with nothing listening.
TEST_F(PhoneServerTest, AListenerThatFailsMarksTheLinkStopped) {
  start();
  const std::uint16_t port = *phone->port();
  // The server's listening socket, found among this process's descriptors by its port, and broken.
  int listener = -1;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    int listening = 0;
    socklen_t size = sizeof listening;
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) continue;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sin_family != AF_INET) continue;
    if (ntohs(address.sin_port) == port) listener = fd;
  }
  ASSERT_GE(listener, 0);
  ::shutdown(listener, SHUT_RDWR);
  testing::eventually([&] { return events_seen().back() == json::Value{{"running", false}}; });
  EXPECT_FALSE(phone->port().has_value());
  EXPECT_EQ(phone->status(), (json::Value{{"running", false}}));
}

}  // namespace
}  // namespace quimbly::phone
