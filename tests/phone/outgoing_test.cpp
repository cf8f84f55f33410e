// Files sent to the phone, through the link's real server over loopback: curl and Python as the phone,
// Python's zipfile and unzip reading the archives back. The link runs on a test clock: long polls end
// when the test moves it.
#include "phone/outgoing.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "locale/locale.h"
#include "phone/commands.h"
#include "phone/link.h"
#include "phone/settings.h"
#include "fake_program.h"
#include "testing/fifo.h"
#include "testing/http_peer.h"
#include "testing/processes.h"
#include "testing/curl.h"
#include "testing/program.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quimbly::phone {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using Answer = testing::CurlAnswer;

std::string pattern(std::size_t bytes, unsigned seed) {
  std::string out(bytes, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

class PhoneOutgoingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    locale::set("en");
    plugs.companion_dir = [this]() -> Result<fs::path> { return companion; };
    plugs.changed = [](const json::Value&) {};
    plugs.bubble = [this](const json::Value& payload) {
      std::lock_guard guard(mutex);
      bubbles.push_back(payload);
    };
    plugs.allowed = [] { return true; };
    plugs.lan_address = []() -> std::optional<std::string> { return "192.168.1.5"; };
    plugs.pet_name = []() -> Result<std::string> { return std::string("Mochi Ü"); };
    plugs.bind_address = "127.0.0.1";
    plugs.ports = {0};
    plugs.held_paths = [this] {
      std::lock_guard guard(mutex);
      return held;
    };
    phone = programs.phone(clock, plugs);
    outgoing = make_outgoing();
    phone->set_transfers(std::make_shared<Joined>(std::make_shared<Idle>(clock, phone->waits()), outgoing));
  }

  std::shared_ptr<Outgoing> make_outgoing() {
    testing_program::FakeProgram& program = programs.make(plugs);
    return std::make_shared<Outgoing>(clock, phone->waits(), program, program, program);
  }

  void start() {
    auto started = phone->start();
    ASSERT_TRUE(started.has_value()) << started.error();
    code = read(companion).code;
  }

  // A held file `name` in its own folder `folder` holding `bytes`.
  std::string hold(const std::string& folder, const std::string& name, const std::string& bytes) {
    const fs::path path = dir / "held" / folder / name;
    fs::create_directories(path.parent_path());
    testing::write_file(path, bytes);
    std::lock_guard guard(mutex);
    held.push_back(path.string());
    return path.string();
  }

  std::string url(std::string_view rest) const {
    return fmt::format("http://127.0.0.1:{}/t/{}/{}", *phone->port(), code, rest);
  }

  std::vector<std::string> curl_command(const std::string& target, const std::vector<std::string>& args) const {
    std::vector<std::string> command = {"curl", "-sS", "--noproxy", "*", "--max-time", "20"};
    command.insert(command.end(), args.begin(), args.end());
    command.push_back(target);
    return command;
  }

  Answer curl(const std::string& target, std::vector<std::string> args = {}) {
    return testing::curl_answer(dir.path(), curl_command(target, args));
  }

  json::Value desk(std::string_view query = "") {
    const Answer answer = curl(url(fmt::format("desk{}", query)));
    EXPECT_EQ(answer.status, 200) << answer.body;
    return json::parse(answer.body).value_or(nullptr);
  }

  std::vector<std::string> desk_names() {
    std::vector<std::string> names;
    const json::Value now = desk();
    for (const auto& item : now["items"]) names.push_back(item["name"]);
    return names;
  }

  std::string id_of(const std::string& name) {
    const json::Value now = desk();
    for (const auto& item : now["items"]) {
      if (item["name"] == name) return item["id"];
    }
    return "";
  }

  std::size_t bubble_count() {
    std::lock_guard guard(mutex);
    return bubbles.size();
  }

  testing::TempDir dir;
  const fs::path companion = dir / "companion";
  clock::TestClock clock;
  std::mutex mutex;
  std::vector<json::Value> bubbles;  // guarded by mutex
  std::vector<std::string> held;     // guarded by mutex
  testing_program::Answers plugs;
  testing_program::Programs programs;
  std::unique_ptr<Phone> phone;
  std::shared_ptr<Outgoing> outgoing;
  std::string code;
};

