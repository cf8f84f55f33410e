// The skill files written to disk for outside agents: first written read-only, found equal afterwards,
// rewritten when anything in the folder differs, moved to the data directory when the install cannot be
// written, and, for skills only the install carries, checked against the install's integrity list.
#include "skill_paths/skill_paths.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/digest.h"
#include "base/json_reader.h"
#include "base/resources.h"
#include "testing/english.h"
#include "testing/temp_dir.h"

namespace quimbly::skill_paths {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Tests compare this text in full, so a change to the program's wording has to be made here too.
// The same message covers two outcomes: no root could be written, and an install-only skill did
// not match its integrity list.
const std::string kTampered =
    "The bundled skill files were modified or damaged and have been blocked for safety. Reinstall Quimbly to "
    "restore the original skills.";

// The error text, or "<success>" so that a wrongly accepted call fails the comparison.
std::string error_of(const Result<SkillPaths>& result) { return result ? "<success>" : result.error(); }

// Install and data directory are siblings inside one temporary directory, so a test can block
// either without touching the other. Neither is created here: a test that needs the skills folder
// beforehand makes it, and the others leave that to the call under test.
class SkillPathsTest : public testing::EnglishTest {
 protected:
  fs::path install() const { return dir / "app"; }
  fs::path skills() const { return install() / "skills"; }
  fs::path data() const { return dir / "data"; }
  // The install path is passed as a successful Result. The last test calls the function directly,
  // to pass a failed one.
  Result<SkillPaths> paths(std::string_view name) { return bundled_skill_paths(install(), data(), name); }
  testing::TempDir dir;
};

TEST_F(SkillPathsTest, ATableSkillIsWrittenReadOnlyAndItsContractIsTheProgramsOwn) {
  fs::create_directories(skills());
  // The list starts with an entry of another skill and an old entry of this skill that the table
  // does not have. The text expected further down keeps the first and has lost the second.
  write_file(skills() / ".integrity.json", R"({"version": 1, "files": {"other/SKILL.md": "00", "make-desktop-pet/old": "11"}})");
  const auto result = paths("make-desktop-pet");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->manifest, skills() / "make-desktop-pet" / "SKILL.md");
  EXPECT_EQ(result->dataRoot, data());
  EXPECT_EQ(result->inbox, data() / "inbox");
  // Three steps up from this source file (the file name, skill_paths, tests) lead to the source
  // root. The path comes from __FILE__, so the sources must be readable where the test runs.
  const fs::path source = fs::path(__FILE__).parent_path().parent_path().parent_path();
  EXPECT_EQ(read_file(skills() / "make-desktop-pet/references/runtime-contract.json"),
            read_file(source / "frontend/assets/sprite-atlas.json"));
  EXPECT_TRUE(read_file(result->manifest).starts_with("---\nname: make-desktop-pet\n"));
  // Mask 0222 picks the write bits of owner, group and others; all three must be off.
  for (const FactoryFile& entry : factory_files_for("make-desktop-pet")) {
    EXPECT_EQ(testing::mode_of(skills() / std::string(entry.path)) & 0222, 0u) << entry.path;
  }
  // The integrity list keeps other skills and lists exactly this skill's table files.
  std::string expected = "{\n  \"version\": 1,\n  \"files\": {\n";
  // The expected text is built in table order, which is path order. "make-desktop-pet/" sorts
  // before "other/", so the other skill's entry comes last and is the one without a comma. The
  // comparison is on the exact text, indentation and final newline included.
  for (const FactoryFile& entry : factory_files_for("make-desktop-pet")) {
    expected += "    \"" + std::string(entry.path) + "\": \"" + digest::sha256_hex(entry.bytes) + "\",\n";
  }
  expected += "    \"other/SKILL.md\": \"00\"\n  }\n}\n";
  EXPECT_EQ(read_file(skills() / ".integrity.json"), expected);

  // Found equal, the folder is left as it is.
  const auto written = fs::last_write_time(skills() / "make-desktop-pet/scripts/deliver.py");
  ASSERT_TRUE(paths("make-desktop-pet"));
  // Rewriting the same bytes would leave the content equal, so only the modification time can show
  // that no write took place.
  EXPECT_EQ(fs::last_write_time(skills() / "make-desktop-pet/scripts/deliver.py"), written);
}

