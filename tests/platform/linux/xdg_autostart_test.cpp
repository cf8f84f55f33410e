// Login start as an XDG autostart entry: written, read back, switched off by the user, removed; program
// paths with every awkward character read back unchanged under the Desktop Entry rules (and accepted by
// desktop-file-validate where it is installed).
#include "platform/linux/xdg_autostart.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "platform/linux/spawn.h"
#include "testing/temp_dir.h"

namespace quimbly::platform::linux_ {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// The Exec value of a desktop entry read by the Desktop Entry rules, written here apart from the writer:
// the value's escapes first, then the quoting of arguments, then "%%" as a literal percent. A reserved
// character outside quotes or a field code fails the test.
std::vector<std::string> read_exec(std::string_view value) {
  std::string text;
  // This pass has to come first, since both layers use backslashes: a literal backslash inside
  // quotes stands as four in the file, this pass leaves two, and the quoting pass below leaves
  // one.
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      text += value[i];
      continue;
    }
    switch (char next = value[++i]) {
      case 's': text += ' '; break;
      case 'n': text += '\n'; break;
      case 't': text += '\t'; break;
      case 'r': text += '\r'; break;
      case '\\': text += '\\'; break;
      // An unknown escape keeps its backslash, so that a sequence such as \$ reaches the quoting
      // pass whole.
      default: text += '\\'; text += next;
    }
  }
  std::vector<std::string> args;
  std::string current;
  bool in_argument = false, quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c == '\\' && i + 1 < text.size() && std::strchr("\"`$\\", text[i + 1]) != nullptr) {
        current += text[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        current += c;
      }
    } else if (c == ' ') {
      // Exchanging empties `current` for the next argument. A run of spaces adds no empty
      // arguments, because `in_argument` is already false after the first.
      if (in_argument) args.push_back(std::exchange(current, {}));
      in_argument = false;
    } else if (c == '"') {
      // Opening a quote starts an argument even if nothing follows, so "" counts as an empty
      // argument. The closing quote does not end it; only a space or the end of the text does.
      quoted = in_argument = true;
    } else {
      // An EXPECT and not an ASSERT, as the ASSERT macros can only be used in functions returning
      // void.
      EXPECT_EQ(std::strchr("\t\n'\\><~|&;$*?#()`", c), nullptr) << "unquoted reserved character in " << value;
      current += c;
      in_argument = true;
    }
  }
  EXPECT_FALSE(quoted) << value;
  if (in_argument) args.push_back(current);
  // Percent signs are undone last, within each finished argument: "%%f" skips its first percent
  // and gives "%f", while a lone "%f" is a field code and fails.
  for (auto& arg : args) {
    std::string plain;
    for (std::size_t i = 0; i < arg.size(); ++i) {
      if (arg[i] == '%') {
        EXPECT_TRUE(i + 1 < arg.size() && arg[i + 1] == '%') << "a field code in " << value;
        ++i;
      }
      plain += arg[i];
    }
    arg = plain;
  }
  return args;
}

std::string exec_line(const std::string& entry) {
  // The leading newline makes the key match only at the start of a line. The match is six
  // characters long, hence the offset of 6, and the search for the line's end starts past that
  // first newline.
  std::size_t at = entry.find("\nExec=");
  EXPECT_NE(at, std::string::npos);
  std::size_t end = entry.find('\n', at + 1);
  return entry.substr(at + 6, end - at - 6);
}

// Runs desktop-file-validate on `file` when it is installed; its exit status, or none.
std::optional<int> validate(const fs::path& file) {
  const char* program = "/usr/bin/desktop-file-validate";
  // No result means the check could not be run, and callers then skip it instead of failing.
  if (::access(program, X_OK) != 0) return std::nullopt;
  auto pid = spawn({.program = program, .args = {file.string()}});
  if (!pid) return std::nullopt;
  int status = 0;
  // A wait interrupted by a signal is repeated, so that `status` is read only once the child has
  // ended.
  while (::waitpid(*pid, &status, 0) < 0) {
  }
  // A child killed by a signal has no exit status; -1 makes the callers' comparison with 0 fail,
  // where nullopt would pass unnoticed.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class XdgAutostartTest : public ::testing::Test {
 protected:
  // Every object made here shares one folder and id, so those made for different programs write to
  // the same entry.
  XdgAutostart autostart(fs::path program) {
    return XdgAutostart(dir / "config", "app.quimbly.desktop", "Quimbly", std::move(program));
  }
  // The id already ends in ".desktop" and the file name adds the extension once more.
  fs::path entry() const { return dir / "config" / "autostart" / "app.quimbly.desktop.desktop"; }

  testing::TempDir dir;
};