// Only held files that are there are sent; the newest is first, a file sent again moves to the front
// under a new id, the outbox keeps 50, and it comes back after a restart without the files that went.
TEST_F(PhoneOutgoingTest, SendingPutsHeldFilesOnTheDeskNewestFirst) {
  start();
  const std::string a = hold("1", "a.txt", "aaa");
  const std::string b = hold("1", "b.txt", "bbb");
  const std::string gone = hold("1", "gone.txt", "g");
  fs::remove(gone);
  const fs::path loose = dir / "loose.txt";
  testing::write_file(loose, "not held");

  for (const auto& paths : std::vector<std::vector<std::string>>{{loose.string()}, {gone}, {}, {a + "/"}}) {
    auto refused = outgoing->send(paths);
    ASSERT_FALSE(refused) << (paths.empty() ? "" : paths[0]);
    EXPECT_EQ(refused.error(), "The chosen files are no longer there.");
  }

  ASSERT_TRUE(outgoing->send({a}));
  const std::string first_a = id_of("a.txt");
  ASSERT_TRUE(outgoing->send({b}));
  EXPECT_EQ(desk_names(), (std::vector<std::string>{"b.txt", "a.txt"}));
  EXPECT_EQ(outgoing->send({a, b, loose.string()}).value_or(0), 2u);
  EXPECT_EQ(desk_names(), (std::vector<std::string>{"b.txt", "a.txt"}));
  ASSERT_TRUE(outgoing->send({a}));
  EXPECT_EQ(desk_names(), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_NE(id_of("a.txt"), first_a);

  for (int i = 0; i < 50; ++i) ASSERT_TRUE(outgoing->send({hold("many", fmt::format("{:02}.bin", i), "x")}));
  const auto names = desk_names();
  ASSERT_EQ(names.size(), 50u);
  EXPECT_EQ(names.front(), "49.bin");
  EXPECT_EQ(names.back(), "00.bin");  // a.txt and b.txt dropped out

  // phone.json keeps the outbox; the next run shows it without what has gone since.
  ASSERT_EQ(read(companion).sent.size(), 50u);
  fs::remove(dir / "held" / "many" / "10.bin");
  outgoing = make_outgoing();
  phone->set_transfers(std::make_shared<Joined>(std::make_shared<Idle>(clock, phone->waits()), outgoing));
  phone->stop();
  start();
  const auto restored = desk_names();
  ASSERT_EQ(restored.size(), 49u);
  EXPECT_EQ(restored.front(), "49.bin");
  EXPECT_EQ(std::count(restored.begin(), restored.end(), "10.bin"), 0);
}

// phone_send answers "open" only when a phone page polled the desk within 35 s; otherwise it shows the
// link (the bubble), starting it when it is not running.
TEST_F(PhoneOutgoingTest, TheLinkShowsItselfUnlessAPageIsOpen) {
  const std::string a = hold("1", "a.txt", "aaa");
  auto sent = send(*phone, *outgoing, {a});
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent, (json::Value{{"open", false}, {"sent", 1}}));
  ASSERT_TRUE(phone->port());
  code = read(companion).code;
  EXPECT_EQ(bubble_count(), 1u);

  desk();  // the page polls
  clock.advance(10s);
  sent = send(*phone, *outgoing, {a, a});
  EXPECT_EQ(*sent, (json::Value{{"open", true}, {"sent", 2}}));
  EXPECT_EQ(bubble_count(), 1u);

  clock.advance(30s);  // 40 s since the poll
  sent = send(*phone, *outgoing, {a});
  EXPECT_EQ(*sent, (json::Value{{"open", false}, {"sent", 1}}));
  EXPECT_EQ(bubble_count(), 2u);
}

