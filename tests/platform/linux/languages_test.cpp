/*
 * Checks the list of preferred languages built from the session's locale variables, and that this
 * list drives the choice of "system" once it is installed as the source. A SessionEnvironment sets
 * up a case when it is made and undoes it when it goes, so it has to stay alive during the call it
 * is meant for.
 */
#include "platform/linux/languages.h"

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "locale/locale.h"

namespace quimbly::locale {
namespace {

constexpr const char* kVariables[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};

// Sets the four variables for one case and puts the earlier values back afterwards.
class SessionEnvironment {
 public:
  explicit SessionEnvironment(const std::map<std::string, std::string>& values) {
    for (const char* name : kVariables) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      auto value = values.find(name);
      // A variable the case does not name is unset, so the machine's own locale cannot leak into
      // the result.
      if (value == values.end()) ::unsetenv(name);
      else ::setenv(name, value->second.c_str(), 1);
    }
  }
  ~SessionEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(LinuxLanguages, ReadsTheSessionLikeGettext) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* expected;
  };
  // For example, LANGUAGE "ja::C:en" loses its empty entry and C, and the locale from LANG follows
  // last: ja,en,en_US.UTF-8. An empty LC_ALL counts as unset, so LANG decides.
  const Case cases[] = {
      {{{"LANG", "zh_TW.UTF-8"}}, "zh_TW.UTF-8"},
      {{{"LANGUAGE", "ja:en"}, {"LANG", "zh_CN.UTF-8"}}, "ja,en,zh_CN.UTF-8"},
      {{{"LANGUAGE", "ja::C:en"}, {"LANG", "en_US.UTF-8"}}, "ja,en,en_US.UTF-8"},
      {{{"LC_ALL", "ko_KR.UTF-8"}, {"LC_MESSAGES", "fr_FR"}, {"LANG", "en_US"}}, "ko_KR.UTF-8"},
      {{{"LC_MESSAGES", "fr_FR"}, {"LANG", "de_DE"}}, "fr_FR"},
      {{{"LC_ALL", ""}, {"LANG", "de_DE"}}, "de_DE"},
      // The plain locale turns LANGUAGE off, as gettext does; so does an unset locale.
      {{{"LANGUAGE", "ja"}, {"LANG", "C"}}, ""},
      {{{"LANGUAGE", "ja"}, {"LANG", "C.UTF-8"}}, ""},
      {{{"LANGUAGE", "ja"}, {"LC_ALL", "POSIX"}, {"LANG", "en_US"}}, ""},
      {{{"LANGUAGE", "ja"}}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    SessionEnvironment session(c.env);
    EXPECT_EQ(platform::linux_::session_languages(), c.expected) << c.expected;
  }
}

TEST(LinuxLanguages, InstalledAsTheSourceItDecidesTheSystemChoice) {
  SessionEnvironment session({{"LANGUAGE", "zh_TW:en"}, {"LANG", "en_US.UTF-8"}});
  set_preferred_languages_source(&platform::linux_::session_languages);
  EXPECT_EQ(resolve("system"), "zh-TW");
  // The source would otherwise stay installed after this test, and later calls of resolve would
  // read the real session.
  set_preferred_languages_source(nullptr);
}

}  // namespace
}  // namespace quimbly::locale
