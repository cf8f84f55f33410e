// A text recognizer whose answers a test queues; it counts the pictures it was given and answers no
// lines once the queue is empty.
#pragma once

#include <deque>
#include <vector>

#include "platform/text_recognition.h"

namespace quimbly::testing {

class ScriptedEngine final : public platform::TextRecognition {
 public:
  Result<std::vector<platform::TextLine>> recognize(const image::Picture&) override {
    ++calls;
    if (answers.empty()) return std::vector<platform::TextLine>{};
    auto answer = answers.front();
    answers.pop_front();
    return answer;
  }
  std::deque<Result<std::vector<platform::TextLine>>> answers;
  int calls = 0;
};

}  // namespace quimbly::testing