// A new code ends the page of the old one: its waiting poll is answered as an unknown code is, never
// with what is sent afterwards, and a send then counts no page open (the link shows itself).
TEST_F(PhoneOutgoingTest, ARenewedCodeLeavesNoPageOfTheOldOneOpen) {
  start();
  const std::uint64_t version = desk()["version"];
  testing::Peer polling(*phone->port());
  ASSERT_TRUE(polling.connected());
  polling.send(fmt::format("GET /t/{}/desk?v={} HTTP/1.1\r\nHost: phone\r\n\r\n", code, version));
  testing::eventually([&] { return phone->waits().size() == 1; });
  phone->renew();
  const std::size_t shown = bubble_count();
  const std::string a = hold("1", "a.txt", "aaa");
  auto sent = send(*phone, *outgoing, {a});
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent, (json::Value{{"open", false}, {"sent", 1}}));
  EXPECT_EQ(bubble_count(), shown + 1);
  const auto [status, body] = polling.response();
  EXPECT_EQ(status, 404);
  EXPECT_EQ(body, R"({"error":""})");
  EXPECT_EQ(phone->waits().size(), 0u);

  // A page under the new code is open again once it polls.
  code = read(companion).code;
  EXPECT_EQ(desk()["items"].size(), 1u);
  sent = send(*phone, *outgoing, {a});
  EXPECT_EQ(*sent, (json::Value{{"open", true}, {"sent", 1}}));
}

// A poll with the version it saw waits for the next send or its 25 s on the link's clock; any other
// version, or none, answers at once. Short ".txt" files come with their text.
TEST_F(PhoneOutgoingTest, TheDeskWaitsForTheNextSendOrItsTime) {
  start();
  const json::Value empty = desk();
  EXPECT_EQ(empty, (json::Value{{"items", json::Value::array()}, {"version", 0}}));

  // A send wakes the waiting poll.
  const auto out = dir / "poll";
  const pid_t poll = testing::spawn_child({.argv = curl_command(url("desk?x=1&v=0"), {"-o", out.string()}),
                                           .environment = {"PATH=/usr/bin:/bin"}});
  testing::eventually([&] { return phone->waits().size() == 1; });
  const std::string text = hold("t", "notes.TXT", std::string(8192, 'n'));
  ASSERT_TRUE(outgoing->send({text}));
  EXPECT_EQ(testing::wait_child(poll, 30s), 0);
  const json::Value woken = json::parse(testing::read_file(out)).value_or(nullptr);
  EXPECT_EQ(woken["version"], 1);
  ASSERT_EQ(woken["items"].size(), 1u);
  const auto& item = woken["items"][0];
  EXPECT_EQ(item["name"], "notes.TXT");
  EXPECT_EQ(item["size"], 8192);
  EXPECT_EQ(item["type"], "text/plain; charset=utf-8");
  EXPECT_EQ(item["text"], std::string(8192, 'n'));
  EXPECT_EQ(item["at"], clock.now_ms());

  // Nothing new: the poll waits out its time.
  const pid_t idle = testing::spawn_child({.argv = curl_command(url("desk?v=1"), {"-o", out.string()}),
                                           .environment = {"PATH=/usr/bin:/bin"}});
  testing::eventually([&] { return phone->waits().size() == 1; });
  clock.advance(std::chrono::milliseconds(kLongPollMs));
  EXPECT_EQ(testing::wait_child(idle, 30s), 0);
  EXPECT_EQ(json::parse(testing::read_file(out)).value_or(nullptr)["version"], 1);

  for (std::string_view query : {"?v=7", "?v=abc", "", "?v=", "?v=-1"}) {
    EXPECT_EQ(desk(query)["version"], 1) << query;
  }

  // Which files come with their text.
  struct Case {
    std::string name;
    std::string bytes;
    bool with_text;
  };
  const Case cases[] = {
      {"long.txt", std::string(8193, 'l'), false},
      {"broken.txt", "caf\xC3", false},
      {"tiny.Txt", "h\xC3\xA9", true},
      {"notes.md", "# md", false},
  };
  for (const Case& c : cases) ASSERT_TRUE(outgoing->send({hold("cases", c.name, c.bytes)}));
  const json::Value now = desk();
  for (const auto& each : now["items"]) {
    for (const Case& c : cases) {
      if (each["name"] != c.name) continue;
      SCOPED_TRACE(c.name);
      EXPECT_EQ(each["size"], c.bytes.size());
      if (c.with_text) {
        EXPECT_EQ(each["text"], c.bytes);
      } else {
        EXPECT_TRUE(each["text"].is_null());
      }
    }
  }
}

