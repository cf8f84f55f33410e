#include <gtest/gtest.h>

#include <string>

#include "teaching/archive/archive.h"

namespace quimbly::teaching::archive {
namespace {

const std::vector<std::uint32_t> kSleepDurations = {160, 220, 300, 180, 175, 175, 175, 175,
                                                   175, 175, 175, 175, 140, 320, 290, 220};

// Stored ids depend on these bytes forever. Each id is the first 24 hex digits of the SHA-256 of the
// compact text in the comment, computed apart from this program (Python's hashlib over the UTF-8 bytes).
TEST(ArchiveIdentity, IsFixedForEveryStoredAction) {
  struct Case {
    const char* what;
    std::string name;
    CustomAction action;
    const char* id;
  };
  const Case cases[] = {
      // ["wave",{"label":"Wave","image":"assets/0123456789abcdef.png","durations":[100,120]}]
      {"plain", "wave", {"Wave", "assets/0123456789abcdef.png", {100, 120}, std::nullopt}, "31870ce49130ea6711c4d478"},
      // ... ,"durations":[100,120],"loopFrames":[2,2]}]
      {"loop frames", "wave", {"Wave", "assets/0123456789abcdef.png", {100, 120}, std::array<std::uint64_t, 2>{2, 2}},
       "769f0ac3fc6c235d2dce5ba4"},
      // ["say-hi",{"label":"say \"hi\" \\ \t\u0001/\u001f<DEL raw>\b\f\n\r","image":"assets/fedcba9876543210.webp","durations":[40]}]
      {"escapes", "say-hi", {"say \"hi\" \\ \t\x01/\x1f\x7f\b\f\n\r", "assets/fedcba9876543210.webp", {40}, std::nullopt},
       "8768209cc1263864bb8b4b81"},
      // ["sleep",{"label":"睡觉","image":"assets/00000000deadbeef.png","durations":[160,...,220],"loopFrames":[5,12]}]
      {"raw UTF-8 with loop frames", "sleep",
       {"睡觉", "assets/00000000deadbeef.png", kSleepDurations, std::array<std::uint64_t, 2>{5, 12}},
       "3459c2375a113aa43cb91037"},
      {"raw UTF-8", "sleep", {"睡觉", "assets/00000000deadbeef.png", kSleepDurations, std::nullopt},
       "1da2e26aa686e92ed76b45e9"},
      // ["é-名\t",{"label":"","image":"assets/a.png","durations":[]}]
      {"escapes in the name", "é-名\t", {"", "assets/a.png", {}, std::nullopt}, "a4773d1bbc77573a56274de5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(identity(c.name, c.action), c.id);
  }
}

}  // namespace
}  // namespace quimbly::teaching::archive
