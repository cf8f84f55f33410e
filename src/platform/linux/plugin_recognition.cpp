#include "platform/linux/plugin_recognition.h"

#include <dlfcn.h>

#include "platform/recognition_plugin.h"
#include "platform/thread_name.h"

namespace quimbly::platform::linux_ {

namespace {

std::string last_dl_error() {
  const char* text = ::dlerror();
  return text != nullptr ? text : "unknown error";
}

}  // namespace

PluginRecognition::PluginRecognition(const UserInfo& user, std::filesystem::path plugin)
    : user_(user), plugin_(std::move(plugin)) {}

// The engine's code is the plugin's, which stays open: the engine can be destroyed at any time.
PluginRecognition::~PluginRecognition() = default;

Result<TextRecognition*> PluginRecognition::engine() {
  std::lock_guard lock(mutex_);
  if (!tried_) {
    tried_ = true;
    // Every symbol resolved now, so that a plugin that does not fit this system fails here and not in
    // the middle of a picture; its symbols stay its own.
    void* library = ::dlopen(plugin_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      unavailable_ = last_dl_error();
    } else if (void* entry = ::dlsym(library, kRecognitionPluginEntry); entry == nullptr) {
      unavailable_ = last_dl_error();
      ::dlclose(library);
    } else {
      const RecognitionPluginHost host{.user = &user_, .name_this_thread = &name_this_thread};
      engine_.reset(reinterpret_cast<RecognitionPluginEntry>(entry)(&host));
    }
  }
  if (!engine_) return fail("text recognition is unavailable: {}", unavailable_);
  return engine_.get();
}

Result<std::vector<TextLine>> PluginRecognition::recognize(const image::Picture& picture) {
  TextRecognition* opened = QUIMBLY_TRY(engine());
  return opened->recognize(picture);
}

}  // namespace quimbly::platform::linux_