// Single downloads: the bytes with their length, their media type, and a disposition that saves them
// under their name, or shows them in the page when asked, for what may show there.
TEST_F(PhoneOutgoingTest, DownloadsCarryTheirTypeAndDisposition) {
  start();
  struct Case {
    std::string name;
    bool view;
    std::string type;
    std::string disposition;
  };
  const Case cases[] = {
      {"photo.JPG", true, "image/jpeg", "inline"},
      {"photo.JPG", false, "image/jpeg", "attachment; filename*=UTF-8''photo.JPG"},
      {"r\xC3\xA9sum\xC3\xA9 1.pdf", false, "application/pdf", "attachment; filename*=UTF-8''r%C3%A9sum%C3%A9%201.pdf"},
      {"page.html", true, "text/html; charset=utf-8", "attachment; filename*=UTF-8''page.html"},
      {"drawing.svg", true, "image/svg+xml", "attachment; filename*=UTF-8''drawing.svg"},
      {"README", false, "application/octet-stream", "attachment; filename*=UTF-8''README"},
  };
  unsigned seed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (c.view ? " view" : ""));
    const std::string bytes = pattern(100'000 + seed, seed);
    ++seed;
    ASSERT_TRUE(outgoing->send({hold(std::to_string(seed), c.name, bytes)}));
    const json::Value now = desk();
    const std::string id = now["items"][0]["id"];
    const Answer answer = curl(url(fmt::format("desk/{}{}", id, c.view ? "?view=1" : "")));
    EXPECT_EQ(answer.status, 200);
    EXPECT_TRUE(answer.body == bytes);
    EXPECT_EQ(answer.header("content-length"), std::to_string(bytes.size()));
    EXPECT_EQ(answer.header("content-type"), c.type);
    EXPECT_EQ(answer.header("content-disposition"), c.disposition);
    EXPECT_EQ(answer.header("x-content-type-options"), "nosniff");
  }

  // No such entry, and an entry whose file has gone.
  const std::string gone = hold("gone", "gone.txt", "g");
  ASSERT_TRUE(outgoing->send({gone}));
  const json::Value after = desk();
  const std::string gone_id = after["items"][0]["id"];
  fs::remove(gone);
  for (const std::string& id : {std::string("000000000000000000000000"), gone_id, std::string("..%2F..%2Fetc%2Fpasswd")}) {
    const Answer answer = curl(url("desk/" + id));
    EXPECT_EQ(answer.status, 404) << id;
    EXPECT_EQ(answer.body, R"({"error":""})");
  }
}

