// Text recognition by the engine of a plugin (platform/recognition_plugin.h), opened when the first
// picture is read: until then the program has not loaded the engine's libraries.
//
// When the plugin cannot be opened (missing, not a library of this system, without the entry point),
// every picture fails with "text recognition is unavailable: <why>", as the engine's own failures do
// (no language data installed), and nothing else changes. The plugin stays open for the process.
//
// Threads: `recognize` may be called from several threads at once; the first callers wait for one of
// them to open the plugin.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/text_recognition.h"
#include "platform/user_info.h"

namespace quimbly::platform::linux_ {

class PluginRecognition final : public TextRecognition {
 public:
  // `user` outlives this object; `plugin` is the library's path.
  PluginRecognition(const UserInfo& user, std::filesystem::path plugin);
  ~PluginRecognition() override;

  Result<std::vector<TextLine>> recognize(const image::Picture& picture) override;

 private:
  // The plugin's engine, opened on the first call. Error: why the plugin could not be opened (kept, and
  // given again without a new try).
  Result<TextRecognition*> engine();

  const UserInfo& user_;
  std::filesystem::path plugin_;
  std::mutex mutex_;
  bool tried_ = false;
  std::string unavailable_;
  std::unique_ptr<TextRecognition> engine_;
};

}  // namespace quimbly::platform::linux_