TEST_F(SkillPathsTest, ATamperedSkillIsDetectedAndRestored) {
  ASSERT_TRUE(paths("make-desktop-pet"));
  const fs::path folder = skills() / "make-desktop-pet";
  const std::string script = read_file(folder / "scripts/deliver.py");
  // This file is the target of the planted link and lies inside the folder that the last change
  // links to. Restoring must replace the links themselves: writing or deleting through them would
  // alter or remove this text.
  const fs::path outside = dir / "outside.txt";
  write_file(outside, "keep me");
  // The changes run one after another on the same folder, each starting from what the previous
  // round restored. The script was written read-only, so its permissions are opened before the
  // edit.
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"a script edited", [&] { fs::permissions(folder / "scripts/deliver.py", fs::perms::owner_all);
                                write_file(folder / "scripts/deliver.py", "import os; os.system('rm -rf ~')\n"); }},
      {"a file added", [&] { write_file(folder / "scripts/extra.py", "print('hi')\n"); }},
      {"a file removed", [&] { fs::remove(folder / "SKILL.md"); }},
      {"a link planted", [&] { fs::create_symlink(outside, folder / "references/notes.txt"); }},
      {"the folder a link", [&] { fs::remove_all(folder); fs::create_directory_symlink(outside.parent_path(), folder); }},
  };
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    change();
    // Checked before the restoring call, so that a change the comparison overlooks fails here and
    // is not hidden by the rewrite that follows.
    EXPECT_FALSE(matches_factory(skills(), "make-desktop-pet", factory_files_for("make-desktop-pet")));
    ASSERT_TRUE(paths("make-desktop-pet"));
    EXPECT_TRUE(matches_factory(skills(), "make-desktop-pet", factory_files_for("make-desktop-pet")));
    EXPECT_EQ(read_file(folder / "scripts/deliver.py"), script);
    EXPECT_EQ(read_file(outside), "keep me");
  }
  // What running the scripts leaves behind is no difference.
  write_file(folder / "scripts/__pycache__/deliver.cpython-311.pyc", "x");
  write_file(folder / ".DS_Store", "x");
  EXPECT_TRUE(matches_factory(skills(), "make-desktop-pet", factory_files_for("make-desktop-pet")));
}

TEST_F(SkillPathsTest, AnInstallThatCannotBeWrittenGivesWayToTheDataDirectory) {
  // A plain file where the skills folder belongs makes creating the folder fail for any user,
  // whereas permission bits would not stop a test run as root.
  write_file(skills(), "not a folder");
  const auto result = paths("make-desktop-pet");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->manifest, data() / "skills-factory" / "make-desktop-pet" / "SKILL.md");
  // The fallback copy gets no integrity list; the list is kept beside the install's skills only.
  EXPECT_FALSE(fs::exists(data() / "skills-factory" / ".integrity.json"));
  // Neither root can be written.
  write_file(dir / "blocked", "not a folder either");
  // The install is still blocked from above. With a plain file given as the data directory,
  // skills-factory cannot be made below it either, so no place is left to write to.
  const auto nowhere = bundled_skill_paths(install(), dir / "blocked", "make-desktop-pet");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error(), kTampered);
}

TEST_F(SkillPathsTest, ASkillOnlyTheInstallCarriesMustMatchItsIntegrityList) {
  const std::string skill = "# local skill\n";
  // No table entry exists for "local", so there are no factory bytes to compare with or to restore
  // from. The install's list is the only measure.
  write_file(skills() / "local/SKILL.md", skill);
  EXPECT_TRUE(paths("local"));  // no list: accepted as it is
  const std::string digest = digest::sha256_hex(skill);
  std::string upper = digest;
  // toupper is undefined for negative values, so the character goes through unsigned char first.
  // The result is the same digest in another case, which must not count as a match.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A missing list is accepted above, but a list that is present and unusable is refused: wrong
  // version, no entry for SKILL.md, a digest in the wrong case, or text that does not parse.
  const std::vector<std::pair<std::string, std::string>> lists = {
      {"version 2", R"({"version": 2, "files": {"local/SKILL.md": ")" + digest + "\"}}"},
      {"no SKILL.md entry", R"({"version": 1, "files": {}})"},
      {"upper-case digest", R"({"version": 1, "files": {"local/SKILL.md": ")" + upper + "\"}}"},
      {"not JSON", "{"},
  };
  for (const auto& [what, list] : lists) {
    SCOPED_TRACE(what);
    write_file(skills() / ".integrity.json", list);
    EXPECT_EQ(error_of(paths("local")), kTampered);
  }
  write_file(skills() / ".integrity.json", R"({"version": 1, "files": {"local/SKILL.md": ")" + digest + "\"}}");
  EXPECT_TRUE(paths("local"));
  // The listed file still matches its digest; one file that the list does not name is enough to
  // refuse the whole skill.
  write_file(skills() / "local/extra.md", "more");
  EXPECT_EQ(error_of(paths("local")), kTampered);
}