// The archive of sent files, read back by Python's zipfile and by unzip: names made unique, files that
// are no longer regular files left out, the ids asked for only; none at all is refused.
TEST_F(PhoneOutgoingTest, TheArchiveOfSentFilesReadsBackWithRealTools) {
  start();
  Answer none = curl(url("desk/all.zip"));
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, R"({"error":"No files have been sent from the computer yet."})");

  std::map<std::string, std::string> expected;  // archive name -> bytes
  std::vector<std::string> paths;
  const std::pair<std::string, std::string> files[] = {
      {"1", "photo.jpg"}, {"2", "photo.jpg"}, {"1", ".profile"}, {"2", ".profile"},
      {"1", "archive.tar.gz"}, {"2", "archive.tar.gz"}, {"3", "big.bin"}, {"4", "fifo"}, {"5", "gone"},
  };
  unsigned seed = 10;
  for (const auto& [folder, name] : files) {
    paths.push_back(hold(folder, name, pattern(name == "big.bin" ? (3 << 20) + 7 : 1000 + seed, seed)));
    ++seed;
  }
  // Sent in reverse, so that the desk (newest first) lists them in the order above.
  ASSERT_TRUE(outgoing->send(std::vector<std::string>(paths.rbegin(), paths.rend())));
  fs::remove(paths[7]);
  testing::make_fifo(paths[7]);  // no longer a regular file: left out, never waited on
  fs::remove(paths[8]);
  const std::vector<std::string> names = {"photo.jpg", "photo (2).jpg", ".profile", ".profile (2)",
                                          "archive.tar.gz", "archive.tar (2).gz", "big.bin"};
  for (std::size_t i = 0; i < names.size(); ++i) expected[names[i]] = testing::read_file(paths[i]);

  const fs::path archive = dir / "all.zip";
  const Answer answer = curl(url("desk/all.zip"), {"--fail"});
  ASSERT_EQ(answer.status, 200);
  testing::write_file(archive, answer.body);
  EXPECT_EQ(answer.header("content-type"), "application/zip");
  EXPECT_EQ(answer.header("transfer-encoding"), "chunked");
  EXPECT_EQ(answer.header("content-disposition"), "attachment; filename*=UTF-8''Files%20from%20Mochi%20%C3%9C.zip");

  const auto unzip = testing::run_bounded({"unzip", "-t", archive.string()});
  EXPECT_EQ(unzip.status, 0) << unzip.output;
  const std::string script =
      "import sys, zipfile, json, hashlib\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "print(json.dumps([[i.filename, hashlib.sha256(z.read(i)).hexdigest()] for i in z.infolist()]))\n";
  const auto read_back = testing::run_bounded({"python3", "-c", script, archive.string()});
  ASSERT_EQ(read_back.status, 0) << read_back.output;
  const json::Value listed = json::parse(read_back.output).value_or(nullptr);
  ASSERT_EQ(listed.size(), names.size()) << read_back.output;
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(listed[i][0], names[i]);
    const auto sum = testing::run_bounded({"sha256sum", paths[i]});
    EXPECT_EQ(listed[i][1], sum.output.substr(0, 64)) << names[i];
  }

  // Only the ids asked for (empty pieces skipped).
  const json::Value items = desk()["items"];
  const std::string ids = fmt::format("ids={},,{}", std::string(items[6]["id"]), std::string(items[0]["id"]));
  const Answer some = curl(url("desk/all.zip?" + ids), {"--fail"});
  ASSERT_EQ(some.status, 200);
  testing::write_file(archive, some.body);
  const auto two = testing::run_bounded({"python3", "-c", "import sys, zipfile; print(zipfile.ZipFile(sys.argv[1]).namelist())", archive.string()});
  EXPECT_EQ(two.output, "['photo.jpg', 'big.bin']\n");
}

