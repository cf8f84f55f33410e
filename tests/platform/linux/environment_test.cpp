/*
 * Checks how the data and configuration folders are derived from the XDG variables and HOME. Each
 * test copies the variables it changes, sets them in this process, calls folders_from_environment
 * anew for each setting, and puts the old values back at the end. The environment is shared by the
 * whole process, so a value left behind would reach later tests.
 */
#include "platform/linux/environment.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace quimbly::platform::linux_ {
namespace {

TEST(FoldersTest, FollowTheXdgVariablesAndIgnoreRelativeOnes) {
  struct Case {
    const char* data_home;
    const char* home;
    std::optional<std::filesystem::path> expected;
  };
  // Only an absolute XDG_DATA_HOME is taken: with HOME at /home/u, an unset, relative or empty
  // value gives /home/u/.local/share.
  const Case cases[] = {
      {"/x/data", "/home/u", "/x/data"},
      {nullptr, "/home/u", "/home/u/.local/share"},
      {"relative/data", "/home/u", "/home/u/.local/share"},
      {"", "/home/u", "/home/u/.local/share"},
  };
  const char* saved_data = std::getenv("XDG_DATA_HOME");
  const char* saved_home = std::getenv("HOME");
  // The text is copied because a later setenv or unsetenv may invalidate the pointer getenv
  // returned.
  std::optional<std::string> data_before = saved_data ? std::optional<std::string>(saved_data) : std::nullopt;
  std::optional<std::string> home_before = saved_home ? std::optional<std::string>(saved_home) : std::nullopt;
  for (const auto& c : cases) {
    if (c.data_home) setenv("XDG_DATA_HOME", c.data_home, 1);
    else unsetenv("XDG_DATA_HOME");
    setenv("HOME", c.home, 1);
    EXPECT_EQ(folders_from_environment().data_home, c.expected) << (c.data_home ? c.data_home : "(unset)");
  }
  if (data_before) setenv("XDG_DATA_HOME", data_before->c_str(), 1);
  else unsetenv("XDG_DATA_HOME");
  if (home_before) setenv("HOME", home_before->c_str(), 1);
  else unsetenv("HOME");
}

TEST(FoldersTest, TheConfigurationFolderFollowsXdgConfigHome) {
  const char* saved_config = std::getenv("XDG_CONFIG_HOME");
  const char* saved_home = std::getenv("HOME");
  std::optional<std::string> config_before = saved_config ? std::optional<std::string>(saved_config) : std::nullopt;
  std::optional<std::string> home_before = saved_home ? std::optional<std::string>(saved_home) : std::nullopt;
  setenv("HOME", "/home/u", 1);
  setenv("XDG_CONFIG_HOME", "/x/config", 1);
  EXPECT_EQ(folders_from_environment().config_home, std::filesystem::path("/x/config"));
  setenv("XDG_CONFIG_HOME", "relative", 1);
  EXPECT_EQ(folders_from_environment().config_home, std::filesystem::path("/home/u/.config"));
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(folders_from_environment().config_home, std::filesystem::path("/home/u/.config"));
  // No else is needed: the variable was unset just above, which is already its earlier state when
  // nothing was saved.
  if (config_before) setenv("XDG_CONFIG_HOME", config_before->c_str(), 1);
  if (home_before) setenv("HOME", home_before->c_str(), 1);
  else unsetenv("HOME");
}

}  // namespace
}  // namespace quimbly::platform::linux_
