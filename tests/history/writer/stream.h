// What the history writer child stores for a question at each stream state, shared with the test that
// checks the database after killing it.
#pragma once

#include <string>
#include <vector>

#include "attachments/attachments.h"
#include "base/json.h"

namespace quimbly::writer {

inline constexpr int kStates = 8;

// The one turn of "history_writer <folder> turn <step>".
inline constexpr const char* kTurnQuestion = "Which tea tonight?";
inline constexpr const char* kTurnRewritten = "Which tea tonight?\nThe pet asked: green?\nMy answer: oolong";
inline constexpr const char* kTurnAnswer = "Oolong, brewed short.";
inline constexpr const char* kTurnMemory = R"({"profile":"likes tea"})";

// The answer after k chunks: long enough that a state spans more than one database page.
inline std::string answer(const std::string& question, int k) {
  std::string text;
  for (int i = 1; i <= k; ++i) text += "chunk " + std::to_string(i) + " of " + question + " " + std::string(900, 'x') + "\n";
  return text;
}

inline json::Value steps(int k) {
  json::Value out = json::Value::array();
  for (int i = 1; i <= k; ++i) out.push_back({{"status", i == k ? "running" : "done"}, {"step", i}});
  return out;
}

inline json::Value sources(int k) { return json::Value::array({{{"title", "source " + std::to_string(k)}}}); }

inline std::vector<attachments::AttachedFile> files(const std::string& question) {
  return {{"a.txt", "first of " + question}, {"b.txt", "second of " + question}, {"c.txt", "third of " + question}};
}

}  // namespace quimbly::writer
