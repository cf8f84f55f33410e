// The pet's teaching history as the archive keeps it, and the check that an edit package was drawn from
// the pet's current revision.
#include "teaching/archive/history.h"

#include <gtest/gtest.h>

#include "archive_fixture.h"

namespace quimbly::teaching::archive::testing {
namespace {

const std::string kStale = "The reference action version has changed. Copy a fresh edit instruction and try again.";

Teaching package_for(std::string_view pet, std::vector<std::string> replaces, std::optional<std::uint32_t> base) {
  Teaching package{.kind = "pet-teaching", .schema_version = 1, .pet_id = std::string(pet), .summary = "Redraw"};
  package.replace_actions = std::move(replaces);
  package.base_version = base;
  return package;
}

class SourceVersion : public ArchiveTest {};

TEST_F(SourceVersion, HistoryIsTheArchivesRevisionWithoutVersions) {
  store(Collection{.revision = 4});
  const auto history = teaching::history(data(), kPet, clock_);
  ASSERT_TRUE(history.has_value()) << history.error();
  EXPECT_EQ(*history, (History{.current = 4, .versions = {}}));
}

TEST_F(SourceVersion, AnEditPackageMustBeDrawnFromTheCurrentRevision) {
  store(Collection{.revision = 3});
  struct Case {
    const char* label;
    Teaching package;
    std::string expected;
  };
  const Case cases[] = {
      {"current revision", package_for(kPet, {"wave"}, 3), ""},
      {"older revision", package_for(kPet, {"wave"}, 2), kStale},
      {"newer revision", package_for(kPet, {"wave"}, 4), kStale},
      {"no base version", package_for(kPet, {"wave"}, std::nullopt), kStale},
      {"ordinary, other base version", package_for(kPet, {}, 1), ""},
      {"ordinary, no base version", package_for(kPet, {}, std::nullopt), ""},
  };
  for (const Case& c : cases) {
    const Status status = replacements::check_source_version(data(), c.package, clock_);
    EXPECT_EQ(status ? "" : status.error(), c.expected) << c.label;
  }

  // Made at revision 3, delivered after the pet's layer changed to revision 4.
  store(Collection{.revision = 4});
  const Status status = replacements::check_source_version(data(), package_for(kPet, {"wave"}, 3), clock_);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), kStale);
}

TEST_F(SourceVersion, TheArchivesFailureIsTheAnswer) {
  write_file(archive_file(), "{ not json");
  const auto history = teaching::history(data(), kPet, clock_);
  ASSERT_FALSE(history.has_value());
  const std::string archive_error = history.error();
  ASSERT_FALSE(archive_error.empty());
  const Status status = replacements::check_source_version(data(), package_for(kPet, {"wave"}, 0), clock_);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), archive_error);

  // An ordinary package never reads the archive, so nothing stands in its way.
  EXPECT_TRUE(replacements::check_source_version(data(), package_for(kPet, {}, std::nullopt), clock_).has_value());
  // Nor does it ask about a pet that does not exist.
  EXPECT_TRUE(replacements::check_source_version(data(), package_for("nobody", {}, 7), clock_).has_value());
  EXPECT_FALSE(replacements::check_source_version(data(), package_for("nobody", {"wave"}, 0), clock_).has_value());
}

}  // namespace
}  // namespace quimbly::teaching::archive::testing
