// Text recognition built as a plugin: a shared library that the program opens when it first reads a
// picture (platform/linux/plugin_recognition.h) rather than links, so that the engine and the many
// libraries it brings (Tesseract's image formats, network and compression libraries, OpenMP) are not
// loaded and relocated at every start, before the pet is drawn.
//
// The plugin comes from the same build as the program and exports one function of C linkage, named
// with the version of its signature, by which the program asks it for an engine.
#pragma once

#include <string_view>

#include "platform/text_recognition.h"
#include "platform/user_info.h"

namespace quimbly::platform {

// The plugin's file, in the program's own folder.
inline constexpr std::string_view kRecognitionPluginFile = "libquimbly-ocr.so";

// What the program lends the plugin's engine: the user whose languages it reads in (outlives the
// engine) and the program's way of naming threads (platform/thread_name.h), for the engine's own.
struct RecognitionPluginHost {
  const UserInfo* user = nullptr;
  void (*name_this_thread)(std::string_view name) = nullptr;
};

// The entry point's name, and its signature: a new engine that reads in the languages of `host->user`,
// owned by the caller; `host` need not outlive the call. Never null.
inline constexpr char kRecognitionPluginEntry[] = "quimbly_text_recognition_v1";
using RecognitionPluginEntry = TextRecognition* (*)(const RecognitionPluginHost* host);

}  // namespace quimbly::platform
