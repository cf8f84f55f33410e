// What phones send, end to end over loopback HTTP: the phone link's real server with the incoming half
// plugged in, curl (and raw connections where no client misbehaves the way a test needs) as the phone,
// real files in a receive folder, `phone.json` on disk. The bubble, the windows and the trash are the
// platform's edge, recorded. Time is the test's clock: long polls end when the test moves it.
#include "phone/incoming.h"

#include <sys/mount.h>
#include <sched.h>

#include <sys/stat.h>

#include <cstring>
#include <sstream>
#include <tuple>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "base/digest.h"
#include "base/json.h"
#include "locale/locale.h"
#include "phone/link.h"
#include "phone/settings.h"
#include "fake_program.h"
#include "phone/transfer/names.h"
#include "phone/transfer/store.h"
#include "testing/http_peer.h"
#include "testing/program.h"
#include "testing/small_disk.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quimbly::phone {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 engine(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(engine() & 0xFF);
  return out;
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  std::error_code missing;
  for (const auto& entry : fs::directory_iterator(folder, missing)) out.insert(entry.path().filename().string());
  return out;
}

// The process's peak resident memory in KiB since it was last reset (`reset_peak`).
std::uint64_t peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  }
  return 0;
}
bool reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  return static_cast<bool>(clear.flush());
}

using quimbly::testing::SmallDisk;

// The status of a curl call and its body read as JSON.
struct JsonAnswer {
  int status = 0;
  json::Value body;
};

class IncomingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    locale::set("en");
    fs::create_directories(downloads);
    testing_program::Answers plugs;
    plugs.companion_dir = [this]() -> Result<fs::path> { return companion; };
    plugs.changed = [](const json::Value&) {};
    plugs.allowed = [] { return true; };
    plugs.lan_address = []() -> std::optional<std::string> { return "192.168.1.5"; };
    plugs.pet_name = []() -> Result<std::string> { return std::string("Mochi"); };
    plugs.downloads = [this]() -> std::optional<fs::path> { return downloads; };
    plugs.bind_address = "127.0.0.1";
    plugs.ports = {0};
    plugs.is_local = [](std::string_view peer) { return rules::local(peer); };
    plugs.bubble = [this](const json::Value& payload) { record("bubble", payload); };
    plugs.hold = [this](const fs::path& path, bool is_text, const std::string& offer) {
      record("hold", json::Value{path.string(), is_text, offer});
    };
    plugs.let_go = [this](const std::vector<std::string>& paths) { record("let go", paths); };
    plugs.to_pet = [this](std::string_view event, const json::Record& payload) {
      record("pet " + std::string(event), json::Value::parse(payload.dump()));
    };
    plugs.to_all = [this](std::string_view event, const json::Record& payload) {
      record("all " + std::string(event), json::Value::parse(payload.dump()));
    };
    plugs.trash = [this](const fs::path& path) -> Status {
      record("trash", path.string());
      return ok();
    };
    // The link's own bubbles (its start) are not the incoming half's: its program records none.
    testing_program::Answers link = plugs;
    link.bubble = {};
    phone = programs.phone(clock, link);

    testing_program::FakeProgram& program = programs.make(plugs);
    incoming = std::make_shared<Incoming>(clock, phone->waits(), program, program, program, program, program, program);
    phone->set_transfers(std::make_shared<Joined>(incoming, std::make_shared<Idle>(clock, phone->waits())));
  }

  void TearDown() override {
    phone.reset();
    incoming.reset();
  }

  void start() {
    auto started = phone->start();
    ASSERT_TRUE(started.has_value()) << started.error();
    code = read(companion).code;
  }

  void record(std::string what, json::Value payload) {
    std::lock_guard guard(mutex);
    seen.emplace_back(std::move(what), std::move(payload));
  }
  std::vector<std::pair<std::string, json::Value>> seen_named(std::string_view what) {
    std::lock_guard guard(mutex);
    std::vector<std::pair<std::string, json::Value>> out;
    for (const auto& item : seen) {
      if (item.first == what) out.push_back(item);
    }
    return out;
  }

  std::string url(std::string_view rest) const {
    return fmt::format("http://127.0.0.1:{}/t/{}/{}", *phone->port(), code, rest);
  }

  JsonAnswer curl(const std::string& rest, std::vector<std::string> args = {}) {
    const auto body = dir / "answer";
    std::error_code ignored;
    fs::remove(body, ignored);
    std::vector<std::string> command = {"curl", "-sS", "--noproxy", "*", "--max-time", "60", "-H", "Expect:",
                                        "-o", body.string(), "-w", "%{http_code}"};
    command.insert(command.end(), args.begin(), args.end());
    command.push_back(url(rest));
    const auto run = testing::run_bounded(command);
    JsonAnswer answer;
    answer.status = std::atoi(run.output.c_str());
    if (fs::exists(body)) {
      const std::string text = testing::read_file(body);
      answer.body = json::Value::parse(text, nullptr, false);
    }
    return answer;
  }

  JsonAnswer offer(const json::Value& body) {
    return curl("offer", {"-H", "Content-Type: application/json", "--data-binary", body.dump()});
  }

  // An offer of `files` ({name, size}) from `device_id`, with `secret` when given, from `source`; its
  // answer.
  JsonAnswer offer_files(const std::vector<std::pair<std::string, std::uint64_t>>& files,
                         std::string device_id = "phone-1",
                         std::optional<std::string> secret = std::nullopt,
                         std::string source = "127.0.0.1") {
    json::Value list = json::Value::array();
    for (const auto& [name, size] : files) list.push_back({{"name", name}, {"size", size}});
    json::Value body{{"device", {{"id", device_id}, {"name", "Pixel"}}}, {"files", list}};
    if (secret) body["secret"] = *secret;
    return curl("offer", {"--interface", source, "-H", "Content-Type: application/json", "--data-binary", body.dump()});
  }

  // An offer of `files` the user accepted: its id.
  std::string accepted_offer(const std::vector<std::pair<std::string, std::uint64_t>>& files) {
    const JsonAnswer taken = offer_files(files);
    EXPECT_EQ(taken.status, 200) << taken.body.dump();
    const std::string id = taken.body.value("id", "");
    EXPECT_TRUE(incoming->answer(id, "accept").has_value());
    return id;
  }

  // Uploads `bytes` (from a file) as file `index` of offer `id`.
  JsonAnswer upload(const std::string& id, std::uint64_t index, const std::string& bytes,
                    std::vector<std::string> extra = {}) {
    const auto source = dir / fmt::format("upload-{}", ++uploads);
    testing::write_file(source, bytes);
    std::vector<std::string> args = {"-T", source.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return curl(fmt::format("file/{}/{}", id, index), args);
  }

  fs::path receive_folder() const { return downloads / "Quimbly"; }

  // Many requests in one run of Python's http.client (whose start is most of the time): each a POST of
  // `path` with its JSON body from its source address, answered "<status> <body>" in order.
  std::vector<std::string> posts(const std::vector<std::tuple<std::string, std::string, json::Value>>& requests) {
    json::Value list = json::Value::array();
    for (const auto& [source, path, body] : requests) list.push_back(json::Value{source, url(path), body.dump()});
    const std::string script =
        "import http.client, json, sys, urllib.parse\n"
        "for source, target, body in json.loads(sys.stdin.read()):\n"
        "    u = urllib.parse.urlsplit(target)\n"
        "    c = http.client.HTTPConnection(u.hostname, u.port, timeout=20, source_address=(source, 0))\n"
        "    c.request('POST', u.path, body=body.encode(), headers={'Content-Type': 'application/json'})\n"
        "    r = c.getresponse()\n"
        "    print(r.status, r.read().decode())\n"
        "    c.close()\n";
    const auto input = dir / "posts.json";
    testing::write_file(input, list.dump());
    const auto run = testing::run_bounded({"sh", "-c", "python3 -c \"$0\" < \"$1\"", script, input.string()});
    EXPECT_EQ(run.status, 0) << run.output;
    std::vector<std::string> answers;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) answers.push_back(line);
    return answers;
  }

  // The answer `wait` gives for offer `id` (at once, since it is answered or `wait_ms` is 0).
  std::optional<OfferAnswer> answered(const std::string& id, std::int64_t wait_ms = 0) {
    std::optional<OfferAnswer> out;
    bool called = false;
    incoming->wait(id, wait_ms, [&](std::optional<OfferAnswer> given) {
      out = std::move(given);
      called = true;
    });
    EXPECT_TRUE(called);
    return out;
  }

  testing::TempDir dir;
  const fs::path companion = dir / "companion";
  const fs::path downloads = dir / "Downloads";
  clock::TestClock clock;
  std::mutex mutex;
  std::vector<std::pair<std::string, json::Value>> seen;  // guarded by mutex
  testing_program::Programs programs;
  std::unique_ptr<Phone> phone;
  std::shared_ptr<Incoming> incoming;
  std::string code;
  int uploads = 0;
};

