// The clipboard history's capture over the real X11 session, on an X server of the test's own, with
// `xclip` as the other program: what it copies is recorded with its bytes (a 10 MB picture comes in
// chunks), and what the program writes back is served to it whole and never recorded again.
//
// The capture loop runs pass by pass on the test clock; only the X server and xclip run on real time,
// and the test waits for them with bounds (the clipboard's count moves when the server's notice comes).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "base/image.h"
#include "clipboard/recording/capture_thread.h"
#include "platform/sim/shell.h"
#include "platform/x11/session_fixture.h"
#include "testing/processes.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quimbly::clipboard {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// A PNG of `width` × `height` pixels of random colours and alpha: it cannot be compressed, so the file
// is about four bytes a pixel.
std::string noise_png(std::uint32_t width, std::uint32_t height) {
  auto picture = image::Picture::blank(width, height);
  std::mt19937 random(65);
  for (auto& sample : picture.rgba) sample = static_cast<std::uint8_t>(random());
  auto png = image::encode_png(picture);
  return png ? *png : std::string();
}

// An `xclip` run on `display`, its output (if any) into `out`; the test fails when it cannot start.
pid_t start_xclip(const std::string& display, std::vector<std::string> args, int out = -1) {
  args.insert(args.begin(), "xclip");
  const char* path = std::getenv("PATH");
  const std::string search = path != nullptr ? path : "/usr/bin:/bin";
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t pid = testing::spawn_child({.argv = args,
                                          .environment = {"DISPLAY=" + display, "PATH=" + search},
                                          .out_fd = out >= 0 ? out : null,
                                          .err_fd = null});
  ::close(null);
  return pid;
}

// xclip owning the clipboard with a file's bytes, in the foreground (-quiet): it serves them until
// another program takes the clipboard, and then ends by itself. Ended and reaped at the latest when
// the object goes.
class XclipOwner {
 public:
  XclipOwner(const std::string& display, const fs::path& file, const std::string& type) {
    std::vector<std::string> args = {"-quiet", "-selection", "clipboard"};
    if (!type.empty()) args.insert(args.end(), {"-t", type});
    args.insert(args.end(), {"-i", file.string()});
    pid_ = start_xclip(display, args);
  }
  ~XclipOwner() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    testing::wait_child(pid_);
  }
  XclipOwner(const XclipOwner&) = delete;
  XclipOwner& operator=(const XclipOwner&) = delete;

  bool started() const { return pid_ > 0; }
  // Its wait status once it has ended.
  int wait_end() {
    const int status = testing::wait_child(pid_);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
};

struct Case {
  const char* name;
  const char* type;  // the target xclip offers; empty: its text (UTF8_STRING)
  std::string_view text;  // the text copied, for a text (a NUL in it included)
  // The noise picture's size, for a picture (made when the test runs, not when the tests are listed).
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool image() const { return width > 0; }
  std::string bytes() const { return image() ? noise_png(width, height) : std::string(text); }
};

std::string case_name(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// A recorded clip as its row gives it.
struct Row {
  std::int64_t id = 0;
  std::string kind;
  std::int64_t at = 0;
  std::int64_t bytes = 0;
  std::string source;
};

class CaptureX11Test : public platform::x11::X11SessionTest, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    X11SessionTest::SetUp();
    if (HasFatalFailure()) return;
    auto& session = *session_;
    bridge_ = std::make_unique<native::Bridge>(
        native::BridgeParts{session.applications, session.accessibility, session.clipboard, session.synthetic_keys,
                            session.pointer, session.user_info},
        clock_);
    clipboard_ = std::make_unique<Clipboard>(db_, Parts{.bridge = *bridge_, .clock = clock_, .pages = pages_},
                                             Preferences{}, -1);
    loop_ = std::make_unique<CaptureLoop>(*clipboard_);
    // Recording as the user turns it on: what is on the clipboard now is not recorded.
    {
      auto recording = clipboard_->lock_recording();
      recording->prefs.enabled = true;
      reset(*clipboard_, *recording, true);
    }
    loop_->pass();  // the first pass: maintenance, with no database yet
  }
  void TearDown() override {
    loop_.reset();
    clipboard_.reset();
    bridge_.reset();
    X11SessionTest::TearDown();
  }

  std::int64_t count() const { return session_->clipboard.board_count(); }

  std::size_t pending() {
    auto recording = clipboard_->lock_recording();
    return recording->pending.samples().size();
  }

  // Passes on the test clock, moving it by each sleep asked for, until `span` has gone by.
  void run_for(std::chrono::milliseconds span) {
    const std::int64_t end = clock_.steady_ms() + span.count();
    while (clock_.steady_ms() < end) clock_.advance(loop_->pass());
  }

  std::vector<Row> rows() {
    std::vector<Row> found;
    if (!fs::exists(db_)) return found;
    auto db = store::open(db_);
    EXPECT_TRUE(db);
    if (!db) return found;
    SQLite::Statement query(*db, "SELECT id, kind, at, bytes, source FROM clips ORDER BY id");
    while (query.executeStep()) {
      found.push_back({.id = query.getColumn(0).getInt64(),
                       .kind = query.getColumn(1).getString(),
                       .at = query.getColumn(2).getInt64(),
                       .bytes = query.getColumn(3).getInt64(),
                       .source = query.getColumn(4).getString()});
    }
    return found;
  }

  // The clip's bytes as the history hands them back: the text, or the PNG file's bytes.
  std::string recorded_bytes(std::int64_t id) {
    auto read = payload(*clipboard_, id);
    if (!read) {
      ADD_FAILURE() << read.error();
      return {};
    }
    if (const auto* text = std::get_if<store::Text>(&*read)) return text->text;
    return std::get<store::Image>(*read).png;
  }

  // What `xclip -o` reads from the clipboard as `type` (empty: its text), once it has ended.
  std::string paste(const std::string& type) {
    const fs::path out = dir_ / ("pasted-" + std::to_string(++pastes_));
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    std::vector<std::string> args = {"-o", "-selection", "clipboard"};
    if (!type.empty()) args.insert(args.end(), {"-t", type});
    const pid_t pid = start_xclip(server_.display(), args, fd);
    ::close(fd);
    if (pid <= 0) return {};
    const int status = testing::wait_child(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "xclip -o ended with status " << status;
    return read_file(out);
  }

  testing::TempDir dir_;
  const fs::path db_ = dir_ / "clipboard.sqlite3";
  clock::TestClock clock_;
  platform::sim::Shell pages_{platform::Folders{}};
  std::unique_ptr<native::Bridge> bridge_;
  std::unique_ptr<Clipboard> clipboard_;
  std::unique_ptr<CaptureLoop> loop_;
  int pastes_ = 0;
};