TEST_F(XdgAutostartTest, TheEntryIsWrittenReadBackAndRemoved) {
  auto login = autostart("/usr/bin/quimbly");
  // With no entry written yet, the answer is a plain false and not an error.
  EXPECT_EQ(login.is_enabled(), false);
  ASSERT_TRUE(login.disable());  // nothing to remove

  ASSERT_TRUE(login.enable({"--autostart"}));
  EXPECT_EQ(read_file(entry()),
            "[Desktop Entry]\nType=Application\nName=Quimbly\nExec=/usr/bin/quimbly --autostart\nTerminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  EXPECT_EQ(login.is_enabled(), true);
  ASSERT_TRUE(login.enable({"--autostart"}));  // twice: the same entry
  EXPECT_EQ(login.is_enabled(), true);
  if (auto status = validate(entry())) {
    EXPECT_EQ(*status, 0);
  }

  ASSERT_TRUE(login.disable());
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_EQ(login.is_enabled(), false);
  // No temporary files are left beside it.
  EXPECT_TRUE(fs::is_empty(dir / "config" / "autostart"));
}

TEST_F(XdgAutostartTest, AnEntryTheUserSwitchedOffReadsAsOffAndEnablingSwitchesItOn) {
  auto login = autostart("/usr/bin/quimbly");
  // Besides the two keys that switch an entry off, the cases cover spaces around "=", a carriage
  // return at the line's end, and a "Hidden" that must not count because it is in another group or
  // a comment.
  const std::pair<std::string, bool> cases[] = {
      {"[Desktop Entry]\nExec=quimbly\nHidden=true\n", false},
      {"[Desktop Entry]\nExec=quimbly\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\nExec=quimbly\nX-GNOME-Autostart-enabled = false\r\n", false},
      {"[Desktop Entry]\nExec=quimbly\nHidden=false\n", true},
      {"[Desktop Entry]\nExec=quimbly\n[Desktop Action x]\nHidden=true\n", true},  // another group
      {"# Hidden=true\n[Desktop Entry]\nExec=quimbly\n", true},
  };
  for (const auto& [text, on] : cases) {
    write_file(entry(), text);
    EXPECT_EQ(login.is_enabled(), on) << text;
  }
  ASSERT_TRUE(login.enable({"--autostart"}));
  EXPECT_EQ(login.is_enabled(), true);

  // An entry that cannot be read is an error, not a guess.
  fs::remove(entry());
  // A folder in the entry's place exists but has no text to read, so it must not pass for a
  // missing entry, which reads as off. The file has to go first, or the folder could not be
  // created under its name.
  fs::create_directories(entry());
  EXPECT_EQ(login.is_enabled().error(), "Not a regular file");
}

TEST_F(XdgAutostartTest, ProgramPathsSurviveTheQuoting) {
  // Between them the paths need all three layers: escapes for line breaks and tabs, quotes for
  // spaces and shell characters, and doubled percents, without which "%f" and "%U" would read as
  // field codes.
  const std::string paths[] = {
      "/opt/My Apps/quimbly",
      "/home/zoë/Qu\"im'bly/bin/quimbly",
      "/tmp/100%/%f %U/quimbly",
      "/tmp/a\\b$c`d/\\\\x/quimbly",
      "/tmp/line\nbreak\tand\rtab/quimbly",
      "/home/用户/Квимбли/quimbly",
      "/tmp/;&|<>~*?#()/quimbly",
      "/tmp/trailing space /quimbly",
  };
  for (const auto& path : paths) {
    auto login = autostart(path);
    // The "%s" argument shows that arguments are escaped like the program path and come back
    // literally.
    ASSERT_TRUE(login.enable({"--autostart", "%s"})) << path;
    auto text = read_file(entry());
    EXPECT_EQ(read_exec(exec_line(text)), (std::vector<std::string>{path, "--autostart", "%s"})) << text;
    if (auto status = validate(entry())) {
      EXPECT_EQ(*status, 0) << text;
    }
  }
}

TEST_F(XdgAutostartTest, WhatCannotBeWrittenIsRefusedAndLeavesTheEntryAlone) {
  ASSERT_TRUE(autostart("/usr/bin/quimbly").enable({"--autostart"}));
  // A good entry is in place before the refusals, so that a failed enable which emptied or
  // replaced it would show in the last comparison.
  const std::string before = read_file(entry());
  // A control character without an escape, a byte that is not valid UTF-8, and a NUL. The last
  // string gives its length, 10, because it would otherwise end at the NUL after 8 characters.
  for (const std::string& path : {std::string("/tmp/bell\a/quimbly"), std::string("/tmp/bad\xff/quimbly"),
                                 std::string("/tmp/nul\0x", 10)}) {
    EXPECT_EQ(autostart(path).enable({"--autostart"}),
              Status(fail("the program path cannot be written in a desktop entry")));
  }
  // The program path may itself be a failure; enable then hands back that same error.
  XdgAutostart lost(dir / "config", "app.quimbly.desktop", "Quimbly", fail("No such file or directory (os error 2)"));
  EXPECT_EQ(lost.enable({"--autostart"}), Status(fail("No such file or directory (os error 2)")));
  EXPECT_EQ(read_file(entry()), before);

  // Without a configuration folder is_enabled fails too, instead of answering false as it does for
  // a missing entry.
  XdgAutostart homeless(std::nullopt, "app.quimbly.desktop", "Quimbly", fs::path("/usr/bin/quimbly"));
  const std::string none = "no configuration folder for the login start";
  EXPECT_EQ(homeless.enable({"--autostart"}), Status(fail(none)));
  EXPECT_EQ(homeless.disable(), Status(fail(none)));
  EXPECT_EQ(homeless.is_enabled().error(), none);
}

}  // namespace
}  // namespace quimbly::platform::linux_