// Each offer as the page sends it, taken or refused as its limits say (the user's limit: 10 MiB).
TEST_F(IncomingTest, OffersAreTakenOrRefusedAsTheirLimitsSay) {
  ASSERT_TRUE(update(companion, [](Settings& settings) { settings.maxMb = 10; }));
  start();
  const json::Value device{{"id", "phone-1"}, {"name", "Pixel"}};
  auto files = [](std::size_t count, std::uint64_t size) {
    json::Value list = json::Value::array();
    for (std::size_t i = 0; i < count; ++i) list.push_back({{"name", fmt::format("f{}.jpg", i)}, {"size", size}});
    return list;
  };
  struct Case {
    std::string what;
    json::Value body;
    int status;
    std::string said;  // the status taken, or the refusal's text
  };
  const Case cases[] = {
      {"a file at the limit", {{"device", device}, {"files", files(1, 10'485'760)}}, 200, "pending"},
      {"a file past the limit", {{"device", device}, {"files", files(1, 10'485'761)}}, 413,
       "“f0.jpg” is over the 10 MB limit in settings."},
      {"500 files", {{"device", device}, {"files", files(500, 1)}}, 200, "pending"},
      {"501 files", {{"device", device}, {"files", files(501, 1)}}, 413, "Nothing to send."},
      {"nothing", {{"device", device}}, 413, "Nothing to send."},
      {"a text of spaces", {{"device", device}, {"text", " \u3000 \n"}}, 413, "Nothing to send."},
      {"a text", {{"device", device}, {"text", " hello "}}, 200, "pending"},
      {"a secret that is no trusted phone's", {{"device", device}, {"files", files(1, 5)}, {"secret", "guess"}}, 200,
       "pending"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const JsonAnswer answer = offer(c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body.dump();
    EXPECT_EQ(answer.body.value(c.status == 200 ? "status" : "error", ""), c.said);
  }
  EXPECT_EQ(curl("offer", {"--data-binary", "{\"files\": 3}"}).status, 400);

  // The first offer in the bubble, as the user sees it.
  const auto bubbles = seen_named("bubble");
  ASSERT_EQ(bubbles.size(), 4u);
  const json::Value& shown = bubbles[0].second;
  EXPECT_EQ(shown["mode"], "phone-offer");
  EXPECT_EQ(shown["offer"]["device"], "Pixel");
  EXPECT_EQ(shown["offer"]["files"], json::Value::parse(R"([{"name":"f0.jpg","size":10485760}])"));
  EXPECT_TRUE(shown["offer"]["text"].is_null());
  EXPECT_EQ(bubbles[2].second["offer"]["text"], " hello ");
}

// The user's answers: only "accept", "trust" and "reject" are taken, an answered offer stays as it is,
// and a page's long poll hears the answer, or "pending" once its time is up; a stopped link rejects
// what still waits.
TEST_F(IncomingTest, AnswersReachTheWaitingPageAndOnlyTheThreeWordsCount) {
  start();
  struct Case {
    std::string word;
    bool taken;
    std::string status;  // after the answer
  };
  const Case cases[] = {
      {"accept", true, "accepted"}, {"reject", true, "rejected"}, {"trust", true, "accepted"},
      {"later", false, "pending"},  {"", false, "pending"},       {"Accept", false, "pending"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    const std::string id = offer_files({{"a.txt", 3}}).body.value("id", "");
    std::optional<OfferAnswer> heard;
    std::atomic<bool> called = false;
    incoming->wait(id, kLongPollMs, [&](std::optional<OfferAnswer> given) {
      heard = std::move(given);
      called = true;
    });
    EXPECT_FALSE(called);
    EXPECT_EQ(incoming->answer(id, c.word).has_value(), c.taken);
    if (c.taken) {
      ASSERT_TRUE(called);
      EXPECT_EQ(heard->status, c.status);
      // Answered once and for all.
      EXPECT_TRUE(incoming->answer(id, c.word == "reject" ? "accept" : "reject").has_value());
      EXPECT_EQ(answered(id)->status, c.status);
      EXPECT_EQ(curl("offer/" + id).body["status"], c.status);
    } else {
      EXPECT_FALSE(called);
      EXPECT_EQ(answered(id)->status, "pending");
      ASSERT_TRUE(incoming->answer(id, "reject"));
      EXPECT_TRUE(called);
    }
  }
  EXPECT_EQ(incoming->answer("0123456789abcdef01234567", "accept").error(), "This transfer has ended.");
  EXPECT_EQ(curl("offer/0123456789abcdef01234567").status, 404);

  // A poll nobody answers ends with "pending" when its time is up; stopping the link rejects.
  const std::string waiting = offer_files({{"b.txt", 3}}).body.value("id", "");
  std::atomic<int> calls = 0;
  std::optional<OfferAnswer> first;
  incoming->wait(waiting, kLongPollMs, [&](std::optional<OfferAnswer> given) {
    first = given;
    ++calls;
  });
  ASSERT_TRUE(clock.await_waiters(1, testing::kWaitBound));
  clock.advance(std::chrono::milliseconds(kLongPollMs + 1000));
  testing::eventually([&] { return calls.load() == 1; });
  EXPECT_EQ(first->status, "pending");
  phone->stop();
  EXPECT_EQ(answered(waiting)->status, "rejected");
}

// Stopping the link answers the pages waiting on an offer "rejected" before the server closes: curl's
// long poll and a raw connection's both hear it, and nothing waits on any more.
TEST_F(IncomingTest, StopAnswersThePagesWaitingOnAnOfferRejected) {
  start();
  const std::string id = offer_files({{"a.txt", 3}}).body.value("id", "");
  ASSERT_EQ(answered(id)->status, "pending");
  auto polled = std::async(std::launch::async, [&] { return curl("offer/" + id); });
  testing::Peer raw(*phone->port());
  raw.send(fmt::format("GET /t/{}/offer/{} HTTP/1.1\r\nHost: phone\r\n\r\n", code, id));
  testing::eventually([&] { return phone->waits().size() == 2; });

  phone->stop();
  ASSERT_EQ(polled.wait_for(testing::kWaitBound), std::future_status::ready);
  const JsonAnswer heard = polled.get();
  EXPECT_EQ(heard.status, 200);
  EXPECT_EQ(heard.body, json::Value({{"status", "rejected"}}));
  EXPECT_EQ(raw.response(), std::pair(200, std::string(R"({"status":"rejected"})")));
  EXPECT_EQ(phone->waits().size(), 0u);
  EXPECT_FALSE(phone->port().has_value());
}

// The size limit as the refusal names it: in MB below a gigabyte, else in GB with a tenth only where
// there is one, in every language; an offer past each limit is refused naming it.
TEST_F(IncomingTest, TheRefusalNamesTheLimitTheUserSet) {
  struct Case {
    std::uint64_t max_mb;
    std::map<std::string, std::string> shown;  // by locale
  };
  const Case cases[] = {
      {10, {{"en", "10 MB"}, {"zh", "10 MB"}, {"zh-TW", "10 MB"}, {"ja", "10 MB"}, {"ko", "10MB"}}},
      {1'024, {{"en", "1 GB"}, {"zh", "1 GB"}, {"zh-TW", "1 GB"}, {"ja", "1 GB"}, {"ko", "1GB"}}},
      {1'536, {{"en", "1.5 GB"}, {"zh", "1.5 GB"}, {"zh-TW", "1.5 GB"}, {"ja", "1.5 GB"}, {"ko", "1.5GB"}}},
      {20'480, {{"en", "20 GB"}, {"zh", "20 GB"}, {"zh-TW", "20 GB"}, {"ja", "20 GB"}, {"ko", "20GB"}}},
  };
  const std::map<std::string, std::string> sentences = {
      {"en", "“{max}.mov” is over the {size} limit in settings."},
      {"zh", "“{max}.mov”超过了设置中 {size} 的上限。"},
      {"zh-TW", "「{max}.mov」超過了設定中 {size} 的上限。"},
      {"ja", "「{max}.mov」は設定の上限 {size} を超えています。"},
      {"ko", "“{max}.mov”이(가) 설정의 {size} 제한을 넘습니다."},
  };
  ASSERT_EQ(locale::registry().locales.size(), sentences.size());
  start();
  for (const Case& c : cases) {
    ASSERT_TRUE(update(companion, [&](Settings& settings) { settings.maxMb = c.max_mb; }));
    for (const auto& [locale_id, shown] : c.shown) {
      SCOPED_TRACE(fmt::format("{} MB in {}", c.max_mb, locale_id));
      EXPECT_EQ(size_limit(locale_id, c.max_mb), shown);
      // A name holding the placeholder stays as it is.
      locale::set(locale_id);
      const JsonAnswer refused = offer_files({{"{max}.mov", c.max_mb * 1'048'576 + 1}});
      std::string sentence = sentences.at(locale_id);
      sentence.replace(sentence.find("{size}"), 6, shown);
      EXPECT_EQ(refused.status, 413);
      EXPECT_EQ(refused.body, json::Value({{"error", sentence}}));
    }
  }
  locale::set("en");
}

// Trusting a phone gives its page a secret; phone.json keeps only its hash. Its later offers are taken
// without asking only when they bring the secret: the id alone, or a wrong secret, asks the user.
TEST_F(IncomingTest, ATrustedPhoneIsKnownByItsSecretNotItsId) {
  start();
  const std::string first = offer_files({{"a.txt", 3}}, "phone-1").body.value("id", "");
  ASSERT_TRUE(incoming->answer(first, "trust"));
  const std::string secret = answered(first)->secret;
  ASSERT_EQ(secret.size(), 48u);
  EXPECT_EQ(curl("offer/" + first).body["secret"], secret);

  const Settings stored = read(companion);
  ASSERT_EQ(stored.trusted.size(), 1u);
  EXPECT_EQ(stored.trusted[0].id, "phone-1");
  EXPECT_EQ(stored.trusted[0].name, "Pixel");
  EXPECT_EQ(stored.trusted[0].key, digest::sha256_hex(secret));
  EXPECT_EQ(testing::read_file(companion / kFile).find(secret), std::string::npos);

  const std::size_t bubbles = seen_named("bubble").size();
  struct Case {
    std::string what;
    std::string device;
    std::optional<std::string> secret;
    std::string status;
  };
  const Case cases[] = {
      {"the trusted phone with its secret", "phone-1", secret, "accepted"},
      {"its id without the secret", "phone-1", std::nullopt, "pending"},
      {"its id with another secret", "phone-1", secret.substr(1) + "0", "pending"},
      {"its secret with another id", "phone-2", secret, "pending"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(offer_files({{"b.txt", 3}}, c.device, c.secret).body["status"], c.status);
  }
  // Only the three that asked reached the bubble.
  EXPECT_EQ(seen_named("bubble").size(), bubbles + 3);

  // Trusting it again (say its page lost the secret) gives a new secret; the old one no longer counts,
  // and the phone is listed once.
  const std::string again = offer_files({{"c.txt", 3}}, "phone-1").body.value("id", "");
  ASSERT_TRUE(incoming->answer(again, "trust"));
  const std::string renewed = answered(again)->secret;
  EXPECT_NE(renewed, secret);
  EXPECT_EQ(read(companion).trusted.size(), 1u);
  EXPECT_EQ(offer_files({{"d.txt", 3}}, "phone-1", secret).body["status"], "pending");
  EXPECT_EQ(offer_files({{"d.txt", 3}}, "phone-1", renewed).body["status"], "accepted");
}

// Uploads of an accepted offer: each file arrives byte for byte under its safe name, once; what is
// not accepted, not announced, not of the announced length, or cut short is refused and leaves no
// part file; a file whose upload failed may be sent again.
TEST_F(IncomingTest, UploadsArriveWholeOnceAndNothingElseDoes) {
  start();
  const std::string photo = random_bytes(300'001, 1);
  const std::string id = accepted_offer({{"photo.jpg", photo.size()},
                                         {"short.bin", 100},
                                         {"../../etc/passwd\u202Egpj.exe", 4},
                                         {"photo.jpg", 3}});
  const std::string pending = offer_files({{"x.txt", 3}}).body.value("id", "");

  struct Case {
    std::string what;
    std::string rest;
    std::string bytes;
    std::vector<std::string> extra;
    int status;
    std::string said;  // the refusal's text; a stored file is answered only {"ok": true}
  };
  const Case cases[] = {
      {"an offer not accepted", fmt::format("{} 0", pending), "abc", {}, 409, "Not accepted on the computer yet."},
      {"no such offer", "0123456789abcdef01234567 0", "abc", {}, 409, "Not accepted on the computer yet."},
      {"past the announced files", fmt::format("{} 4", id), "abc", {}, 409, "This transfer has ended."},
      {"a body longer than announced", fmt::format("{} 1", id), std::string(101, 'x'), {}, 409,
       "It didn't finish. Try again."},
      {"a chunked body", fmt::format("{} 1", id), std::string(100, 'x'), {"-H", "Transfer-Encoding: chunked"}, 409,
       "It didn't finish. Try again."},
      {"the first file", fmt::format("{} 0", id), photo, {}, 200, ""},
      {"the first file again", fmt::format("{} 0", id), photo, {}, 409, "This transfer has ended."},
      {"a hostile name", fmt::format("{} 2", id), "evil", {}, 200, ""},
      {"a second file of one name", fmt::format("{} 3", id), "abc", {}, 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string offer_id = c.rest.substr(0, c.rest.find(' '));
    const std::uint64_t index = std::stoull(c.rest.substr(c.rest.find(' ') + 1));
    const JsonAnswer answer = upload(offer_id, index, c.bytes, c.extra);
    EXPECT_EQ(answer.status, c.status) << answer.body.dump();
    EXPECT_EQ(answer.body, c.status == 200 ? json::Value({{"ok", true}}) : json::Value({{"error", c.said}}));
  }
  const fs::path folder = receive_folder();
  EXPECT_EQ(names_in(folder), (std::set<std::string>{"photo.jpg", "passwd_gpj.exe", "photo (2).jpg"}));
  EXPECT_EQ(testing::read_file(folder / "photo.jpg"), photo);
  EXPECT_EQ(testing::read_file(folder / "passwd_gpj.exe"), "evil");

  // A Content-Length that is not the announced size, and a body that stops early: refused, nothing
  // left; then the whole file is taken.
  const std::string head = fmt::format("PUT /t/{}/file/{}/1 HTTP/1.1\r\nHost: a\r\nContent-Length: {{}}\r\n\r\n", code, id);
  testing::Peer lying(*phone->port());
  const std::pair<int, std::string> broken{409, R"({"error":"It didn't finish. Try again."})"};
  lying.send(fmt::format(fmt::runtime(head), 50) + std::string(50, 'y'));
  EXPECT_EQ(lying.response(), broken);
  testing::Peer cut(*phone->port());
  cut.send(fmt::format(fmt::runtime(head), 100) + std::string(40, 'y'));
  cut.end_sending();
  EXPECT_EQ(cut.response(), broken);
  testing::Peer chunked(*phone->port());
  chunked.send(fmt::format("PUT /t/{}/file/{}/1 HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n64\r\n", code, id));
  EXPECT_EQ(chunked.response(), broken);
  EXPECT_EQ(names_in(folder).size(), 3u);
  EXPECT_EQ(upload(id, 1, std::string(100, 'z')).status, 200);
  EXPECT_EQ(testing::read_file(folder / "short.bin"), std::string(100, 'z'));

  // Each arrival is recorded and told to the pet, whose bubble offers the file.
  const Settings stored = read(companion);
  EXPECT_EQ(stored.received, (std::vector<std::string>{(folder / "photo.jpg").string(), (folder / "passwd_gpj.exe").string(),
                                                       (folder / "photo (2).jpg").string(), (folder / "short.bin").string()}));
  const auto arrivals = seen_named("pet phone-arrived");
  ASSERT_EQ(arrivals.size(), 4u);
  EXPECT_EQ(arrivals[0].second, json::Value({{"path", (folder / "photo.jpg").string()}, {"text", false}}));
  const auto bubbles = seen_named("bubble");
  EXPECT_EQ(bubbles.back().second["mode"], "phone-arrived");
  EXPECT_EQ(bubbles.back().second["name"], "short.bin");
  EXPECT_EQ(bubbles.back().second["path"], (folder / "short.bin").string());
  // The bubble names every file of the offer stored so far, as stored, not only the last.
  EXPECT_EQ(bubbles.back().second["names"],
            json::Value({"photo.jpg", "passwd_gpj.exe", "photo (2).jpg", "short.bin"}));
  // The program holds each, with the offer it came with, whether or not the pet page listens.
  const auto held = seen_named("hold");
  ASSERT_EQ(held.size(), 4u);
  EXPECT_EQ(held[0].second, json::Value({(folder / "photo.jpg").string(), false, id}));
  EXPECT_EQ(held[3].second, json::Value({(folder / "short.bin").string(), false, id}));
}

// Two uploads of one name at the same time both land, under two names; a file cannot be sent twice
// at once.
TEST_F(IncomingTest, TwoUploadsOfOneNameAtOnceAreBothKept) {
  start();
  const std::string first = random_bytes(200'000, 2);
  const std::string second = random_bytes(200'000, 3);
  const std::string id = accepted_offer({{"same.txt", first.size()}, {"same.txt", second.size()}});
  auto head = [&](int index) {
    return fmt::format("PUT /t/{}/file/{}/{} HTTP/1.1\r\nHost: a\r\nContent-Length: 200000\r\n\r\n", code, id, index);
  };
  testing::Peer a(*phone->port());
  testing::Peer b(*phone->port());
  testing::Peer again(*phone->port());
  a.send(head(0) + first.substr(0, 100'000));
  b.send(head(1) + second.substr(0, 100'000));
  // Both are under way: their part files exist.
  testing::eventually([&] { return names_in(receive_folder()).size() == 2; });
  again.send(head(0) + first);
  EXPECT_EQ(again.response().first, 409);
  a.send(first.substr(100'000));
  b.send(second.substr(100'000));
  EXPECT_EQ(a.response().first, 200);
  EXPECT_EQ(b.response().first, 200);
  EXPECT_EQ(names_in(receive_folder()), (std::set<std::string>{"same.txt", "same (2).txt"}));
  std::set<std::string> contents = {testing::read_file(receive_folder() / "same.txt"),
                                    testing::read_file(receive_folder() / "same (2).txt")};
  EXPECT_EQ(contents, (std::set<std::string>{first, second}));
}

// An upload takes as long as its bytes keep coming: 8 MiB at 100 KiB a second, many request deadlines
// long, is stored whole. A sender that stops sending is cut off once a request's deadline passes
// without a byte: nothing of it stays, and the file may be sent again.
TEST_F(IncomingTest, AnUploadTakesAsLongAsItKeepsComingAndNoLongerThanItStops) {
  start();
  constexpr std::uint64_t kSize = 8 << 20;
  constexpr std::size_t kEachSecond = 100 << 10;
  const auto stall = server_limits().request_deadline;
  const std::string id = accepted_offer({{"slow.bin", kSize}, {"stalled.bin", kSize}});
  const std::string bytes = random_bytes(kSize, 6);
  auto head = [&](int index) {
    return fmt::format("PUT /t/{}/file/{}/{} HTTP/1.1\r\nHost: a\r\nContent-Length: {}\r\n\r\n", code, id, index, kSize);
  };
  const fs::path folder = receive_folder();
  // How much of upload `index` is in its part file.
  auto arrived_of = [&](int index) {
    std::error_code missing;
    const auto size = fs::file_size(folder / transfer::part_name(id, static_cast<std::uint64_t>(index)), missing);
    return missing ? std::uintmax_t{0} : size;
  };

  testing::Peer slow(*phone->port());
  slow.send(head(0));
  std::size_t sent = 0;
  std::int64_t seconds = 0;
  while (sent < kSize) {
    const std::size_t piece = std::min<std::size_t>(kEachSecond, kSize - sent);
    ASSERT_EQ(slow.send(std::string_view(bytes).substr(sent, piece)), piece);
    sent += piece;
    // The last piece ends it: the part file then becomes the stored file.
    testing::eventually([&] { return arrived_of(0) == sent || fs::exists(folder / "slow.bin"); });
    clock.advance(1s);
    ++seconds;
  }
  EXPECT_GT(std::chrono::seconds(seconds), 4 * stall);
  EXPECT_EQ(slow.response(), std::pair(200, std::string(R"({"ok":true})")));
  EXPECT_EQ(testing::read_file(folder / "slow.bin"), bytes);

  // Silent for just short of the bound, then a piece: still taken. Silent for the bound: cut off.
  testing::Peer stalled(*phone->port());
  stalled.send(head(1) + bytes.substr(0, kSize / 2));
  testing::eventually([&] { return arrived_of(1) == kSize / 2; });
  clock.advance(stall - 1ms);
  stalled.send(bytes.substr(kSize / 2, kEachSecond));
  testing::eventually([&] { return arrived_of(1) == kSize / 2 + kEachSecond; });
  clock.advance(stall - 1ms);
  EXPECT_EQ(names_in(folder).size(), 2u);
  clock.advance(1ms);
  EXPECT_TRUE(stalled.closed_by_server());
  testing::eventually([&] { return names_in(folder) == std::set<std::string>{"slow.bin"}; });
  EXPECT_EQ(upload(id, 1, bytes).status, 200);
  EXPECT_EQ(testing::read_file(folder / "stalled.bin"), bytes);
}

// More uploads at once than there are upload threads: those that wait for a thread are not read
// meanwhile, and their senders are not cut off for it, however long the others take; each is stored
// whole. Six files of 5 MiB come at 100 KiB a second each (as from three phones sending two at a time).
TEST_F(IncomingTest, UploadsThatWaitForAThreadAreNotCutOff) {
  start();
  constexpr std::uint64_t kSize = 5 << 20;
  constexpr std::size_t kFiles = kUploadThreads + 2;
  constexpr std::size_t kEachSecond = 100 << 10;
  // What a waiting sender gets out before the link's window and the sockets stop taking more; the
  // window is 1 MiB.
  constexpr std::size_t kAhead = 3 << 19;
  std::vector<std::pair<std::string, std::uint64_t>> files;
  for (std::size_t i = 0; i < kFiles; ++i) files.emplace_back(fmt::format("f{}.bin", i), kSize);
  const std::string id = accepted_offer(files);
  const fs::path folder = receive_folder();
  auto arrived = [&](std::size_t i) {
    std::error_code missing;
    if (fs::exists(folder / files[i].first)) return std::uintmax_t{kSize};
    const auto size = fs::file_size(folder / transfer::part_name(id, i), missing);
    return missing ? std::uintmax_t{0} : size;
  };
  auto has_thread = [&](std::size_t i) { return fs::exists(folder / transfer::part_name(id, i)) || arrived(i) == kSize; };

  std::vector<std::string> bytes;
  std::vector<std::unique_ptr<testing::Peer>> senders;
  std::vector<std::size_t> sent(kFiles, 0);
  for (std::size_t i = 0; i < kFiles; ++i) {
    bytes.push_back(random_bytes(kSize, static_cast<unsigned>(10 + i)));
    senders.push_back(std::make_unique<testing::Peer>(*phone->port()));
    senders.back()->send(fmt::format("PUT /t/{}/file/{}/{} HTTP/1.1\r\nHost: a\r\nContent-Length: {}\r\n\r\n", code, id, i, kSize));
    // The first ones take the threads, in order.
    if (i < kUploadThreads) testing::eventually([&] { return has_thread(i); });
  }
  auto unfinished = [&](std::size_t i) { return sent[i] < kSize; };
  std::int64_t seconds = 0;
  for (;;) {
    std::size_t left = 0;
    for (std::size_t i = 0; i < kFiles; ++i) left += unfinished(i) ? 1 : 0;
    if (left == 0) break;
    // Far more than the files need at that pace: an upload that never gets its thread fails here.
    ASSERT_LT(seconds, 600) << "sent: " << fmt::format("{}", fmt::join(sent, " "));
    // A thread that is free takes a waiting upload before time moves on (the threads' pace is not the
    // test's to set).
    testing::eventually([&] {
      std::size_t running = 0;
      for (std::size_t i = 0; i < kFiles; ++i) running += unfinished(i) && has_thread(i) ? 1 : 0;
      return running == std::min(kUploadThreads, left);
    });
    for (std::size_t i = 0; i < kFiles; ++i) {
      SCOPED_TRACE(fmt::format("upload {} after {} s", i, seconds));
      const bool running = has_thread(i);
      if (!unfinished(i) || (!running && sent[i] >= kAhead)) continue;
      const std::size_t piece = std::min<std::size_t>(kEachSecond, kSize - sent[i]);
      ASSERT_EQ(senders[i]->send(std::string_view(bytes[i]).substr(sent[i], piece)), piece);
      sent[i] += piece;
      if (!running) continue;
      testing::eventually([&] { return arrived(i) == sent[i]; });
      if (!unfinished(i)) {
        EXPECT_EQ(senders[i]->response(), std::pair(200, std::string(R"({"ok":true})")));
      }
    }
    clock.advance(1s);
    ++seconds;
  }
  // The last two waited far longer than a sender may stay silent.
  EXPECT_GT(std::chrono::seconds(seconds), 3 * server_limits().request_deadline);
  for (std::size_t i = 0; i < kFiles; ++i) EXPECT_EQ(testing::read_file(folder / files[i].first), bytes[i]) << i;
}

// A 64 MiB upload goes to disk without the program holding it: its peak memory grows by far less than
// the file. QUIMBLY_UPLOAD_MIB=1024 measures a 1 GiB upload the same way (too slow for the suite).
TEST_F(IncomingTest, ALargeUploadStreamsToDiskWithoutGrowingMemory) {
  start();
  const char* asked = std::getenv("QUIMBLY_UPLOAD_MIB");
  const std::size_t kSize = std::size_t{asked != nullptr ? std::strtoull(asked, nullptr, 10) : 64} << 20;
  const auto source = dir / "large.bin";
  {
    std::ofstream out(source, std::ios::binary);
    std::string block = random_bytes(1 << 20, 4);
    for (std::size_t i = 0; i < kSize / block.size(); ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  const std::string id = accepted_offer({{"large.bin", kSize}});
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer holds freed memory back, so the peak says nothing here";
#endif
  if (!reset_peak()) GTEST_SKIP() << "the peak memory cannot be reset here";
  const std::uint64_t before = peak_kib();
  const JsonAnswer answer = curl(fmt::format("file/{}/0", id), {"-T", source.string()});
  const std::uint64_t grown = peak_kib() - before;
  EXPECT_EQ(answer.status, 200) << answer.body.dump();
  EXPECT_LT(grown, 16u << 10) << "peak memory grew by " << grown << " KiB";
  std::printf("peak memory grew by %llu KiB for a %zu MiB upload\n", static_cast<unsigned long long>(grown), kSize >> 20);
  EXPECT_EQ(fs::file_size(receive_folder() / "large.bin"), kSize);
  std::error_code ignored;
  fs::remove(source, ignored);
  RecordProperty("peak_growth_kib", std::to_string(grown));
}

// A disk without room for the announced size refuses the upload before anything is written.
TEST_F(IncomingTest, AFullDiskRefusesTheUploadBeforeWriting) {
  const fs::path small = dir / "small";
  fs::create_directories(small);
  SmallDisk disk(small, "1m");
  if (!disk.why_not().empty()) GTEST_SKIP() << disk.why_not();
  ASSERT_TRUE(update(companion, [&](Settings& settings) { settings.folder = small.string(); }));
  start();
  const std::string id = accepted_offer({{"big.bin", 2 << 20}, {"fits.bin", 1000}});
  const JsonAnswer refused = upload(id, 0, random_bytes(2 << 20, 5));
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body.value("error", ""), "There isn't enough free space on the computer.");
  EXPECT_EQ(names_in(small), std::set<std::string>{});
  EXPECT_EQ(upload(id, 1, std::string(1000, 'f')).status, 200);
  EXPECT_EQ(names_in(small), std::set<std::string>{"fits.bin"});
}

// A text offer, once accepted, is saved as it came (spaces kept) to a new ".txt" file named for the
// local time, recorded, and shown in the bubble with its one link.
TEST_F(IncomingTest, AnAcceptedTextIsSavedAndShown) {
  clock.set_utc_offset(3600);
  start();
  const std::string text = "  https://example.org/a?b=1  ";
  const JsonAnswer taken = offer({{"device", {{"id", "p"}, {"name", "Pixel"}}}, {"text", text}});
  ASSERT_EQ(taken.status, 200);
  ASSERT_TRUE(incoming->answer(taken.body.value("id", ""), "accept"));
  const fs::path saved = receive_folder() / "Text from phone 2026-01-01 01.00.00.txt";
  EXPECT_EQ(testing::read_file(saved), text);
  EXPECT_EQ(read(companion).received, std::vector<std::string>{saved.string()});
  EXPECT_EQ(seen_named("pet phone-arrived").back().second, json::Value({{"path", saved.string()}, {"text", true}}));
  EXPECT_EQ(seen_named("hold").back().second, json::Value({saved.string(), true, ""}));  // an item of its own
  const json::Value shown = seen_named("bubble").back().second;
  EXPECT_EQ(shown["mode"], "phone-text");
  EXPECT_EQ(shown["link"], "https://example.org/a?b=1");
  EXPECT_EQ(shown["text"], text);

  // A second text of the same second gets a name of its own.
  const JsonAnswer again = offer({{"device", {{"id", "p"}, {"name", "Pixel"}}}, {"text", "two"}});
  ASSERT_TRUE(incoming->answer(again.body.value("id", ""), "accept"));
  EXPECT_EQ(testing::read_file(receive_folder() / "Text from phone 2026-01-01 01.00.00 (2).txt"), "two");
}

// A text the receive folder cannot take is reported as received nowhere: its page hears it was not
// saved and why, with the answer; the bubble shows the text with the folder and why; nothing is
// recorded or told to the pet. A full disk (a real small one), a folder that cannot be made; the
// user's accept and a trusted phone's offer alike.
TEST_F(IncomingTest, ATextTheFolderCannotTakeIsToldNotReported) {
  const fs::path small = dir / "small";
  fs::create_directories(small);
  SmallDisk disk(small, "1m");
  if (!disk.why_not().empty()) GTEST_SKIP() << disk.why_not();
  testing::write_file(small / "filler.bin", random_bytes(1 << 20, 3));
  testing::write_file(dir / "a-file", "");
  start();
  // A trusted phone.
  const std::string first = offer_files({{"a", 1}}, "mine").body.value("id", "");
  ASSERT_TRUE(incoming->answer(first, "trust"));
  const std::string secret = answered(first)->secret;

  struct Case {
    std::string what;
    fs::path folder;
    bool trusted;
    std::string reason;
  };
  const Case cases[] = {
      {"a full disk", small, false, "There isn't enough free space on the computer."},
      {"a full disk, a trusted phone", small, true, "There isn't enough free space on the computer."},
      {"a folder under a file", dir / "a-file" / "texts", false, std::make_error_code(std::errc::not_a_directory).message()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(update(companion, [&](Settings& settings) { settings.folder = c.folder.string(); }));
    const std::string text = "keep this " + c.what;
    json::Value body{{"device", {{"id", "mine"}, {"name", "Pixel"}}}, {"text", text}};
    if (c.trusted) body["secret"] = secret;
    const JsonAnswer taken = offer(body);
    ASSERT_EQ(taken.status, 200) << taken.body.dump();
    const std::string told = "Your text wasn't saved on the computer. " + c.reason;
    if (c.trusted) {
      EXPECT_EQ(taken.body["status"], "accepted");
      EXPECT_EQ(taken.body["error"], told);
    } else {
      // The page waits for the answer, as it does.
      const std::string id = taken.body.value("id", "");
      std::optional<OfferAnswer> heard;
      incoming->wait(id, kLongPollMs, [&](std::optional<OfferAnswer> answer) { heard = std::move(answer); });
      ASSERT_TRUE(incoming->answer(id, "accept"));
      ASSERT_TRUE(heard.has_value());
      EXPECT_EQ(heard->status, "accepted");
      EXPECT_EQ(heard->error, told);
      const JsonAnswer polled = curl("offer/" + id);
      EXPECT_EQ(polled.body, json::Value({{"error", told}, {"status", "accepted"}}));
    }
    const json::Value shown = seen_named("bubble").back().second;
    EXPECT_EQ(shown["mode"], "phone-text");
    EXPECT_EQ(shown["text"], text);
    EXPECT_EQ(shown["folder"], c.folder.string());
    EXPECT_EQ(shown["reason"], c.reason);
  }
  EXPECT_EQ(names_in(small), std::set<std::string>{"filler.bin"});
  EXPECT_EQ(read(companion).received, std::vector<std::string>{});
  EXPECT_TRUE(seen_named("pet phone-arrived").empty());

  // Room again: the next text is saved and shown as received, with no reason.
  fs::remove(small / "filler.bin");
  ASSERT_TRUE(update(companion, [&](Settings& settings) { settings.folder = small.string(); }));
  const JsonAnswer saved = offer({{"device", {{"id", "mine"}, {"name", "Pixel"}}}, {"text", "fits"}, {"secret", secret}});
  EXPECT_FALSE(saved.body.contains("error"));
  EXPECT_EQ(seen_named("pet phone-arrived").size(), 1u);
  EXPECT_FALSE(seen_named("bubble").back().second.contains("reason"));
}

// An upload that cannot be stored names its cause to the phone: a folder that takes no file (a
// folder that went away and cannot be made again), a body that stopped short ("try again").
TEST_F(IncomingTest, AnUploadThatFailsNamesItsCause) {
  testing::write_file(dir / "a-file", "");
  start();
  const std::string id = accepted_offer({{"a.bin", 1000}, {"b.bin", 1000}});
  ASSERT_TRUE(update(companion, [&](Settings& settings) { settings.folder = (dir / "a-file" / "in").string(); }));
  const JsonAnswer refused = upload(id, 0, std::string(1000, 'a'));
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body.value("error", ""), std::make_error_code(std::errc::not_a_directory).message());
  ASSERT_TRUE(update(companion, [&](Settings& settings) { settings.folder.clear(); }));
  EXPECT_EQ(upload(id, 0, std::string(1000, 'a')).status, 200);
}

// Greetings beyond a few a second from one address, or from one device, are answered as any other but
// tell no window; the next second they tell again.
TEST_F(IncomingTest, AFloodOfGreetingsReachesNoPage) {
  start();
  auto greeting = [](const std::string& device) { return json::Value{{"device", {{"id", device}, {"name", "Pixel"}}}}; };
  std::vector<std::tuple<std::string, std::string, json::Value>> flood;
  for (int i = 0; i < 40; ++i) flood.emplace_back("127.0.9.1", "hello", greeting(fmt::format("phone-{}", i)));
  for (int i = 0; i < 20; ++i) flood.emplace_back(fmt::format("127.0.9.{}", 10 + i), "hello", greeting("roaming"));
  for (int i = 0; i < 20; ++i) flood.emplace_back(fmt::format("127.0.9.{}", 40 + i), "hello", greeting(""));
  const std::vector<std::string> answers = posts(flood);
  ASSERT_EQ(answers.size(), flood.size());
  for (const std::string& answer : answers) EXPECT_EQ(answer, R"(200 {"ok":true})");
  // Each greeting is answered once it was taken, so all are counted by now. One address: its first few; one device from many addresses: its first few; twenty phones that name
  // no device, each from an address of its own: all of them.
  EXPECT_EQ(seen_named("all phone-connected").size(), 2 * kGreetingsPerSecond + 20);
  EXPECT_EQ(seen_named("pet phone-incoming").size(), 2 * kGreetingsPerSecond + 20);

  clock.advance(1s);
  EXPECT_EQ(posts({{"127.0.9.1", "hello", greeting("phone-0")}}).front(), R"(200 {"ok":true})");
  EXPECT_EQ(seen_named("all phone-connected").size(), 2 * kGreetingsPerSecond + 21);
}

// At most kMaxOffers offers are kept: answered ones make room (the oldest first, or all once they
// expire); when every offer kept waits for the user, the one waiting longest gives way (its page hears
// "rejected"), so that one host with many addresses keeps no phone out, and a trusted phone's offer is
// taken at once.
TEST_F(IncomingTest, TheOffersKeptAreCapped) {
  start();
  // A trusted phone, before the table fills.
  const std::string first = offer_files({{"a", 1}}, "mine").body.value("id", "");
  ASSERT_TRUE(incoming->answer(first, "trust"));
  const std::string secret = answered(first)->secret;  // its offer makes room for the last of those below

  // Each from a phone of its own (one phone has one offer waiting at most), one host's addresses.
  auto from = [this](std::size_t phone) {
    return offer_files({{"a", 1}}, fmt::format("phone-{}", phone), std::nullopt, fmt::format("127.0.9.{}", 1 + phone));
  };
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < kMaxOffers; ++i) {
    ids.push_back(from(i).body.value("id", ""));
    clock.advance(1ms);
  }
  EXPECT_EQ(incoming->offer_count(), kMaxOffers);
  std::optional<OfferAnswer> oldest_heard;
  incoming->wait(ids[0], kLongPollMs, [&](std::optional<OfferAnswer> heard) { oldest_heard = std::move(heard); });

  // Another phone's offer takes the place of the one waiting longest, which its page hears rejected.
  const JsonAnswer pushing = from(kMaxOffers);
  EXPECT_EQ(pushing.status, 200);
  EXPECT_EQ(pushing.body["status"], "pending");
  ASSERT_TRUE(oldest_heard.has_value());
  EXPECT_EQ(oldest_heard->status, "rejected");
  EXPECT_FALSE(answered(ids[0]).has_value());
  EXPECT_EQ(answered(ids[1])->status, "pending");
  EXPECT_EQ(incoming->offer_count(), kMaxOffers);

  // The trusted phone gets in too, accepted at once, in the place of the next one waiting.
  const std::size_t bubbles = seen_named("bubble").size();
  const JsonAnswer trusted = offer_files({{"b", 1}}, "mine", secret, "127.0.8.1");
  EXPECT_EQ(trusted.status, 200);
  EXPECT_EQ(trusted.body["status"], "accepted");
  EXPECT_FALSE(answered(ids[1]).has_value());
  EXPECT_EQ(seen_named("bubble").size(), bubbles);
  clock.advance(1ms);

  // Answered offers go before any that waits, the oldest answer first (the trusted one's, then ids[5]).
  ASSERT_TRUE(incoming->answer(ids[5], "reject"));
  clock.advance(1ms);
  ASSERT_TRUE(incoming->answer(ids[9], "accept"));
  EXPECT_EQ(from(kMaxOffers + 1).status, 200);
  EXPECT_EQ(from(kMaxOffers + 2).status, 200);
  EXPECT_FALSE(answered(ids[5]).has_value());
  EXPECT_EQ(answered(ids[2])->status, "pending");
  EXPECT_EQ(answered(ids[9])->status, "accepted");
  EXPECT_EQ(incoming->offer_count(), kMaxOffers);

  ASSERT_TRUE(incoming->answer(ids[10], "accept"));
  // Past the link's idle time too: the offer comes straight to the incoming half.
  clock.advance(std::chrono::milliseconds(kAnsweredKeptMs + 1));
  incoming->link_stopped();  // every offer is answered now
  OfferBody late;
  late.device = {.id = "p", .name = "Pixel"};
  late.files = {{.name = "a", .size = 1}};
  EXPECT_TRUE(incoming->offer(late).has_value());
  // The accepted two answered long ago are gone; those the stop rejected just now are kept.
  EXPECT_FALSE(answered(ids[9]).has_value());
  EXPECT_FALSE(answered(ids[10]).has_value());
  EXPECT_EQ(answered(ids[11])->status, "rejected");
}

// One phone, known by its address and by its device id, has one offer waiting at most: 300 offers from
// one address under ever new ids leave one waiting and the table free for another phone, whose offer
// is shown; each offer replaced is answered "rejected" to its page. An offer nobody answers is rejected
// once its time is up, and answering it then says it has ended.
TEST_F(IncomingTest, APhoneHasOneOfferWaitingAtMost) {
  start();
  std::vector<std::tuple<std::string, std::string, json::Value>> flood;
  for (int i = 0; i < 300; ++i) {
    flood.emplace_back("127.0.7.1", "offer",
                       json::Value{{"device", {{"id", fmt::format("id-{}", i)}, {"name", "Flood"}}},
                                   {"files", json::Value::array({json::Value{{"name", "x.bin"}, {"size", 1}}})}});
  }
  const std::vector<std::string> answers = posts(flood);
  ASSERT_EQ(answers.size(), 300u);
  std::vector<std::string> ids;
  for (const std::string& answer : answers) {
    ASSERT_TRUE(answer.starts_with("200 ")) << answer;
    const json::Value body = json::Value::parse(answer.substr(4));
    EXPECT_EQ(body["status"], "pending");
    ids.push_back(body["id"]);
  }
  EXPECT_LE(incoming->offer_count(), kMaxOffers);
  EXPECT_EQ(answered(ids.back())->status, "pending");
  for (const std::string& id : {ids[0], ids[298]}) {
    // Replaced, or gone from the table: never still waiting.
    const JsonAnswer polled = curl("offer/" + id);
    EXPECT_TRUE(polled.status == 404 || polled.body["status"] == "rejected") << polled.body.dump();
  }

  // Another phone is taken and shown.
  const JsonAnswer other = offer_files({{"holiday.jpg", 5}}, "phone-2", std::nullopt, "127.0.7.2");
  ASSERT_EQ(other.status, 200);
  EXPECT_EQ(other.body["status"], "pending");
  EXPECT_EQ(seen_named("bubble").back().second["offer"]["id"], other.body["id"]);

  // Known by its device id too: from another address, its newer offer replaces the waiting one, and
  // the page polling the older one hears "rejected".
  std::optional<OfferAnswer> heard;
  std::atomic<bool> called = false;
  incoming->wait(other.body["id"], kLongPollMs, [&](std::optional<OfferAnswer> given) {
    heard = std::move(given);
    called = true;
  });
  const JsonAnswer moved = offer_files({{"holiday.jpg", 5}}, "phone-2", std::nullopt, "127.0.7.3");
  EXPECT_EQ(moved.body["status"], "pending");
  ASSERT_TRUE(called.load());
  EXPECT_EQ(heard->status, "rejected");
  EXPECT_EQ(answered(ids.back())->status, "pending");  // another phone's is not touched

  // Unanswered past its time: rejected, and the user's late answer says it has ended.
  clock.advance(std::chrono::milliseconds(kPendingKeptMs));
  const Status late = incoming->answer(ids.back(), "accept");
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), "This transfer has ended.");
  EXPECT_EQ(curl("offer/" + std::string(moved.body["id"])).body["status"], "rejected");
}

// `phone.json` is written only for the trusted phone itself: offers with a wrong secret, an unknown id
// or a secret refused as busy, and greetings with a trusted id but no secret or a wrong one, leave the
// file as it was, byte for byte and the same file. The trusted phone's own greeting moves its "seen".
TEST_F(IncomingTest, OnlyTheTrustedPhoneItselfWritesPhoneJson) {
  start();
  const std::string first = offer_files({{"a.txt", 3}}, "phone-1").body.value("id", "");
  ASSERT_TRUE(incoming->answer(first, "trust"));
  const std::string secret = answered(first)->secret;
  // The table full of offers waiting, each from a phone of its own, so that an offer is refused as busy.
  std::vector<std::tuple<std::string, std::string, json::Value>> fill;
  for (std::size_t i = 0; i < kMaxOffers; ++i) {
    fill.emplace_back(fmt::format("127.0.8.{}", 1 + i), "offer",
                      json::Value{{"device", {{"id", fmt::format("fill-{}", i)}, {"name", "Fill"}}}, {"text", "hi"}});
  }
  for (const std::string& answer : posts(fill)) EXPECT_TRUE(answer.starts_with("200 ")) << answer;

  const fs::path file = companion / kFile;
  const std::string bytes = testing::read_file(file);
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  const json::Value files = json::Value::array({json::Value{{"name", "b.txt"}, {"size", 3}}});
  auto device = [](std::string id) { return json::Value{{"id", std::move(id)}, {"name", "Pixel"}}; };
  const json::Value kinds[] = {
      {{"device", device("phone-1")}, {"files", files}, {"secret", secret.substr(1) + "0"}},      // a wrong secret
      {{"device", device("phone-9")}, {"files", files}, {"secret", secret}},                      // an unknown id
      {{"device", device("phone-1")}, {"files", files}, {"secret", "guess"}},                     // busy, and wrong
      {{"device", device("phone-1")}},                                                            // a greeting without it
      {{"device", device("phone-1")}, {"secret", "guess"}},                                       // with a wrong one
  };
  std::vector<std::tuple<std::string, std::string, json::Value>> tries;
  for (int i = 0; i < 100; ++i) {
    const json::Value& body = kinds[i % 5];
    tries.emplace_back(fmt::format("127.0.9.{}", 1 + i % 5), body.contains("files") ? "offer" : "hello", body);
  }
  const std::vector<std::string> answers = posts(tries);
  ASSERT_EQ(answers.size(), 100u);
  for (const std::string& answer : answers) EXPECT_TRUE(answer.starts_with("200 ") || answer.starts_with("413 ")) << answer;
  EXPECT_EQ(testing::read_file(file), bytes);
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  // The phone itself, with its secret.
  clock.advance(5s);
  const std::int64_t greeted = clock.now_ms();
  const std::vector<std::tuple<std::string, std::string, json::Value>> own = {
      {"127.0.9.1", "hello", json::Value{{"device", device("phone-1")}, {"secret", secret}}}};
  EXPECT_EQ(posts(own).at(0), R"(200 {"ok":true})");
  EXPECT_EQ(read(companion).trusted.at(0).seen, greeted);
}

// What the bubble shows of an offer is what there will be: each file under the name the storage gives
// it, the name the upload is then stored under; the device's name and the text without the controls that
// would make them read otherwise.
TEST_F(IncomingTest, TheBubbleShowsEachNameAsItWillBeStored) {
  start();
  const std::vector<std::string> names = {"Invoice-2026\u202efdp.exe", "report\u2067gpj.sh\u2069.txt", "a/b\\c:d?.txt",
                                          "\u200fnotes\u200e.md", "שלום.txt"};
  json::Value list = json::Value::array();
  for (const std::string& name : names) list.push_back({{"name", name}, {"size", 1}});
  const JsonAnswer taken = offer(json::Value{{"device", {{"id", "phone-3"}, {"name", "Pix\u202eel\u2066"}}},
                                             {"files", list},
                                             {"text", "pay \u202eenilno\u202c now"}});
  ASSERT_EQ(taken.status, 200);
  const json::Value shown = seen_named("bubble").back().second["offer"];
  EXPECT_EQ(shown["device"], "Pixel");
  EXPECT_EQ(shown["text"], "pay enilno now");
  ASSERT_TRUE(incoming->answer(taken.body["id"], "accept"));
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string stored = shown["files"][i]["name"];
    EXPECT_EQ(stored, transfer::safe_name(names[i]));
    for (const char* control : {"\u202e", "\u2067", "\u2069", "\u200f", "\u200e"}) {
      EXPECT_EQ(stored.find(control), std::string::npos) << stored;
    }
    const JsonAnswer uploaded = upload(taken.body["id"], i, "x");
    ASSERT_EQ(uploaded.status, 200);
    EXPECT_EQ(uploaded.body, json::Value({{"ok", true}}));
    EXPECT_TRUE(fs::exists(receive_folder() / stored)) << stored;
  }
  EXPECT_EQ(shown["files"][0]["name"], "Invoice-2026_fdp.exe");
  EXPECT_EQ(shown["files"][4]["name"], "שלום.txt");
}

// Discarding forgets only received files; with the "trash" setting, those inside the receive folder
// go to the trash, and one outside it (the folder changed since) is only forgotten.
TEST_F(IncomingTest, DiscardingForgetsReceivedFilesAndTrashesThoseInTheFolder) {
  start();
  const std::string id = accepted_offer({{"a.txt", 1}, {"b.txt", 1}});
  ASSERT_EQ(upload(id, 0, "a").status, 200);
  ASSERT_EQ(upload(id, 1, "b").status, 200);
  const std::string a = (receive_folder() / "a.txt").string();
  const std::string b = (receive_folder() / "b.txt").string();
  const fs::path elsewhere = dir / "elsewhere.txt";
  testing::write_file(elsewhere, "e");
  ASSERT_TRUE(update(companion, [&](Settings& settings) { settings.received.push_back(elsewhere.string()); }));

  incoming->discard({a, "/etc/hostname"});
  EXPECT_EQ(read(companion).received, (std::vector<std::string>{b, elsewhere.string()}));
  // What the user discards is held no more.
  ASSERT_EQ(seen_named("let go").size(), 1u);
  EXPECT_EQ(seen_named("let go")[0].second, json::Value({a, "/etc/hostname"}));
  EXPECT_TRUE(seen_named("trash").empty());  // kept: the default

  ASSERT_TRUE(update(companion, [](Settings& settings) { settings.discard = "trash"; }));
  incoming->discard({b, elsewhere.string()});
  EXPECT_TRUE(read(companion).received.empty());
  const auto trashed = seen_named("trash");
  ASSERT_EQ(trashed.size(), 1u);
  EXPECT_EQ(trashed[0].second, b);
}

}  // namespace
}  // namespace quimbly::phone
