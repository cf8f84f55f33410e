// The engine opened from its plugin, as the program opens it (platform/linux/plugin_recognition.h): the
// built plugin reads a picture in the user's languages, opened once by the first of several threads,
// and a plugin that cannot be opened leaves text recognition unavailable, for good, with the reason.
#include "platform/linux/plugin_recognition.h"

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <stdexcept>

#include "base/utf8.h"
#include "platform/recognition_plugin.h"
#include "platform/sim/user_info.h"
#include "testing/temp_dir.h"
#include "testing/text_picture.h"
#include "testing/wait.h"

namespace quimbly::platform::linux_ {
namespace {

std::filesystem::path built_plugin() {
  const char* build = std::getenv("QUIMBLY_BUILD_DIR");
  return build != nullptr ? std::filesystem::path(build) / "src" / kRecognitionPluginFile : std::filesystem::path();
}

// The words of `picture`, trimmed and joined by blanks, or the error.
std::string read(TextRecognition& recognition, const image::Picture& picture) {
  auto words = recognition.recognize(picture);
  if (!words) return "error: " + words.error();
  std::string text;
  for (const TextLine& word : *words) {
    if (!text.empty()) text += ' ';
    text += std::string(utf8::trim(word.text));
  }
  return text;
}

TEST(PluginRecognition, TheBuiltPluginReadsOnceOpenedByTheFirstOfSeveralThreads) {
  const std::filesystem::path plugin = built_plugin();
  ASSERT_TRUE(std::filesystem::is_regular_file(plugin)) << plugin << " (QUIMBLY_BUILD_DIR)";
  sim::UserInfo user;
  user.set_languages({"en_GB"});
  PluginRecognition recognition(user, plugin);
  const image::Picture picture = testing::text_picture(640, 100, {{"Opened when needed", 20, 20, 48}});
  std::vector<std::future<std::string>> readers;
  for (int i = 0; i < 3; ++i) readers.push_back(std::async(std::launch::async, [&] { return read(recognition, picture); }));
  // The first reader opens the plugin and its language data, the others wait for it: a start's work.
  for (auto& reader : readers) EXPECT_EQ(testing::get(reader, testing::kStartBound), "Opened when needed");
  EXPECT_EQ(read(recognition, picture), "Opened when needed");
}

// The file of a shared library this process has loaded that is not a plugin.
std::filesystem::path library_without_entry() {
  ::Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&std::set_terminate), &info) == 0 || info.dli_fname == nullptr) return {};
  return info.dli_fname;
}

TEST(PluginRecognition, APluginThatCannotBeOpenedLeavesRecognitionUnavailable) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "not-a-library.so") << "text, not a shared library";
  struct Case {
    std::string name;
    std::filesystem::path plugin;
    std::string why;  // in the error
  };
  const std::vector<Case> cases = {
      {"missing", dir.path() / "missing.so", "No such file or directory"},
      {"not a library", dir.path() / "not-a-library.so", "not-a-library.so"},
      {"without the entry point", library_without_entry(), kRecognitionPluginEntry},
  };
  sim::UserInfo user;
  const image::Picture picture = testing::text_picture(200, 60, {{"Unread", 10, 10, 32}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.plugin.empty());
    PluginRecognition recognition(user, c.plugin);
    const std::string first = read(recognition, picture);
    EXPECT_TRUE(first.starts_with("error: text recognition is unavailable: ")) << first;
    EXPECT_NE(first.find(c.why), std::string::npos) << first;
    // Kept: the same answer again, without another try.
    EXPECT_EQ(read(recognition, picture), first);
  }
}

}  // namespace
}  // namespace quimbly::platform::linux_