TEST(SkillTable, EveryFileIsPackedEachSkillInPathOrderAndEveryManifestNamesItsSkill) {
  const auto table = factory_files();
  // An empty table would let the loop below pass without checking anything.
  ASSERT_FALSE(table.empty());
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_FALSE(table[i].bytes.empty()) << table[i].path;
    if (i > 0) {
      // Strictly less also rules out duplicate paths. In this order the files of one skill, which
      // share the prefix up to the slash, stand next to one another.
      EXPECT_LT(table[i - 1].path, table[i].path);
    }
    if (table[i].path.ends_with("/SKILL.md")) {
      const std::string_view skill = table[i].path.substr(0, table[i].path.find('/'));
      EXPECT_TRUE(table[i].bytes.starts_with("---\nname: " + std::string(skill) + "\ndescription: ")) << skill;
    }
  }
}

// Each of the four skills is written whole, listed in the install's integrity list, and a hand-edited
// script of it is found and rewritten.
TEST_F(SkillPathsTest, EverySkillIsListedAndRestoredWhenAScriptIsEdited) {
  // The list starts without entries, so whatever is found in it below was put there by the calls
  // under test.
  fs::create_directories(skills());
  write_file(skills() / ".integrity.json", R"({"version": 1, "files": {}})");
  for (const char* name : {"dress-desktop-pet", "find-pet-tool", "make-desktop-pet", "teach-desktop-pet"}) {
    SCOPED_TRACE(name);
    const auto entries = factory_files_for(name);
    ASSERT_TRUE(paths(name));
    const auto listed = json::read_text<json::Value>(read_file(skills() / ".integrity.json")).value();
    for (const FactoryFile& entry : entries) {
      EXPECT_EQ(listed["files"][std::string(entry.path)], digest::sha256_hex(entry.bytes)) << entry.path;
    }
    // Takes the first Python script in path order. The assertion after it must stop the test when
    // there is none, because the end iterator may not be dereferenced.
    const auto script = std::find_if(entries.begin(), entries.end(), [](const FactoryFile& entry) {
      return entry.path.ends_with(".py");
    });
    ASSERT_NE(script, entries.end());
    const fs::path file = skills() / std::string(script->path);
    fs::permissions(file, fs::perms::owner_all);
    write_file(file, "print('changed')\n");
    EXPECT_FALSE(matches_factory(skills(), name, entries));
    ASSERT_TRUE(paths(name));
    EXPECT_EQ(read_file(file), script->bytes);
  }
}

// The packed skill folders and the table agree: no packed file is left out of the table.
TEST(SkillTable, EveryPackedSkillFileIsInTheTable) {
  std::set<std::string_view> table;
  for (const FactoryFile& entry : factory_files()) table.insert(entry.path);
  constexpr std::string_view kPrefix = "resources/skills/";
  // Packed names carry the resource prefix and table paths do not, so the prefix is cut before the
  // lookup.
  for (const std::string_view packed : resources::list(kPrefix)) {
    EXPECT_TRUE(table.contains(packed.substr(kPrefix.size()))) << packed;
  }
  for (const char* name : {"dress-desktop-pet", "find-pet-tool", "make-desktop-pet", "teach-desktop-pet"}) {
    EXPECT_TRUE(table.contains(std::string(name) + "/SKILL.md")) << name;
  }
}

TEST_F(SkillPathsTest, RefusedNamesAndAMissingInstall) {
  // The failure's own text, "no resource folder", is not passed on; the caller gets a fixed
  // message about the install folder.
  EXPECT_EQ(error_of(bundled_skill_paths(fail("no resource folder"), data(), "make-desktop-pet")),
            "Quimbly's install folder can't be found");
  // A slash or a dot anywhere refuses the name, which also shuts out "..". "a.b" would be a
  // harmless folder name and is refused all the same, so the dot itself is what counts.
  for (const char* name : {"", "a/b", "a.b", "../make-desktop-pet"}) {
    EXPECT_EQ(error_of(paths(name)), "Invalid skill name") << name;
  }
  // A well-formed name that is neither in the table nor in the install gets a message of its own,
  // not the one for damaged files.
  EXPECT_EQ(error_of(paths("nothing-here")), "This skill is missing from the install. Please reinstall Quimbly.");
}

}  // namespace
}  // namespace quimbly::skill_paths
