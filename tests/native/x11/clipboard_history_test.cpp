// What the bridge gives the clipboard history over the real X11 session (an Xvfb of the test's own,
// session_fixture.h), with xclip as the other program that copies and pastes, and the helper client for
// content of several types and for owner windows that name their application.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/image.h"
#include "native/bridge.h"
#include "platform/x11/session_fixture.h"
#include "testing/jpeg.h"
#include "testing/processes.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quimbly::native {
namespace {

using platform::x11_testing::hex;
namespace type = platform::board_type;

// The id the session gives the helper's own window (its WM_CLASS), which is in front.
constexpr char kHelperId[] = "QuimblyHelper";

bool xclip_installed() {
  const char* path = std::getenv("PATH");
  std::string directories = path != nullptr ? path : "";
  std::size_t start = 0;
  while (start <= directories.size()) {
    std::size_t end = directories.find(':', start);
    if (end == std::string::npos) end = directories.size();
    const std::string candidate = directories.substr(start, end - start) + "/xclip";
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// A noisy picture: its PNG barely compresses, so `pixels` of it make a PNG of about four bytes each.
image::Picture noise(std::uint32_t width, std::uint32_t height) {
  image::Picture picture = image::Picture::blank(width, height);
  std::uint32_t state = 2463534242u;
  for (std::uint8_t& sample : picture.rgba) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    sample = static_cast<std::uint8_t>(state);
  }
  return picture;
}

class ClipboardHistoryX11Test : public platform::x11::X11SessionTest {
 protected:
  void SetUp() override {
    if (!xclip_installed()) GTEST_SKIP() << "xclip is not installed (scripts/bootstrap installs it)";
    X11SessionTest::SetUp();
    if (HasFatalFailure()) return;
    auto& s = *session_;
    bridge_.emplace(BridgeParts{s.applications, s.accessibility, s.clipboard, s.synthetic_keys, s.pointer, s.user_info},
                    clock_);
  }
  void TearDown() override {
    for (pid_t pid : owners_) ::kill(pid, SIGTERM);
    for (pid_t pid : owners_) testing::wait_child(pid);
    owners_.clear();
    bridge_.reset();
    X11SessionTest::TearDown();
  }

  std::vector<std::string> environment() const {
    const char* path = std::getenv("PATH");
    return {"DISPLAY=" + server_.display(), std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin")};
  }

  // xclip copies `bytes` as `target` and stays as the clipboard's owner (in the foreground, -quiet)
  // until the test ends; returns once the session has seen the new owner.
  void xclip_copies(const std::string& target, const std::string& bytes) {
    const auto file = dir_ / ("in-" + std::to_string(owners_.size()));
    testing::write_file(file, bytes);
    const std::int64_t before = session_->clipboard.board_count();
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t pid = testing::spawn_child({.argv = {"xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i",
                                                     file.string()},
                                            .environment = environment(),
                                            .out_fd = quiet,
                                            .err_fd = quiet});
    ::close(quiet);
    ASSERT_GT(pid, 0);
    owners_.push_back(pid);
    testing::eventually([&] { return session_->clipboard.board_count() != before; }, testing::kStartBound);
  }

  // What xclip pastes of `target`; none when it fails.
  std::optional<std::string> xclip_pastes(const std::string& target) {
    const auto file = dir_ / "out";
    const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t pid = testing::spawn_child({.argv = {"xclip", "-selection", "clipboard", "-t", target, "-o"},
                                            .environment = environment(),
                                            .out_fd = out,
                                            .err_fd = quiet});
    ::close(out);
    ::close(quiet);
    if (pid <= 0) return std::nullopt;
    const int status = testing::wait_child(pid);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return testing::read_file(file);
  }

  // The helper owns the clipboard with these (type, bytes).
  void helper_copies(const std::vector<std::pair<std::string, std::string>>& content) {
    std::string command = "own";
    for (const auto& [name, bytes] : content) command += " " + name + " " + hex(bytes);
    const std::int64_t before = session_->clipboard.board_count();
    ASSERT_EQ(helper_->ask(command), "owned");
    testing::eventually([&] { return session_->clipboard.board_count() != before; }, testing::kStartBound);
  }

  testing::TempDir dir_;
  clock::TestClock clock_;
  std::optional<Bridge> bridge_;
  std::vector<pid_t> owners_;
};

TEST_F(ClipboardHistoryX11Test, CopiesByAnotherProgramAreReadByteForByte) {
  const std::string text = "héllo, wörld\n\tline two 汉字";
  const std::string png = *image::encode_png(noise(40, 30));
  // About 10 MB: far more than one X request, so xclip hands it over incrementally.
  const std::string large_png = *image::encode_png(noise(1600, 1600));
  ASSERT_GT(large_png.size(), 10'000'000u);
  ASSERT_LE(large_png.size(), kPngMaxBytes);
  struct Case {
    const char* name;
    std::string target;
    std::string bytes;
    std::optional<std::string> plain;
    std::optional<std::string> picture;
  };
  const std::vector<Case> cases = {
      {"UTF8_STRING", "UTF8_STRING", text, text, std::nullopt},
      {"plain text", std::string(type::text), text, text, std::nullopt},
      {"a web link", std::string(type::uri_list), "https://example.org/a?b=c#d\r\n", "https://example.org/a?b=c#d",
       std::nullopt},
      {"a PNG", std::string(type::png), png, std::nullopt, png},
      {"a 10 MB PNG", std::string(type::png), large_png, std::nullopt, large_png},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    xclip_copies(c.target, c.bytes);
    EXPECT_EQ(bridge_->clip_source(true), kHelperId);
    EXPECT_EQ(bridge_->clip_plain(), c.plain);
    const std::optional<std::string> picture = bridge_->clip_image();
    EXPECT_EQ(picture.has_value(), c.picture.has_value());
    if (picture && c.picture) {
      EXPECT_TRUE(*picture == *c.picture) << picture->size() << " bytes";
    }
  }
}

TEST_F(ClipboardHistoryX11Test, AJpegComesOutAsAPngOfTheSamePixels) {
  const std::string jpeg = testing::jpeg(noise(64, 48), 90);
  const auto pixels = image::decode(jpeg, image::DEFAULT_MAX_PIXELS, image::kAnyFormat);
  ASSERT_TRUE(pixels);
  xclip_copies(std::string(type::jpeg), jpeg);
  EXPECT_EQ(bridge_->clip_source(true), kHelperId);
  EXPECT_EQ(bridge_->clip_source(false), std::nullopt);  // a picture, and pictures not asked for
  const std::optional<std::string> png = bridge_->clip_image();
  ASSERT_TRUE(png);
  auto decoded = image::decode(*png, image::DEFAULT_MAX_PIXELS, image::Formats{image::Format::png});
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 64u);
  EXPECT_EQ(decoded->height, 48u);
  EXPECT_TRUE(decoded->rgba == pixels->rgba);
}

TEST_F(ClipboardHistoryX11Test, SecretsAndFileListsHaveNoSource) {
  const std::string text(type::text);
  const std::string hint(type::password_manager_hint);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> content;
    std::optional<std::string> source;
  };
  const std::vector<Case> by_helper = {
      {"a password manager's secret", {{text, "hunter2"}, {hint, "secret"}}, std::nullopt},
      {"the hint with another value", {{text, "alice"}, {hint, "username"}}, kHelperId},
      {"files and their paths", {{std::string(type::uri_list), "file:///tmp/a\r\n"}, {text, "/tmp/a"}}, std::nullopt},
  };
  for (const Case& c : by_helper) {
    SCOPED_TRACE(c.name);
    helper_copies(c.content);
    EXPECT_EQ(bridge_->clip_source(true), c.source);
  }
  struct Copied {
    const char* name;
    std::string target;
    std::string bytes;
  };
  const std::vector<Copied> by_xclip = {
      {"a list of files", std::string(type::uri_list), "file:///tmp/a.txt\r\nfile:///tmp/b.txt\r\n"},
      {"one file", std::string(type::uri_list), "file:///tmp/a.txt\r\n"},
      {"two links", std::string(type::uri_list), "https://a.example\r\nhttps://b.example\r\n"},
      {"GNOME's copied files", std::string(type::gnome_copied_files), "copy\nfile:///tmp/a.txt"},
  };
  for (const Copied& c : by_xclip) {
    SCOPED_TRACE(c.name);
    xclip_copies(c.target, c.bytes);
    EXPECT_EQ(bridge_->clip_source(true), std::nullopt);
  }
}

// The source is the application whose window owns the clipboard, as the session names applications,
// whichever is in front; a window that names nothing leaves the frontmost application.
TEST_F(ClipboardHistoryX11Test, TheSourceIsTheOwnersApplication) {
  struct Case {
    const char* name;
    std::string owner;  // the helper's "owner" command
    bool front;         // whether the helper's window stays in front
    std::optional<std::string> source;
  };
  const std::vector<Case> cases = {
      {"its window's class", "class keepassxc", true, "keepassxc"},
      {"its client leader's class", "leader Bitwarden", true, "Bitwarden"},
      {"its process's listed window", "pid -", false, kHelperId},
      {"a window that names nothing, the helper in front", "bare -", true, kHelperId},
      {"a window that names nothing, nothing in front", "bare -", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(helper_->ask(c.front ? "front" : "back"), c.front ? "front" : "back");
    ASSERT_EQ(helper_->ask("owner " + c.owner), "owner");
    helper_copies({{std::string(type::text), "copied"}});
    EXPECT_EQ(bridge_->clip_source(false), c.source);
    EXPECT_EQ(bridge_->clip_plain(), "copied");
  }
}

TEST_F(ClipboardHistoryX11Test, OwnWritesAreServedToAnotherProgramAndCountedAsOwn) {
  const std::string text = "from the history ✓\nsecond line";
  ASSERT_TRUE(bridge_->copy(text, Whose::history));
  const std::int64_t after_text = bridge_->pasteboard().change();
  EXPECT_EQ(bridge_->pasteboard().own_write(), after_text);
  EXPECT_EQ(xclip_pastes("UTF8_STRING"), text);
  EXPECT_EQ(xclip_pastes(std::string(type::text)), text);
  // Being read is no new write: the count is still the own one.
  EXPECT_EQ(bridge_->pasteboard().change(), after_text);

  const std::string large_png = *image::encode_png(noise(1600, 1600));
  ASSERT_GT(large_png.size(), 10'000'000u);
  ASSERT_TRUE(bridge_->copy_png(large_png, Whose::history));
  const std::int64_t after_png = bridge_->pasteboard().change();
  EXPECT_NE(after_png, after_text);
  EXPECT_EQ(bridge_->pasteboard().own_write(), after_png);
  const std::optional<std::string> pasted = xclip_pastes(std::string(type::png));
  ASSERT_TRUE(pasted);
  EXPECT_EQ(pasted->size(), large_png.size());
  EXPECT_TRUE(*pasted == large_png);
  // A second reader is served from the start; the count stays the own one.
  EXPECT_TRUE(xclip_pastes(std::string(type::png)) == large_png);
  EXPECT_EQ(bridge_->pasteboard().change(), after_png);

  // Once another program copies, the clipboard is theirs, and no longer the program's own.
  xclip_copies("UTF8_STRING", "theirs");
  EXPECT_NE(bridge_->pasteboard().change(), bridge_->pasteboard().own_write());
  EXPECT_EQ(xclip_pastes("UTF8_STRING"), "theirs");
  EXPECT_EQ(bridge_->clip_plain(), "theirs");
}

}  // namespace
}  // namespace quimbly::native