TEST_P(CaptureX11Test, AnotherProgramsCopyIsRecordedAndTheProgramsOwnWriteIsServedAndNotRecordedAgain) {
  const Case& c = GetParam();
  const std::string bytes = c.bytes();
  ASSERT_FALSE(bytes.empty());
  const fs::path file = dir_ / "copied";
  testing::write_file(file, bytes);

  // xclip copies: the next pass reads the copy into the queue, and it is stored once its delay is over.
  const std::int64_t before = count();
  XclipOwner xclip(server_.display(), file, c.type);
  ASSERT_TRUE(xclip.started());
  testing::eventually([&] { return count() > before; }, testing::kStartBound);
  // The server's change notice itself wakes the capture: nothing looks at the count on a timer.
  testing::eventually([&] { return clipboard_->take_wake(); }, testing::kStartBound);
  loop_->pass();
  ASSERT_EQ(pending(), 1u);
  EXPECT_TRUE(rows().empty());
  clock_.advance(std::chrono::milliseconds(c.image() ? kImageDelayMs : kTextDelayMs));
  loop_->pass();
  EXPECT_EQ(pending(), 0u);
  const std::vector<Row> recorded = rows();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].kind, c.image() ? "image" : "text");
  EXPECT_EQ(recorded[0].bytes, static_cast<std::int64_t>(bytes.size()));
  // xclip names no application: the one in front, the helper's window, is the source.
  EXPECT_EQ(recorded[0].source, "QuimblyHelper");
  const std::string stored = recorded_bytes(recorded[0].id);
  EXPECT_EQ(stored.size(), bytes.size());
  EXPECT_TRUE(stored == bytes);

  // The program puts the clip back: xclip, no longer the owner, ends by itself; a reader gets the
  // bytes whole.
  clock_.advance(std::chrono::seconds(5));  // a later time, which a second store would give the row
  const bool written = c.image() ? bridge_->copy_png(stored, native::Whose::history) : bridge_->copy(stored, native::Whose::history);
  ASSERT_TRUE(written);
  const int status = xclip.wait_end();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "xclip ended with status " << status;
  const std::string pasted = paste(c.type);
  EXPECT_EQ(pasted.size(), bytes.size());
  EXPECT_TRUE(pasted == bytes);

  // Long past every retry and delay, the write was not taken for a copy: the row is as it was.
  run_for(std::chrono::seconds(3));
  EXPECT_EQ(pending(), 0u);
  const std::vector<Row> after = rows();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].at, recorded[0].at);
  {
    auto recording = clipboard_->lock_recording();
    EXPECT_EQ(recording->last_change, count());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Clips, CaptureX11Test,
    ::testing::Values(
        Case{.name = "Text", .type = "", .text = "héllo wörld\nsecond line\twith a tab 🙂"},
        // A NUL ends nothing: the text is recorded, put back and read whole.
        Case{.name = "TextHoldingANul", .type = "", .text = std::string_view("before\0after \xF0\x9F\x99\x82", 17)},
        Case{.name = "SmallPng", .type = "image/png", .text = "", .width = 16, .height = 12},
        // About 10 MB, more than one request holds either way: it passes in chunks both ways. Under the
        // 15 MiB picture limit.
        Case{.name = "TenMegabytePng", .type = "image/png", .text = "", .width = 1664, .height = 1600}),
    case_name);

}  // namespace
}  // namespace quimbly::clipboard
