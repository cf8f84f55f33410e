// The entry point of the text-recognition plugin (platform/recognition_plugin.h): Tesseract in the
// user's languages. Built only into the plugin (platform/tesseract/module.cmake), which exports this
// function alone.
#include <atomic>
#include <string_view>

#include "platform/recognition_plugin.h"
#include "platform/tesseract/tesseract_recognition.h"
#include "platform/thread_name.h"

namespace {

// The program's thread naming, lent by the entry point: the engine names its band
// threads through it, and the plugin carries no copy of the program's own.
std::atomic<void (*)(std::string_view)> lent_name_this_thread{nullptr};

}  // namespace

namespace quimbly::platform {

void name_this_thread(std::string_view name) {
  if (auto name_thread = lent_name_this_thread.load()) name_thread(name);
}

}  // namespace quimbly::platform

extern "C" __attribute__((visibility("default"))) quimbly::platform::TextRecognition* quimbly_text_recognition_v1(
    const quimbly::platform::RecognitionPluginHost* host) {
  // A mismatch between the program's declaration and this definition fails to build.
  [[maybe_unused]] constexpr quimbly::platform::RecognitionPluginEntry kChecked = &quimbly_text_recognition_v1;
  lent_name_this_thread.store(host->name_this_thread);
  return new quimbly::platform::tesseract::UserRecognition(*host->user);
}
