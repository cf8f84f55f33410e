#include "phone/transfer/names.h"

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "testing/temp_dir.h"

namespace quimbly::phone::transfer {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

struct NameCase {
  std::string offered;
  std::string stored;
};

TEST(SafeName, KeepsOneHarmlessComponentOfAHostileName) {
  const std::vector<NameCase> cases = {
      {"photo.jpg", "photo.jpg"},
      {"résumé 1.pdf", "résumé 1.pdf"},
      // Folders in front, either way round, never lead out of the folder.
      {"../../.config/autostart/evil.desktop", "evil.desktop"},
      {"C:\\Users\\x\\report.docx", "report.docx"},
      {"/etc/passwd", "passwd"},
      {"dir/", "file"},
      // Nothing but dots and spaces, or a hidden name: never ".", ".." or a hidden file.
      {"..", "file"},
      {"...", "file"},
      {"", "file"},
      {" . .bashrc . ", "bashrc"},
      {"\u3000notes.txt\u00a0", "notes.txt"},
      // Characters other systems refuse, and control characters, C1 ones included.
      {"a<b>c:d\"e|f?g*h.txt", "a_b_c_d_e_f_g_h.txt"},
      {"line\nbreak\ttab\x7f.txt", "line_break_tab_.txt"},
      {"c1\u0085\u009f.txt", "c1__.txt"},
      // What changes how a name reads: an override that shows "evil\u202Egpj.exe" as "evilexe.jpg",
      // marks, isolates, zero-width characters, the byte order mark.
      {"evil\u202Egpj.exe", "evil_gpj.exe"},
      {"a\u200Bb\u200Dc\u200Ed\u2066e\u2069f\uFEFFg.txt", "a_b_c_d_e_f_g.txt"},
      {"in\u2028two.txt", "in_two.txt"},
      // Invalid UTF-8 is replaced, not passed on.
      {"bad\xff\xfe.txt", "bad\uFFFD\uFFFD.txt"},
      // Device names of other systems, in any case; only those.
      {"con.txt", "_con.txt"},
      {"Lpt1", "_Lpt1"},
      {"nul.tar.gz", "nul.tar.gz"},
      {"COM5.txt", "COM5.txt"},
      {"console.txt", "console.txt"},
  };
  for (const NameCase& c : cases) EXPECT_EQ(safe_name(c.offered), c.stored) << c.offered;
}

TEST(SafeName, CutsLongNamesInCharactersAndInBytesKeepingTheExtension) {
  struct Case {
    std::string offered;
    std::string stored;
  };
  const std::string emoji = "\U0001F600";  // four bytes
  const std::vector<Case> cases = {
      // 120 characters at most, the extension kept whole.
      {repeat("a", 200) + ".jpeg", repeat("a", 115) + ".jpeg"},
      // An extension over 12 bytes is part of the stem, so the name is cut as a whole.
      {repeat("b", 130) + ".averylongextension", repeat("b", 120)},
      // 300 bytes of emoji: 75 characters, but more bytes than a file name may have.
      {repeat(emoji, 75), repeat(emoji, 63)},
      {repeat(emoji, 75) + ".txt", repeat(emoji, 62) + ".txt"},
      // Three-byte characters: 120 of them would be 360 bytes.
      {repeat("日", 200) + ".png", repeat("日", 83) + ".png"},
      // A cut that ends after white space or dots: they go too, the name never ends in one.
      {repeat("a", 119) + " " + repeat("b", 10), repeat("a", 119)},
      {repeat("a", 117) + " . " + repeat("b", 20), repeat("a", 117)},
      {repeat("a", 115) + "\u3000" + repeat("c", 10) + ".txt", repeat("a", 115) + ".txt"},
      {repeat("a", 114) + "  " + repeat("b", 10) + ".jpeg", repeat("a", 114) + ".jpeg"},
      // Cut back to a device name of other systems: marked like one offered so.
      {"con" + repeat(" ", 130) + "x", "_con"},
      // White space inside what is kept stays.
      {repeat("a", 118) + " b" + repeat("c", 10), repeat("a", 118) + " b"},
  };
  for (const Case& c : cases) {
    const std::string stored = safe_name(c.offered);
    EXPECT_EQ(stored, c.stored) << c.offered;
    EXPECT_LE(stored.size(), kMaxNameBytes);
    EXPECT_LE(utf8::count(stored), kMaxNameChars);
    EXPECT_TRUE(utf8::is_valid(stored));
    EXPECT_FALSE(stored.ends_with(' ') || stored.ends_with('.')) << c.offered;
  }
}

// Text shown from a phone loses the controls that set direction and nothing else: right-to-left letters,
// joiners and everything printable stay.
TEST(ShownText, DropsTheDirectionControlsOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"Invoice-2026\u202efdp.exe", "Invoice-2026fdp.exe"},
      {"\u202a\u202b\u202c\u202d\u202eA\u2066\u2067\u2068\u2069B\u200e\u200f\u061cC", "ABC"},
      {"שלום עולם", "שלום עולם"},
      {"a\u200db\u2060c\u2065d", "a\u200db\u2060c\u2065d"},  // not direction controls
      {"\xff\u202eok", "\ufffdok"},
      {"", ""},
  };
  for (const auto& [given, shown] : cases) EXPECT_EQ(shown_text(given), shown) << given;
}

