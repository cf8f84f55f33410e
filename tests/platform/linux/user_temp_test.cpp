/*
 * Points TMPDIR at a scratch folder, then at a plain file, checks what user_temp() reports each
 * time, and puts the variable back at the end.
 */
#include "platform/linux/user_temp.h"

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace quimbly::platform {
namespace {

TEST(UserTempTest, TheSystemsTemporaryFolderAndThisUsersId) {
  const char* saved = std::getenv("TMPDIR");
  // Copied into a string because setenv may invalidate the pointer getenv returned; nullopt keeps
  // an unset TMPDIR apart from an empty one.
  const std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
  testing::TempDir dir;
  setenv("TMPDIR", dir.path().c_str(), 1);
  const UserTemp temp = user_temp();
  EXPECT_EQ(temp.dir, dir.path());
  EXPECT_EQ(temp.user_id, static_cast<std::uint32_t>(::getuid()));

  // A TMPDIR that is no folder names none.
  testing::write_file(dir / "file", "");
  setenv("TMPDIR", (dir / "file").c_str(), 1);
  EXPECT_EQ(user_temp().dir, std::filesystem::path());
  if (before) setenv("TMPDIR", before->c_str(), 1);
  else unsetenv("TMPDIR");
}

}  // namespace
}  // namespace quimbly::platform