// An archive that cannot be made says why: nothing sent yet, none of the files asked for on the desk or
// still on the computer, or more together than an archive holds (sparse files, so that nothing is
// written).
TEST_F(PhoneOutgoingTest, ARefusedArchiveSaysWhatIsWrong) {
  start();
  const std::string empty = locale::t("phone.zipEmpty");
  const std::string gone = locale::t("phone.zipGone");
  const std::string big = locale::t("phone.zipTooBig");
  struct Case {
    std::string label;
    std::vector<std::string> send;  // held files sent before (name -> sparse size below)
    std::vector<std::uint64_t> sizes;
    bool remove = false;            // the files sent are gone from the computer
    std::string ids;                // the query's ids ("" none asked for; "*" every file sent)
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"an empty desk", {}, {}, false, "", 404, empty},
      {"ids on an empty desk", {}, {}, false, "nope,other", 404, gone},
      {"ids not on the desk", {"a.bin"}, {10}, false, "nope", 404, gone},
      {"every file gone", {"b.bin", "c.bin"}, {10, 10}, true, "", 404, gone},
      {"the files asked for gone", {"d.bin"}, {10}, true, "*", 404, gone},
      {"over what an archive holds", {"e.bin", "f.bin"}, {kMaxZipBytes / 2, kMaxZipBytes / 2}, false, "*", 413, big},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case on a desk of its own (the outbox kept in phone.json emptied, a new outgoing side).
    ASSERT_TRUE(update(companion, [](Settings& settings) { settings.sent.clear(); }));
    outgoing = make_outgoing();
    phone->set_transfers(std::make_shared<Joined>(std::make_shared<Idle>(clock, phone->waits()), outgoing));
    phone->stop();
    start();
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < c.send.size(); ++i) {
      paths.push_back(hold(c.label, c.send[i], ""));
      fs::resize_file(paths.back(), c.sizes[i]);
    }
    if (!paths.empty()) {
      ASSERT_TRUE(outgoing->send(paths));
    }
    std::string query;
    if (c.ids == "*") {
      const auto on_desk = desk();  // kept: a loop over a part of the temporary would outlive it
      for (const auto& item : on_desk["items"]) query += (query.empty() ? "" : ",") + std::string(item["id"]);
    } else {
      query = c.ids;
    }
    for (const std::string& path : paths) {
      if (c.remove) fs::remove(path);
    }
    const Answer answer = curl(url(query.empty() ? "desk/all.zip" : "desk/all.zip?ids=" + query));
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, json::compact(json::Value{{"error", c.error}}));
  }
}

// A file cut short while it is being sent ends the answer as an error the phone sees (curl reports a
// transfer error), for a single download (short of its length) and for the archive (no last chunk).
TEST_F(PhoneOutgoingTest, AFileCutShortMidStreamEndsTheAnswerAsAnError) {
  start();
  const std::string big = hold("big", "big.bin", pattern(std::size_t{48} << 20, 5));
  ASSERT_TRUE(outgoing->send({big}));
  const json::Value now = desk();
  const std::string id = now["items"][0]["id"];

  for (const std::string& target : {url("desk/" + id), url("desk/all.zip")}) {
    SCOPED_TRACE(target);
    testing::write_file(big, pattern(std::size_t{48} << 20, 5));
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const pid_t child = testing::spawn_child({.argv = curl_command(target, {"-o", "-"}),
                                              .environment = {"PATH=/usr/bin:/bin"},
                                              .out_fd = ends[1]});
    ::close(ends[1]);
    // The test reads at its own pace: once 1 MiB is in, the sender has read no more than the pipes and
    // sockets between us hold, far from the end of the file.
    std::size_t got = 0;
    bool cut = false;
    char buffer[65536];
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      pollfd events{ends[0], POLLIN, 0};
      if (::poll(&events, 1, 100) <= 0) continue;
      const ssize_t n = ::read(ends[0], buffer, sizeof buffer);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
      if (!cut && got > (1u << 20)) {
        cut = true;
        fs::resize_file(big, 2 << 20);
      }
    }
    ::close(ends[0]);
    EXPECT_TRUE(cut);
    EXPECT_LT(got, std::size_t{48} << 20);
    EXPECT_EQ(testing::wait_child(child, 30s), 18 << 8) << "curl: transfer closed with data remaining";
  }
}

}  // namespace
}  // namespace quimbly::phone