TEST(Candidate, NumbersTheStemAndStaysWithinTheBytesAFileNameMayHave) {
  struct Case {
    std::string name;
    std::uint64_t n;
    std::string expected;
  };
  const std::string long_stem = repeat("\u00e9", 125) + "x";  // 251 bytes
  const std::vector<Case> cases = {
      {"photo.jpg", 1, "photo.jpg"},
      {"photo.jpg", 2, "photo (2).jpg"},
      {".profile", 2, ".profile (2)"},
      {"archive.tar.gz", 2, "archive.tar (2).gz"},
      {"notes", 3, "notes (3)"},
      {"v1.2 (2).txt", 2, "v1.2 (2) (2).txt"},
      // A stem cut at a character's end to make room for the number.
      {long_stem + ".txt", 12, repeat("\u00e9", 123) + " (12).txt"},
  };
  for (const Case& c : cases) {
    const std::string made = candidate(c.name, c.n);
    EXPECT_EQ(made, c.expected) << c.name << " " << c.n;
    EXPECT_LE(made.size(), kMaxNameBytes);
    EXPECT_TRUE(utf8::is_valid(made));
  }
}

TEST(Unique, TakesTheFirstNameNothingIsAt) {
  TempDir dir;
  EXPECT_EQ(unique(dir.path(), "photo.jpg"), dir / "photo.jpg");
  write_file(dir / "photo.jpg", "x");
  fs::create_directory(dir / "photo (2).jpg");
  // A link that leads nowhere takes its name as well.
  fs::create_symlink(dir / "missing", dir / "photo (3).jpg");
  EXPECT_EQ(unique(dir.path(), "photo.jpg"), dir / "photo (4).jpg");
}

TEST(Inside, OnlyWhatReallyLiesBelowTheFolder) {
  TempDir dir;
  const fs::path folder = dir / "received";
  write_file(folder / "a.txt", "a");
  write_file(folder / "deep" / "b.txt", "b");
  write_file(dir / "received2" / "c.txt", "c");
  write_file(dir / "outside.txt", "o");
  fs::create_symlink(dir / "outside.txt", folder / "link-out");
  fs::create_symlink(folder / "a.txt", dir / "link-in");
  struct Case {
    fs::path path;
    bool inside;
  };
  const std::vector<Case> cases = {
      {folder / "a.txt", true},
      {folder / "deep" / "b.txt", true},
      {folder / "deep" / ".." / "a.txt", true},
      {dir / "link-in", true},                  // a link elsewhere to a file inside
      {folder, false},                          // the folder itself
      {folder / ".", false},
      {dir / "received2" / "c.txt", false},     // a sibling whose name begins the same
      {folder / ".." / "outside.txt", false},
      {folder / "link-out", false},             // a link inside to a file outside
      {folder / "missing.txt", false},          // nothing there
  };
  for (const Case& c : cases) EXPECT_EQ(inside(c.path, folder), c.inside) << c.path;
  EXPECT_FALSE(inside(folder / "a.txt", dir / "no-such-folder"));
}

}  // namespace
}  // namespace quimbly::phone::transfer
